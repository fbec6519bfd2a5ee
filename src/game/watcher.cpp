/*
 * Locates the newest log folder, reads each application log once up to its size at start, then
 * polls every classified log from its recorded position and feeds only whole records to the
 * parser. Start runs FindLogsFolder, LatestLogFolder and WatchLogsFolder in turn. For each file,
 * StartLogFile either records the end position or calls ReadExistingContent, then starts a poller
 * task. file_positions_, pending_ and the parser are shared by the initial read and the pollers
 * under mutex_. Parsing happens under that lock, while EmitAll announces events only after it is
 * released.
 */
#include "game/watcher.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/strings.h"
#include "core/task_pool.h"
#include "core/timefmt.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace skelda::game {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLineBytes = 64 * 1024;     // longest line of the initial read
// The initial read hands on a block once it reaches this size, and one poll pass reads at most
// this much, so a large backlog takes several passes of the CheckForNewData loop.
constexpr std::size_t kBlockBytes = 4 << 20;         // text handed on per step
constexpr std::size_t kReadBytes = 1 << 20;          // file read size
// When more than this would be left waiting after the last complete record, the poller parses all
// held text anyway, so pending_ cannot grow without bound.
constexpr std::size_t kMaxHeldBytes = 1 << 20;       // unfinished text kept for the next read
// Files last modified longer ago than this get a warning that the replayed map state may be stale.
constexpr auto kOldLogAge = std::chrono::hours(2);

constexpr char kRegistryKey[] =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\EscapeFromTarkov";

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The log type of a file name, or "" when the file is not a log the watcher reads.
std::string Classify(const std::string& name, std::string* how) {
  // Matching is done on the lower-cased name in a fixed order: "application", then
  // "notifications", then "app". For example, "notifications_app.log" is classed as notifications.
  // `how` is set only when a type is returned, and it holds a format string with one {} for the
  // file name.
  const std::string lower = core::AsciiLower(name);
  if (!EndsWith(lower, ".log")) return "";
  if (Contains(lower, "application")) {
    *how = "📋 Found application log: {}";
    return "application";
  }
  if (Contains(lower, "notifications")) {
    *how = "📋 Found notifications log: {}";
    return "notifications";
  }
  if (Contains(lower, "app")) {
    *how = "📋 Found application log (alternative pattern): {}";
    return "application";
  }
  return "";
}

// A folder "log_2025.01.05_20-15-33 ..." and the local time in its name.
struct LogFolder {
  // The folder name exactly as listed; it is joined to the logs path once this folder is chosen.
  std::string name;
  // The local time parsed from the name; this is the sort key.
  core::Time time;
};

// PartialMatch lets the timestamp sit anywhere in the name, so extra text after it is accepted,
// and the hour may have one digit. A name without the pattern gives nullopt and is skipped by
// LatestLogFolder.
std::optional<core::Time> FolderTime(const std::string& name) {
  static const RE2 pattern(R"re(log_(\d{4})\.(\d{2})\.(\d{2})_(\d{1,2})-(\d{2})-(\d{2}))re");
  int year, month, day, hour, minute, second;
  if (!RE2::PartialMatch(name, pattern, &year, &month, &day, &hour, &minute, &second)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A value of -1 asks mktime to work out whether daylight saving applies, instead of assuming
  // either way.
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt);
}

}  // namespace

// Uses new rather than make_shared because the constructor is private. Shared ownership is
// required, because StartPoller takes weak_from_this.
std::shared_ptr<Watcher> Watcher::Create(core::Logger& logger, core::Clock& clock, platform::FileSystem& files) {
  return std::shared_ptr<Watcher>(new Watcher(logger, clock, files));
}

std::shared_ptr<Watcher> NewWatcher(core::Logger& logger, core::Clock& clock, platform::FileSystem& files) {
  return Watcher::Create(logger, clock, files);
}

Watcher::Watcher(core::Logger& logger, core::Clock& clock, platform::FileSystem& files)
    : logger_(logger),
      clock_(clock),
      files_(files),
      pollers_(std::make_shared<core::WaitGroup>()),
      events_("game watcher", logger),
      parser_(logger) {}

// Cancels the context the pollers sleep on. Unlike Stop, it does not wait for them; they hold only
// a weak pointer and end when the lock fails.
Watcher::~Watcher() { ctx_->Cancel(); }

