/*
 * Gives access to one directory through a descriptor opened once, so that listing, inspecting and
 * removing entries act on that directory even if its path is later renamed or replaced. Names must
 * be single entries inside it, and entries are examined without following links.
 * OpenRootedDirectory opens the descriptor, and the object closes it when it is destroyed.
 */
#include "platform/rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace skelda::platform {

namespace {

core::Error SystemError(const std::string& op, const std::string& name, int err) {
  return core::ErrnoError(op + " " + name, err);
}

// Rejects empty names, . and .., and anything containing a slash or NUL, such as "../x" or "a/b",
// so the *at calls cannot reach outside the folder.
bool IsSingleEntry(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

class LinuxRootedDirectory final : public RootedDirectory {
 public:
  LinuxRootedDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxRootedDirectory() override { ::close(fd_); }

  core::Result<std::vector<std::string>> List() override {
    // The listing needs a descriptor of its own: closedir closes the one it is given.
    int list_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return SystemError("open", path_, errno);
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(list_fd);
      return SystemError("open", path_, err);
    }
    std::vector<std::string> names;
    // errno is cleared before each readdir because a null return means either the end or an error;
    // only a nonzero errno afterwards marks an error.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return SystemError("readdir", path_, err);
    // A removed folder lists as empty; say so instead of reporting a clean pass.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return SystemError("stat", path_, errno);
    // A link count of 0 means the directory was removed after it was opened.
    if (st.st_nlink == 0) return core::Error("readdir " + path_ + ": the folder has been removed");
    return names;
  }

  core::Result<EntryInfo> Lstat(const std::string& name) override {
    if (!IsSingleEntry(name)) return core::Error("lstat " + name + ": not a name inside the folder");
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SystemError("lstat", name, errno);
    EntryInfo info;
    // Other kinds, such as sockets, devices and FIFOs, keep EntryInfo's default kind.
    if (S_ISREG(st.st_mode)) {
      info.kind = EntryKind::kRegular;
    } else if (S_ISDIR(st.st_mode)) {
      info.kind = EntryKind::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      info.kind = EntryKind::kLink;
    }
    info.size = st.st_size;
    info.modified = core::Time(std::chrono::duration_cast<core::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  }

  core::Status RemoveFile(const std::string& name) override {
    if (!IsSingleEntry(name)) return core::Error("remove " + name + ": not a name inside the folder");
    // Flag 0 removes only non-directories, so a folder name fails with an error.
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return SystemError("remove", name, errno);
    return core::Status::Ok();
  }

 private:
  const int fd_;
  const std::string path_;
};

}  // namespace

core::Result<std::unique_ptr<RootedDirectory>> OpenRootedDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  return std::unique_ptr<RootedDirectory>(new LinuxRootedDirectory(fd, path));
}

}  // namespace skelda::platform
