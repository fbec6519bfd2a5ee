// An EventSink that records every event sent to the page.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/registry.h"
#include "common/eventually.h"

namespace skelda::testing {

class RecordingEventSink final : public bridge::EventSink {
 public:
  void Emit(const std::string& event, const core::Json& data) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, data);
  }
  std::vector<core::Json> Named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<core::Json> out;
    for (const auto& [name, data] : events_) {
      if (name == event) out.push_back(data);
    }
    return out;
  }
  // Waits (real time) until `count` events of that name have arrived.
  bool WaitFor(const std::string& event, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return Eventually([&] { return Named(event).size() >= count; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, core::Json>> events_;
};

}  // namespace skelda::testing
