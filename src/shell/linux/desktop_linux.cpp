// The desktop window on GTK 3 and WebKitGTK 4.1, in the window shell's module (gtk_shell_module.h).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <future>
#include <thread>
#include <sstream>

#include "bridge/loopback.h"
#include "core/logger.h"
#include "core/task_pool.h"
#include "core/wait_group.h"
#include "platform/opener.h"
#include "shell/desktop.h"
#include "shell/linux/gtk_shell_module.h"
#include "shell/linux/webview_gtk.h"
#include "shell/page_origin.h"

namespace skelda::shell {

extern const bridge::Asset kUiAssets[];
extern const std::size_t kUiAssetCount;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;

// Built once; the slash makes "origin/" the prefix that IsPageURI tests.
const std::string& PageRoot() {
  static const std::string root = std::string(kPageOrigin) + "/";
  return root;
}

// True for the bare origin or anything under "origin/"; a longer host that only begins with the
// origin's text does not match, because the next character must be the slash.
bool IsPageURI(const std::string& uri) { return uri.rfind(PageRoot(), 0) == 0 || uri == kPageOrigin; }

class GtkDialogs final : public platform::Dialogs {
 public:
  // Keeps a reference to the shell's window pointer rather than its value: the shell builds its
  // dialogs before Run creates the window, so each dialog reads the current parent, or null after
  // destroy.
  GtkDialogs(MainLoop& loop, GtkWindow*& parent) : loop_(loop), parent_(parent) {}

  core::Result<std::string> ChooseFolder(const std::string& title, const std::string& start_folder) override {
    return Show(title, start_folder, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr);
  }
  core::Result<std::string> ChooseFile(const std::string& title, const std::string& start_folder,
                                       const platform::FileFilter& filter) override {
    return Show(title, start_folder, GTK_FILE_CHOOSER_ACTION_OPEN, &filter);
  }

 private:
  // Blocks the calling thread while the dialog runs on the main loop. It answers the chosen path,
  // or an empty string both for a cancelled dialog and when Ask returns no value.
  core::Result<std::string> Show(const std::string& title, const std::string& start_folder,
                                 GtkFileChooserAction action, const platform::FileFilter* filter) {
    // Copied so the job, which runs later on the main thread, owns its filter instead of pointing
    // into the caller's.
    std::optional<platform::FileFilter> filter_copy;
    if (filter != nullptr) filter_copy = *filter;
    auto chosen = loop_.Ask<std::string>([=, this](std::function<void(std::string)> reply) {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), parent_, action, action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open",
          "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (!start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
      if (filter_copy) {
        GtkFileFilter* file_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(file_filter, filter_copy->name.c_str());
        std::stringstream patterns(filter_copy->patterns);
        // GTK's glob patterns match case-sensitively, so each ';'-separated pattern is added as
        // given and upper-cased: "*.png;*.jpg" becomes *.png, *.PNG, *.jpg and *.JPG.
        for (std::string pattern; std::getline(patterns, pattern, ';');) {
          gtk_file_filter_add_pattern(file_filter, pattern.c_str());
          std::string upper = pattern;
          for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
          gtk_file_filter_add_pattern(file_filter, upper.c_str());
        }
        gtk_file_chooser_add_filter(chooser, file_filter);
      }
      // The dialog answers asynchronously, so the reply moves to the heap; the destroy notify
      // below deletes it when the handler is disconnected as the dialog is finalised.
      auto* pending = new std::function<void(std::string)>(std::move(reply));
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                              auto* reply = static_cast<std::function<void(std::string)>*>(data);
                              std::string path;
                              // Any response other than accept, such as cancel or closing the
                              // dialog, answers an empty path.
                              if (response == GTK_RESPONSE_ACCEPT) {
                                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                  path = name;
                                  g_free(name);
                                }
                              }
                              (*reply)(path);
                              // Drops the reference taken at creation, so the dialog is finalised
                              // after its single response, which also frees the pending reply.
                              g_object_unref(d);
                            }),
                            pending, [](gpointer data, GClosure*) {
                              delete static_cast<std::function<void(std::string)>*>(data);
                            },
                            GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return chosen.value_or(std::string());
  }

  MainLoop& loop_;
  GtkWindow*& parent_;
};

class GtkTextClipboard final : public platform::Clipboard {
 public:
  explicit GtkTextClipboard(MainLoop& loop) : loop_(loop) {}

