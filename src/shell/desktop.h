// Desktop shell: the main window that shows the embedded user interface
// with the App bound to the page (GTK 3 + WebKitGTK on Linux).
//
// The page is served from the shell's own origin (page_origin.h). The page
// calls bound methods with window.webkit.messageHandlers.skelda.postMessage(
// <envelope text>) and receives answers and events through
// window.__skeldaReceive(<envelope>); envelopes and methods are those of the
// loopback bridge (bridge/registry.h). The window adds the bound methods
// WindowMinimise, WindowToggleMaximise, WindowQuit and WindowStartDrag (the
// page calls it on a single primary-button press in a drag region, and
// WindowToggleMaximise on a double click there), and ClipboardGetText /
// ClipboardSetText.
//
// Connect and Run are called on the main thread; the dialogs and clipboard
// may be used from any thread while Run runs.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"

namespace skelda::shell {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Connects to the display; null when there is none.
  static std::unique_ptr<DesktopShell> Connect();

  virtual platform::Dialogs& Dialogs() = 0;
  virtual platform::Clipboard& Clipboard() = 0;

  // Opens the main window with `app` bound to the page and runs until the
  // window closes (or SIGINT/SIGTERM close it); then shuts the App down.
  // `ui_listen`, when not empty, also serves the loopback bridge there and
  // prints its "bridge:" line. `data_dir` holds the web view's data folder.
  // Answers the process exit status.
  virtual int Run(app::App& app, const std::string& data_dir, const std::string& ui_listen) = 0;
};

}  // namespace skelda::shell
