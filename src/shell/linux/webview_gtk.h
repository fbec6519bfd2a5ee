// Pieces shared by the GTK window shells (the desktop window and the map
// window): running jobs on the GTK main loop, the frameless dark window and
// its web view, the web view's data folder, the "skelda" script-message
// channel both ways, the page script for development and tests, closing on
// SIGINT/SIGTERM, and moving a frameless window.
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

#include "bridge/registry.h"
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

  // A bound method that posts `job` to the main loop and answers null at once.
  bridge::Handler Posting(std::function<void()> job);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// http(s) on 127.0.0.1, localhost or [::1]: the overlay server's pages, which a page may frame.
bool IsLoopbackWebURI(const std::string& uri);

// A frameless top-level window with `title`, its default size and minimum size.
GtkWindow* NewFramelessWindow(const char* title, int width, int height, int min_width, int min_height);

// Draws the toolkit's own parts (dialogs, menus) in its dark theme. Switching reloads the theme,
// which takes the toolkit about 10 ms; the pages draw themselves, so a window may switch late.
void PreferDarkTheme();

// Paints `window`'s own background with the CSS colour `color` (what shows before the page paints).
void SetWindowBackground(GtkWindow* window, const char* color);

// A web view over `context` and `content` (both handed over) with `background` behind the page;
// the page's console goes to standard output when a page script runs (NewPageContent).
WebKitWebView* NewWebView(WebKitWebContext* context, WebKitUserContentManager* content, const GdkRGBA& background,
                          bool page_script);

// A web context whose cookies, storage and cache live in `webview_dir`.
WebKitWebContext* NewWebContext(const std::string& webview_dir);

// A new secret for a window's page (NewPageContent, ScriptMessageCall).
std::string NewPageSecret();

// Content manager with the "skelda" script-message handler calling `on_message(data)`, and the
// page script named by SKELDA_WINDOW_SCRIPT when set (then `*page_script` becomes true). WebKit
// offers the handler to every frame; in the top frame only, a script wraps the page's posts with
// `secret`, so that pages the window frames cannot call.
WebKitUserContentManager* NewPageContent(GCallback on_message, gpointer data, bool* page_script,
                                         const std::string& secret);

// The call envelope the top frame posted (text or object; discarded JSON when it is neither);
// nullopt for a post without `secret`, which a framed page made.
std::optional<core::Json> ScriptMessageCall(WebKitJavascriptResult* message, const std::string& secret);

// The script that hands a bridge envelope (an answer or an event) to the page.
std::string ReceiveScript(const core::Json& envelope);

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
