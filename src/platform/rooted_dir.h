// RootedDirectory: a folder opened once, through which every name is resolved
// inside that folder and no link is followed.
//
// Renaming the folder or putting a link in its place after it was opened does
// not redirect later operations: they keep acting on the folder that was
// opened. Names are single entries of the folder (no separators, not "." or
// ".."), in UTF-8. Used by screenshot cleanup. Linux: a directory descriptor
// with fstatat and unlinkat; Windows: handle-relative opens. One object may be
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace skelda::platform {

enum class EntryKind { kRegular, kDirectory, kLink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  std::int64_t size = 0;
  core::Time modified;
};

class RootedDirectory {
 public:
  virtual ~RootedDirectory() = default;
  // The names of the folder's entries, in the order the system lists them.
  virtual core::Result<std::vector<std::string>> List() = 0;
  // The entry's own information; a link is reported as a link.
  virtual core::Result<EntryInfo> Lstat(const std::string& name) = 0;
  // Removes the entry unless it is a folder; a link is removed, never its target.
  virtual core::Status RemoveFile(const std::string& name) = 0;
};

// Opens the folder at `path` (a link naming the folder itself is followed once, here).
core::Result<std::unique_ptr<RootedDirectory>> OpenRootedDirectory(const std::string& path);

}  // namespace skelda::platform
