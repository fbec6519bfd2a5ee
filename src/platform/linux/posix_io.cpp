/*
 * Implements the small POSIX helpers: taking a path's folder part, writing a whole buffer to a
 * descriptor, and spawning a child with a clean signal mask and descriptor set.
 */
#include "platform/linux/posix_io.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

namespace skelda::platform {

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For example, "/bin" gives "/" and "a/b/c" gives "a/b"; a trailing slash is not stripped, so
  // "a/b/" gives "a/b".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int SpawnClean(pid_t& pid, const char* executable, char* const argv[], char* const envp[], bool own_session) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | (own_session ? POSIX_SPAWN_SETSID : 0)));
  // Closing every descriptor from 3 upward keeps this process's files out of the child, while
  // stdin, stdout and stderr stay shared.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int err = ::posix_spawn(&pid, executable, &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return err;
}

}  // namespace skelda::platform
