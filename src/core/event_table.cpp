#include "core/event_table.h"

#include <fmt/format.h>

#include <exception>

#include "core/task_pool.h"

namespace skelda::core {

EventTable::EventTable(std::string owner, Logger& logger)
    : EventTable(std::move(owner), logger, TaskPool::Shared()) {}

EventTable::EventTable(std::string owner, Logger& logger, TaskPool& pool)
    : owner_(std::move(owner)), logger_(logger), pool_(pool) {}

void EventTable::OnEvent(const std::string& name, EventCallback callback) {
  std::unique_lock lock(mutex_);
  handlers_[name].push_back(std::make_shared<EventCallback>(std::move(callback)));
}

void EventTable::Emit(const std::string& name, std::any payload) {
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  auto shared_payload = std::make_shared<const std::any>(std::move(payload));
  for (const auto& callback : it->second) {
    pool_.Submit([callback, shared_payload, name, running = std::make_shared<WaitGroup::Scope>(running_),
                  owner = owner_, logger = &logger_] {
      try {
        (*callback)(*shared_payload);
      } catch (const std::exception& e) {
        logger->Error(fmt::format("Panic in {} event handler [{}]: {}", owner, name, e.what()));
      } catch (...) {
        logger->Error(fmt::format("Panic in {} event handler [{}]: {}", owner, name, "unknown failure"));
      }
    });
  }
}

void EventTable::Clear() {
  std::unique_lock lock(mutex_);
  handlers_.clear();
}

void EventTable::WaitIdle() { running_->Wait(); }

}  // namespace skelda::core
