// Screenshot monitor: watches the screenshot folder (the folder itself, not its
// sub-folders) for new or changed images, waits until a file has been quiet for
// the debounce time, and announces it once — as a game screenshot
// ("eftScreenshot") or as another image ("genericScreenshot"). It can also
// announce the images already in the folder (ProcessExistingFiles).
//
// The integration creates one monitor per start and acts on its announcements.
//
// Events (OnEvent; callbacks run on pool tasks, in emission order per strand, see core::EventTable).
// A file whose debounce expires is examined and announced on the monitor's own
// strand (AnnouncementStrand); a subscriber that takes its events on that
// strand runs right after, on the same thread:
//   "ready", "stopped"                   no payload
//   "error"                              core::Error from the folder notifier; when
//                                        the notifier stops, the monitor reports it
//                                        and watches the folder again
//   "fileDetected", "eftScreenshot",
//   "genericScreenshot"                  FileInfo
//   "existingFilesProcessed"             int: image files found
//
// Thread-safety: every member may be called from any thread. The monitor is
// shared_ptr-owned (NewScreenshotMonitor); its tasks hold weak references, so
// none runs on a destroyed monitor, and StopMonitoring waits for them. A
// stopped monitor is not started again; create a new one. The logger and the
// clock must outlive the monitor and the event callbacks it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/wait_group.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/strand.h"
#include "platform/folder_notifier.h"

namespace skelda::monitor {

// Event names, with their payloads.
inline constexpr char kEventReady[] = "ready";                                    // none
inline constexpr char kEventStopped[] = "stopped";                                // none
inline constexpr char kEventError[] = "error";                                    // core::Error
inline constexpr char kEventFileDetected[] = "fileDetected";                      // FileInfo
inline constexpr char kEventEftScreenshot[] = "eftScreenshot";                    // FileInfo
// A file with a game screenshot's name appeared (first seen; announced as
// "eftScreenshot" once quiet, unless it goes first). Lets a subscriber read
// the name ahead of the announcement.
inline constexpr char kEventEftScreenshotSeen[] = "eftScreenshotSeen";            // std::string: its path
inline constexpr char kEventGenericScreenshot[] = "genericScreenshot";            // FileInfo
inline constexpr char kEventExistingFilesProcessed[] = "existingFilesProcessed";  // int: image files found

// One screenshot as announced.
struct FileInfo {
  std::string filepath;    // full path
  std::string filename;    // the same full path
  std::int64_t size = 0;   // bytes, when processed
  core::Time mod_time;     // last modification
  std::string event_type;  // "create", "write", "unknown" or "existing"
  core::Time timestamp;    // when processed
};

// {"filepath","filename","size","modTime","eventType","timestamp"}; texts that
// are not valid UTF-8 have each bad byte replaced by U+FFFD.
core::Json ToJson(const FileInfo& info);

// Whether the extension of the name's last element (after the last '/' or
// '\'), lower-cased, is ".png", ".jpg" or ".jpeg".
bool IsSupportedScreenshotFile(std::string_view name);

class ScreenshotMonitor;

// A monitor of `folder`, not yet started. `notifier_factory` makes the folder
// notifier at each start (tests hand in a fake).
std::shared_ptr<ScreenshotMonitor> NewScreenshotMonitor(
    std::string folder, core::Duration debounce_time, core::Logger& logger, core::Clock& clock = core::SystemClock(),
    platform::FolderNotifierFactory notifier_factory = platform::NewFolderNotifier);

class ScreenshotMonitor : public std::enable_shared_from_this<ScreenshotMonitor> {
  struct PrivateTag {};

 public:
  ScreenshotMonitor(PrivateTag, std::string folder, core::Duration debounce_time, core::Logger& logger,
                    core::Clock& clock, platform::FolderNotifierFactory notifier_factory);
  ~ScreenshotMonitor();
  ScreenshotMonitor(const ScreenshotMonitor&) = delete;
  ScreenshotMonitor& operator=(const ScreenshotMonitor&) = delete;

