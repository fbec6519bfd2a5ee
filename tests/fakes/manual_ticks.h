// A tick source that ticks only when a test says so, for loops built on
// core::TickSource. Tick hands one tick to the loop and returns once the loop
// has handled it, so a test can check the state right after.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/loop.h"

namespace skelda::testing {

class ManualTicks {
 public:
  core::TickSource Source() {
    return [this](core::TickFunction on_tick) -> std::function<void()> {
      std::lock_guard lock(mutex_);
      on_tick_ = std::move(on_tick);
      started_.notify_all();
      return [this] {
        std::lock_guard lock(mutex_);
        on_tick_ = nullptr;
      };
    };
  }

  // Waits for the loop to start taking ticks, then delivers one.
  void Tick(core::Time time) {
    core::TickFunction on_tick;
    {
      std::unique_lock lock(mutex_);
      started_.wait(lock, [&] { return on_tick_ != nullptr; });
      on_tick = on_tick_;
    }
    on_tick(time);
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_;
  core::TickFunction on_tick_;
};

}  // namespace skelda::testing