void Watcher::SetLogsPath(std::string path) {
  std::lock_guard lock(mutex_);
  config_logs_path_ = std::move(path);
}

void Watcher::OnEvent(const std::string& name, core::EventCallback handler, std::shared_ptr<core::Strand> strand) {
  events_.OnEvent(name, std::move(handler), std::move(strand));
}

// Copies under the lock, because a poller may be parsing and changing the parser's state at the
// same moment.
std::string Watcher::GetCurrentMap() const {
  std::lock_guard lock(mutex_);
  return parser_.raid_info().map;
}

RaidInfo Watcher::GetRaidInfo() const {
  std::lock_guard lock(mutex_);
  return parser_.raid_info();
}

Profile Watcher::GetProfile() const {
  std::lock_guard lock(mutex_);
  return parser_.profile();
}

// started_ is set before the slow search, so a concurrent second Start fails at once. A watcher
// already cancelled by Stop also refuses to start. No lock is held while folders are searched or
// files are read.
core::Status Watcher::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || ctx_->Cancelled()) return core::Error("game watcher cannot be started twice");
    started_ = true;
  }
  auto logs_path = FindLogsFolder();
  if (!logs_path.ok()) return core::Wrap("failed to find logs folder", logs_path.error());
  {
    std::lock_guard lock(mutex_);
    logs_path_ = *logs_path;
  }
  auto folder = LatestLogFolder(*logs_path);
  if (!folder.ok()) return core::Wrap("failed to find latest log folder", folder.error());
  // An empty result means the logs folder itself is absent, which LatestLogFolder reports as
  // success, so Start succeeds with monitoring off.
  if (folder->empty()) {
    logger_.Info("📋 Log monitoring disabled - logs directory not found");
    logger_.Info("    Screenshot position tracking will still work");
    return {};
  }
  if (auto status = WatchLogsFolder(*folder); !status.ok()) return status;
  logger_.Info(fmt::format("📋 Watching logs in: {}", *folder));
  return {};
}

// The maps are cleared in the same locked step as cancellation. A poller that takes the lock
// afterwards sees Cancelled and returns before touching them. Wait runs after unlocking, because
// pollers need the lock to finish.
void Watcher::Stop() {
  {
    std::lock_guard lock(mutex_);
    ctx_->Cancel();
    file_positions_.clear();
    pending_.clear();
    logger_.Info("📋 Stopped all log monitoring");
  }
  pollers_->Wait();
}

// Tries, in order, the configured path, the environment variable, the registry install folder plus
// "Logs", and then the fixed candidates; the first one Present accepts wins. When none exists it
// still returns the Documents candidate. LatestLogFolder then finds that path absent, which leads
// to the disabled-monitoring path in Start.
core::Result<std::string> Watcher::FindLogsFolder() {
  std::string configured;
  {
    std::lock_guard lock(mutex_);
    configured = config_logs_path_;
  }
  if (!configured.empty()) {
    if (Present(configured)) {
      logger_.Debug(fmt::format("📋 Using configured logs directory: {}", configured));
      return configured;
    }
    logger_.Warning(fmt::format("⚠️  Configured logs directory not found: {}", configured));
  }

  // An empty variable counts as unset.
  if (const char* env = std::getenv("TARKOV_LOGS_PATH"); env != nullptr && *env != '\0' && Present(env)) {
    return std::string(env);
  }

  if (std::string install = InstallFolderFromRegistry(); !install.empty()) {
    const std::string logs = platform::Utf8Path(platform::NativePath(install) / "Logs");
    if (Present(logs)) {
      logger_.Debug(fmt::format("📋 Found EFT logs via Windows Registry: {}", logs));
      return logs;
    }
    logger_.Debug(fmt::format("📋 Registry found EFT at {} but no Logs folder", install));
  }

  // Only a failure to get the home directory makes this search return an error.
  auto home = platform::HomeDir();
  if (!home.ok()) return core::Wrap("failed to get user home directory", home.error());
  const fs::path game = fs::path("Battlestate Games") / "EscapeFromTarkov" / "Logs";
  const fs::path steam = fs::path("Steam") / "steamapps" / "common" / "EscapeFromTarkov" / "Logs";
  const fs::path documents_candidate = platform::NativePath(*home) / "Documents" / game;
  const std::vector<fs::path> candidates = {
      "C:\\Battlestate Games\\EscapeFromTarkov\\Logs",
      "C:\\Program Files\\Battlestate Games\\EscapeFromTarkov\\Logs",
      "C:\\Program Files (x86)\\Battlestate Games\\EscapeFromTarkov\\Logs",
      platform::NativePath(*home) / "AppData" / "Local" / game,
      documents_candidate,
      "C:\\Program Files (x86)\\Steam\\steamapps\\common\\EscapeFromTarkov\\Logs",
      platform::NativePath(*home) / steam,
      "D:\\Battlestate Games\\EscapeFromTarkov\\Logs",
      "D:\\Program Files\\Battlestate Games\\EscapeFromTarkov\\Logs",
      "E:\\Battlestate Games\\EscapeFromTarkov\\Logs",
      "E:\\Program Files\\Battlestate Games\\EscapeFromTarkov\\Logs",
  };
  for (const auto& candidate : candidates) {
    const std::string folder = platform::Utf8Path(candidate);
    if (Present(folder)) {
      logger_.Debug(fmt::format("📋 Found EFT logs directory: {}", folder));
      return folder;
    }
  }
  logger_.Warning("⚠️  EFT logs directory not found. Game events will not be detected.");
  logger_.Warning("    If you want map detection from logs, set TARKOV_LOGS_PATH environment variable");
  logger_.Warning("    Screenshot position tracking will still work without logs");
  return platform::Utf8Path(documents_candidate);
}

