// Logger: the four-operation logging interface every component receives.
//
// Implementations (the application's log, test recorders) must accept calls
// from any thread at any time; a call never fails towards the caller.
#pragma once

#include <string_view>

namespace skelda::core {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
};

// Discards everything; for components created without a logger.
class NullLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
};

}  // namespace skelda::core

namespace skelda::core {

// Writes one line to the process's standard log (standard error), prefixed
// with the local date and time: "2024/05/01 13:45:02 message".
void WriteStandardLog(std::string_view message);

}  // namespace skelda::core
