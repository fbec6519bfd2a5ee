/*
 * Keeps the application log: each line has the saved tracker token redacted, goes into a bounded
 * in-memory buffer, and is queued in an Outbox shared with clock timers. The first line queued
 * after a publication arms one timer, deferred past any critical path, which later writes the
 * whole batch to standard error and the page in recorded order. A configuration observer mirrors
 * the debug flag and the token so logging never takes the configuration's lock. The destructor
 * flushes, then clears the Outbox's page and clock, so timers that outlive the log publish
 * nothing. Bind exposes reading, clearing and exporting the log, and lets the page log its own
 * lines.
 */
#include "app/app_log.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/critical_path.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "platform/file_system.h"
#include "platform/fs.h"

namespace skelda::app {

namespace {

// Capacity handed to the LogBuffer; GetLogs, GetLogStats and ExportLogs only ever see what the
// buffer still holds.
constexpr std::size_t kMaxLogEntries = 500;
// How long a line waits for its standard-error copy and page event: past the
// end of the work that logged it (a screenshot's position is sent well within it).
constexpr auto kPublishDelay = std::chrono::milliseconds(10);

using bridge::Arg;
using core::Json;
using core::Result;

}  // namespace

// The Outbox fields are set without its locks because no timer or other thread can reach it until
// Record runs.
AppLog::AppLog(std::string data_dir, core::Clock& clock, bridge::EventSink& page)
    : data_dir_(std::move(data_dir)), clock_(clock), buffer_(kMaxLogEntries, clock) {
  outbox_->page = &page;
  outbox_->clock = &clock;
}

// Flush comes first so every recorded line still goes out. Taking publish_mutex waits for a
// publication already running, and the Outbox itself lives on because pending tasks hold the
// shared pointer.
AppLog::~AppLog() {
  Flush();
  std::lock_guard publishing(outbox_->publish_mutex);
  outbox_->page = nullptr;  // a timer still pending finds nothing to send to
  std::lock_guard lock(outbox_->mutex);
  outbox_->clock = nullptr;  // a timer still to be armed is not
}

// Each saved configuration overwrites both mirrors, so a token change applies to the next line
// recorded.
void AppLog::Follow(ConfigStore& config) {
  config.AddObserver([this](const config::Config& record) {
    debug_.store(record.debug_logging);
    std::lock_guard lock(secret_mutex_);
    tracker_token_ = record.tarkov_tracker_token;
  });
}

// Redaction happens before the buffer sees the text, so neither the memory log, the export nor the
// page ever holds the raw token.
void AppLog::Record(const char* level, const char* tag, std::string_view message) {
  std::string text;
  {
    std::lock_guard lock(secret_mutex_);
    text = core::RedactSecret(message, tracker_token_);
  }
  // The buffer is written before the outbox, which is what makes the line visible to GetLogs as
  // soon as this call returns.
  LogEntry entry = buffer_.Add(level, std::move(text));
  {
    std::lock_guard lock(outbox_->mutex);
    outbox_->lines.push_back({tag, std::move(entry)});
    // Only the first line after a publication arms a timer; later lines join its batch, so a burst
    // of 50 lines costs one timer.
    if (outbox_->scheduled) return;  // goes out with the batch already waiting
    outbox_->scheduled = true;
  }
  // Arming the timer may wake the clock's thread: on a critical path (a
  // screenshot on its way) that waits until the path is over.
  core::AfterCriticalPath([outbox = outbox_] {
    std::lock_guard lock(outbox->mutex);
    if (outbox->clock != nullptr) outbox->clock->AfterFunc(kPublishDelay, [outbox] { Publish(*outbox); });
  });
}

// Static and given the Outbox alone, so a timer firing after the AppLog is gone touches only the
// shared state.
void AppLog::Publish(Outbox& outbox) {
  std::lock_guard publishing(outbox.publish_mutex);
  std::deque<Outgoing> batch;
  {
    std::lock_guard lock(outbox.mutex);
    batch.swap(outbox.lines);
    // Cleared before the writes, so a line recorded during them arms a new timer instead of being
    // stranded.
    outbox.scheduled = false;
  }
  // After the destructor, the swapped batch is dropped rather than written.
  if (outbox.page == nullptr) return;
  for (const auto& line : batch) {
    core::WriteStandardLog(fmt::format("[{}] {}", line.tag, line.entry.message));
    outbox.page->Emit("log:added", ToJson(line.entry));
  }
}

// Runs a publication on the caller's thread; a timer still pending then finds an empty queue.
void AppLog::Flush() { Publish(*outbox_); }

void AppLog::Debug(std::string_view message) {
  // The flag is checked before Record, so with debug logging off these lines never reach the
  // buffer or the page.
  if (debug_.load()) Record("debug", "DEBUG", message);
}
void AppLog::Info(std::string_view message) { Record("info", "INFO", message); }
void AppLog::Warning(std::string_view message) { Record("warning", "WARNING", message); }
void AppLog::Error(std::string_view message) { Record("error", "ERROR", message); }

Json AppLog::GetLogs() const {
  Json list = Json::array();
  for (const auto& entry : buffer_.GetAll()) list.push_back(ToJson(entry));
  return list;
}

// Levels are compared in lower case, so "INFO" counts as info; a level outside the four counts
// only toward total.
Json AppLog::GetLogStats() const {
  std::int64_t info = 0, warning = 0, error = 0, debug = 0, total = 0;
  for (const auto& entry : buffer_.GetAll()) {
    std::string level = core::AsciiLower(entry.level);
    if (level == "info") ++info;
    if (level == "warning") ++warning;
    if (level == "error") ++error;
    if (level == "debug") ++debug;
    ++total;
  }
  return Json{{"info", info}, {"warning", warning}, {"error", error}, {"debug", debug}, {"total", total}};
}

void AppLog::ClearLogs() {
  buffer_.Clear();
  // Logged after clearing, so the buffer holds exactly this line afterwards.
  Info("Logs cleared");
}

Result<std::string> AppLog::ExportLogs() {
  auto entries = buffer_.GetAll();
  // With data_dir "/d" the file lands in "/d/logs"; with an empty data_dir, in "logs" relative to
  // the working directory.
  const std::string dir = data_dir_.empty() ? "logs" : data_dir_ + "/logs";
  std::error_code ec;
  std::filesystem::create_directories(platform::NativePath(dir), ec);
  if (ec) return core::Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  const std::string path = dir + "/morvane-" + core::FormatLocal(clock_.Now(), "%Y-%m-%d-%H%M%S") + ".log";
  std::string content;
  // One line per entry as "[timestamp] [level] message", taken from the copy made before the
  // directory was created.
  for (const auto& e : entries) content += fmt::format("[{}] [{}] {}\n", e.timestamp, e.level, e.message);
  if (auto written = platform::AtomicWrite(path, content, 0644); !written.ok()) return written.error();
  Info(fmt::format("Logs exported to: {}", path));
  return path;
}

void AppLog::Bind(bridge::Registry& r) {
  r.Bind("GetLogs", [this](const Json&) -> Result<Json> { return GetLogs(); });
  r.Bind("GetLogStats", [this](const Json&) -> Result<Json> { return GetLogStats(); });
  r.Bind("ClearLogs", [this](const Json&) -> Result<Json> {
    ClearLogs();
    return Json(nullptr);
  });
  r.Bind("ExportLogs", [this](const Json&) -> Result<Json> {
    return bridge::Reply(ExportLogs());
  });
  using LogMethod = void (AppLog::*)(std::string_view);
  const std::pair<const char*, LogMethod> log_methods[] = {
      {"Debug", &AppLog::Debug}, {"Info", &AppLog::Info}, {"Warning", &AppLog::Warning}, {"Error", &AppLog::Error}};
  for (const auto& [name, method] : log_methods) {
    // The method's own name is passed to Arg, so a missing or mistyped argument error names the
    // bound method.
    r.Bind(name, [this, name = name, method = method](const Json& args) -> Result<Json> {
      auto message = Arg<std::string>(args, 0, name);
      if (!message.ok()) return message.error();
      (this->*method)(*message);
      return Json(nullptr);
    });
  }
}

}  // namespace skelda::app
