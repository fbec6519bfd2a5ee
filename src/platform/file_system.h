// FileSystem: the small file seam through which components outside the
// platform layer read, test, list, move aside, remove and write files (in
// the spirit of LevelDB's Env), so that tests can hand in a fake and reach
// the failure branches.
//
// Used by the configuration, the data folder, the quest storage and the game
// log watcher. DefaultFileSystem() is the operating system's; it is
// stateless and every member is thread-safe. Fakes must be thread-safe too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace skelda::platform {

struct FileInfo {
  std::uint64_t size = 0;
  core::Time modified{};
};

struct FolderEntry {
  std::string name;  // the entry's own name, without the folder
  bool is_folder = false;
  bool is_file = false;  // a regular file (through a link, what it points at)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of `path`.
  virtual core::Result<std::string> ReadFile(const std::string& path) = 0;
  // Up to `count` bytes of `path` from `offset`; fewer (or none) at its end.
  virtual core::Result<std::string> ReadAt(const std::string& path, std::uint64_t offset, std::size_t count) = 0;
  // The size and last modification of `path`.
  virtual core::Result<FileInfo> Stat(const std::string& path) = 0;
  // The entries of the folder `path`, in no particular order.
  virtual core::Result<std::vector<FolderEntry>> ListFolder(const std::string& path) = 0;
  // Whether an entry (file, folder, link, even a dangling one) is at `path`;
  // an error when that cannot be told (no access to the folder).
  virtual core::Result<bool> Exists(const std::string& path) = 0;
  // Moves `path` to `target`, or to "<target>-2", "<target>-3" ... whichever
  // is free; an existing file is never replaced. Answers the path used.
  virtual core::Result<std::string> MoveAside(const std::string& path, const std::string& target) = 0;
  // Removes a file; removing one that is already gone fails.
  virtual core::Status Remove(const std::string& path) = 0;
  // Creates `path` and its missing parents; an existing folder is fine.
  virtual core::Status CreateFolders(const std::string& path) = 0;
  // Replaces `path` atomically (platform::AtomicWrite).
  virtual core::Status WriteAtomic(const std::string& path, std::string_view content, int mode) = 0;
};

FileSystem& DefaultFileSystem();

// Paths are UTF-8 text throughout Skelda. std::filesystem reads a narrow string in the C
// library's code page on Windows (mangling every non-ASCII letter, as in a user name), so a
// path goes to std::filesystem through NativePath and comes back through Utf8Path.
std::filesystem::path NativePath(const std::string& utf8_path);
std::string Utf8Path(const std::filesystem::path& path);

// `folder` and `name` with one '/' between them; `name` alone when `folder` is empty.
std::string JoinPath(std::string_view folder, std::string_view name);

// Keeps an unusable file for the user: moves `path` to
// "<path>.<label>-<local YYYYmmdd-HHMMSS of now>", with "-2", "-3" ... when
// that name is taken. Answers the new path.
core::Result<std::string> KeepAside(FileSystem& fs, const std::string& path, std::string_view label, core::Time now);

// Removes, from the folder `dir` (not its sub-folders), the temporary files of
// saves that never finished: files named as AtomicWriteTempPath names them,
// and nothing else. For start-up, before anything is saved into `dir`.
// Answers the names removed; a file that cannot be removed is skipped.
core::Result<std::vector<std::string>> RemoveStaleAtomicWriteFiles(FileSystem& fs, const std::string& dir);

}  // namespace skelda::platform
