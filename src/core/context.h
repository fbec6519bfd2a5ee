// Context: a cancellation signal shared by an owner and the tasks it starts.
//
// The owner calls Cancel once (further calls do nothing); tasks poll
// Cancelled(), block in WaitFor, or register a callback with OnCancel.
// Thread-safe; share it through std::shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace skelda::core {

class Context {
 public:
  static std::shared_ptr<Context> Create() { return std::make_shared<Context>(); }

  void Cancel();
  bool Cancelled() const;
  // Blocks until cancelled (true) or the time-out has passed (false).
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs `callback` once when the context is cancelled (at once, on this
  // thread, when it already is). Answers a handle for RemoveOnCancel.
  int OnCancel(std::function<void()> callback);
  void RemoveOnCancel(int handle);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int next_handle_ = 1;
  std::map<int, std::function<void()>> callbacks_;
};

}  // namespace skelda::core
