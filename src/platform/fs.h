// File-system facilities that differ between operating systems: the per-user
// folders and the atomic replacement of a file.
//
// Free functions; thread-safe. The Linux implementation is in linux/; a
// Windows build supplies its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace skelda::platform {

// The per-user configuration folder: $XDG_CONFIG_HOME or ~/.config on Linux,
// the roaming application-data folder on Windows.
core::Result<std::string> UserConfigDir();
// The user's home folder ($HOME; the profile folder on Windows).
core::Result<std::string> HomeDir();
// The user's Documents folder (FOLDERID_Documents on Windows, $XDG_DOCUMENTS_DIR or ~/Documents on Linux).
core::Result<std::string> DocumentsDir();

// The running executable's full path.
core::Result<std::string> ExecutablePath();

// What one look at `path` (through links) tells: one system call where the
// system has one, for paths looked at on a hot path (a new screenshot).
struct PathStatus {
  bool regular_file = false;  // a file, not a folder, device or pipe
  std::uint64_t size = 0;
  core::Time modified{};
};
core::Result<PathStatus> StatPath(const std::string& path);

// Replaces `path` with `content` so that readers see either the old or the
// new file, never a part: a temporary file in the same folder is written,
// flushed and synced, given `mode` (where permissions exist), then renamed
// over the target.
core::Status AtomicWrite(const std::string& path, std::string_view content, int mode = 0644);

// The temporary file AtomicWrite writes `path` through: "<path>.tmp-" and
// twelve random lower-case hexadecimal digits. One left behind (the process
// died during a save) is removed by RemoveStaleAtomicWriteFiles.
std::string AtomicWriteTempPath(const std::string& path);
// Whether a file name has that form.
bool IsAtomicWriteTempName(std::string_view file_name);

// Renames `from` to `to` unless something already is at `to`: answers true
// when moved, false when the name is taken (nothing moves).
core::Result<bool> RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace skelda::platform
