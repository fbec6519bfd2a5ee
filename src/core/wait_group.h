// WaitGroup: counts running tasks so that their owner can wait until none is left.
//
// Owners share it with their tasks through std::shared_ptr, so it outlives an
// owner destroyed while its tasks end. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace skelda::core {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void Done() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  // Blocks until every Add has had its Done.
  void Wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  // Counts one task for its lifetime: Add when made, Done when destroyed.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<WaitGroup> group) : group_(std::move(group)) { group_->Add(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { group_->Done(); }

   private:
    std::shared_ptr<WaitGroup> group_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace skelda::core
