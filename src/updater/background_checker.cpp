/*
 * Runs update checks on the shared task pool: a first check after a 5-second wait and a loop that
 * checks once per interval, both bound to a Context that Start creates and Stop cancels. Every
 * task holds a WaitGroup scope, so Stop and the destructor can wait for all of them, manual checks
 * from CheckNow included. running_mutex_ guards running_ and ctx_; the callback has its own mutex
 * and is copied out before it is called.
 */
#include "updater/background_checker.h"

#include <fmt/format.h>

#include "core/task_pool.h"

namespace skelda::updater {

BackgroundChecker::BackgroundChecker(Updater& updater, core::Logger& logger, core::Duration interval,
                                     core::Clock& clock)
    : updater_(updater),
      logger_(logger),
      clock_(clock),
      interval_(interval < core::Duration(1) ? std::chrono::hours(24) : interval) {}

// Stop waits only while running, so this second Wait covers manual checks started while stopped,
// which use this object and must end before its members are destroyed.
BackgroundChecker::~BackgroundChecker() {
  Stop();
  tasks_->Wait();
}

void BackgroundChecker::Start() {
  std::unique_lock lock(running_mutex_);
  // A second Start while running returns here, so no second pair of tasks is spawned.
  if (running_) return;
  running_ = true;
  // Each run gets a fresh Context, so a restart is not affected by the cancellation of the
  // previous run's context.
  ctx_ = core::Context::Create();
  logger_.Debug("Starting background update checker");
  auto ctx = ctx_;
  // The scope lives in a shared_ptr captured by the task, so the WaitGroup count stays raised for
  // as long as the task's closure holds it.
  auto first = std::make_shared<core::WaitGroup::Scope>(tasks_);
  core::TaskPool::Shared().Submit([this, ctx, first] {
    // Stop cancels ctx and then waits for these tasks, so Sleep returning false on cancellation is
    // what lets this task and the loop below end.
    if (clock_.Sleep(std::chrono::seconds(5), ctx)) Perform(ctx, false);
  });
  auto loop = std::make_shared<core::WaitGroup::Scope>(tasks_);
  core::TaskPool::Shared().Submit([this, ctx, loop] {
    while (clock_.Sleep(interval_, ctx)) Perform(ctx, false);
  });
}

void BackgroundChecker::Stop() {
  std::shared_ptr<core::Context> ctx;
  {
    std::unique_lock lock(running_mutex_);
    if (!running_) return;
    logger_.Debug("Stopping background update checker");
    running_ = false;
    ctx = std::move(ctx_);
  }
  ctx->Cancel();
  tasks_->Wait();
}

bool BackgroundChecker::IsRunning() const {
  std::shared_lock lock(running_mutex_);
  return running_;
}

void BackgroundChecker::SetEnabled(bool enabled) {
  enabled_.store(enabled);
  logger_.Debug(fmt::format("Background update checking {}", enabled ? "enabled" : "disabled"));
}

void BackgroundChecker::OnUpdateFound(std::function<void(const UpdateInfo&)> callback) {
  std::lock_guard lock(callback_mutex_);
  on_update_found_ = std::move(callback);
}

void BackgroundChecker::CheckNow() {
  logger_.Info("Performing manual update check");
  std::shared_ptr<core::Context> ctx;
  {
    std::shared_lock lock(running_mutex_);
    // Copies the current run's context, so Stop also cancels a manual check started while running;
    // while stopped the copy is null.
    ctx = ctx_;
  }
  auto scope = std::make_shared<core::WaitGroup::Scope>(tasks_);
  core::TaskPool::Shared().Submit([this, ctx, scope] { Perform(ctx, true); });
}

void BackgroundChecker::Perform(const std::shared_ptr<core::Context>& ctx, bool manual) {
  // Manual checks ignore the enabled flag; scheduled ones return at once while disabled, but the
  // loop keeps sleeping and calling.
  if (!manual && !enabled_.load()) return;
  logger_.Debug("Performing background update check");
  auto found = updater_.CheckForUpdates(ctx);
  // Failures are only logged; a scheduled check simply tries again at the next interval.
  if (!found.ok()) {
    logger_.Debug(fmt::format("Update check failed: {}", found.error().message()));
    return;
  }
  if (!found->has_value()) {
    logger_.Debug("No update available");
    return;
  }
  logger_.Info(fmt::format("Update found: {}", (*found)->version));
  std::function<void(const UpdateInfo&)> callback;
  {
    std::lock_guard lock(callback_mutex_);
    // The callback is copied and then run outside the lock on the pool thread doing the check, so
    // it may call OnUpdateFound itself without blocking.
    callback = on_update_found_;
  }
  if (callback) callback(**found);
}

}  // namespace skelda::updater
