// BackgroundChecker: looks for updates 5 seconds after it starts and then at
// every interval, while enabled, and hands each found update to a callback.
//
// Used by the App. Start, Stop, SetEnabled, CheckNow and OnUpdateFound may be
// called from any thread; Stop cancels the checks in flight and waits for
// the checker's tasks to end. A stopped checker can be started again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/clock.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "updater/updater.h"

namespace skelda::updater {

class BackgroundChecker {
 public:
  // An interval of zero or less becomes 24 hours.
  BackgroundChecker(Updater& updater, core::Logger& logger, core::Duration interval,
                    core::Clock& clock = core::SystemClock());
  ~BackgroundChecker();

  void Start();
  void Stop();
  bool IsRunning() const;
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_.load(); }
  void OnUpdateFound(std::function<void(const UpdateInfo&)> callback);
  // One check now, on a task of its own (even while disabled).
  void CheckNow();

  core::Duration Interval() const { return interval_; }

 private:
  void Perform(const std::shared_ptr<core::Context>& ctx, bool manual);

  Updater& updater_;
  core::Logger& logger_;
  core::Clock& clock_;
  const core::Duration interval_;
  std::atomic<bool> enabled_{true};

  mutable std::shared_mutex running_mutex_;
  bool running_ = false;
  std::shared_ptr<core::Context> ctx_;
  const std::shared_ptr<core::WaitGroup> tasks_ = std::make_shared<core::WaitGroup>();

  std::mutex callback_mutex_;
  std::function<void(const UpdateInfo&)> on_update_found_;
};

}  // namespace skelda::updater
