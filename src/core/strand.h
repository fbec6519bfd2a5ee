// Strand: a serial queue of jobs on the task pool (Boost.Asio's idea of the
// same name). Jobs posted to one strand run one at a time, in the order they
// were posted; Post never blocks and never runs the job itself. Different
// strands run concurrently, so a slow job holds up only its own strand.
//
// The event tables use strands to deliver each subscriber its events in
// emission order. Shared-pointer owned; Post is thread-safe. A job that
// throws ends only itself: the strand goes on with the next one.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace skelda::core {

class TaskPool;

class Strand : public std::enable_shared_from_this<Strand> {
  struct PrivateTag {};

 public:
  static std::shared_ptr<Strand> Create();
  static std::shared_ptr<Strand> Create(TaskPool& pool);
  Strand(PrivateTag, TaskPool& pool) : pool_(pool) {}

  void Post(std::function<void()> job);

 private:
  void Drain();

  TaskPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;  // a pool job is running the queue
};

}  // namespace skelda::core
