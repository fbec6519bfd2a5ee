// Whether a thread of this process is asleep in the kernel: a reader blocked
// in poll, a caller waiting on a condition variable or a future.
//
// A test that wakes a blocked call (Close, Cancel) waits for this first, so
// the wake-up it checks is the one from a real block and not a call that had
// not started yet; a test that shows a call does NOT go through waits for the
// caller to be parked and then looks. Read from /proc/self/task (Linux).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace skelda::testing {

// The kernel's id of the calling thread, for Parked.
inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in a system call; with
// `only_futex`, in a futex wait (a mutex, condition variable or future).
inline bool Parked(pid_t tid, bool only_futex = false) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat_file(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');  // the thread's name may hold spaces and parentheses
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return false;
  std::ifstream syscall_file(task + "/syscall");
  std::string first;
  if (!(syscall_file >> first) || first == "running") return false;
  return !only_futex || first == std::to_string(SYS_futex);
}

}  // namespace skelda::testing
