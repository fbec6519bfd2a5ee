/*
 * Watches a screenshot folder and announces each new image file once, after it has stayed quiet
 * for the debounce time. Notifications go from WatchLoop through HandleNotification to Debounce,
 * which keeps one PendingFile per path with a timer. The timer's expiry runs OnDebounceExpired on
 * the announcement strand, and ProcessFile stats the file, records it in processed_files_ and
 * emits the file events. process_mutex_ guards both maps and accepting_events_, notifier_mutex_
 * guards the published notifier, and lifecycle_mutex_ serialises start and stop. Background tasks
 * hold only a weak pointer and a tasks_ scope.
 */
#include "monitor/screenshot_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/critical_path.h"
#include "core/task_pool.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "core/wait_group.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "position/detector.h"

namespace skelda::monitor {

namespace {

namespace fs = std::filesystem;
using platform::NativePath;

// Every ten minutes, entries older than an hour are dropped; after that, a changed file with the
// same path can be announced again.
constexpr auto kHistoryCleanupInterval = std::chrono::minutes(10);
constexpr auto kHistoryRetention = std::chrono::hours(1);
// The pause between existing files; a cancelled context cuts it short.
constexpr auto kExistingFilePause = std::chrono::milliseconds(50);
// Between attempts to watch the folder again after the notifier stopped.
constexpr auto kReopenDelay = std::chrono::seconds(5);

// Accepts both separator kinds; a path without one is returned whole.
std::string_view LastElement(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool FolderIsMissing(const std::string& folder) {
  std::error_code ec;
  auto status = fs::status(NativePath(folder), ec);
  // Only a definite "not found" counts as missing. Other failures, such as a denied access, count
  // as present, so StartMonitoring goes on and fails later at Watch.
  return status.type() == fs::file_type::not_found && ec == std::errc::no_such_file_or_directory;
}

// Names (in name order) of the folder's entries that are not folders and have
// an image extension.
core::Result<std::vector<std::string>> ListImageFiles(const std::string& folder) {
  std::error_code ec;
  // The error_code overloads turn file-system failures into errors instead of exceptions.
  fs::directory_iterator it(NativePath(folder), ec);
  if (ec) return core::Error(ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is kept when its name has an
    // image extension; a failed type query is ignored.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    auto name = platform::Utf8Path(it->path().filename());
    if (IsSupportedScreenshotFile(name)) names.push_back(std::move(name));
  }
  if (ec) return core::Error(ec.message());
  // Sorted so that ProcessExistingFiles and Rescan handle the files in name order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

core::Json ToJson(const FileInfo& info) {
  // Paths are sanitized to valid UTF-8 before going into JSON; times are written as RFC 3339 with
  // nanoseconds.
  return core::Json{{"filepath", core::SanitizeUtf8(info.filepath)},
                    {"filename", core::SanitizeUtf8(info.filename)},
                    {"size", info.size},
                    {"modTime", core::FormatRFC3339Nano(info.mod_time)},
                    {"eventType", info.event_type},
                    {"timestamp", core::FormatRFC3339Nano(info.timestamp)}};
}

bool IsSupportedScreenshotFile(std::string_view name) {
  auto last = LastElement(name);
  // The extension starts at the last dot of the last path element, compared after ASCII
  // lowercasing: "Shot.JPG" passes, "a.png/file" fails, and ".png" alone passes.
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(last.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".png" || extension == ".jpg" || extension == ".jpeg";
}

std::shared_ptr<ScreenshotMonitor> NewScreenshotMonitor(std::string folder, core::Duration debounce_time,
                                                        core::Logger& logger, core::Clock& clock,
                                                        platform::FolderNotifierFactory notifier_factory) {
  // The monitor must live in a shared_ptr because it hands weak_from_this() to its tasks and
  // timers; PrivateTag keeps the constructor for this factory.
  return std::make_shared<ScreenshotMonitor>(ScreenshotMonitor::PrivateTag{}, std::move(folder), debounce_time,
                                             logger, clock, std::move(notifier_factory));
}

ScreenshotMonitor::ScreenshotMonitor(PrivateTag, std::string folder, core::Duration debounce_time,
                                     core::Logger& logger, core::Clock& clock,
                                     platform::FolderNotifierFactory notifier_factory)
    : screenshot_dir_(std::move(folder)),
      debounce_time_(debounce_time),
      logger_(logger),
      clock_(clock),
      notifier_factory_(std::move(notifier_factory)),
      event_handlers_("screenshot monitor", logger),
      announcements_(core::Strand::Create()),
      tasks_(std::make_shared<core::WaitGroup>()) {}

// Tasks may still be finishing (this can even run on one of them, when it held
// the last reference); they find the monitor gone and end on their own.
ScreenshotMonitor::~ScreenshotMonitor() {
  {
    // Pending timers are dropped and accepting_events_ is cleared first, so no new timer gets
    // armed. Cancelling then ends the tasks' sleeps, and closing the notifier ends its Next.
    std::lock_guard lock(process_mutex_);
    DropPendingLocked();
  }
  if (cancel_) cancel_->Cancel();
  std::lock_guard lock(notifier_mutex_);
  if (notifier_) notifier_->Close();
}

core::Status ScreenshotMonitor::StartMonitoring() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (is_monitoring_) return core::Error("screenshot monitoring is already active");
  // Only a definite "not found" stops the start here.
  if (FolderIsMissing(screenshot_dir_)) {
    return core::Error("screenshot directory does not exist: " + screenshot_dir_);
  }
  logger_.Info(fmt::format("Starting screenshot monitoring: {}", screenshot_dir_));

  auto created = notifier_factory_();
  if (!created.ok()) return core::Wrap("failed to create file watcher", created.error());
  auto watcher = std::move(created.value());
  if (auto watched = watcher->Watch(screenshot_dir_); !watched.ok()) {
    // A watcher that cannot watch is closed before the error is returned.
    watcher->Close();
    return core::Wrap("failed to watch directory", watched.error());
  }

  // A fresh context for each start, since StopMonitoring cancelled the previous one.
  cancel_ = core::Context::Create();
  {
    std::lock_guard lock(notifier_mutex_);
    notifier_ = watcher;
  }
  {
    std::lock_guard lock(process_mutex_);
    // Events are accepted before the tasks start, so the first notification is not dropped.
    accepting_events_ = true;
  }
  watcher_active_ = true;
  is_monitoring_ = true;
  logger_.Info("Screenshot monitoring is ready");
  event_handlers_.Emit(kEventReady);

  std::weak_ptr<ScreenshotMonitor> weak = weak_from_this();
  core::TaskPool::Shared().Submit([weak, watcher, clock = &clock_, cancel = cancel_,
                                   scope = std::make_shared<core::WaitGroup::Scope>(tasks_)] {
    WatchLoop(weak, watcher, *clock, cancel);
  });
  core::TaskPool::Shared().Submit([weak, clock = &clock_, cancel = cancel_,
                                   scope = std::make_shared<core::WaitGroup::Scope>(tasks_)] {
    // Sleep returns false once cancelled, which ends the cleanup task.
    while (clock->Sleep(kHistoryCleanupInterval, cancel)) {
      auto self = weak.lock();
      if (!self) break;
      self->CleanUpHistory();
    }
  });
  return core::Status::Ok();
}

void ScreenshotMonitor::WatchLoop(const std::weak_ptr<ScreenshotMonitor>& weak,
                                  std::shared_ptr<platform::FolderNotifier> watcher, core::Clock& clock,
                                  const std::shared_ptr<core::Context>& cancel) {
  for (;;) {
    while (auto notification = watcher->Next()) {
      // The time is taken on receipt, so the debounce counts from here even if handling is
      // delayed.
      const core::MonoTime seen = clock.Monotonic();
      // Checked after Next returns, so a notification that arrives after StopMonitoring is
      // dropped.
      if (cancel->Cancelled()) break;
      auto self = weak.lock();
      if (!self) break;
      self->HandleNotification(*notification, seen);
    }
    // The watcher is closed whether it stopped on its own or was closed by StopMonitoring.
    watcher->Close();
    if (cancel->Cancelled()) return;
    // The notifier gave up on its own (after the error it reported): the
    // folder is still being monitored, so watch it again until that works.
    if (auto self = weak.lock()) {
      self->watcher_active_ = false;
      self->logger_.Error("File watcher error: the file watcher stopped; watching the folder again");
      self->event_handlers_.Emit(kEventError, core::Error("the file watcher stopped"));
    } else {
      return;
    }
    // Retries until a notifier is open, waiting kReopenDelay between failures; a cancel during the
    // wait, or a vanished monitor, ends the task. Success resumes the outer loop with the new
    // watcher.
    for (watcher.reset(); !watcher;) {
      if (auto self = weak.lock()) {
        watcher = self->ReopenNotifier(cancel);
      } else {
        return;
      }
      if (!watcher && !clock.Sleep(kReopenDelay, cancel)) return;
    }
  }
}

std::shared_ptr<platform::FolderNotifier> ScreenshotMonitor::ReopenNotifier(
    const std::shared_ptr<core::Context>& cancel) {
  core::Status opened = core::Status::Ok();
  std::shared_ptr<platform::FolderNotifier> watcher;
  // These are the same steps as StartMonitoring, but a failure is logged and emitted as an error
  // event instead of being returned.
  if (auto created = notifier_factory_(); !created.ok()) {
    opened = core::Wrap("failed to create file watcher", created.error());
  } else {
    watcher = std::move(created.value());
    if (auto watched = watcher->Watch(screenshot_dir_); !watched.ok()) {
      watcher->Close();
      watcher.reset();
      opened = core::Wrap("failed to watch directory", watched.error());
    }
  }
  if (!watcher) {
    logger_.Error(fmt::format("File watcher error: {}", opened.error().message()));
    event_handlers_.Emit(kEventError, opened.error());
    return nullptr;
  }
  {
    // StopMonitoring cancels before it closes the current notifier, so a
    // notifier is either published here and closed there, or closed here.
    std::lock_guard lock(notifier_mutex_);
    if (cancel->Cancelled()) {
      watcher->Close();
      return nullptr;
    }
    notifier_ = watcher;
  }
  watcher_active_ = true;
  logger_.Info("File watcher reopened");
  // Rescan only queues paths that are neither pending nor processed.
  Rescan();  // what changed while nobody watched
  return watcher;
}

void ScreenshotMonitor::StopMonitoring() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!is_monitoring_) return;
  logger_.Info("Stopping screenshot monitoring");
  {
    std::lock_guard lock(process_mutex_);
    // Dropping the pending timers first makes every later Debounce return at once.
    DropPendingLocked();
  }
  // Cancelling wakes both tasks' sleeps and makes ReopenNotifier close instead of publish.
  cancel_->Cancel();
  {
    std::lock_guard lock(notifier_mutex_);
    if (notifier_) notifier_->Close();
    notifier_.reset();
  }
  watcher_active_ = false;
  // Waits for the watch and cleanup tasks and for any expiry already dispatched to the strand,
  // since each holds a tasks_ scope.
  tasks_->Wait();
  is_monitoring_ = false;
  event_handlers_.Emit(kEventStopped);
}

// The caller holds process_mutex_. A timer already firing then finds no entry, and
// OnDebounceExpired returns.
void ScreenshotMonitor::DropPendingLocked() {
  accepting_events_ = false;
  for (auto& [path, pending] : pending_files_) pending.timer->Stop();
  pending_files_.clear();
}

void ScreenshotMonitor::HandleNotification(const platform::FolderNotification& notification, core::MonoTime seen) {
  if (const auto* failure = std::get_if<platform::FolderError>(&notification)) {
    logger_.Error(fmt::format("File watcher error: {}", failure->error.message()));
    event_handlers_.Emit(kEventError, failure->error);
    // When the watcher reports lost events, the folder is rescanned to catch the files it missed.
    if (failure->events_lost) Rescan();
    return;
  }
  const auto& change = std::get<platform::FolderEvent>(notification);
  if (!IsSupportedScreenshotFile(change.path)) return;
  // A change that is neither a creation nor a write is labelled "unknown".
  const char* event_type = change.created ? "create" : change.written ? "write" : "unknown";
  if (change.created) {
    std::lock_guard lock(process_mutex_);
    // The creation of an already-announced file is ignored. A write still gets debounced, but
    // ProcessFile skips the path.
    if (processed_files_.count(change.path) != 0) return;
  }
  logger_.Debugf("File {}: {}", event_type, LastElement(change.path));
  Debounce(change.path, event_type, /*only_if_new=*/false, seen);
}

void ScreenshotMonitor::Debounce(const std::string& path, const std::string& event_type, bool only_if_new,
                                 core::MonoTime seen) {
  std::unique_lock lock(process_mutex_);
  if (!accepting_events_) return;
  auto pending = pending_files_.find(path);
  // only_if_new is used by Rescan: paths that are already pending or processed are skipped, so a
  // rescan does not restart their timers.
  if (only_if_new && (pending != pending_files_.end() || processed_files_.count(path) != 0)) return;
  const bool first_seen = pending == pending_files_.end();
  if (first_seen) {
    // The name decides how the file will be announced; it is tested once,
    // here, rather than on the way from the debounce to the announcement.
    pending = pending_files_.emplace(path, PendingFile{nullptr, 0, position::IsEFTScreenshot(path)}).first;
  } else {
    // A further event for the same path stops its timer, so the quiet time starts again.
    pending->second.timer->Stop();
  }
  // The token marks this arming; the expiry acts only while the entry still carries it.
  std::uint64_t token = next_token_++;
  std::weak_ptr<ScreenshotMonitor> weak = weak_from_this();
  // The quiet time counts from when the change was seen, not from when its
  // handling got here.
  const core::Duration delay = std::max(core::Duration::zero(), debounce_time_ - (clock_.Monotonic() - seen));
  // The expiry runs on the announcement strand, at once when it is idle: the
  // timer's own pool job then goes on to a subscriber's handler on that strand
  // without waking another thread. That whole way is a critical path, so what
  // can wait (the log's batch timer) wakes no thread before the handlers are done.
  pending->second.timer = clock_.AfterFunc(delay, [weak, tasks = tasks_, strand = announcements_, path, event_type,
                                                   token] {
    core::CriticalPath critical;
    // The scope is taken at dispatch, so StopMonitoring waits until this handler has finished.
    strand->Dispatch([weak, scope = std::make_shared<core::WaitGroup::Scope>(tasks), path, event_type, token] {
      if (auto self = weak.lock()) self->OnDebounceExpired(path, event_type, token);
    });
  });
  pending->second.token = token;
  // Not for a change of a file already announced (its deletion after use).
  const bool announce_seen = first_seen && pending->second.eft_name && processed_files_.count(path) == 0;
  // The lock is released before Emit, so process_mutex_ is not held while subscriber handlers run.
  lock.unlock();
  if (announce_seen) event_handlers_.Emit(kEventEftScreenshotSeen, path);
}

void ScreenshotMonitor::OnDebounceExpired(const std::string& path, const std::string& event_type,
                                          std::uint64_t token) {
  bool eft_name;
  {
    // A timer that fired just as it was replaced or dropped (by a newer event
    // or by StopMonitoring) no longer speaks for the file.
    std::lock_guard lock(process_mutex_);
    auto pending = pending_files_.find(path);
    if (pending == pending_files_.end() || pending->second.token != token) return;
    eft_name = pending->second.eft_name;
  }
  // ProcessFile is called outside the lock because it takes the lock itself.
  ProcessFile(path, event_type, eft_name);
  std::lock_guard lock(process_mutex_);
  auto pending = pending_files_.find(path);
  // The entry is erased only if it was not re-armed while ProcessFile ran; a newer event keeps its
  // entry.
  if (pending != pending_files_.end() && pending->second.token == token) pending_files_.erase(pending);
}

void ScreenshotMonitor::ProcessFile(const std::string& path, const std::string& event_type, bool eft_name) {
  FileInfo info;
  {
    // The test and the marking share one hold of the lock, so a file is
    // announced at most once even when two timers for it fire together.
    std::lock_guard lock(process_mutex_);
    if (processed_files_.count(path) != 0) {
      logger_.Debugf("File already processed, skipping: {}", path);
      return;
    }
    auto status = platform::StatPath(path);
    if (!status.ok()) {
      logger_.Warning(fmt::format("File no longer exists or is not readable: {}", path));
      return;
    }
    // Non-regular and empty files are skipped without being marked, so a later event for them can
    // still announce them.
    if (!status->regular_file) return;
    const std::uint64_t size = status->size;
    if (size == 0) {
      logger_.Debugf("Skipping empty file: {}", path);
      return;
    }
    auto now = clock_.Now();
    // The monotonic time is kept for CleanUpHistory, while the wall time goes into the event.
    processed_files_[path] = clock_.Monotonic();
    // filepath and filename both receive the full path.
    info = FileInfo{path, path, static_cast<std::int64_t>(size), status->modified, event_type, now};
  }
  logger_.Info(fmt::format("Processing screenshot: {} ({} bytes)", path, info.size));
  // Every file gets kEventFileDetected, followed by either the EFT event or the generic one,
  // depending on the name check made when it was first queued.
  event_handlers_.Emit(kEventFileDetected, info);
  if (eft_name) {
    logger_.Info(fmt::format("✅ Detected as EFT screenshot: {}", path));
    event_handlers_.Emit(kEventEftScreenshot, info);
  } else {
    logger_.Debugf("❌ Not detected as EFT screenshot: {}", path);
    event_handlers_.Emit(kEventGenericScreenshot, std::move(info));
  }
}

void ScreenshotMonitor::Rescan() {
  auto names = ListImageFiles(screenshot_dir_);
  // A failed rescan is only logged; the files are picked up by later events.
  if (!names.ok()) {
    logger_.Warning(fmt::format("⚠️  Failed to rescan screenshot directory: {}", names.error().message()));
    return;
  }
  const core::MonoTime seen = clock_.Monotonic();
  // Named as the notifier names them, so a file has one path whichever way it was found.
  for (const auto& name : *names) {
    Debounce(platform::NotifiedPath(screenshot_dir_, name), "create", /*only_if_new=*/true, seen);
  }
}

void ScreenshotMonitor::CleanUpHistory() {
  std::size_t removed = 0;
  {
    std::lock_guard lock(process_mutex_);
    // With cleanup every ten minutes, an entry stays between 60 and 70 minutes: one 65 minutes old
    // is removed, one 55 minutes old is kept.
    auto cutoff = clock_.Monotonic() - kHistoryRetention;
    for (auto it = processed_files_.begin(); it != processed_files_.end();) {
      if (it->second < cutoff) {
        it = processed_files_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  if (removed > 0) logger_.Debugf("Cleaned up {} old processed file entries", removed);
}

core::Status ScreenshotMonitor::ProcessExistingFiles() {
  if (FolderIsMissing(screenshot_dir_)) {
    return core::Error("screenshot directory does not exist: " + screenshot_dir_);
  }
  logger_.Info("Processing existing screenshots...");
  auto names = ListImageFiles(screenshot_dir_);
  if (!names.ok()) return core::Wrap("failed to read directory", names.error());
  logger_.Info(fmt::format("Found {} existing image files", names->size()));
  // cancel stays null when monitoring was never started, and then the walk runs through the whole
  // list.
  std::shared_ptr<core::Context> cancel;
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    cancel = cancel_;
  }
  for (const auto& name : *names) {
    if (cancel && cancel->Cancelled()) break;  // StopMonitoring ends the walk
    auto path = platform::NotifiedPath(screenshot_dir_, name);
    bool processed;
    {
      std::lock_guard lock(process_mutex_);
      processed = processed_files_.count(path) != 0;
    }
    if (processed) continue;
    // Bypasses the debounce and processes each file at once with the event type "existing"; the
    // name check is made here.
    ProcessFile(path, "existing", position::IsEFTScreenshot(path));
    clock_.Sleep(kExistingFilePause, cancel);
  }
  logger_.Info("Finished processing existing files");
  // The count covers every image file found, including the ones skipped as already processed.
  event_handlers_.Emit(kEventExistingFilesProcessed, static_cast<int>(names->size()));
  return core::Status::Ok();
}

void ScreenshotMonitor::OnEvent(const std::string& name, core::EventCallback callback,
                                std::shared_ptr<core::Strand> strand) {
  event_handlers_.OnEvent(name, std::move(callback), std::move(strand));
}

// The counts are read under the lock and the flags through atomic loads, so the two may come from
// slightly different moments.
core::Json ScreenshotMonitor::GetStatus() const {
  std::size_t processed;
  std::size_t pending;
  {
    std::lock_guard lock(process_mutex_);
    processed = processed_files_.size();
    pending = pending_files_.size();
  }
  return core::Json{{"isMonitoring", is_monitoring_.load()},
                    {"directory", core::SanitizeUtf8(screenshot_dir_)},
                    {"processedCount", processed},
                    {"pendingCount", pending},
                    {"watcherActive", watcher_active_.load()}};
}

void ScreenshotMonitor::ClearProcessedHistory() {
  {
    std::lock_guard lock(process_mutex_);
    // Once cleared, files announced earlier can be announced again on their next event or rescan.
    processed_files_.clear();
  }
  logger_.Info("Cleared processed file history");
}

bool ScreenshotMonitor::IsMonitoring() const { return is_monitoring_; }

}  // namespace skelda::monitor
