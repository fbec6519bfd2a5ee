/*
 * Keeps a bounded, time-stamped list of log entries behind a reader-writer lock: each Logger level
 * method feeds Add, which trims the oldest entries under the exclusive lock, while GetAll copies
 * the list under a shared lock so readers can run together.
 */
#include "app/log_buffer.h"

#include <mutex>

#include "core/timefmt.h"

namespace skelda::app {

core::Json ToJson(const LogEntry& entry) {
  return core::Json{{"timestamp", entry.timestamp}, {"level", entry.level}, {"message", entry.message}};
}

LogBuffer::LogBuffer(std::size_t max_entries, core::Clock& clock) : max_entries_(max_entries), clock_(clock) {}

LogEntry LogBuffer::Add(std::string level, std::string message) {
  LogEntry entry{core::FormatRFC3339(clock_.Now()), std::move(level), std::move(message)};
  std::unique_lock lock(mutex_);
  entries_.push_back(entry);
  while (entries_.size() > max_entries_) entries_.pop_front();
  return entry;
}

std::vector<LogEntry> LogBuffer::GetAll() const {
  std::shared_lock lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void LogBuffer::Clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

void LogBuffer::Debug(std::string_view message) { Add("DEBUG", std::string(message)); }
void LogBuffer::Info(std::string_view message) { Add("INFO", std::string(message)); }
void LogBuffer::Warning(std::string_view message) { Add("WARNING", std::string(message)); }
void LogBuffer::Error(std::string_view message) { Add("ERROR", std::string(message)); }

}  // namespace skelda::app