  // The clipboard request is asynchronous: the callback takes ownership of the heap reply and
  // frees it after answering. A null text, as for an empty or non-text clipboard, reads as "".
  core::Result<std::string> ReadText() override {
    auto text = loop_.Ask<std::string>([](std::function<void(std::string)> reply) {
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> reply(
                static_cast<std::function<void(std::string)>*>(data));
            (*reply)(text != nullptr ? text : "");
          },
          new std::function<void(std::string)>(std::move(reply)));
    });
    if (!text) return core::Error("the window is closed");
    return *text;
  }

  core::Status WriteText(const std::string& text) override {
    // The text is captured by value so the main-loop job owns its copy; store hands it to the
    // clipboard manager so it can outlive this process.
    auto done = loop_.Ask<bool>([text](std::function<void(bool)> reply) {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(clipboard);
      reply(true);
    });
    if (!done) return core::Error("the window is closed");
    return core::Status::Ok();
  }

 private:
  MainLoop& loop_;
};

// Events to several transports: the window's page and, in development, the loopback bridge.
class FanOut final : public bridge::EventSink {
 public:
  // Sinks are borrowed, not owned; Run adds every sink before start-up can emit, because the list
  // has no lock.
  void Add(bridge::EventSink* sink) { sinks_.push_back(sink); }
  void Emit(const std::string& event, const core::Json& data) override {
    for (auto* sink : sinks_) sink->Emit(event, data);
  }

 private:
  std::vector<bridge::EventSink*> sinks_;
};

class GtkDesktopShell final : public DesktopShell, public bridge::EventSink {
 public:
  // loop_ and window_ are declared before dialogs_ and clipboard_, so both references bind to
  // members that are already constructed.
  GtkDesktopShell() : dialogs_(loop_, window_), clipboard_(loop_) {}

  platform::Dialogs& Dialogs() override { return dialogs_; }
  platform::Clipboard& Clipboard() override { return clipboard_; }

  // Steps run in this order: bind the methods, optionally start the loopback bridge, load the
  // page, build and show the window, start the App beside the main loop, then tear down once the
  // window is destroyed.
  int Run(app::App& app, const std::string& data_dir, const std::string& ui_listen) override {
    app_ = &app;
    app.BindMethods(registry_);
    BindWindowMethods();

    // Events go to the window first, then to the loopback bridge when it runs.
    FanOut events;
    events.Add(this);
    std::shared_ptr<bridge::LoopbackBridge> loopback;
    if (!ui_listen.empty()) {
      auto started = bridge::LoopbackBridge::Start(registry_, ui_listen, bridge::BridgeToken(), kUiAssets,
                                                   kUiAssetCount);
      if (!started.ok()) {
        std::cerr << "Error: " << started.error().message() << std::endl;
        return 1;
      }
      loopback = *started;
      events.Add(loopback.get());
    }

    // The page starts loading before the window is built: starting the web view's processes
    // is the longest step before the first paint, and the window is put together meanwhile.
    CreateWebView(data_dir);
    webkit_web_view_load_uri(view_, PageRoot().c_str());
    CreateWindow();
    // gtk_window_close raises delete-event just as the window manager's close button does, so
    // BeforeClose still decides on a signal.
    CloseOnTerminationSignals([this] { Close(); });
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Start-up may wait on the network (an automatic start of the integration), so it runs
    // beside the main loop; the page's calls are answered once it has finished.
    std::thread startup([&] {
      app.Startup(&events);
      started_.set_value();
      if (const auto port = app.OverlayPort()) std::cout << "overlay: http://127.0.0.1:" << port << "/" << std::endl;
      if (loopback) std::cout << "bridge: " << loopback->Url() << std::endl;
      loop_.Post([this] {
        startup_done_ = true;
        if (page_loaded_) app_->DomReady();
      });
    });
    // Returns once OnDestroy calls gtk_main_quit.
    gtk_main();

    loop_.Close();
    // Joined before Shutdown so Startup has returned; calls_->Wait then blocks until every
    // submitted page call has dropped its Scope, and only then does the bridge stop.
    startup.join();
    app.Shutdown();
    calls_->Wait();
    if (loopback) loopback->Stop();
    return 0;
  }

  // Events to the page; from any thread.
  void Emit(const std::string& event, const core::Json& data) override {
    Deliver(bridge::EventEnvelope(event, data));
  }

