/*
 * Runs the periodic cleanup on one loop task from the shared task pool. LoopMailbox::Run hands
 * that task ticks and configuration requests one at a time, so Apply and OnTick never overlap and
 * the loop-owned fields need no lock. Callers on other threads open the folder themselves and pass
 * the handle in a Request. Settings and pass results are copied into status_ under mutex_ for
 * Status readers. Stop cancels the context, closes the mailbox and waits on the wait group tied to
 * the task.
 */
#include "screenshotcleanup/manager.h"

#include <mutex>

#include "core/task_pool.h"
#include "core/timefmt.h"
#include "screenshotcleanup/cleanup.h"

namespace skelda::screenshotcleanup {

namespace {

constexpr auto kTickPeriod = std::chrono::seconds(1);

}  // namespace

core::Json ToJson(const Status& s) {
  return core::Json{{"enabled", s.enabled},           {"nextCleanupAt", s.next_cleanup_at},
                    {"lastCleanupAt", s.last_cleanup_at}, {"deletedCount", s.deleted_count},
                    {"skippedCount", s.skipped_count}, {"error", s.error}};
}

std::shared_ptr<Manager> Manager::NewManager() {
  return Create(core::EveryPeriod(core::SystemClock(), kTickPeriod), core::SystemClock());
}

std::shared_ptr<Manager> Manager::Create(core::TickSource ticks, core::Clock& clock) {
  std::shared_ptr<Manager> manager(new Manager(clock));
  manager->Start(std::move(ticks));
  return manager;
}

Manager::Manager(core::Clock& clock) : clock_(clock) {}

Manager::~Manager() { Stop(); }

void Manager::Start(core::TickSource ticks) {
  core::TaskPool::Shared().Submit(
      [this, ticks = std::move(ticks), scope = std::make_shared<core::WaitGroup::Scope>(loop_)] {
        core::LoopMailbox<Request>::Run(
            mailbox_, ticks, [this](core::Time now) { OnTick(now); },
            [this](Request request) { Apply(std::move(request)); });
        // The handle is released on the task's own thread once Run has returned.
        folder_.reset();
      });
}

void Manager::Stop() {
  // Cancelling first interrupts a running Clean between entries and makes Configure refuse;
  // closing the mailbox then ends Run.
  stop_->Cancel();
  mailbox_->Close();
  loop_->Wait();
}

core::Result<std::unique_ptr<platform::RootedDirectory>> Manager::OpenOrRecord(const std::string& path) {
  auto folder = OpenDirectory(path);
  if (!folder.ok()) {
    std::unique_lock lock(mutex_);
    status_.error = folder.error().message();
  }
  return folder;
}

core::Status Manager::Check(const std::string& path) {
  auto folder = OpenOrRecord(path);
  if (!folder.ok()) return folder.error();
  return core::Status::Ok();
}

core::Status Manager::Configure(bool enabled, const std::string& path) {
  // The path is stored cleaned, so Apply's duplicate check treats "C:\a\" and "C:\a" as the same
  // folder. Switching off sends no handle.
  Request request{enabled, CleanPath(path), nullptr};
  if (enabled) {
    auto folder = OpenOrRecord(path);
    if (!folder.ok()) return folder.error();
    request.folder = std::move(folder).value();
  }
  // A request the loop never takes is dropped with its folder handle.
  if (stop_->Cancelled() || !mailbox_->Send(std::move(request))) return core::Error(kStoppedText);
  return core::Status::Ok();
}

Status Manager::Status() const {
  std::shared_lock lock(mutex_);
  return status_;
}

// Example: with cleanup on at C:\shots, saving "on, C:\shots" again returns here and keeps next_.
// Saving "off" clears next_, so OnTick does nothing until cleanup is switched on again.
void Manager::Apply(Request request) {
  // Saving the configuration again must not reset the schedule; the new handle is closed.
  if (request.enabled == enabled_ && request.path == path_) return;
  folder_ = std::move(request.folder);
  enabled_ = request.enabled;
  path_ = std::move(request.path);
  last_pass_failed_ = false;
  if (enabled_) {
    // The first pass comes one interval after switching on, not at once.
    next_ = clock_.Now() + kPassInterval;
  } else {
    next_.reset();
  }
  std::unique_lock lock(mutex_);
  status_.enabled = enabled_;
  status_.error.clear();
  status_.next_cleanup_at = next_ ? core::FormatRFC3339UTC(*next_) : "";
}

void Manager::OnTick(core::Time now) {
  // Ticks arrive every second, but a pass runs only when `now` has reached next_.
  if (!folder_ || !next_ || now < *next_) return;
  PassResult result;
  if (last_pass_failed_) {
    // The folder may have been removed and made again since: start from its path once more.
    auto reopened = OpenDirectory(path_);
    if (reopened.ok()) {
      folder_ = std::move(reopened).value();
    } else {
      result.error = reopened.error();
    }
  }
  // Clean receives stop_, so Stop cuts a long pass short.
  if (result.error.ok()) result = Clean(stop_, *folder_, now);
  // A failed pass is also rescheduled one interval out; the failure flag makes the next pass
  // reopen the folder by path first.
  next_ = now + kPassInterval;
  last_pass_failed_ = !result.error.ok();
  std::unique_lock lock(mutex_);
  status_.next_cleanup_at = core::FormatRFC3339UTC(*next_);
  status_.last_cleanup_at = core::FormatRFC3339UTC(now);
  status_.deleted_count = result.deleted;
  status_.skipped_count = result.skipped;
  status_.error = result.error.ok() ? "" : result.error.error().message();
}

}  // namespace skelda::screenshotcleanup
