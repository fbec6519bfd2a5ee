// The desktop shell on Windows: the user interface in Microsoft Edge (else
// Chrome) in app mode on the loopback bridge, Skelda itself in the
// notification area. Closing the browser window leaves Skelda running; the
// menu's "Quit", the page's Close or a termination request shut it down.
// A WebView2 window can take this shell's place behind DesktopShell.
#include <iostream>
#include <mutex>
#include <thread>

#include "bridge/loopback.h"
#include "core/strings.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/notification_area.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "shell/desktop.h"

namespace skelda::shell {

extern const bridge::Asset kUiAssets[];
extern const std::size_t kUiAssetCount;

namespace {

constexpr const char* kInstanceName = "Skelda.Desktop";

class BrowserDesktopShell final : public DesktopShell {
 public:
  BrowserDesktopShell()
      : dialogs_(platform::NewWin32Dialogs(nullptr)), clipboard_(platform::NewWin32Clipboard(nullptr)) {}

  platform::Dialogs& Dialogs() override { return *dialogs_; }
  platform::Clipboard& Clipboard() override { return *clipboard_; }

  int Run(app::App& app, const std::string& data_dir, const std::string& ui_listen) override {
    platform::NotificationMenu menu;
    menu.open = [this] { OpenInterface(); };
    menu.quit = [this] { Quit(); };
    auto area = platform::ShowNotificationArea(kInstanceName, "Skelda", std::move(menu));
    if (!area.ok()) {
      // Another Skelda runs: it has been asked to open its interface.
      std::cerr << "Skelda is already running; opening its window" << std::endl;
      return 0;
    }
    area_ = std::move(*area);
    notice_->area = area_.get();
    profile_dir_ = data_dir + "\\WebView";

    bridge::Registry registry;
    app.BindMethods(registry);
    BindWindowMethods(registry);
    auto bridge = bridge::LoopbackBridge::Start(registry, ui_listen.empty() ? "127.0.0.1:0" : ui_listen,
                                                bridge::BridgeToken(), kUiAssets, kUiAssetCount);
    if (!bridge.ok()) {
      std::cerr << "Error: " << bridge.error().message() << std::endl;
      return 1;
    }
    page_url_ = (*bridge)->Url() + "&frame=browser";
    app.Startup(bridge->get());
    if (const auto port = app.OverlayPort()) std::cout << "overlay: http://127.0.0.1:" << port << "/" << std::endl;
    std::cout << "bridge: " << (*bridge)->Url() << std::endl;

    // A termination request (an update's restart, the console closing) ends the loop too.
    std::thread termination([this] {
      platform::WaitForTermination();
      area_->Stop();
    });
    OpenInterface();
    area_->Run();

    platform::RequestTermination();  // releases the waiting thread when the menu ended the loop
    termination.join();
    app.Shutdown();
    (*bridge)->Stop();
    {
      std::lock_guard lock(notice_->mu);
      notice_->area = nullptr;
    }
    area_.reset();
    return 0;
  }

 private:
  void BindWindowMethods(bridge::Registry& registry) {
    registry.Bind("WindowQuit", [this](const core::Json&) -> core::Result<core::Json> {
      Quit();
      return core::Json(nullptr);
    });
    registry.Bind("ClipboardGetText", [this](const core::Json&) -> core::Result<core::Json> {
      auto text = clipboard_->ReadText();
      if (!text.ok()) return text.error();
      return core::Json(*text);
    });
    registry.Bind("ClipboardSetText", [this](const core::Json& args) -> core::Result<core::Json> {
      auto text = bridge::Arg<std::string>(args, 0, "ClipboardSetText");
      if (!text.ok()) return text.error();
      if (auto written = clipboard_->WriteText(*text); !written.ok()) return written.error();
      return core::Json(nullptr);
    });
  }

  void Quit() { area_->Stop(); }

  // Opens the page in the app-mode browser, or in the default browser when there is none.
  void OpenInterface() {
    auto browser = platform::FindAppModeBrowser();
    if (!browser.ok()) {
      if (auto opened = platform::OpenBrowserURL(page_url_); !opened.ok()) {
        std::cerr << "Error: " << opened.error().message() << std::endl;
      }
      return;
    }
    auto child = platform::StartProcess(*browser, {"--app=" + page_url_, "--user-data-dir=" + profile_dir_},
                                        platform::CurrentEnvironment());
    if (!child.ok()) {
      std::cerr << "Error: " << child.error().message() << std::endl;
      return;
    }
    // The watcher ends with its browser window, which may outlive this shell.
    std::thread([notice = notice_, process = *child] {
      process->Wait();
      std::lock_guard lock(notice->mu);
      // The first time the window closes, say that tracking goes on.
      if (notice->area == nullptr || notice->told) return;
      notice->told = true;
      notice->area->ShowBalloon("Skelda is still running",
                                "Tracking goes on. Open Skelda or quit it from its icon in the notification area.");
    }).detach();
  }

  // What the browser watchers share with the shell; `area` is cleared before it goes.
  struct ClosedWindowNotice {
    std::mutex mu;
    platform::NotificationArea* area = nullptr;
    bool told = false;
  };

  std::unique_ptr<platform::Dialogs> dialogs_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<platform::NotificationArea> area_;
  std::string page_url_;
  std::string profile_dir_;
  std::shared_ptr<ClosedWindowNotice> notice_ = std::make_shared<ClosedWindowNotice>();
};

}  // namespace

std::unique_ptr<DesktopShell> DesktopShell::Connect() { return std::make_unique<BrowserDesktopShell>(); }

}  // namespace skelda::shell
