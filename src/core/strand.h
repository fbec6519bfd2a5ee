// Strand: a serial queue of jobs on the task pool (Boost.Asio's idea of the
// same name). Jobs posted to one strand run one at a time, in the order they
// were posted; Post never blocks and never runs the job itself. Different
// strands run concurrently, so a slow job holds up only its own strand.
// Dispatch runs the job on the calling thread when the strand is idle, which
// saves the hand-over to a pool thread for a caller that is itself a pool
// job with nothing else left to do.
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
  // Runs the job at once on the calling thread when no job of the strand is
  // running or queued, and then, on the same thread, whatever is posted to
  // the strand meanwhile; otherwise queues it as Post does. Only for callers
  // that hold no lock and may take as long as the strand's jobs.
  void Dispatch(std::function<void()> job);

 private:
  void Drain();

  TaskPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;  // a pool job (or a dispatching caller) is running the queue
};

}  // namespace skelda::core
