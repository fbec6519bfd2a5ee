/*
 * Starts the map window as a second run of this executable with --map-window and the current
 * remote ID, map name and overlay port, keeping at most one child at a time. A pool task waits on
 * each child and clears it on exit. Stop, also run by the destructor, refuses later opens, kills
 * the child and waits for those tasks.
 */
#include "app/map_window_launcher.h"

#include <fmt/format.h>

#include "core/task_pool.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace skelda::app {

MapWindowLauncher::MapWindowLauncher(const AppServices& services, MapWindowLinks& links, core::Logger& log)
    : services_(services), links_(links), log_(log) {}

MapWindowLauncher::~MapWindowLauncher() { Stop(); }

core::Status MapWindowLauncher::OpenMapWindow() {
  std::string executable = services_.executable_path;
  // If the configured path is empty, the platform lookup is used; if both are empty, the map opens
  // in the browser instead.
  if (executable.empty()) {
    if (auto found = platform::ExecutablePath(); found.ok()) executable = *found;
  }
  if (executable.empty()) {
    log_.Warning("Could not resolve executable path, falling back to browser");
    return links_.OpenCartographMap();
  }

  std::vector<std::string> arguments{"--map-window"};
  if (const std::string remote_id = links_.RemoteIdForLinks(); !remote_id.empty()) {
    arguments.push_back("--remote-id=" + remote_id);
  }
  if (const std::string map = links_.CurrentMapForLinks(); !map.empty()) arguments.push_back("--map-name=" + map);
  std::vector<std::string> environment = platform::CurrentEnvironment();
  // The child frames the overlay at the port it really listens on.
  if (const std::uint16_t port = links_.OverlayPort()) {
    // An inherited SKELDA_OVERLAY_PORT entry is removed first so the child sees one value; a port
    // of 0 leaves the environment as it is.
    std::erase_if(environment, [](const std::string& entry) { return entry.rfind("SKELDA_OVERLAY_PORT=", 0) == 0; });
    environment.push_back("SKELDA_OVERLAY_PORT=" + std::to_string(port));
  }

  // The lock is held through the spawn, so two concurrent opens cannot both start a child.
  std::unique_lock lock(mutex_);
  if (closed_) return core::Error("the application is shutting down");
  if (child_) {
    lock.unlock();
    log_.Info("Map window is already open");
    return core::Status::Ok();
  }
  auto started = services_.start_process ? services_.start_process(executable, arguments, environment)
                                         : platform::StartProcess(executable, arguments, environment);
  if (!started.ok()) {
    lock.unlock();
    log_.Error(fmt::format("Failed to spawn map window: {}", started.error().message()));
    return links_.OpenCartographMap();
  }
  std::shared_ptr<platform::ChildProcess> child = *started;
  child_ = child;
  // The task clears child_ only if it still holds this child, so an old exit never drops a newer
  // one; the Scope keeps Stop waiting until the task ends.
  core::TaskPool::Shared().Submit([this, child, watching = std::make_shared<core::WaitGroup::Scope>(watchers_)] {
    child->Wait();
    std::lock_guard done(mutex_);
    if (child_ == child) child_.reset();
  });
  lock.unlock();
  log_.Info("Opened party map window");
  return core::Status::Ok();
}

void MapWindowLauncher::Stop() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    child = std::move(child_);
    child_.reset();
  }
  if (child) child->Kill();
  watchers_->Wait();
}

void MapWindowLauncher::Bind(bridge::Registry& r) {
  r.Bind("OpenMapWindow", [this](const core::Json&) -> core::Result<core::Json> {
    return bridge::Reply(OpenMapWindow());
  });
}

}  // namespace skelda::app