bool Watcher::Present(const std::string& path) {
  auto exists = files_.Exists(path);
  return exists.ok() && *exists;
}

// An empty string means no usable registry value; FindLogsFolder then moves on to the fixed
// candidates.
std::string Watcher::InstallFolderFromRegistry() {
  logger_.Debug("📋 Checking Windows Registry for EFT installation...");
  auto value = platform::ReadMachineRegistryString(kRegistryKey, "InstallLocation");
  if (!value.ok()) {
    logger_.Debug(fmt::format("📋 Registry query failed: {}", value.error().message()));
    return "";
  }
  if (value->empty()) {
    logger_.Debug("📋 Registry query succeeded but could not parse InstallLocation");
    return "";
  }
  logger_.Debug(fmt::format("📋 Registry found EFT installation: {}", *value));
  return *value;
}

// Only folder entries with a parseable timestamp are considered, sorted newest first. A missing
// logs path returns an empty string rather than an error. A present path with no timestamped
// folders is an error.
core::Result<std::string> Watcher::LatestLogFolder(const std::string& logs_path) {
  if (!Present(logs_path)) {
    logger_.Warning(fmt::format("⚠️  Logs directory does not exist: {}", logs_path));
    logger_.Warning("    Map detection from logs will be disabled");
    return std::string();
  }
  auto entries = files_.ListFolder(logs_path);
  if (!entries.ok()) return core::Wrap("failed to read logs directory", entries.error());
  std::vector<LogFolder> folders;
  for (auto& entry : *entries) {
    if (!entry.is_folder) continue;
    if (auto time = FolderTime(entry.name)) folders.push_back({std::move(entry.name), *time});
  }
  if (folders.empty()) return core::Error("no log folders found");
  std::sort(folders.begin(), folders.end(), [](const LogFolder& a, const LogFolder& b) {
    // Equal times fall back to the name, so the choice is deterministic. For example, "log_a"
    // sorts before "log_b" and wins.
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });
  logger_.Debug(fmt::format("📋 Found {} log folders:", folders.size()));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    logger_.Debug(fmt::format("📋   [{}] {} -> {}", i, folders[i].name,
                              core::FormatLocal(folders[i].time, "%Y-%m-%d %H:%M:%S")));
  }
  logger_.Debug(fmt::format("📋 Selected most recent: {}", folders.front().name));
  return platform::JoinPath(logs_path, folders.front().name);
}

