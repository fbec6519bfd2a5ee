// A FileSystem for tests: the real one, except for the operations a test
// makes fail, so the failure branches of its users can be reached.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace skelda::testing {

class FakeFileSystem final : public platform::FileSystem {
 public:
  // Each set error is answered by every later call of that operation.
  std::optional<core::Error> read_error, exists_error, move_aside_error, remove_error, create_error, write_error;

  core::Result<std::string> ReadFile(const std::string& path) override {
    if (auto e = Failure(read_error)) return *e;
    return real_.ReadFile(path);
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

 private:
  std::optional<core::Error> Failure(const std::optional<core::Error>& error) {
    std::lock_guard lock(mutex_);
    return error;
  }
  std::mutex mutex_;
  platform::FileSystem& real_ = platform::DefaultFileSystem();
};

}  // namespace skelda::testing
