// Folder notifiers for the monitor tests: a scripted fake, and a wrapper
// around the real inotify notifier that tells when the monitor has handled
// everything up to a sentinel file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "platform/folder_notifier.h"

namespace skelda::testing {

// Delivers what the test pushes. WaitDrained tells that the consumer has
// handled every pushed notification and is waiting for the next.
class FakeFolderNotifier final : public platform::FolderNotifier {
 public:
  explicit FakeFolderNotifier(core::Status watch_result = core::Status::Ok()) : watch_result_(std::move(watch_result)) {}

  core::Status Watch(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    watched_ = folder;
    return watch_result_;
  }
  std::optional<platform::FolderNotification> Next() override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return closed_ || !queue_.empty() || (ended_ && queue_.empty()); });
    --waiting_;
    if (closed_ || queue_.empty()) return std::nullopt;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  void Push(platform::FolderNotification notification) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(notification));
    cv_.notify_all();
  }
  // Delivery stops after what was pushed, as when the system gives up after
  // an error: Next answers none without anyone having called Close.
  void End() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  void PushEvent(const std::string& path, bool created, bool written = false, bool other = false) {
    Push(platform::FolderEvent{path, created, written, other});
  }
  bool WaitDrained(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && waiting_ > 0; });
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::string watched() const {
    std::lock_guard lock(mutex_);
    return watched_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<platform::FolderNotification> queue_;
  core::Status watch_result_;
  std::string watched_;
  int waiting_ = 0;
  bool closed_ = false;
  bool ended_ = false;
};

// The real notifier; WaitHandled(path) answers once an event for `path` has
// come through and the consumer has asked for the next one. The kernel keeps
// events in order, so everything before that event has been handled too.
class ObservedNotifier final : public platform::FolderNotifier {
 public:
  explicit ObservedNotifier(std::shared_ptr<platform::FolderNotifier> inner) : inner_(std::move(inner)) {}

  core::Status Watch(const std::string& folder) override { return inner_->Watch(folder); }
  std::optional<platform::FolderNotification> Next() override {
    {
      std::lock_guard lock(mutex_);
      if (!last_.empty()) handled_.insert(last_);
      cv_.notify_all();
    }
    auto next = inner_->Next();
    std::lock_guard lock(mutex_);
    last_.clear();
    if (next) {
      if (auto* event = std::get_if<platform::FolderEvent>(&*next)) last_ = event->path;
    }
    return next;
  }
  void Close() override { inner_->Close(); }

  bool WaitHandled(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return handled_.count(path) != 0; });
  }

 private:
  std::shared_ptr<platform::FolderNotifier> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string last_;     // path of the notification being handled
  std::set<std::string> handled_;  // paths of the notifications fully handled
};

}  // namespace skelda::testing
