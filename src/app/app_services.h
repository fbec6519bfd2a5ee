// AppServices: the operating-system facilities and outside addresses the App
// and its services use; main fills them from the platform, tests hand in fakes.
// A plain value, read-only once the App is created.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "autoscreenshot/controller.h"
#include "config/endpoints.h"
#include "core/clock.h"
#include "core/error.h"
#include "platform/dialogs.h"
#include "platform/folder_notifier.h"
#include "platform/process.h"

namespace skelda::app {

// Operating-system facilities the App uses; tests hand in fakes.
struct AppServices {
  std::function<core::Status(const std::string& url)> open_url;
  // Opens a folder in the file manager.
  std::function<core::Status(const std::string& folder)> open_folder;
  // The window's dialogs; none in a run without a window, where every dialog answers as cancelled.
  platform::Dialogs* dialogs = nullptr;
  core::Clock* clock = nullptr;
  // Addresses of the outside services.
  config::Endpoints endpoints;
  // Where the quest tracker keeps its record of sent quests (the executable's folder).
  std::string quest_storage_folder;
  // The screenshot folder's change notifier; the platform's when empty.
  platform::FolderNotifierFactory notifier_factory;
  // Updates: the running executable (empty: looked up), the arguments a
  // restart passes on, and seams for replacing and restarting it (empty: the
  // platform's). `quit` ends the window shell after a restart was arranged
  // (empty: SIGTERM to this process).
  std::string executable_path;
  std::vector<std::string> arguments;
  std::function<core::Status(const std::string& path, std::string_view content)> replace_executable;
  std::function<core::Status(const std::string& executable, const std::vector<std::string>& arguments)> restart;
  std::function<void()> quit;
  // Starts the map-window process (empty: the platform's).
  std::function<core::Result<std::shared_ptr<platform::ChildProcess>>(
      const std::string& executable, const std::vector<std::string>& arguments,
      const std::vector<std::string>& environment)>
      start_process;
  // Presses the screenshot key for automatic screenshots; the platform's when null.
  std::shared_ptr<autoscreenshot::Driver> input_driver;

  static AppServices Default();
};

}  // namespace skelda::app