  // Fails with "screenshot monitoring is already active", "screenshot directory
  // does not exist: <folder>", "failed to create file watcher: ..." or "failed
  // to watch directory: ...".
  core::Status StartMonitoring();
  // Drops pending files unprocessed, closes the notifier and waits for the
  // monitor's own tasks. Does nothing when not monitoring.
  void StopMonitoring();
  // Announces, in name order, the images already in the folder that were not
  // processed yet, pausing 50 ms after each. Blocks until done or until
  // StopMonitoring, which ends the walk early.
  core::Status ProcessExistingFiles();

  // Callbacks registered on one strand receive their events in emission order.
  void OnEvent(const std::string& name, core::EventCallback callback, std::shared_ptr<core::Strand> strand = nullptr);
  // The strand files are examined and announced on. A handler registered on it
  // gets a file's announcement without a hand-over to another thread, but
  // holds up the announcement of the next file while it runs, and must not
  // call StopMonitoring.
  const std::shared_ptr<core::Strand>& AnnouncementStrand() const { return announcements_; }
  // {"isMonitoring","directory","processedCount","pendingCount","watcherActive"}.
  core::Json GetStatus() const;
  // Forgets which files were processed.
  void ClearProcessedHistory();
  bool IsMonitoring() const;

 private:
  friend std::shared_ptr<ScreenshotMonitor> NewScreenshotMonitor(std::string, core::Duration, core::Logger&,
                                                                  core::Clock&, platform::FolderNotifierFactory);
  struct PendingFile {
    std::shared_ptr<core::Timer> timer;
    std::uint64_t token = 0;  // tells a superseded timer from the current one
    bool eft_name = false;    // position::IsEFTScreenshot of the path, decided when first seen
  };

  // The watch task: hands every notification on; when the notifier stops on
  // its own, reports it and watches the folder again, until cancelled.
  static void WatchLoop(const std::weak_ptr<ScreenshotMonitor>& weak, std::shared_ptr<platform::FolderNotifier> watcher,
                        core::Clock& clock, const std::shared_ptr<core::Context>& cancel);
  // A new notifier on the folder, or nullptr (failure reported, or cancelled).
  std::shared_ptr<platform::FolderNotifier> ReopenNotifier(const std::shared_ptr<core::Context>& cancel);
  // `seen`: the clock's monotonic reading when the notification arrived.
  void HandleNotification(const platform::FolderNotification& notification, core::MonoTime seen);
  // Starts (or restarts) the debounce for `path`, due the debounce time after
  // `seen`. With `only_if_new`, files already processed or pending are left alone.
  void Debounce(const std::string& path, const std::string& event_type, bool only_if_new, core::MonoTime seen);
  void OnDebounceExpired(const std::string& path, const std::string& event_type, std::uint64_t token);
  void ProcessFile(const std::string& path, const std::string& event_type, bool eft_name);
  // After the notifier lost events: debounces every image not yet seen as created.
  void Rescan();
  void CleanUpHistory();
  // Stops and forgets every pending timer and refuses new ones; under process_mutex_.
  void DropPendingLocked();

  const std::string screenshot_dir_;
  const core::Duration debounce_time_;
  core::Logger& logger_;
  core::Clock& clock_;
  const platform::FolderNotifierFactory notifier_factory_;
  core::EventTable event_handlers_;
  const std::shared_ptr<core::Strand> announcements_;
  const std::shared_ptr<core::WaitGroup> tasks_;  // running tasks, so StopMonitoring can wait

  std::mutex lifecycle_mutex_;  // serialises Start and Stop; guards cancel_
  std::shared_ptr<core::Context> cancel_;
  std::mutex notifier_mutex_;  // guards notifier_ (replaced by the watch task when it reopens)
  std::shared_ptr<platform::FolderNotifier> notifier_;
  std::atomic<bool> is_monitoring_{false};
  std::atomic<bool> watcher_active_{false};

  mutable std::mutex process_mutex_;  // guards the fields below
  std::map<std::string, core::MonoTime> processed_files_;  // when processed (monotonic, for the ages)
  std::map<std::string, PendingFile> pending_files_;
  std::uint64_t next_token_ = 1;
  bool accepting_events_ = false;
};

}  // namespace skelda::monitor
