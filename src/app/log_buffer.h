// LogBuffer: the application's in-memory log, the newest 500 lines.
//
// The App writes through it (and to standard error and the page); the
// overlay server writes into it directly with upper-case levels. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/logger.h"

namespace skelda::app {

struct LogEntry {
  std::string timestamp;  // RFC 3339 local time, whole seconds
  std::string level;
  std::string message;
};

core::Json ToJson(const LogEntry& entry);

class LogBuffer final : public core::Logger {
 public:
  explicit LogBuffer(std::size_t max_entries, core::Clock& clock = core::SystemClock());

  // Appends an entry stamped now and answers it; the oldest go beyond the maximum.
  LogEntry Add(std::string level, std::string message);
  std::vector<LogEntry> GetAll() const;
  void Clear();

  // Levels "DEBUG", "INFO", "WARNING", "ERROR".
  void Debug(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  bool DebugEnabled() const override { return true; }

 private:
  const std::size_t max_entries_;
  core::Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::deque<LogEntry> entries_;
};

}  // namespace skelda::app
