// Child processes on Linux: posix_spawn, waitid and SIGKILL.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/process.h"

extern char** environ;

namespace skelda::platform {

namespace {

class LinuxChildProcess final : public ChildProcess {
 public:
  explicit LinuxChildProcess(pid_t pid) : pid_(pid) {}
  ~LinuxChildProcess() override {
    // Reaps a child nobody waited for, so it does not linger as a zombie.
    std::lock_guard lock(mutex_);
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  }

  void Wait() override {
    // Waits without reaping, so the id stays the child's until it is reaped under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }

  void Kill() override {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
};

}  // namespace

core::Result<std::shared_ptr<ChildProcess>> StartProcess(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  // The child starts with no signals blocked (this process blocks SIGINT and SIGTERM in its threads)
  // and without this process's other descriptors.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) return core::ErrnoError("start " + executable, err);
  return std::shared_ptr<ChildProcess>(std::make_shared<LinuxChildProcess>(pid));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace skelda::platform
