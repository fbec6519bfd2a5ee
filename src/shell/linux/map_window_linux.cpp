// The map window on GTK 3 and WebKitGTK 4.1.
//
// The page is served from memory under http://skelda.localhost/ (the shell
// page host), so the proxied web map lets it frame the map and accepts its
// window messages. It is self-contained: the window loads nothing else from
// that host.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "app/map_window_app.h"
#include "bridge/loopback.h"
#include "config/endpoints.h"
#include "core/task_pool.h"
#include "core/wait_group.h"
#include "mapwindow/state.h"
#include "platform/fs.h"
#include "platform/opener.h"
#include "platform/window_geometry.h"
#include "shell/linux/webview_gtk.h"
#include "shell/linux/gtk_shell_module.h"
#include "shell/page_origin.h"

namespace skelda::shell {

extern const bridge::Asset kMapWindowAssets[];
extern const std::size_t kMapWindowAssetCount;

namespace {

// Side in pixels for both width and height when no usable saved size exists.
constexpr int kDefaultSide = 500;
constexpr int kMinSide = 200;

// Also the page's base URI, so exact comparison with it identifies our page.
const std::string& PageAddress() {
  static const std::string address = "http://" + std::string(kPageHost) + "/";
  return address;
}

// The main process names its overlay server's port; 0 (a free port) says nothing here.
std::uint16_t OverlayPort() {
  const std::uint16_t port = config::Endpoints::Get().overlay_port;
  return port == 0 ? 44444 : port;
}

class GtkMapWindow final : public app::MapWindowShell {
 public:
  // Both references are borrowed and must outlive the window; the page is a built-in asset.
  GtkMapWindow(app::MapWindowApp& app, const bridge::Asset& page) : app_(app), page_(page) {}

  // Binds the methods before the page loads; the map window offers no maximise. The page is loaded
  // from memory with PageAddress as its base URI, which is what the URI checks below expect.
  int Run(const std::string& webview_dir, const mapwindow::State& state) {
    app_.BindMethods(registry_);
    registry_.Bind("WindowMinimise", loop_.Posting([this] {
                     if (window_ != nullptr) gtk_window_iconify(window_);
                   }));
    registry_.Bind("WindowQuit", loop_.Posting([this] { Close(); }));
    registry_.Bind("WindowStartDrag", loop_.Posting([this] { presses_.StartMoveDrag(window_); }));

    CreateWindow(webview_dir, state);
    CloseOnTerminationSignals([this] { Close(); });
    webkit_web_view_load_html(view_, std::string(page_.data, page_.size).c_str(), PageAddress().c_str());
    // Start-up places and shows the window: it runs first thing on the main loop.
    loop_.Post([this] {
      app_.Startup(this);
      started_.set_value();
      startup_done_ = true;
      if (page_loaded_) app_.DomReady();
    });
    gtk_main();

    loop_.Close();
    // Shutdown runs after the loop is closed; calls_->Wait then blocks until every queued page
    // call has finished.
    app_.Shutdown();
    calls_->Wait();
    return 0;
  }

  // app::MapWindowShell, from any thread.
  void Show() override {
    OnMainNow([this] {
      if (window_ != nullptr) gtk_widget_show_all(GTK_WIDGET(window_));
    });
  }
  void SetAlwaysOnTop(bool on_top) override {
    OnMainNow([this, on_top] {
      if (window_ != nullptr) gtk_window_set_keep_above(window_, on_top);
    });
  }
  void RunScript(const std::string& script) override {
    OnMainNow([this, script] {
      if (view_ != nullptr) RunPageScript(view_, script);
    });
  }

 private:
  // The main thread is the one that owns the default context while gtk_main runs.
  static bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

  // Runs `job` now when on the main thread, else posts it there.
  void OnMainNow(std::function<void()> job) {
    if (OnMainThread()) {
      job();
    } else {
      loop_.Post(std::move(job));
    }
  }

