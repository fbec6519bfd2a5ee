/*
 * Runs jobs from one shared queue on worker threads started on demand; a worker idle for
 * kIdleWorkerLifetime ends, and a later Submit joins it. queue_ and running_ together mark the
 * pool idle.
 */
#include "core/task_pool.h"

#include <chrono>

namespace skelda::core {

namespace {
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(20);
}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  stopping_ = true;
  work_cv_.notify_all();
  // Once stopping_ is set, idle workers return without recording themselves in finished_. They are
  // joined outside the lock, which they need in order to leave their wait.
  auto workers = std::move(workers_);
  lock.unlock();
  for (auto& [id, thread] : workers) thread.join();
}

TaskPool& TaskPool::Shared() {
  static TaskPool* pool = new TaskPool();  // intentionally never destroyed
  return *pool;
}

void TaskPool::Submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    for (auto id : finished_) {
      auto it = workers_.find(id);
      if (it != workers_.end()) {
        ended.push_back(std::move(it->second));
        workers_.erase(it);
      }
    }
    finished_.clear();
    // A new worker starts only when idle workers cannot cover the queue: with one idle worker and
    // two queued jobs, one thread is added.
    if (idle_workers_ >= queue_.size()) {
      work_cv_.notify_one();
    } else {
      std::thread worker(&TaskPool::WorkerLoop, this);
      auto id = worker.get_id();
      workers_.emplace(id, std::move(worker));
    }
  }
  for (auto& t : ended) t.join();
}

void TaskPool::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_workers_;
      bool woke = work_cv_.wait_for(lock, kIdleWorkerLifetime,
                                    [this] { return stopping_ || !queue_.empty(); });
      --idle_workers_;
      if (!woke || queue_.empty()) {
        // A thread cannot join itself, so it leaves its id for Submit to reap. Its emplace into
        // workers_ happens under the lock the thread needs first, so the id is always found there.
        if (!stopping_) finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // The captures' destructors run without mutex_ held, just as the job itself does.
    job = nullptr;  // destroy captures outside the lock
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace skelda::core
