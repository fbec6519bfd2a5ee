// TaskPool: an elastic pool of worker threads for the system's "tasks".
//
// Submit never blocks and a job that blocks (on a socket, a sleep, a lock)
// never starves another: when no worker is idle a new one is started. Workers
// that stay idle for a while end. Shared() is the process-wide pool that
// components use unless a test hands them their own. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <thread>
#include <vector>

namespace skelda::core {

class TaskPool {
 public:
  TaskPool() = default;
  // Waits for every submitted job to finish, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool. It is never destroyed, so jobs still blocked at
  // process exit do not hold the exit up.
  static TaskPool& Shared();

  void Submit(std::function<void()> job);
  // Blocks until no job is queued or running.
  void WaitIdle();

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> finished_;  // workers that ended, joined lazily
  std::size_t idle_workers_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace skelda::core
