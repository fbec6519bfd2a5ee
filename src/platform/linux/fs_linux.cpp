/*
 * Linux versions of the fs.h functions. User folders come from environment variables, the
 * executable's path from /proc, file status from stat, and atomic writes and no-replace renames
 * from POSIX calls. AtomicWrite names its temporary file through AtomicWriteTempPath, so
 * RemoveStaleAtomicWriteFiles can find one left behind.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/linux/posix_io.h"

namespace skelda::platform {

namespace {

using core::ErrnoError;

}  // namespace

core::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated as unset.
  if (home == nullptr || *home == '\0') return core::Error("$HOME is not defined");
  return std::string(home);
}

core::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative value is refused rather than falling back to HOME.
    if (xdg[0] != '/') return core::Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  auto home = HomeDir();
  if (!home.ok()) return core::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

core::Result<std::string> DocumentsDir() {
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  // A value that does not start with '/' is ignored, including an empty one, and the Documents
  // folder under HOME is used instead.
  if (xdg != nullptr && *xdg == '/') return std::string(xdg);
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return *home + "/Documents";
}

core::Result<std::string> ExecutablePath() {
  char buffer[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  return std::string(buffer, static_cast<std::size_t>(n));
}

core::Result<PathStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  PathStatus status;
  status.regular_file = S_ISREG(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds of st_mtim are added, then cast to Time's duration.
  status.modified = core::Time(std::chrono::duration_cast<core::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return status;
}

core::Status AtomicWrite(const std::string& path, std::string_view content, int mode) {
  const std::string dir = DirName(path);
  const std::string tmp = AtomicWriteTempPath(path);
  // O_EXCL fails when the temporary name already exists, and O_NOFOLLOW refuses a link there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ErrnoError("open " + tmp, errno);
  // fail saves errno before close and unlink can change it, then removes the partial temporary
  // file.
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Status(ErrnoError(what, err));
  };
  if (!WriteAll(fd, content)) return fail("write " + tmp);
  // The mode passed to open is reduced by the umask, so fchmod sets it exactly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod " + tmp);
  // The content is synced before the rename, so it is on disk before the target name points at it.
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close " + tmp, err);
  }
  // rename replaces path in one step, so readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + tmp + " " + path, err);
  }
  // If the folder cannot be opened, this is ignored; the write has already succeeded.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // make the rename itself durable; best effort
    ::close(dfd);
  }
  return core::Status::Ok();
}

core::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE, the rename fails with EEXIST instead of replacing an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // EINVAL and ENOSYS are taken to mean the flag is unsupported; any other error is final.
  if (err != EINVAL && err != ENOSYS) return ErrnoError("rename " + from + " " + to, err);
  // A file system without RENAME_NOREPLACE: a hard link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return false;
    return ErrnoError("rename " + from + " " + to, err);
  }
  // Between link and unlink both names exist. If unlinking the source fails, the new link is
  // removed, so only from remains.
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return ErrnoError("rename " + from + " " + to, err);
  }
  return true;
}

}  // namespace skelda::platform