// Entries are sorted by name, so files start in a stable order and the ten listed in the debug
// output are predictable. Only regular files that Classify accepts are started. Finding none only
// warns, and the method still succeeds.
core::Status Watcher::WatchLogsFolder(const std::string& folder) {
  auto listed = files_.ListFolder(folder);
  if (!listed.ok()) return core::Wrap("failed to read log folder", listed.error());
  std::vector<platform::FolderEntry>& entries = *listed;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  logger_.Debug("📋 Scanning log folder for files...");
  if (entries.empty()) {
    logger_.Debug("📋 No files found in log folder");
  } else {
    logger_.Debug(fmt::format("📋 Found {} files in log folder:", entries.size()));
    for (std::size_t i = 0; i < entries.size() && i < 10; ++i) {
      logger_.Debug(fmt::format("📋   - {}", entries[i].name));
    }
    if (entries.size() > 10) {
      logger_.Debug(fmt::format("📋   ... and {} more files", entries.size() - 10));
    }
  }

  int watched = 0;
  for (const auto& entry : entries) {
    if (!entry.is_file) continue;
    std::string how;
    const std::string type = Classify(entry.name, &how);
    if (type.empty()) continue;
    // `how` is one of Classify's fixed templates with a single placeholder, filled with the file
    // name.
    logger_.Debug(fmt::format(fmt::runtime(how), entry.name));
    const std::string path = platform::JoinPath(folder, entry.name);
    logger_.Debug(fmt::format("📋 Starting watcher for {} log: {}", type, path));
    StartLogFile(path, type);
    ++watched;
  }
  if (watched == 0) {
    logger_.Warning(fmt::format("⚠️  No log files found in {}", folder));
    logger_.Warning("    Log monitoring will be disabled, but screenshot tracking will still work");
    logger_.Warning("    If this is a new Tarkov version, the log file format may have changed");
    logger_.Warning("    Please report this issue with a list of files in the log folder");
  }
  return {};
}

// Notifications logs start at their current end, so earlier notifications are never replayed; if
// the size cannot be read, the position is 0 and the first poll reads the whole file. Application
// logs are read from the start first. A failed initial read is only logged, and the poller starts
// in either case.
void Watcher::StartLogFile(const std::string& path, const std::string& type) {
  logger_.Debug(fmt::format("📋 Starting {} monitor at {}", type, path));
  if (type == "notifications") {
    auto info = files_.Stat(path);
    const std::uint64_t size = info.ok() ? info->size : 0;
    {
      std::lock_guard lock(mutex_);
      file_positions_[path] = size;
    }
    logger_.Debug(fmt::format("📋 {} log: starting from end (position {}) for live monitoring", type, size));
  } else if (auto status = ReadExistingContent(path, type); !status.ok()) {
    logger_.Error(fmt::format("Failed to process existing log content: {}", status.error().message()));
  }
  StartPoller(path, type);
}

