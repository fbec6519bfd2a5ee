// Manager: runs a screenshot-cleanup pass every 30 minutes while the user has
// switched cleanup on.
//
// One loop task owns the open folder, the folder path and the schedule; it
// wakes on a tick (every second), on a new configuration, or on Stop, so a
// reconfiguration never overlaps a pass. The application object creates one
// at start-up, hands it every saved configuration and stops it at shutdown;
// the Settings page reads Status. Every public method may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/loop.h"
#include "core/wait_group.h"
#include "platform/rooted_dir.h"

namespace skelda::screenshotcleanup {

inline constexpr auto kPassInterval = std::chrono::minutes(30);

struct Status {
  bool enabled = false;
  std::string next_cleanup_at;  // UTC, RFC 3339 to the second; empty when none is scheduled
  std::string last_cleanup_at;  // same form; empty before the first pass
  std::int64_t deleted_count = 0;
  std::int64_t skipped_count = 0;
  std::string error;  // of the last pass or the last failed switch-on

  bool operator==(const Status&) const = default;
};

// Keys enabled, nextCleanupAt, lastCleanupAt, deletedCount, skippedCount, error.
core::Json ToJson(const Status& status);

class Manager {
 public:
  // Ticks every second on the system clock.
  static std::shared_ptr<Manager> NewManager();
  // Ticks from `ticks`; the schedule starts from `clock`'s time.
  static std::shared_ptr<Manager> Create(core::TickSource ticks, core::Clock& clock);
  // Stops the loop if Stop has not.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Switching on opens `path` first; a failure is kept as the status error and
  // returned, and nothing else changes. Returns once the loop has applied it.
  core::Status Configure(bool enabled, const std::string& path);
  // Opens `path` as switching on would and closes it again; a failure is kept
  // as the status error and returned. For checks before a switch-on is saved.
  core::Status Check(const std::string& path);
  screenshotcleanup::Status Status() const;
  // Ends the loop (closing the folder) and waits for it; later calls of Configure fail.
  void Stop();

 private:
  struct Request {
    bool enabled = false;
    std::string path;
    std::unique_ptr<platform::RootedDirectory> folder;  // only when switched on
  };

  explicit Manager(core::Clock& clock);
  void Start(core::TickSource ticks);
  // OpenDirectory, keeping a failure as the status error.
  core::Result<std::unique_ptr<platform::RootedDirectory>> OpenOrRecord(const std::string& path);
  void Apply(Request request);
  void OnTick(core::Time now);

  core::Clock& clock_;
  const std::shared_ptr<core::Context> stop_ = core::Context::Create();
  const std::shared_ptr<core::LoopMailbox<Request>> mailbox_ = std::make_shared<core::LoopMailbox<Request>>();
  const std::shared_ptr<core::WaitGroup> loop_ = std::make_shared<core::WaitGroup>();

  // Owned by the loop task.
  std::unique_ptr<platform::RootedDirectory> folder_;
  bool enabled_ = false;
  std::string path_;
  std::optional<core::Time> next_;
  bool last_pass_failed_ = false;

  mutable std::shared_mutex mutex_;  // over status_
  screenshotcleanup::Status status_;
};

}  // namespace skelda::screenshotcleanup
