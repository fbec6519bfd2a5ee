// Small POSIX file helpers shared by the Linux implementations of the
// platform layer and by the few components that work on descriptors
// directly (the release-notes cache). Free functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace skelda::platform {

// The folder part of `path`: "." when it has none, "/" for a file at the root.
std::string DirName(const std::string& path);

// Writes all of `content` to `fd`, retrying after signals and short writes.
// False on the first error (errno tells which).
bool WriteAll(int fd, std::string_view content);

}  // namespace skelda::platform