// Reads the file as it was at start, line by line with line ends normalised
// to "\n", and hands the text on in blocks of whole records. A line that is
// not finished yet is kept for the first poll; a line over 64 KiB is skipped
// (and reported once the rest has been read).
core::Status Watcher::ReadExistingContent(const std::string& path, const std::string& type) {
  auto info = files_.Stat(path);
  if (!info.ok()) return info.error();
  const std::uint64_t size = info->size;
  const auto age = clock_.Now() - info->modified;
  // Age is the injected clock's current time minus the file's modification time.
  const bool old = age > kOldLogAge;
  {
    std::lock_guard lock(mutex_);
    // The position is set to the size before reading, so the poller starts exactly where this read
    // stops and handles anything appended meanwhile.
    file_positions_[path] = size;
  }

  bool any_text = false;
  // Each block is parsed under the lock as one unit, and its events are emitted after the lock is
  // released. Once Stop has cancelled, blocks are dropped. The old-file warning is logged only
  // before the first block.
  auto hand_on = [&](std::string_view text) {
    if (!any_text && old) {
      logger_.Warning(fmt::format("📋 Processing old log file (age: {:.1f} hours) - map state may be outdated",
                                  std::chrono::duration<double, std::ratio<3600>>(age).count()));
    }
    any_text = true;
    std::vector<Emission> emissions;
    {
      std::lock_guard lock(mutex_);
      if (ctx_->Cancelled()) return;
      emissions = HandleNewData(path, type, std::string(text), text, true);
    }
    EmitAll(std::move(emissions));
  };

  // Lines are copied straight into `block`, each ended by "\n" once complete;
  // `line_start` is where the line being read begins.
  std::string block;
  // Sized for a block just under kBlockBytes plus one line of the maximum length with its carriage
  // return and line end.
  block.reserve(kBlockBytes + kMaxLineBytes + 2);
  std::size_t line_start = 0;
  bool overlong = false;  // skipping the rest of an over-long line
  std::size_t overlong_lines = 0;
  std::uint64_t offset = 0;
  while (offset < size) {
    // Reads at most kReadBytes at a time, and never past the size recorded at start.
    auto read = files_.ReadAt(path, offset, static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kReadBytes)));
    if (!read.ok()) return read.error();
    // An empty read, as when the file shrank, ends the loop early; what was gathered is still
    // handed on below.
    if (read->empty()) break;
    offset += read->size();
    std::string_view chunk(*read);
    while (!chunk.empty()) {
      // Each pass copies text up to the next "\n", or the whole chunk if there is none. A line
      // split across two reads is joined, because block keeps the partial line after line_start.
      const std::size_t feed = chunk.find('\n');
      if (!overlong) {
        block.append(chunk.substr(0, feed));
        // The check runs while the line is still growing, so an overlong line is cut back to
        // line_start as soon as it passes the limit. Its remaining bytes up to "\n" are then
        // skipped instead of being copied.
        if (block.size() - line_start > kMaxLineBytes + 1) {  // +1 for a carriage return still attached
          overlong = true;
          block.resize(line_start);
        }
      }
      if (feed == std::string_view::npos) break;
      chunk.remove_prefix(feed + 1);
      // The line end of a skipped line only closes the skip and counts the line.
      if (overlong) {
        ++overlong_lines;
        overlong = false;
        continue;
      }
      // Strips one trailing "\r", so "\r\n" endings become "\n".
      if (block.size() > line_start && block.back() == '\r') block.pop_back();
      // A line of kMaxLineBytes + 1 bytes with no "\r" passes the earlier check but fails here.
      // The limit therefore applies to the text without its carriage return.
      if (block.size() - line_start > kMaxLineBytes) {
        ++overlong_lines;
        block.resize(line_start);
        continue;
      }
      block.push_back('\n');
      line_start = block.size();
      // At the block limit, only the first CompletePrefixLength bytes, the whole records, are
      // handed on, and the rest stays in block. When that length is 0, the block keeps growing.
      if (block.size() >= kBlockBytes) {
        const std::size_t ready = CompletePrefixLength(block);
        if (ready > 0) {
          hand_on(std::string_view(block).substr(0, ready));
          block.erase(0, ready);
          line_start = block.size();
        }
      }
    }
  }
  // A last line without its line end is still being written: the first poll takes it.
  std::string unfinished = overlong ? std::string() : block.substr(line_start);
  // Truncating to line_start leaves only complete lines, each ending in "\n", for the final
  // hand-on.
  block.resize(line_start);
  if (!block.empty()) hand_on(block);
  if (!unfinished.empty()) {
    std::lock_guard lock(mutex_);
    pending_[path] = std::move(unfinished);
  }
  // The raid state is read after the whole replay, so the warning names the last map the old log
  // set.
  if (any_text && old) {
    const RaidInfo raid = GetRaidInfo();
    if (!raid.map.empty()) {
      logger_.Warning(fmt::format("⚠️  Detected old raid state from logs: {}", raid.map));
      logger_.Warning("    This may not reflect current game state. Start a new raid to update.");
    }
  }
  // Overlong lines do not stop the read. They are reported only after all text and the pending_
  // tail are stored, as an error that StartLogFile logs.
  if (overlong_lines > 0) {
    return core::Error(fmt::format("skipped {} line(s) longer than {} bytes in {}", overlong_lines,
                                   kMaxLineBytes, path));
  }
  return {};
}

