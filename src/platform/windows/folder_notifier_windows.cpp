// FolderNotifier on ReadDirectoryChangesW: overlapped reads on a handle to the
// folder, plus an event that Close sets to wake a consumer blocked in the wait.
// A read that the system answers with nothing (its buffer overflowed) or with
// ERROR_NOTIFY_ENUM_DIR is reported as lost events, so the consumer rescans.
#include <windows.h>

#include <atomic>
#include <deque>

#include "platform/folder_notifier.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

// Watched changes: names of files and folders created, removed or renamed, and changes to size,
// write time or attributes.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES;

class DirectoryChangesNotifier final : public FolderNotifier {
 public:
  DirectoryChangesNotifier(HANDLE io_event, HANDLE wake_event) : io_event_(io_event), wake_event_(wake_event) {}

  ~DirectoryChangesNotifier() override {
    if (folder_handle_ != INVALID_HANDLE_VALUE) {
      // A queued read still writes into buffer_ and overlapped_. It is cancelled and awaited
      // before the handle closes and the object is destroyed.
      if (pending_) {
        CancelIoEx(folder_handle_, &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(folder_handle_, &overlapped_, &ignored, TRUE);
      }
      CloseHandle(folder_handle_);
    }
    CloseHandle(io_event_);
    CloseHandle(wake_event_);
  }

  core::Status Watch(const std::string& folder) override {
    // A notifier watches one folder for its lifetime. Watch after Close, or a second Watch, is
    // refused.
    if (closed_) return core::Error("folder notifier is closed");
    if (!folder_.empty()) return core::Error("folder notifier already watches " + folder_);
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as a handle, and FILE_FLAG_OVERLAPPED
    // lets reads complete through io_event_. Full sharing leaves others free to write, rename and
    // delete inside the folder.
    HANDLE handle = CreateFileW(win32::Widen(folder).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return core::Error(win32::SystemError("ReadDirectoryChangesW " + folder, GetLastError()));
    }
    folder_handle_ = handle;
    folder_ = folder;
    // The first read is queued now, so that changes made right after Watch are seen.
    if (auto error = StartRead()) {
      CloseHandle(folder_handle_);
      folder_handle_ = INVALID_HANDLE_VALUE;
      folder_.clear();
      // StartRead answers only FolderError, so that is the alternative the notification holds
      // here.
      return std::get<FolderError>(*error).error;
    }
    return core::Status::Ok();
  }

  // Queued notifications go out first. Only when the queue is empty does Next queue a read (if
  // none is pending) and block until the read completes or Close wakes it. One completed read can
  // fill the queue for several later calls.
  std::optional<FolderNotification> Next() override {
    for (;;) {
      if (closed_ || ended_) return std::nullopt;
      if (!ready_.empty()) {
        auto next = std::move(ready_.front());
        ready_.pop_front();
        return next;
      }
      if (!pending_) {
        if (auto error = StartRead()) {
          ended_ = true;
          return error;
        }
      }
      HANDLE handles[2] = {io_event_, wake_event_};
      const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      // closed_ is checked as well as the wake event, because Close may run while a read
      // completes; closing always wins.
      if (closed_ || woken == WAIT_OBJECT_0 + 1) return std::nullopt;
      if (woken != WAIT_OBJECT_0) {
        ended_ = true;
        return FolderError{core::Error(win32::SystemError("wait for folder changes", GetLastError()))};
      }
      DWORD length = 0;
      // The read has completed either way, so the next pass of the loop queues a new one.
      pending_ = false;
      if (!GetOverlappedResult(folder_handle_, &overlapped_, &length, FALSE)) {
        const DWORD code = GetLastError();
        if (code == ERROR_NOTIFY_ENUM_DIR) {
          ready_.push_back(FolderError{core::Error("folder change queue overflowed: changes were lost"), true});
          // The lost-events notice is queued and the loop goes round, which returns it and starts
          // the next read.
          continue;
        }
        ended_ = true;
        return FolderError{core::Error(win32::SystemError("ReadDirectoryChangesW " + folder_, code))};
      }
      if (length == 0) {
        ready_.push_back(FolderError{core::Error("folder change queue overflowed: changes were lost"), true});
        continue;
      }
      ReadEvents(length);
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    SetEvent(wake_event_);
  }

 private:
  // Queues the next overlapped read; a failure is answered.
  std::optional<FolderNotification> StartRead() {
    ResetEvent(io_event_);
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = io_event_;
    if (!ReadDirectoryChangesW(folder_handle_, buffer_, sizeof buffer_, FALSE, kFilter, nullptr, &overlapped_,
                               nullptr)) {
      return FolderError{core::Error(win32::SystemError("ReadDirectoryChangesW " + folder_, GetLastError()))};
    }
    pending_ = true;
    return std::nullopt;
  }

  void ReadEvents(DWORD length) {
    // Records are chained by NextEntryOffset, a byte count from the current record; 0 marks the
    // last one. Offsets 32 then 0 mean records at 0 and 32.
    for (DWORD offset = 0; offset < length;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + offset);
      FolderEvent change;
      switch (info->Action) {
        case FILE_ACTION_ADDED:
        // A rename reports its new name as created and its old name as other, the same as a
        // removal.
        case FILE_ACTION_RENAMED_NEW_NAME: change.created = true; break;
        case FILE_ACTION_MODIFIED: change.written = true; break;
        default: change.other = true; break;  // removed, renamed away
      }
      const std::string name =
          win32::Narrow(info->FileName, static_cast<int>(info->FileNameLength / sizeof(wchar_t)));
      change.path = NotifiedPath(folder_, name);
      ready_.push_back(std::move(change));
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }

  HANDLE io_event_;
  HANDLE wake_event_;
  HANDLE folder_handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped_{};
  // Whether a read is queued and may still write into buffer_ and overlapped_.
  bool pending_ = false;
  // Atomic because Close may run on another thread while Next waits.
  std::atomic<bool> closed_{false};
  bool ended_ = false;  // delivery stopped after a reported failure
  std::string folder_;
  std::deque<FolderNotification> ready_;
  // DWORD alignment matches what the FILE_NOTIFY_INFORMATION records read from this buffer
  // require.
  alignas(DWORD) BYTE buffer_[64 * 1024];
};

}  // namespace

core::Result<std::shared_ptr<FolderNotifier>> NewFolderNotifier() {
  // Both events are manual-reset and start unset. StartRead resets io_event_ before each read.
  // Once Close sets wake_event_, it stays set, so every later wait returns at once.
  HANDLE io_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (io_event == nullptr || wake_event == nullptr) {
    // The error code is taken before either handle is closed, since CloseHandle may overwrite it.
    const DWORD code = GetLastError();
    if (io_event != nullptr) CloseHandle(io_event);
    if (wake_event != nullptr) CloseHandle(wake_event);
    return core::Error(win32::SystemError("CreateEvent", code));
  }
  return std::shared_ptr<FolderNotifier>(std::make_shared<DirectoryChangesNotifier>(io_event, wake_event));
}

}  // namespace skelda::platform
