// EventRecorder: records the events a component announces, in the order the
// component emitted them, for assertions in any suite.
//
// Every callback it registers shares one strand, so the record keeps the
// emission order across event names. The record lives in shared state: a
// callback that runs after the test's fixture is gone touches nothing freed.
// Flush is the barrier for negative checks: once it returns, every event
// emitted before the call has been recorded. Tear-downs call it after
// stopping the component, so no event job outlives the test. Thread-safe.
#pragma once

#include <algorithm>
#include <any>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/eventually.h"
#include "core/event_table.h"
#include "core/strand.h"

namespace skelda::testing {

class EventRecorder {
 public:
  struct Event {
    std::string name;
    std::any payload;
  };

  // Subscribes to `names` on anything with OnEvent(name, callback, strand).
  template <typename Component>
  void Attach(Component& component, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      component.OnEvent(
          name,
          [record = record_, event = std::string(name)](const std::any& payload) {
            std::lock_guard lock(record->mutex);
            record->events.push_back({event, payload});
            record->cv.notify_all();
          },
          strand_);
    }
  }

  // Blocks until every callback this recorder's strand has been handed has run.
  void Flush() const {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    strand_->Post([done] { done->set_value(); });
    future.wait();
  }

  bool WaitFor(const std::string& name, std::size_t count = 1) const {
    std::unique_lock lock(record_->mutex);
    return record_->cv.wait_for(lock, kPatience, [&] { return CountLocked(name) >= count; });
  }
  std::size_t Count(const std::string& name) const {
    std::lock_guard lock(record_->mutex);
    return CountLocked(name);
  }
  std::vector<Event> All() const {
    std::lock_guard lock(record_->mutex);
    return record_->events;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : All()) names.push_back(e.name);
    return names;
  }
  std::vector<std::any> Named(const std::string& name) const {
    std::vector<std::any> out;
    for (const auto& e : All()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Copies of the payloads of one event that hold a T, in emission order.
  template <typename T>
  std::vector<T> Payloads(const std::string& name) const {
    std::vector<T> out;
    for (const auto& payload : Named(name)) {
      if (const T* value = core::PayloadAs<T>(payload)) out.push_back(*value);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(record_->mutex);
    record_->events.clear();
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
  };
  std::size_t CountLocked(const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(record_->events.begin(), record_->events.end(),
                                                  [&](const Event& e) { return e.name == name; }));
  }

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::shared_ptr<core::Strand> strand_ = core::Strand::Create();
};

}  // namespace skelda::testing
