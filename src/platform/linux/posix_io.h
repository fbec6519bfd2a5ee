// Small POSIX file and process helpers shared by the Linux implementations
// of the platform layer and by the few components that work on descriptors
// directly (the release-notes cache). Free functions; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace skelda::platform {

// The folder part of `path`: "." when it has none, "/" for a file at the root.
std::string DirName(const std::string& path);

// Writes all of `content` to `fd`, retrying after signals and short writes.
// False on the first error (errno tells which).
bool WriteAll(int fd, std::string_view content);

// Starts `executable` with the null-terminated `argv` and `envp`, not waiting for it. The child
// starts with no signal blocked (this process blocks SIGINT and SIGTERM in its threads), without
// this process's descriptors above 2, and in a session of its own when `own_session`.
// 0 with the child's id in `pid`, or the errno.
int SpawnClean(pid_t& pid, const char* executable, char* const argv[], char* const envp[], bool own_session);

}  // namespace skelda::platform
