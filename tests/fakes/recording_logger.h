// A Logger that records every line, for assertions on what a component logged.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/eventually.h"
#include "core/logger.h"

namespace skelda::testing {

class RecordingLogger final : public core::Logger {
 public:
  struct Line {
    std::string level;
    std::string message;
  };

  void Debug(std::string_view m) override { Add("debug", m); }
  void Info(std::string_view m) override { Add("info", m); }
  void Warning(std::string_view m) override { Add("warning", m); }
  void Error(std::string_view m) override { Add("error", m); }
  // On unless a test turns it off; a debug line that still arrives then is
  // recorded all the same, so the test can see it.
  bool DebugEnabled() const override { return debug_enabled_.load(); }
  void SetDebugEnabled(bool enabled) { debug_enabled_.store(enabled); }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.message.find(text) != std::string::npos; });
  }
  bool HasLine(std::string_view level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.level == level && l.message == message; });
  }
  // Waits (real time) until a line containing `text` appears.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return Eventually([&] { return Contains(text); }, timeout);
  }
  std::string Joined() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += "[" + l.level + "] " + l.message + "\n";
    return all;
  }

 private:
  void Add(const char* level, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(message)});
  }
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::atomic<bool> debug_enabled_{true};
};

}  // namespace skelda::testing
