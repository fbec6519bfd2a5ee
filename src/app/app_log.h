// AppLog: the application log — every component's and the page's lines, kept
// in memory (the newest 500), mirrored to standard error and sent to the page
// as "log:added"; the tracker token is redacted and debug lines follow the
// setting. Binds GetLogs, GetLogStats, ClearLogs, ExportLogs and the page's
// Debug/Info/Warning/Error.
//
// Owned by the App and handed to the services as their logger. A line is in
// the memory log when the call returns; its standard-error copy and its page
// event go out in order, in a batch a few milliseconds later (on the injected
// clock), so the work of writing them never competes with the position path
// that logged them. Flush writes out everything recorded so far at once; the
// destructor flushes, and nothing reaches the page afterwards. Thread-safe.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/config_store.h"
#include "app/log_buffer.h"
#include "bridge/registry.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"

namespace skelda::app {

class AppLog final : public core::Logger {
 public:
  // Exports go to `data_dir`/logs ("logs" when empty); lines go to the page through `page`.
  AppLog(std::string data_dir, core::Clock& clock, bridge::EventSink& page);
  ~AppLog() override;

  // Takes the debug setting and the token to redact from every saved configuration.
  void Follow(ConfigStore& config);

  void Debug(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  bool DebugEnabled() const override { return debug_.load(); }

  core::Json GetLogs() const;
  core::Json GetLogStats() const;
  void ClearLogs();
  core::Result<std::string> ExportLogs();

  // Writes out every line recorded before the call: standard error and the page.
  void Flush();

  // The memory log itself; the overlay server writes into it directly.
  LogBuffer& Buffer() { return buffer_; }

  void Bind(bridge::Registry& registry);

 private:
  void Record(const char* level, const char* tag, std::string_view message);

  struct Outgoing {
    const char* tag;
    LogEntry entry;
  };
  // The lines still to write out, shared with the timers that publish them.
  struct Outbox {
    std::mutex mutex;  // over `lines`, `scheduled` and `clock` only
    std::deque<Outgoing> lines;
    bool scheduled = false;  // a timer will publish them
    core::Clock* clock = nullptr;  // arms the timers; null once the log is gone
    // One publication at a time, so batches go out in order; never taken by a
    // line being recorded or by a status call.
    std::mutex publish_mutex;
    bridge::EventSink* page = nullptr;  // under publish_mutex; null once the log is gone
  };
  static void Publish(Outbox& outbox);

  const std::string data_dir_;
  core::Clock& clock_;
  LogBuffer buffer_;

  // Mirrors of the configuration, read without the configuration's lock.
  std::atomic<bool> debug_{false};
  mutable std::mutex secret_mutex_;
  std::string tracker_token_;

  const std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
};

}  // namespace skelda::app
