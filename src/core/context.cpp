#include "core/context.h"

namespace skelda::core {

void Context::Cancel() {
  std::map<int, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
    // Notified under the lock: a waiter that wakes may destroy this context as soon as
    // it can take the lock, so nothing of it is touched once the lock is released.
    cv_.notify_all();
  }
  for (auto& [handle, callback] : callbacks) callback();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

void Context::Wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return cancelled_; });
}

int Context::OnCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      int handle = next_handle_++;
      callbacks_.emplace(handle, std::move(callback));
      return handle;
    }
  }
  callback();
  return 0;
}

void Context::RemoveOnCancel(int handle) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(handle);
}

}  // namespace skelda::core
