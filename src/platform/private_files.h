// Files of a private cache folder, handled without following links: reading a
// regular file, listing the regular files of a folder, writing a new file
// under a unique name, renaming and removing with the system's error code.
//
// Used by the release-notes cache and the updater's temporary files. Free
// functions; thread-safe (they act on the file system only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace skelda::platform {

struct RegularFile {
  std::string name;  // the entry's own name
  std::uint64_t size = 0;
  core::Time modified{};
};

// Whether a folder (not a link to one) is at `path`.
bool IsRealFolder(const std::string& path);

// Creates the folder `path`, readable by this user only, unless something is there already.
void CreatePrivateFolder(const std::string& path);

// At most `limit` + 1 bytes of the regular file `path`, never through a link;
// none when it cannot be read. `mode`, when given, receives its permission bits.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit, unsigned* mode = nullptr);

// The regular files directly in `folder` (links and folders left out).
std::vector<RegularFile> ListRegularFiles(const std::string& folder);

// Creates a new empty file "<folder>/<prefix><random><suffix>" that no other
// file had, and answers its path.
core::Result<std::string> CreateUniqueFile(const std::string& folder, std::string_view prefix, std::string_view suffix);

// Writes `content` into a new "<folder>/<prefix><random><suffix>" with `mode`
// (where permissions exist), flushed to the disk; answers its path. Nothing is
// left behind on failure.
core::Result<std::string> WriteUniqueFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                          std::string_view content, unsigned mode);

// Renames `from` over `to`; 0, or the errno-style code of the failure (ENOENT, EACCES ...).
int RenameReplacing(const std::string& from, const std::string& to);

// Removes the file `path`; 0, or the errno-style code of the failure.
int RemoveFile(const std::string& path);

}  // namespace skelda::platform
