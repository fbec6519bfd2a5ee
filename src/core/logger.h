// Logger: the four-operation logging interface every component receives.
//
// Implementations (the application's log, test recorders) must accept calls
// from any thread at any time; a call never fails towards the caller.
// DebugEnabled says whether debug lines are kept, so that a caller can skip
// building one that would be dropped (Debugf does that for it).
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace skelda::core {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  virtual bool DebugEnabled() const = 0;

  // Formats and logs a debug line, only when debug lines are kept.
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (DebugEnabled()) Debug(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Discards everything; for components created without a logger.
class NullLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
  bool DebugEnabled() const override { return false; }
};

}  // namespace skelda::core

namespace skelda::core {

// Writes one line to the process's standard log (standard error), prefixed
// with the local date and time: "2024/05/01 13:45:02 message".
void WriteStandardLog(std::string_view message);

}  // namespace skelda::core
