// Private cache files on Linux: O_NOFOLLOW opens, lstat and mkstemps.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/posix_io.h"
#include "platform/private_files.h"

namespace skelda::platform {

// Uses lstat, so a symbolic link to a folder does not count as a real folder.
bool IsRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CreatePrivateFolder(const std::string& path) {
  struct stat st {};
  // Creates the folder with owner-only access only when nothing exists at the path; a file or link
  // already there is left alone, and mkdir errors are ignored.
  if (::lstat(path.c_str(), &st) != 0) ::mkdir(path.c_str(), 0700);
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit, unsigned* mode) {
  // O_NOFOLLOW refuses a symlink at the last path component, and O_NONBLOCK keeps the open of a
  // FIFO from blocking; the fstat below then rejects anything that is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Only the permission bits are reported, for example 0600.
  if (mode != nullptr) *mode = st.st_mode & 0777;
  std::string content;
  char buffer[1 << 16];
  // Reading stops once the content grows past limit, so the result can exceed limit by up to one
  // 64 KiB read; for example, with limit 10 a single full read returns 65536 bytes.
  while (content.size() <= limit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::vector<RegularFile> ListRegularFiles(const std::string& folder) {
  std::vector<RegularFile> files;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = ::readdir(dir)) {
    RegularFile file;
    file.name = entry->d_name;
    struct stat st {};
    // lstat drops symbolic links, folders (. and .. included) and entries removed since readdir
    // returned them.
    if (::lstat((folder + "/" + file.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.modified =
        core::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    files.push_back(std::move(file));
  }
  ::closedir(dir);
  return files;
}

namespace {

// mkstemps on "<folder>/<prefix>XXXXXX<suffix>": the path and its open descriptor.
core::Result<std::pair<std::string, int>> OpenUnique(const std::string& folder, std::string_view prefix,
                                                     std::string_view suffix) {
  std::string path = folder + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  // The second argument is the suffix length, so the six X's before the suffix are replaced and
  // the suffix is kept; mkstemps creates the file exclusively with owner-only permissions.
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return core::ErrnoError("create " + path, errno);
  return std::pair{path, fd};
}

}  // namespace

core::Result<std::string> CreateUniqueFile(const std::string& folder, std::string_view prefix,
                                           std::string_view suffix) {
  auto file = OpenUnique(folder, prefix, suffix);
  if (!file.ok()) return file.error();
  ::close(file->second);
  return file->first;
}

core::Result<std::string> WriteUniqueFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                          std::string_view content, unsigned mode) {
  auto file = OpenUnique(folder, prefix, suffix);
  if (!file.ok()) return file.error();
  auto& [path, fd] = *file;
  // The fsync puts the content on disk before the name is returned.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  // errno is saved here because close below can overwrite it.
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return core::ErrnoError("write " + path, err);
  }
  return path;
}

int RenameReplacing(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step; the result is 0 or the errno.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace skelda::platform
