// EventTable: named events with ordered callbacks, for objects that announce events.
//
// OnEvent appends a callback to an event's list (callbacks are never removed
// one by one; registering one twice makes it run twice). Emit returns at once;
// the callbacks run as jobs on the task pool. Each callback is delivered
// through a strand (core/strand.h): its own, or one the subscriber hands in
// for all the callbacks it registers, on this table and on others. A strand
// receives its callbacks in emission order, so a subscriber that registers
// "mapLoaded" and "raidEnded" on one strand sees them in the order the
// component announced them; callbacks on different strands run concurrently,
// so a slow subscriber holds up no one else. An exception escaping a callback
// is caught and logged at error level as "Panic in <owner> event handler
// [<event>]: <what>". An event without callbacks is dropped. Thread-safe. The
// logger must outlive the callbacks still queued or running; WaitIdle waits
// for them.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/strand.h"
#include "core/wait_group.h"

namespace skelda::core {

class TaskPool;

using EventCallback = std::function<void(const std::any& payload)>;

class EventTable {
 public:
  // `owner` names the announcing object in the panic line ("screenshot monitor").
  EventTable(std::string owner, Logger& logger);
  EventTable(std::string owner, Logger& logger, TaskPool& pool);

  // Without a strand, the callback gets one of its own.
  void OnEvent(const std::string& name, EventCallback callback, std::shared_ptr<Strand> strand = nullptr);
  void Emit(const std::string& name, std::any payload = {});
  // Drops every callback.
  void Clear();
  // Blocks until no callback of an event this table emitted is queued or running.
  void WaitIdle();

 private:
  std::string owner_;
  Logger& logger_;
  TaskPool& pool_;
  std::shared_mutex mutex_;
  struct Subscription {
    EventCallback callback;
    std::shared_ptr<Strand> strand;
  };
  std::map<std::string, std::vector<std::shared_ptr<const Subscription>>> handlers_;
  std::shared_ptr<WaitGroup> running_ = std::make_shared<WaitGroup>();
};

// The type-erased payload as T, or nullptr when it holds something else.
template <typename T>
const T* PayloadAs(const std::any& payload) {
  return std::any_cast<T>(&payload);
}

}  // namespace skelda::core
