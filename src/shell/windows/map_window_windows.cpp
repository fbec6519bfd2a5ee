// The map window on Windows: its page in Microsoft Edge (else Chrome) app mode,
// served with MapWindowApp's bound methods by a loopback bridge of this
// process (at the one origin the overlay server accepts it from). The browser
// runs in a profile of its own, so that it is a browser process of its own (not
// merged into the main window's), and ends with this process.
//
// The browser's top-level window is found by its process and the page's title,
// then placed, kept on top while pinned and watched by MapWindowApp like a
// window of this process. The map window ends when that window is gone (the
// user closed it, or the browser ended) or on a termination request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/map_window_app.h"
#include "bridge/loopback.h"
#include "config/endpoints.h"
#include "mapwindow/state.h"
#include "platform/file_system.h"
#include "platform/notification_area.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "platform/window_geometry.h"
#include "shell/map_window.h"
#include "shell/page_origin.h"

namespace skelda::shell {

extern const bridge::Asset kMapWindowAssets[];
extern const std::size_t kMapWindowAssetCount;

namespace {

// The map window page's <title>, which the app-mode browser gives its window.
constexpr const char* kWindowTitle = "Tactical Map \u2013 Skelda";
// How long the browser may take to show the page's window (a cold start of Edge can be slow).
constexpr auto kWindowWait = std::chrono::seconds(30);
constexpr auto kWindowCheck = std::chrono::milliseconds(250);
constexpr auto kBrowserExitWait = std::chrono::seconds(5);

// The Win32 window geometry with the browser's window as the map window, once it was found. That
// window goes away with the browser, before the map window ends: once it is gone, its rectangle is
// the last one read (the shell reads it every check), so the placement it had is what is saved.
class BrowserWindowGeometry final : public platform::WindowGeometry {
 public:
  explicit BrowserWindowGeometry(std::unique_ptr<platform::WindowGeometry> system) : system_(std::move(system)) {}

  void SetWindow(platform::WindowHandle window) { window_ = window; }

  core::Result<platform::WindowHandle> FindWindow(const std::string&) override {
    if (window_ == 0) return core::Error("mapwindow: the browser's window was not found");
    return platform::WindowHandle{window_};
  }
  core::Result<platform::Rect> WindowRect(platform::WindowHandle window) override {
    auto rect = system_->WindowRect(window);
    std::lock_guard lock(mutex_);
    if (rect.ok()) {
      if (!rect->Zero() && !rect->Iconic()) last_rect_ = *rect;
      return rect;
    }
    if (window == window_ && last_rect_ && !platform::WindowExists(window)) return *last_rect_;
    return rect;
  }
  bool IsIconic(platform::WindowHandle window) override { return system_->IsIconic(window); }
  core::Result<std::uint32_t> WindowDPI(platform::WindowHandle window) override { return system_->WindowDPI(window); }
  core::Status SetWindowRect(platform::WindowHandle window, const platform::Rect& rect) override {
    return system_->SetWindowRect(window, rect);
  }
  core::Result<platform::MonitorLayout> Monitors() override { return system_->Monitors(); }

 private:
  const std::unique_ptr<platform::WindowGeometry> system_;
  std::atomic<platform::WindowHandle> window_{0};
  std::mutex mutex_;
  std::optional<platform::Rect> last_rect_;  // the browser window's last usable rectangle
};

// MapWindowApp's window: the browser's, which shows itself.
class BrowserMapWindow final : public app::MapWindowShell {
 public:
  explicit BrowserMapWindow(platform::WindowHandle window) : window_(window) {}

  void Show() override {}
  void SetAlwaysOnTop(bool on_top) override {
    if (auto set = platform::SetWindowTopmost(window_, on_top); !set.ok()) {
      std::cout << "map window: could not change keep-on-top: " << set.error().message() << std::endl;
    }
  }
  // The page asks for its frame's address itself (GetFrameAddress); nothing else runs scripts in it.
  void RunScript(const std::string&) override {}

 private:
  const platform::WindowHandle window_;
};

// Polls for the browser's window until it appears or the time is up.
core::Result<platform::WindowHandle> AwaitBrowserWindow(long process_id) {
  const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
  for (;;) {
    auto found = platform::FindWindowOfProcess(process_id, kWindowTitle);
    if (found.ok()) return found;
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Error("the browser showed no map window within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWindowWait).count()) +
                         " seconds (" + found.error().message() + ")");
    }
    std::this_thread::sleep_for(kWindowCheck);
  }
}

}  // namespace

