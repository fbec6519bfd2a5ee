// Pieces shared by the GTK window shells (the desktop window and the map
// window): running jobs on the GTK main loop, the web view's data folder,
// the "skelda" script-message channel, the page script for development and
// tests, closing on SIGINT/SIGTERM, and moving a frameless window.
//
// Everything here runs on the GTK main thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

namespace skelda::shell {

// Runs jobs on the GTK main loop from any thread, and waits for answers from it.
class MainLoop {
 public:
  void Post(std::function<void()> job);

  // Runs `job` on the main loop and waits until it replies; nullopt when the window closed first.
  template <typename T>
  std::optional<T> Ask(std::function<void(std::function<void(T)> reply)> job) {
    auto answer = std::make_shared<std::optional<T>>();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
    }
    Post([this, answer, job = std::move(job)] {
      job([this, answer](T value) {
        std::lock_guard lock(mutex_);
        *answer = std::move(value);
        cv_.notify_all();
      });
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return answer->has_value() || closed_; });
    return *answer;
  }

  // Releases every waiting Ask: the main loop has ended.
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// http(s) on 127.0.0.1, localhost or [::1]: the overlay server's pages, which a page may frame.
bool IsLoopbackWebURI(const std::string& uri);

// A web context whose cookies, storage and cache live in `webview_dir`.
WebKitWebContext* NewWebContext(const std::string& webview_dir);

// Content manager with the "skelda" script-message handler calling `on_message(data)`, and the
// page script named by SKELDA_WINDOW_SCRIPT when set (then `*page_script` becomes true).
WebKitUserContentManager* NewPageContent(GCallback on_message, gpointer data, bool* page_script);

// The call envelope a page posted (text or object); discarded JSON when it is neither.
core::Json ScriptMessageJson(WebKitJavascriptResult* message);

// Runs `script` in the page, ignoring its result.
void RunPageScript(WebKitWebView* view, const std::string& script);

// SIGINT and SIGTERM call `close` on the main loop (they stay blocked in every other thread).
void CloseOnTerminationSignals(std::function<void()> close);

// Keeps the last button press on `widget`, so a page's drag can start from it.
class PressTracker {
 public:
  ~PressTracker();
  void Watch(GtkWidget* widget);
  // Begins moving `window` with the primary button still held since its last single press.
  void StartMoveDrag(GtkWindow* window) const;
  void Clear();

 private:
  GdkEventButton* last_press_ = nullptr;
};

}  // namespace skelda::shell
