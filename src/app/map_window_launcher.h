// MapWindowLauncher: the map window as a second process of this executable,
// started on the page's request (at most one at a time), killed at shutdown.
// Binds OpenMapWindow.
//
// Owned by the App, which hands it what the child is started with through
// MapWindowLinks. Thread-safe; Stop kills the child, waits for its watcher and
// refuses later starts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_services.h"
#include "bridge/registry.h"
#include "core/logger.h"
#include "core/wait_group.h"

namespace skelda::app {

// What the map window is opened with; implemented by the App.
class MapWindowLinks {
 public:
  virtual ~MapWindowLinks() = default;
  // The configured remote ID ("" when none is set).
  virtual std::string RemoteIdForLinks() const = 0;
  // The map that links open: the detected one, else the manual choice ("" for none).
  virtual std::string CurrentMapForLinks() const = 0;
  // The overlay server's port, 0 while none listens.
  virtual std::uint16_t OverlayPort() const = 0;
  // Opens the web map in the browser instead.
  virtual core::Status OpenCartographMap() = 0;
};

class MapWindowLauncher {
 public:
  MapWindowLauncher(const AppServices& services, MapWindowLinks& links, core::Logger& log);
  ~MapWindowLauncher();

  // Starts the child, or opens the web map in the browser when it cannot be started.
  core::Status OpenMapWindow();
  void Stop();

  void Bind(bridge::Registry& registry);

 private:
  const AppServices& services_;
  MapWindowLinks& links_;
  core::Logger& log_;

  std::mutex mutex_;  // over the child and the flag; never held while a child is awaited
  std::shared_ptr<platform::ChildProcess> child_;
  bool closed_ = false;
  // The tasks that wait for a child to end.
  const std::shared_ptr<core::WaitGroup> watchers_ = std::make_shared<core::WaitGroup>();
};

}  // namespace skelda::app
