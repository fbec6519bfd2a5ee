// Child processes on Linux: posix_spawn (SpawnClean), waitid and SIGKILL.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/linux/posix_io.h"
#include "platform/process.h"

extern char** environ;

namespace skelda::platform {

namespace {

// Tracks one spawned child; the mutex and the reaped_ flag make sure the child is reaped once and
// is never signalled after reaping, when its id could belong to another process.
class LinuxChildProcess final : public ChildProcess {
 public:
  explicit LinuxChildProcess(pid_t pid) : pid_(pid) {}
  ~LinuxChildProcess() override {
    // Reaps a child nobody waited for, so it does not linger as a zombie.
    std::lock_guard lock(mutex_);
    // WNOHANG means a child that is still running is not waited for and stays unreaped.
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  }

  void Wait() override {
    // Waits without reaping, so the id stays the child's until it is reaped under the lock.
    siginfo_t info{};
    // WNOWAIT leaves the child as a zombie, so a concurrent Kill still targets it; EINTR retries,
    // and other errors fall through to the reaping wait.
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
    // Skipping after reaping keeps SIGKILL from reaching a process that reused the id.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  long Id() const override { return static_cast<long>(pid_); }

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

  pid_t pid = 0;
  // Passing false for own_session leaves the child in this process's session.
  const int err = SpawnClean(pid, executable.c_str(), argv.data(), envp.data(), /*own_session=*/false);
  if (err != 0) return core::ErrnoError("start " + executable, err);
  return std::shared_ptr<ChildProcess>(std::make_shared<LinuxChildProcess>(pid));
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // For example, 1 s and 250000 µs give 1.25.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  // Copies the environment as it stands at the time of the call.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace skelda::platform
