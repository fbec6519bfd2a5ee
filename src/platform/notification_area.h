// NotificationArea: the program's icon in the Windows notification area, with
// its "Open Skelda" / "Quit" menu and one balloon message, and the message
// loop of the thread that created it. Also what keeps one instance running:
// the first instance claims a named mutex and a second one, instead of
// starting, asks the first (through the icon's hidden window) to open its
// interface.
//
// Used by the Windows desktop shell. Create, Run and the destructor are for
// the creating thread; Stop and ShowBalloon may be called from any thread.
// Windows only: there is no implementation for Linux.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace skelda::platform {

struct NotificationMenu {
  std::function<void()> open;  // "Open Skelda", a click on the icon, or a second instance started
  std::function<void()> quit;  // "Quit"
};

class NotificationArea {
 public:
  virtual ~NotificationArea() = default;
  // Runs the thread's message loop until Stop.
  virtual void Run() = 0;
  // Makes Run return.
  virtual void Stop() = 0;
  // Shows a balloon message beside the icon.
  virtual void ShowBalloon(const std::string& title, const std::string& text) = 0;
};

// Claims the single-instance mutex `instance_name` and shows the icon with `tip`.
// When another instance holds the mutex, asks it to open its interface and
// answers "already running".
core::Result<std::unique_ptr<NotificationArea>> ShowNotificationArea(const std::string& instance_name,
                                                                     const std::string& tip, NotificationMenu menu);

// The installed browser that can show a page as an app window (Microsoft Edge,
// else Google Chrome), from the App Paths registry key of the user or the
// machine; an error when neither is installed.
core::Result<std::string> FindAppModeBrowser();

}  // namespace skelda::platform
