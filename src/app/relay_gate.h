// RelayGate: lets callbacks from background tasks (component events, timers)
// reach a service only until the service shuts down.
//
// Shared by the App and its services as a shared_ptr, so a callback queued
// after shutdown still finds the gate. Run runs the callback while the gate
// is open; Close waits for callbacks still running and refuses later ones.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace skelda::app {

class RelayGate {
 public:
  static std::shared_ptr<RelayGate> Create() { return std::make_shared<RelayGate>(); }

  template <typename Callback>
  void Run(Callback&& callback) {
    std::shared_lock open(mutex_);
    if (open_) std::forward<Callback>(callback)();
  }

  void Close() {
    std::unique_lock lock(mutex_);  // waits for callbacks still running
    open_ = false;
  }

 private:
  std::shared_mutex mutex_;
  bool open_ = true;
};

}  // namespace skelda::app
