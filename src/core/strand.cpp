#include "core/strand.h"

#include "core/task_pool.h"

namespace skelda::core {

std::shared_ptr<Strand> Strand::Create() { return Create(TaskPool::Shared()); }

std::shared_ptr<Strand> Strand::Create(TaskPool& pool) { return std::make_shared<Strand>(PrivateTag{}, pool); }

void Strand::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (draining_) return;
    draining_ = true;
  }
  pool_.Submit([self = shared_from_this()] { self->Drain(); });
}

void Strand::Dispatch(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (draining_) return;
    draining_ = true;
  }
  Drain();
}

void Strand::Drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // The job's owner reports its own failures; the queue goes on.
    }
    job = nullptr;  // its captures go before the next job starts
  }
}

}  // namespace skelda::core
