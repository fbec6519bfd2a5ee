// FolderNotifier on inotify: one inotify instance watching one folder, plus an
// eventfd that Close uses to wake a consumer blocked in poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>

#include "platform/folder_notifier.h"

namespace skelda::platform {

namespace {

constexpr uint32_t kCreatedMask = IN_CREATE | IN_MOVED_TO;
// IN_MODIFY marks every write while the file is being written, so a consumer
// waiting for quiet keeps waiting during a slow write; IN_CLOSE_WRITE marks the end.
constexpr uint32_t kWrittenMask = IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t kOtherMask = IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

using core::ErrnoError;

class InotifyNotifier final : public FolderNotifier {
 public:
  InotifyNotifier(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

  ~InotifyNotifier() override {
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  core::Status Watch(const std::string& folder) override {
    if (closed_) return core::Error("folder notifier is closed");
    if (!folder_.empty()) return core::Error("folder notifier already watches " + folder_);
    int wd = inotify_add_watch(inotify_fd_, folder.c_str(), IN_ONLYDIR | kCreatedMask | kWrittenMask | kOtherMask);
    if (wd < 0) return ErrnoError("inotify_add_watch " + folder, errno);
    folder_ = folder;
    return core::Status::Ok();
  }

  std::optional<FolderNotification> Next() override {
    for (;;) {
      if (closed_ || ended_) return std::nullopt;
      if (!ready_.empty()) {
        auto next = std::move(ready_.front());
        ready_.pop_front();
        return next;
      }
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        return FolderError{ErrnoError("poll", errno)};
      }
      if (closed_ || (fds[1].revents & POLLIN)) return std::nullopt;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        ended_ = true;
        return FolderError{core::Error("inotify descriptor failed")};
      }
      if (fds[0].revents & POLLIN) {
        if (auto error = ReadEvents()) {
          ended_ = true;
          return error;
        }
      }
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    // The counter cannot overflow from one write; a failure here leaves the
    // flag, which Next checks before every wait.
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof(one));
  }

 private:
  // Reads what inotify has queued into ready_; a failed read is answered.
  std::optional<FolderNotification> ReadEvents() {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t length = ::read(inotify_fd_, buffer, sizeof(buffer));
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::nullopt;
      return FolderError{ErrnoError("read inotify events", errno)};
    }
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        ready_.push_back(FolderError{core::Error("inotify event queue overflowed: changes were lost"), true});
        continue;
      }
      FolderEvent change;
      change.created = event->mask & kCreatedMask;
      change.written = event->mask & kWrittenMask;
      change.other = event->mask & kOtherMask;
      if (!change.created && !change.written && !change.other) continue;  // IN_IGNORED and the like
      // Events about the folder itself carry no name.
      change.path = event->len == 0 ? folder_ : NotifiedPath(folder_, event->name);
      ready_.push_back(std::move(change));
    }
    return std::nullopt;
  }

  const int inotify_fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};
  bool ended_ = false;  // delivery stopped after a reported failure
  std::string folder_;
  std::deque<FolderNotification> ready_;
};

}  // namespace

core::Result<std::shared_ptr<FolderNotifier>> NewFolderNotifier() {
  int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return ErrnoError("inotify_init1", errno);
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int err = errno;
    ::close(inotify_fd);
    return ErrnoError("eventfd", err);
  }
  return std::shared_ptr<FolderNotifier>(std::make_shared<InotifyNotifier>(inotify_fd, wake_fd));
}

}  // namespace skelda::platform