  void CreateWindow(const std::string& webview_dir, const mapwindow::State& state) {
    // Needs a saved placement with both sides at least 1: a saved 0x300 falls back to 500x500.
    const bool saved_size = state.placement && state.placement->w >= 1 && state.placement->h >= 1;
    PreferDarkTheme();
    window_ = NewFramelessWindow("Tactical Map \u2013 Skelda", saved_size ? state.placement->w : kDefaultSide,
                                 saved_size ? state.placement->h : kDefaultSide, kMinSide, kMinSide);
    platform::SetWindowClass(window_, app::kMapWindowClass);
    gtk_window_set_keep_above(window_, state.pinned);
    // Translucent where a compositor draws the windows; elsewhere what the page leaves
    // transparent shows the dark background (without a compositor it would keep stale pixels).
    GdkScreen* screen = gtk_window_get_screen(window_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    const bool translucent = rgba != nullptr && gdk_screen_is_composited(screen);
    if (translucent) {
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }
    // The opaque colour is 9/255 per channel, the same as the CSS rgb(9, 9, 9) used below.
    const GdkRGBA background = translucent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{9 / 255.0, 9 / 255.0, 9 / 255.0, 1};
    SetWindowBackground(window_, translucent ? "rgba(0, 0, 0, 0)" : "rgb(9, 9, 9)");

    WebKitWebContext* context = NewWebContext(webview_dir);
    bool page_script = false;
    WebKitUserContentManager* content =
        NewPageContent(G_CALLBACK(&GtkMapWindow::OnPageMessage), this, &page_script, page_secret_);
    view_ = NewWebView(context, content, background, page_script);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkMapWindow::OnDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkMapWindow::OnLoadChanged), this);
    presses_.Watch(GTK_WIDGET(view_));
    // TRUE keeps the window open when the App's BeforeClose asks to.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkMapWindow*>(self)->app_.BeforeClose() ? TRUE : FALSE;
                     }),
                     this);
    // Clears the pointers so posted jobs and Close become no-ops, then ends gtk_main so Run can
    // tear down.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<GtkMapWindow*>(data);
                       self->view_ = nullptr;
                       self->window_ = nullptr;
                       self->presses_.Clear();
                       gtk_main_quit();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Realised (not shown) now, so start-up can find and place it before it appears.
    gtk_widget_realize(GTK_WIDGET(window_));
  }

  void Close() {
    if (window_ != nullptr) gtk_window_close(window_);
  }

  // Runs on the main thread. A message counts only when the view's URI is exactly PageAddress and
  // carries page_secret_. It is answered on the task pool after Startup has finished, and the
  // answer is posted back to the main loop, where it is dropped if the view is gone.
  static void OnPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
    auto* self = static_cast<GtkMapWindow*>(data);
    // Only our own page may call; the web map it frames may not.
    const gchar* page = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (page == nullptr || PageAddress() != page) return;
    auto call = ScriptMessageCall(message, self->page_secret_);
    if (!call) return;
    core::TaskPool::Shared().Submit([self, call = std::move(*call),
                                     running = std::make_shared<core::WaitGroup::Scope>(self->calls_)] {
      self->started_future_.wait();
      self->loop_.Post([self, script = ReceiveScript(bridge::Answer(self->registry_, call))] {
        if (self->view_ != nullptr) RunPageScript(self->view_, script);
      });
    });
  }

  // The window shows only its page; frames may hold the loopback overlay server's pages.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // New-window requests open in the browser and are never shown here; a failure is only printed.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (auto opened = platform::OpenBrowserURL(uri); !opened.ok()) {
        std::cout << "map window: could not open URL: " << opened.error().message() << std::endl;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    const bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
    // The top frame may hold only our page or about:, and subframes only loopback web URIs;
    // anything else is refused without being opened elsewhere.
    if (main_frame ? (uri == PageAddress() || uri.rfind("about:", 0) == 0) : IsLoopbackWebURI(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkMapWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->page_loaded_ = true;
    if (self->startup_done_) self->app_.DomReady();
  }

  app::MapWindowApp& app_;
  const bridge::Asset& page_;
  MainLoop loop_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  const std::string page_secret_ = NewPageSecret();  // carried by the top frame's calls
  PressTracker presses_;
  // Main-thread flags: DomReady follows both the first load and the end of start-up.
  bool page_loaded_ = false;
  bool startup_done_ = false;
  std::promise<void> started_;
  std::shared_future<void> started_future_ = started_.get_future().share();
  bridge::Registry registry_;
  const std::shared_ptr<core::WaitGroup> calls_ = std::make_shared<core::WaitGroup>();
};

}  // namespace

}  // namespace skelda::shell

// Loads the saved state, with defaults when none is found, finds the built-in page and needs a
// display before GTK starts. It answers 1 on any of these failures, else the window's exit status.
int SkeldaGtkRunMapWindow(const std::string& remote_id, const std::string& map_name) {
  using namespace skelda;
  using namespace skelda::shell;
  mapwindow::Store store(mapwindow::StatePath());
  mapwindow::LoadResult loaded = store.Load();
  if (!loaded.found) std::cout << "map window: no saved placement, using defaults" << std::endl;

  const bridge::Asset* page = bridge::FindAsset(kMapWindowAssets, kMapWindowAssetCount, "/index.html");
  if (page == nullptr) {
    std::cout << "map window: failed to load assets: the page is not in this build" << std::endl;
    return 1;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Fails when neither DISPLAY nor WAYLAND_DISPLAY is set to a non-empty value, or when GTK still
  // cannot open a display.
  if (((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) ||
      !gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Error: the map window needs a display" << std::endl;
    return 1;
  }
  // Its own web-view profile, apart from the main window's.
  auto config_dir = platform::UserConfigDir();
  // Without a user config folder the profile falls back to a relative "MapWindow" folder.
  const std::string webview_dir = config_dir.ok() ? *config_dir + "/Skelda/MapWindow" : std::string("MapWindow");

  auto geometry = platform::NewWindowGeometry();
  app::MapWindowOptions options;
  options.remote_id = remote_id;
  options.map_name = map_name;
  options.overlay_port = OverlayPort();
  app::MapWindowApp app(options, store, loaded.state, *geometry);
  GtkMapWindow window(app, *page);
  return window.Run(webview_dir, loaded.state);
}

