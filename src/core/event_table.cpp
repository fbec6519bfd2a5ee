/*
 * OnEvent stores each callback with its strand under an exclusive lock; Emit, under a shared lock,
 * posts one job per subscription to that strand, so emits run concurrently while registration and
 * Clear wait.
 */
#include "core/event_table.h"

#include <fmt/format.h>

#include <exception>

#include "core/task_pool.h"

namespace skelda::core {

EventTable::EventTable(std::string owner, Logger& logger)
    : EventTable(std::move(owner), logger, TaskPool::Shared()) {}

EventTable::EventTable(std::string owner, Logger& logger, TaskPool& pool)
    : owner_(std::move(owner)), logger_(logger), pool_(pool) {}

void EventTable::OnEvent(const std::string& name, EventCallback callback, std::shared_ptr<Strand> strand) {
  // Each subscription without a shared strand gets its own, so its callbacks keep order but run
  // apart from other subscribers.
  if (!strand) strand = Strand::Create(pool_);
  auto subscription = std::make_shared<const Subscription>(Subscription{std::move(callback), std::move(strand)});
  std::unique_lock lock(mutex_);
  handlers_[name].push_back(std::move(subscription));
}

void EventTable::Emit(const std::string& name, std::any payload) {
  // Events emitted one after the other (by one thread, or in an order the
  // emitter enforces) are posted in that order; concurrent emits from
  // unrelated threads have no order to keep.
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  // Built only when someone listens, then shared by every job instead of copied.
  auto shared_payload = std::make_shared<const std::any>(std::move(payload));
  for (const auto& subscription : it->second) {
    // The job holds the subscription, a copy of owner and the logger pointer, so a Clear after
    // Emit leaves queued callbacks running; the captured scope on running_ lasts as long as the
    // job, which WaitIdle relies on.
    subscription->strand->Post([subscription, shared_payload, name, running = std::make_shared<WaitGroup::Scope>(running_),
                                owner = owner_, logger = &logger_] {
      try {
        subscription->callback(*shared_payload);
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
