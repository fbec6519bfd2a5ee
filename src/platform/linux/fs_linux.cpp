#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/random.h"
#include "platform/fs.h"

namespace skelda::platform {

namespace {

core::Error ErrnoError(const std::string& what, int err) {
  return core::Error(what + ": " + std::strerror(err));
}

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

core::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::Error("$HOME is not defined");
  return std::string(home);
}

core::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return core::Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  auto home = HomeDir();
  if (!home.ok()) return core::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

core::Result<std::string> DocumentsDir() {
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg);
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return *home + "/Documents";
}

core::Result<std::string> ExecutablePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  return std::string(buffer, static_cast<std::size_t>(n));
}

core::Status AtomicWrite(const std::string& path, std::string_view content, int mode) {
  const std::string dir = DirName(path);
  const std::string tmp = path + ".tmp-" + core::RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ErrnoError("open " + tmp, errno);
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Status(ErrnoError(what, err));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmp);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod " + tmp);
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + tmp + " " + path, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // make the rename itself durable; best effort
    ::close(dfd);
  }
  return core::Status::Ok();
}

}  // namespace skelda::platform