// The task captures a weak pointer, the context and a clock pointer, so it holds no strong
// reference to the watcher between polls. The WaitGroup scope lives as long as the task, so Stop's
// Wait returns only once this loop has ended.
void Watcher::StartPoller(const std::string& path, const std::string& type) {
  std::weak_ptr<Watcher> weak = weak_from_this();
  core::TaskPool::Shared().Submit([weak, ctx = ctx_, clock = &clock_,
                                   poller = std::make_shared<core::WaitGroup::Scope>(pollers_), path, type] {
    if (auto self = weak.lock()) {
      self->logger_.Debug(fmt::format("📋 Started polling {} log every 5 seconds", type));
    }
    // Each wake takes a strong reference only for the length of one CheckForNewData call. The loop
    // ends when Sleep returns false or the watcher is gone.
    while (clock->Sleep(kPollInterval, ctx)) {
      auto self = weak.lock();
      if (!self) break;
      self->CheckForNewData(path, type);
    }
    if (auto self = weak.lock()) self->logger_.Debug(fmt::format("📋 Stopped polling {} log", type));
  });
}

// Loops until the file is no longer larger than the recorded position, so a backlog is drained in
// one call. A size below the position drops the held text but keeps the old position, so nothing
// is read until the file grows past it again.
void Watcher::CheckForNewData(const std::string& path, const std::string& type) {
  // The file is measured and read outside the lock; only this poller moves this file's position.
  const auto fail = [&](const core::Error& error) {
    logger_.Error(fmt::format("Error checking {} log for new data: {}", type, error.message()));
  };
  for (;;) {
    std::uint64_t position = 0;
    {
      std::lock_guard lock(mutex_);
      if (ctx_->Cancelled()) return;
      position = file_positions_[path];
    }
    auto info = files_.Stat(path);
    if (!info.ok()) return fail(info.error());
    if (info->size <= position) {
      if (info->size < position) {  // the old unfinished text belongs to gone content
        std::lock_guard lock(mutex_);
        pending_.erase(path);
      }
      return;
    }
    // For example, with position 100 and size 5,000,100, want is 4,194,304. The position becomes
    // 4,194,404, and the next pass reads the remaining 805,696 bytes.
    const std::uint64_t want = std::min<std::uint64_t>(info->size - position, kBlockBytes);
    auto raw = files_.ReadAt(path, position, static_cast<std::size_t>(want));
    if (!raw.ok()) return fail(raw.error());
    // A short read is reported and the position is left unchanged, so the same range is tried
    // again on the next poll.
    if (raw->size() != want) return fail(core::Error(fmt::format("read {}: short read", path)));

    std::vector<Emission> emissions;
    {
      std::lock_guard lock(mutex_);
      // Checked again after the unlocked read, because Stop may have cleared the maps meanwhile.
      // Without this check, the position and held text would be recreated.
      if (ctx_->Cancelled()) return;
      file_positions_[path] = position + want;
      logger_.Debug(fmt::format("📋 {} log: read {} new bytes (pos {} -> {})", type, want, position,
                                position + want));

      std::string& held = pending_[path];
      held.append(*raw);
      // Only complete records are parsed, and the rest waits in pending_. If more than
      // kMaxHeldBytes would be left waiting, all held text is parsed at once.
      std::size_t ready = CompletePrefixLength(held);
      if (held.size() - ready > kMaxHeldBytes) ready = held.size();
      const std::string parse_text = held.substr(0, ready);
      held.erase(0, ready);
      // The newLogData payload carries only the bytes just read. The parser gets the held text
      // plus these bytes, up to the last complete record.
      emissions = HandleNewData(path, type, std::move(*raw), parse_text, false);
    }
    EmitAll(std::move(emissions));
  }
}

std::vector<Emission> Watcher::HandleNewData(const std::string& path, const std::string& type,
                                             std::string raw, std::string_view parse_text,
                                             bool initial_read) {
  logger_.Debug(fmt::format("📋 Received {} log data ({} chars, initial: {})", type, raw.size(),
                            initial_read));
  std::vector<Emission> emissions;
  emissions.push_back({kEventNewLogData, LogData{path, type, std::move(raw), initial_read}});
  // The parser receives the clock's current time and the initial-read flag. Its events are
  // appended after newLogData in the same vector.
  parser_.Parse(parse_text, initial_read, clock_.Now(), &emissions);
  return emissions;
}

// Runs without mutex_, so handlers may call the getters. Events go out in the vector's order.
void Watcher::EmitAll(std::vector<Emission> emissions) {
  for (auto& emission : emissions) events_.Emit(emission.event, std::move(emission.payload));
}

}  // namespace skelda::game
