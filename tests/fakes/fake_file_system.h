// A FileSystem for tests: the real one, except for the operations a test
// makes fail, so the failure branches of its users can be reached.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace skelda::testing {

class FakeFileSystem final : public platform::FileSystem {
 public:
  // Each set error is answered by every later call of that operation.
  std::optional<core::Error> read_error, exists_error, move_aside_error, remove_error, create_error, write_error,
      stat_error, list_error;

  core::Result<std::string> ReadFile(const std::string& path) override {
    if (auto e = Failure(read_error)) return *e;
    return real_.ReadFile(path);
  }
  // read_error fails it too. While held (HoldReads), a read waits until released.
  core::Result<std::string> ReadAt(const std::string& path, std::uint64_t offset, std::size_t count) override {
    {
      std::unique_lock lock(mutex_);
      ++reads_waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !reads_held_; });
      --reads_waiting_;
    }
    if (auto e = Failure(read_error)) return *e;
    return real_.ReadAt(path, offset, count);
  }
  core::Result<platform::FileInfo> Stat(const std::string& path) override {
    if (auto e = Failure(stat_error)) return *e;
    return real_.Stat(path);
  }
  core::Result<std::vector<platform::FolderEntry>> ListFolder(const std::string& path) override {
    if (auto e = Failure(list_error)) return *e;
    return real_.ListFolder(path);
  }
  core::Result<bool> Exists(const std::string& path) override {
    if (auto e = Failure(exists_error)) return *e;
    return real_.Exists(path);
  }
  core::Result<std::string> MoveAside(const std::string& path, const std::string& target) override {
    if (auto e = Failure(move_aside_error)) return *e;
    return real_.MoveAside(path, target);
  }
  core::Status Remove(const std::string& path) override {
    if (auto e = Failure(remove_error)) return *e;
    return real_.Remove(path);
  }
  core::Status CreateFolders(const std::string& path) override {
    if (auto e = Failure(create_error)) return *e;
    return real_.CreateFolders(path);
  }
  core::Status WriteAtomic(const std::string& path, std::string_view content, int mode) override {
    if (auto e = Failure(write_error)) return *e;
    return real_.WriteAtomic(path, content, mode);
  }

  void HoldReads(bool hold) {
    std::lock_guard lock(mutex_);
    reads_held_ = hold;
    changed_.notify_all();
  }
  // Waits until a read is held up.
  bool WaitForHeldRead(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reads_waiting_ > 0; });
  }

 private:
  std::optional<core::Error> Failure(const std::optional<core::Error>& error) {
    std::lock_guard lock(mutex_);
    return error;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reads_held_ = false;
  int reads_waiting_ = 0;
  platform::FileSystem& real_ = platform::DefaultFileSystem();
};

}  // namespace skelda::testing
