// Watcher: the game log watcher. It finds the game's newest log folder, reads
// its application logs once at start, then polls the application and
// notifications logs every 5 seconds and turns selected lines into events:
// the loaded map, raid start and end, profile changes and quest changes.
//
// The integration creates one per start, subscribes with OnEvent, calls
// Start and, at shutdown, Stop; a stopped watcher is not started again.
// Events (names and payload types in log_parser.h) reach each handler on its
// strand in the order the lines were read, with a copy of the state taken
// when the line was read; a failing handler is logged as "Panic in game
// watcher event handler [...]".
//
// Shared-pointer owned; every member is thread-safe. Stop waits for the
// pollers to end. No file is read under the lock that the raid and profile
// getters take. The logger, the clock and the file system must outlive the
// watcher.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/wait_group.h"
#include "core/logger.h"
#include "platform/file_system.h"
#include "game/log_parser.h"
#include "game/quest_notification.h"
#include "game/raid_info.h"

namespace skelda::game {

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  static constexpr std::chrono::seconds kPollInterval{5};

  static std::shared_ptr<Watcher> Create(core::Logger& logger, core::Clock& clock,
                                         platform::FileSystem& files = platform::DefaultFileSystem());
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The configured logs folder (setting "logsDir"), tried first. Before Start.
  void SetLogsPath(std::string path);

  // Finds the logs folder (the configured one, $TARKOV_LOGS_PATH, the game's
  // install folder from the registry, the usual install places), picks its
  // newest "log_YYYY.MM.DD_H-MM-SS" folder, reads the application logs once
  // and starts one poller per log file. No logs folder at all is not an
  // error: monitoring is then disabled and Start succeeds. Fails with
  // "failed to find logs folder: ...", "failed to find latest log folder:
  // ..." or "failed to read log folder: ...".
  core::Status Start();
  // Cancels the pollers, forgets the read positions and waits for the
  // pollers to end.
  void Stop();

  // Callbacks registered on one strand receive their events in emission order.
  void OnEvent(const std::string& name, core::EventCallback handler, std::shared_ptr<core::Strand> strand = nullptr);

  // The raid's map name id as written in the log, or "".
  std::string GetCurrentMap() const;
  RaidInfo GetRaidInfo() const;
  Profile GetProfile() const;

 private:

  Watcher(core::Logger& logger, core::Clock& clock, platform::FileSystem& files);

  core::Result<std::string> FindLogsFolder();
  // Whether something is at `path`; a place that cannot be checked counts as absent.
  bool Present(const std::string& path);
  std::string InstallFolderFromRegistry();
  core::Result<std::string> LatestLogFolder(const std::string& logs_path);
  core::Status WatchLogsFolder(const std::string& folder);
  void StartLogFile(const std::string& path, const std::string& type);
  core::Status ReadExistingContent(const std::string& path, const std::string& type);
  void StartPoller(const std::string& path, const std::string& type);
  void CheckForNewData(const std::string& path, const std::string& type);
  // Parses `text` under the lock (as one unit) and answers the events to
  // announce, newLogData first. Called with mutex_ held.
  std::vector<Emission> HandleNewData(const std::string& path, const std::string& type,
                                      std::string raw, std::string_view parse_text,
                                      bool initial_read);
  void EmitAll(std::vector<Emission> emissions);

  core::Logger& logger_;
  core::Clock& clock_;
  platform::FileSystem& files_;
  const std::shared_ptr<core::Context> ctx_ = core::Context::Create();
  const std::shared_ptr<core::WaitGroup> pollers_;  // running pollers, so Stop can wait
  core::EventTable events_;

  mutable std::mutex mutex_;  // guards everything below
  std::string config_logs_path_;
  std::string logs_path_;
  bool started_ = false;
  LogParser parser_;
  std::map<std::string, std::uint64_t> file_positions_;
  // Text read but not parsed yet: an unfinished line or notification.
  std::map<std::string, std::string> pending_;
};

// NewWatcher(logger): a watcher on the system clock and the operating system's files.
std::shared_ptr<Watcher> NewWatcher(core::Logger& logger, core::Clock& clock = core::SystemClock(),
                                    platform::FileSystem& files = platform::DefaultFileSystem());

}  // namespace skelda::game