 private:
  void CreateWebView(const std::string& data_dir) {
    // An empty data_dir leaves the profile in a relative "WebView" folder.
    WebKitWebContext* context = NewWebContext(data_dir.empty() ? std::string("WebView") : data_dir + "/WebView");
    // The page's scheme is served from the built-in assets by ServeAsset, then marked secure and
    // CORS-enabled with WebKit's security manager.
    webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), &GtkDesktopShell::ServeAsset,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

    bool page_script = false;
    WebKitUserContentManager* content =
        NewPageContent(G_CALLBACK(&GtkDesktopShell::OnPageMessage), this, &page_script, page_secret_);
    UseInstalledFonts(content);

    // A transparent view lets the window's dark background show until the page paints.
    view_ = NewWebView(context, content, GdkRGBA{0, 0, 0, 0}, page_script);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkDesktopShell::OnDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkDesktopShell::OnLoadChanged), this);
    presses_.Watch(GTK_WIDGET(view_));
  }

  void CreateWindow() {
    // Frameless: the page draws its own title bar and moves the window through WindowStartDrag.
    window_ = NewFramelessWindow("Skelda", kWidth, kHeight, kMinWidth, kMinHeight);
    SetWindowBackground(window_, "rgb(9, 9, 9)");
    // delete-event lets the App keep the window open; destroy ends the main loop.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopShell::OnDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkDesktopShell::OnDestroy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  // The interface asks for Windows' fonts first (Segoe UI, Consolas). WebKitGTK looks a missing
  // family up through fontconfig's whole fallback list before it can lay the first text out, which
  // held the window's first paint back by about 120 ms; here the page gets the generic families,
  // which fontconfig answers with the system's own choice at once. (":root:root" outranks the
  // page's ":root".)
  static void UseInstalledFonts(WebKitUserContentManager* content) {
    WebKitUserStyleSheet* fonts = webkit_user_style_sheet_new(
        ":root:root { --font: sans-serif; --mono: monospace; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, fonts);
    webkit_user_style_sheet_unref(fonts);
  }

  // Goes through delete-event, so BeforeClose may still refuse; after destroy it does nothing.
  void Close() {
    if (window_ != nullptr) gtk_window_close(window_);
  }

  void BindWindowMethods() {
    // Page calls are answered on pool threads, so window calls are posted to the main loop where
    // GTK must run them.
    registry_.Bind("WindowMinimise", loop_.Posting([this] {
                     if (window_ != nullptr) gtk_window_iconify(window_);
                   }));
    registry_.Bind("WindowToggleMaximise", loop_.Posting([this] { ToggleMaximise(); }));
    registry_.Bind("WindowQuit", loop_.Posting([this] { Close(); }));
    registry_.Bind("WindowStartDrag", loop_.Posting([this] { presses_.StartMoveDrag(window_); }));
    // The clipboard methods run on the pool thread and block there until the main loop has
    // answered.
    registry_.Bind("ClipboardGetText", [this](const core::Json&) -> core::Result<core::Json> {
      auto text = clipboard_.ReadText();
      if (!text.ok()) return text.error();
      return core::Json(*text);
    });
    registry_.Bind("ClipboardSetText", [this](const core::Json& args) -> core::Result<core::Json> {
      // Argument 0 must be a string; anything else fails before the clipboard is touched.
      auto text = bridge::Arg<std::string>(args, 0, "ClipboardSetText");
      if (!text.ok()) return text.error();
      if (auto written = clipboard_.WriteText(*text); !written.ok()) return written.error();
      return core::Json(nullptr);
    });
  }

  void ToggleMaximise() {
    if (window_ == nullptr) return;
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  }

  // Sends an envelope to the page; from any thread.
  void Deliver(const core::Json& envelope) {
    loop_.Post([this, script = ReceiveScript(envelope)] {
      if (view_ == nullptr || !page_ready_) return;
      RunPageScript(view_, script);
    });
  }

  // Runs on the main thread. A message counts only while the view shows our origin and
  // ScriptMessageCall accepts it with page_secret_. The call is answered on the task pool so the
  // main loop never blocks; each task first waits until Startup has finished and holds a WaitGroup
  // scope so Run can wait for it.
  static void OnPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
    auto* self = static_cast<GtkDesktopShell*>(data);
    // Only our own page may call; anything else it frames may not.
    const gchar* page = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (page == nullptr || !IsPageURI(page)) return;
    auto call = ScriptMessageCall(message, self->page_secret_);
    if (!call) return;
    core::TaskPool::Shared().Submit(
        [self, call = std::move(*call), running = std::make_shared<core::WaitGroup::Scope>(self->calls_)] {
          self->started_future_.wait();
          self->Deliver(bridge::Answer(self->registry_, call));
        });
  }

  // Serves only URIs under our origin from the built-in assets; any other URI or unknown path ends
  // with a not-found error.
  static void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const bridge::Asset* asset =
        IsPageURI(uri) ? bridge::FindAsset(kUiAssets, kUiAssetCount, webkit_uri_scheme_request_get_path(request))
                       : nullptr;
    if (asset == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream reads the asset's memory in place; the null destroy notify means nothing is freed
    // when the stream goes.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    // The MIME type alone; WebKit takes the charset from the headers.
    const std::string_view type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, std::string(type.substr(0, type.find(';'))).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type);
    // no-store makes every load read the current built-in asset; nosniff keeps WebKit from
    // guessing a type other than the one sent.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The window shows only our page: other pages open in the browser, and
  // frames may hold our page or the loopback overlay server's.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<GtkDesktopShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      self->OpenOutside(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    if (IsPageURI(uri) || uri.rfind("about:", 0) == 0) return FALSE;
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      self->OpenOutside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (IsLoopbackWebURI(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Failure to start the browser is only logged; the page is never told.
  void OpenOutside(const std::string& uri) {
    if (auto opened = platform::OpenBrowserURL(uri); !opened.ok()) {
      core::WriteStandardLog("Could not open URL: " + opened.error().message());
    }
  }

  // COMMITTED allows events into the page; FINISHED marks it loaded. DomReady runs from whichever
  // comes second, this event or the end of start-up posted from Run, and again on each later
  // finished load.
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkDesktopShell*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) self->page_ready_ = true;
    if (event == WEBKIT_LOAD_FINISHED) {
      self->page_loaded_ = true;
      if (self->startup_done_) self->app_->DomReady();
      // When the main loop is idle after the page has loaded: dialogs and menus open only from the page.
      if (!self->dark_theme_) {
        self->dark_theme_ = true;
        // Queued once, at low priority after the first load, so the theme change waits for the
        // main loop to fall idle.
        g_idle_add_full(G_PRIORITY_LOW, +[](gpointer) -> gboolean {
          PreferDarkTheme();
          return G_SOURCE_REMOVE;
        }, nullptr, nullptr);
      }
    }
  }

  // TRUE keeps the window open when the App's BeforeClose asks to.
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<GtkDesktopShell*>(data)->app_->BeforeClose() ? TRUE : FALSE;
  }

  // Clearing the pointers makes later posted jobs, Close and the window methods no-ops; quitting
  // the main loop lets Run continue its teardown.
  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkDesktopShell*>(data);
    self->view_ = nullptr;
    self->window_ = nullptr;
    self->presses_.Clear();
    gtk_main_quit();
  }

  MainLoop loop_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Initialised with the object, before Run hands it to NewPageContent.
  const std::string page_secret_ = NewPageSecret();  // carried by the top frame's calls
  PressTracker presses_;
  bool page_ready_ = false;
  // Main-thread flags: DomReady follows both the first load and the end of start-up.
  bool page_loaded_ = false;
  bool dark_theme_ = false;  // switched on after the first load
  bool startup_done_ = false;
  std::promise<void> started_;
  // Shared so that every queued pool task can wait on the same start-up signal.
  std::shared_future<void> started_future_ = started_.get_future().share();
  GtkDialogs dialogs_;
  GtkTextClipboard clipboard_;
  app::App* app_ = nullptr;
  bridge::Registry registry_;
  // Shared because each pool task's Scope keeps a reference to it.
  const std::shared_ptr<core::WaitGroup> calls_ = std::make_shared<core::WaitGroup>();
};

}  // namespace

}  // namespace skelda::shell

// The caller owns the returned shell; null when GTK cannot open the display.
skelda::shell::DesktopShell* SkeldaGtkConnectDesktop() {
  // The loader has checked that a display is named.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new skelda::shell::GtkDesktopShell();
}

// The loader compares this value with its own before it uses the module.
const char* SkeldaGtkShellVersion() { return SKELDA_SHELL_VERSION; }