int RunMapWindow(const std::string& remote_id, const std::string& map_name) {
  mapwindow::Store store(mapwindow::StatePath());
  mapwindow::LoadResult loaded = store.Load();
  if (!loaded.found) std::cout << "map window: no saved placement, using defaults" << std::endl;

  if (bridge::FindAsset(kMapWindowAssets, kMapWindowAssetCount, "/index.html") == nullptr) {
    std::cout << "map window: failed to load assets: the page is not in this build" << std::endl;
    return 1;
  }
  // The default browser cannot give a small window without tabs and address bar.
  auto browser = platform::FindAppModeBrowser();
  if (!browser.ok()) {
    std::cerr << "Error: the map window needs Microsoft Edge or Google Chrome, and neither was found ("
              << browser.error().message() << ")" << std::endl;
    return 1;
  }
  // The browser's profile sits beside the map window's saved state.
  const std::string profile_dir =
      platform::Utf8Path(platform::NativePath(mapwindow::StatePath()).parent_path() / "MapWindow");

  BrowserWindowGeometry geometry(platform::NewWindowGeometry());
  app::MapWindowOptions options;
  options.remote_id = remote_id;
  options.map_name = map_name;
  if (const std::uint16_t port = config::Endpoints::Get().overlay_port; port != 0) options.overlay_port = port;
  app::MapWindowApp app(options, store, loaded.state, geometry);

  bridge::Registry registry;
  app.BindMethods(registry);
  // The overlay accepts the page from this address only: see kMapWindowPageHost.
  const std::string listen = std::string(kMapWindowPageHost) + ":" + std::to_string(options.overlay_port);
  auto bridge =
      bridge::LoopbackBridge::Start(registry, listen, bridge::BridgeToken(), kMapWindowAssets, kMapWindowAssetCount);
  if (!bridge.ok()) {
    std::cerr << "Error: " << bridge.error().message() << std::endl;
    return 1;
  }
  std::cout << "bridge: " << (*bridge)->Url() << std::endl;

  // The browser starts at the size it will be given, so it hardly moves once placed.
  const mapwindow::Rect size = loaded.state.placement.value_or(mapwindow::Rect{0, 0, mapwindow::kDefaultSide,
                                                                             mapwindow::kDefaultSide});
  auto child = platform::StartTiedProcess(
      *browser,
      {"--app=" + (*bridge)->Url() + "&frame=browser", "--user-data-dir=" + profile_dir, "--no-first-run",
       "--window-size=" + std::to_string(size.w) + "," + std::to_string(size.h)},
      platform::CurrentEnvironment());
  if (!child.ok()) {
    std::cerr << "Error: " << child.error().message() << std::endl;
    (*bridge)->Stop();
    return 1;
  }
  auto window = AwaitBrowserWindow((*child)->Id());
  if (!window.ok()) {
    std::cerr << "Error: " << window.error().message() << std::endl;
    (*child)->Kill();
    (*bridge)->Stop();
    return 1;
  }
  geometry.SetWindow(*window);
  BrowserMapWindow shell(*window);
  app.Startup(&shell);

  // A termination request (the console closing, logging off) and the browser's exit end the wait too.
  std::mutex mutex;
  std::condition_variable changed;
  bool terminating = false;
  bool browser_ended = false;
  std::thread termination([&] {
    platform::WaitForTermination();
    std::lock_guard lock(mutex);
    terminating = true;
    changed.notify_all();
  });
  std::thread browser_watch([&, process = *child] {
    process->Wait();
    std::lock_guard lock(mutex);
    browser_ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    while (!terminating && !browser_ended && platform::WindowExists(*window)) {
      (void)geometry.WindowRect(*window);  // keeps the last rectangle fresh for the end
      changed.wait_for(lock, kWindowCheck);
    }
  }
  // The placement is saved: the window's, or where it was at the last check when it is gone.
  app.Shutdown();
  {
    // A browser whose window was closed gets a moment to end by itself.
    std::unique_lock lock(mutex);
    if (!terminating) changed.wait_for(lock, kBrowserExitWait, [&] { return browser_ended; });
  }
  (*child)->Kill();
  browser_watch.join();
  platform::RequestTermination();  // releases the waiting thread when the window closed
  termination.join();
  (*bridge)->Stop();
  return 0;
}

}  // namespace skelda::shell
