// The map window: a second process of this executable, started on request.
#include <fmt/format.h>

#include "app/app.h"
#include "core/task_pool.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace skelda::app {

std::string App::CurrentMapForLinks() const {
  const integration::IntegrationStatus status = Status().integration;
  for (const std::string* candidate :
       {&status.current_normalized_map, &status.current_map, &status.manual_map_override}) {
    if (!candidate->empty()) return *candidate;
  }
  return std::string();
}

core::Status App::OpenMapWindow() {
  std::string executable = services_.executable_path;
  if (executable.empty()) {
    if (auto found = platform::ExecutablePath(); found.ok()) executable = *found;
  }
  if (executable.empty()) {
    Warning("Could not resolve executable path, falling back to browser");
    return OpenCartographMap();
  }

  std::vector<std::string> arguments{"--map-window"};
  {
    std::shared_lock lock(state_mutex_);
    if (config_ && config::IsRemoteIdSet(config_->remote_id)) arguments.push_back("--remote-id=" + config_->remote_id);
  }
  if (const std::string map = CurrentMapForLinks(); !map.empty()) arguments.push_back("--map-name=" + map);
  std::vector<std::string> environment = platform::CurrentEnvironment();
  // The child frames the overlay at the port it really listens on.
  if (const std::uint16_t port = OverlayPort()) {
    std::erase_if(environment, [](const std::string& entry) { return entry.rfind("SKELDA_OVERLAY_PORT=", 0) == 0; });
    environment.push_back("SKELDA_OVERLAY_PORT=" + std::to_string(port));
  }

  std::unique_lock lock(map_window_mutex_);
  if (map_window_closed_) return core::Error("the application is shutting down");
  if (map_window_) {
    lock.unlock();
    Info("Map window is already open");
    return core::Status::Ok();
  }
  auto started = services_.start_process ? services_.start_process(executable, arguments, environment)
                                         : platform::StartProcess(executable, arguments, environment);
  if (!started.ok()) {
    lock.unlock();
    Error(fmt::format("Failed to spawn map window: {}", started.error().message()));
    return OpenCartographMap();
  }
  std::shared_ptr<platform::ChildProcess> child = *started;
  map_window_ = child;
  core::TaskPool::Shared().Submit(
      [this, child, watching = std::make_shared<core::WaitGroup::Scope>(map_window_watchers_)] {
        child->Wait();
        std::lock_guard done(map_window_mutex_);
        if (map_window_ == child) map_window_.reset();
      });
  lock.unlock();
  Info("Opened party map window");
  return core::Status::Ok();
}

void App::StopMapWindow() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(map_window_mutex_);
    map_window_closed_ = true;
    child = std::move(map_window_);
    map_window_.reset();
  }
  if (child) child->Kill();
  map_window_watchers_->Wait();
}

}  // namespace skelda::app
