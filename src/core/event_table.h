// EventTable: named events with ordered callbacks, for objects that announce events.
//
// OnEvent appends a callback to an event's list (callbacks are never removed
// one by one; registering one twice makes it run twice). Emit starts each
// callback of that event, in registration order, as its own job on the task
// pool and returns at once, so callbacks run concurrently and in no fixed
// order. An exception escaping a callback is caught and logged at error level
// as "Panic in <owner> event handler [<event>]: <what>". An event without
// callbacks is dropped. Thread-safe. The logger must outlive the callbacks
// still running; WaitIdle waits for them.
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
#include "core/wait_group.h"

namespace skelda::core {

class TaskPool;

using EventCallback = std::function<void(const std::any& payload)>;

class EventTable {
 public:
  // `owner` names the announcing object in the panic line ("screenshot monitor").
  EventTable(std::string owner, Logger& logger);
  EventTable(std::string owner, Logger& logger, TaskPool& pool);

  void OnEvent(const std::string& name, EventCallback callback);
  void Emit(const std::string& name, std::any payload = {});
  // Drops every callback.
  void Clear();
  // Blocks until no callback started by this table is running.
  void WaitIdle();

 private:
  std::string owner_;
  Logger& logger_;
  TaskPool& pool_;
  std::shared_mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<EventCallback>>> handlers_;
  std::shared_ptr<WaitGroup> running_ = std::make_shared<WaitGroup>();
};

// The type-erased payload as T, or nullptr when it holds something else.
template <typename T>
const T* PayloadAs(const std::any& payload) {
  return std::any_cast<T>(&payload);
}

}  // namespace skelda::core
