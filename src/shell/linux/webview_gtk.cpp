/*
 * Helpers for the GTK window shells, called from their main-thread code. MainLoop hands jobs to
 * GLib idle sources; the Ask in its header waits on the condition variable that Close also wakes.
 * Page messages go both ways through NewPageContent. Its top-frame wrapper tags each post with the
 * page secret, and ScriptMessageCall checks that tag before parsing. ReceiveScript and
 * RunPageScript carry envelopes back into the page. NewWebView takes the references to context and
 * content it is given, and PressTracker keeps the press that a later StartMoveDrag needs.
 */
#include "shell/linux/webview_gtk.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/random.h"
#include "core/strings.h"

namespace skelda::shell {

namespace {

// A script file run in the page after every load, with the page's console
// written to standard output: for development and the windows' end-to-end tests.
constexpr const char* kPageScriptVariable = "SKELDA_WINDOW_SCRIPT";

// Reads the whole file into one script that is injected into the top frame at document end; a file
// that cannot be opened leaves `in` failed, so this reports it and returns false.
bool AddPageScript(WebKitUserContentManager* content, const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream source;
  source << in.rdbuf();
  if (!in) {
    std::cerr << "Cannot read " << kPageScriptVariable << " " << path << std::endl;
    return false;
  }
  WebKitUserScript* script = webkit_user_script_new(source.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return true;
}

}  // namespace

void MainLoop::Post(std::function<void()> job) {
  // The job lives on the heap until GLib calls the destroy function. Returning G_SOURCE_REMOVE
  // runs it once, and the destroy function then deletes it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void MainLoop::Close() {
  // Setting closed_ under the mutex lets every waiting Ask see it in its wait predicate. Each one
  // then returns whatever answer it already holds, usually nullopt.
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

bridge::Handler MainLoop::Posting(std::function<void()> job) {
  // Each call posts its own copy of `job` and answers null without waiting, so the page never
  // learns how the job went. The handler keeps `this`, so this MainLoop must outlive it.
  return [this, job = std::move(job)](const core::Json&) -> core::Result<core::Json> {
    Post(job);
    return core::Json(nullptr);
  };
}

GtkWindow* NewFramelessWindow(const char* title, int width, int height, int min_width, int min_height) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, title);
  gtk_window_set_default_size(window, width, height);
  // Zero-filled, because GDK_HINT_MIN_SIZE below makes only the two minimum fields count.
  GdkGeometry geometry{};
  geometry.min_width = min_width;
  geometry.min_height = min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // Without decorations there is no title bar to drag, so PressTracker::StartMoveDrag moves the
  // window instead.
  gtk_window_set_decorated(window, FALSE);
  return window;
}

void PreferDarkTheme() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

void SetWindowBackground(GtkWindow* window, const char* color) {
  // `color` goes into the rule as given: "#101010" yields "window { background-color: #101010; }".
  // A load error is not reported, because the error argument is null.
  const std::string rule = std::string("window { background-color: ") + color + "; }";
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

WebKitWebView* NewWebView(WebKitWebContext* context, WebKitUserContentManager* content, const GdkRGBA& background,
                          bool page_script) {
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // These drop the references the caller handed over; the view was built with both objects and
  // keeps them.
  g_object_unref(context);
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &background);
  // The page console reaches standard output only when a page script was added.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), page_script);
  return view;
}

bool IsLoopbackWebURI(const std::string& uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = uri.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  std::string authority = uri.substr(scheme_end + 3, uri.find_first_of("/?#", scheme_end + 3) - scheme_end - 3);
  if (authority.find('@') != std::string::npos) return false;
  // Brackets are checked first because an IPv6 host has colons of its own; otherwise the host ends
  // at the first ':', so "localhost.example" still fails the comparison.
  std::string host = authority.rfind("[::1]", 0) == 0 ? "[::1]" : authority.substr(0, authority.find(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

WebKitWebContext* NewWebContext(const std::string& webview_dir) {
  const std::string cache_dir = webview_dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webview_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

std::string NewPageSecret() { return core::RandomHex(16); }

WebKitUserContentManager* NewPageContent(GCallback on_message, gpointer data, bool* page_script,
                                         const std::string& secret) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The "::skelda" detail matches the handler name registered on the next line.
  g_signal_connect(content, "script-message-received::skelda", on_message, data);
  webkit_user_content_manager_register_script_message_handler(content, "skelda");
  // Runs before the page's own scripts; the secret never reaches a framed page.
  const std::string wrap =
      "(function () {\n"
      "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
      "  var handler = handlers && handlers.skelda;\n"
      "  if (!handler) return;\n"
      "  var post = handler.postMessage.bind(handler);\n"
      "  Object.defineProperty(handler, 'postMessage', {\n"
      "    value: function (message) { return post({ secret: '" + secret + "', message: message }); }\n"
      "  });\n"
      "})();";
  WebKitUserScript* wrapper = webkit_user_script_new(wrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, wrapper);
  webkit_user_script_unref(wrapper);
  const char* script = std::getenv(kPageScriptVariable);
  *page_script = script != nullptr && *script != '\0' && AddPageScript(content, script);
  return content;
}

std::optional<core::Json> ScriptMessageCall(WebKitJavascriptResult* message, const std::string& secret) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_object(value)) return std::nullopt;
  JSCValue* given = jsc_value_object_get_property(value, "secret");
  // A missing or non-string secret counts as not ours.
  gchar* given_text = jsc_value_is_string(given) ? jsc_value_to_string(given) : nullptr;
  const bool ours = given_text != nullptr && core::SameSecret(given_text, secret);
  g_free(given_text);
  g_object_unref(given);
  if (!ours) return std::nullopt;
  JSCValue* posted = jsc_value_object_get_property(value, "message");
  // A string is taken as JSON text; anything else is serialised first. A null result parses ""
  // into a discarded value, because parse is told not to throw.
  gchar* text = jsc_value_is_string(posted) ? jsc_value_to_string(posted) : jsc_value_to_json(posted, 0);
  g_object_unref(posted);
  core::Json call = core::Json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  return call;
}

std::string ReceiveScript(const core::Json& envelope) {
  // The guard makes this a no-op until the page defines __skeldaReceive.
  return "window.__skeldaReceive && window.__skeldaReceive(" + bridge::EnvelopeText(envelope) + ");";
}

void RunPageScript(WebKitWebView* view, const std::string& script) {
  // With no callback, the result and any error are dropped.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void CloseOnTerminationSignals(std::function<void()> close) {
  // Both signal sources share this callback and return G_SOURCE_CONTINUE, so it is never freed.
  auto* callback = new std::function<void()>(std::move(close));  // lives as long as the process
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        callback);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The unmask covers only the calling thread, so the signals reach GLib's handling there.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

PressTracker::~PressTracker() { Clear(); }

void PressTracker::Watch(GtkWidget* widget) {
  // Each press replaces the kept copy. Returning FALSE lets the press go on to the widget, so the
  // page still gets it.
  g_signal_connect(widget, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* self = static_cast<PressTracker*>(data);
                     self->Clear();
                     self->last_press_ =
                         reinterpret_cast<GdkEventButton*>(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
                     return FALSE;
                   }),
                   this);
}

void PressTracker::StartMoveDrag(GtkWindow* window) const {
  // A double press arrives as GDK_2BUTTON_PRESS, so only a single primary press starts a drag,
  // from its root position and time.
  if (window == nullptr || last_press_ == nullptr || last_press_->button != GDK_BUTTON_PRIMARY ||
      last_press_->type != GDK_BUTTON_PRESS) {
    return;
  }
  gtk_window_begin_move_drag(window, static_cast<gint>(last_press_->button), static_cast<gint>(last_press_->x_root),
                             static_cast<gint>(last_press_->y_root), last_press_->time);
}

void PressTracker::Clear() {
  if (last_press_ != nullptr) gdk_event_free(reinterpret_cast<GdkEvent*>(last_press_));
  last_press_ = nullptr;
}

}  // namespace skelda::shell
