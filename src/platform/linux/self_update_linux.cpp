/*
 * Replaces the program's file on disk and restarts it. ReplaceExecutable writes the new bytes to a
 * temporary file in the same folder, copies the old permission bits onto it and renames it over
 * the executable. WriteRestartScript writes a shell script that waits for the given process to
 * exit, deletes itself and execs the program with its arguments; LaunchRestartScript runs that
 * script in a session of its own.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"
#include "platform/linux/posix_io.h"
#include "platform/self_update.h"

extern char** environ;

namespace skelda::platform {

namespace {

using core::ErrnoError;

// 'text' for the POSIX shell: single quotes, with each ' written as '\''.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

core::Status ReplaceExecutable(const std::string& executable, std::string_view content) {
  struct stat old_file {};
  if (::stat(executable.c_str(), &old_file) != 0) return ErrnoError("stat " + executable, errno);
  if (!S_ISREG(old_file.st_mode)) return core::Error(executable + " is not a regular file");
  const std::string dir = DirName(executable);
  // The temporary file sits in the same folder so that the rename stays within one filesystem.
  std::string temp = dir + "/.skelda-update-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return ErrnoError("create a file beside " + executable, errno);
  const bool written = WriteAll(fd, content) && ::fchmod(fd, old_file.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    // When writing failed, its saved errno is reported; otherwise the error came from close.
    return ErrnoError("write the new executable", written ? errno : write_errno);
  }
  // One rename: readers and a restart see the old file or the new one, never neither.
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return ErrnoError("move the new executable into place", err);
  }
  // Syncing the folder makes the rename itself durable; failures here are ignored because the file
  // is already in place.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return core::Status::Ok();
}

core::Result<RestartScript> WriteRestartScript(const std::string& temp_dir, const std::string& executable,
                                               const std::vector<std::string>& arguments, long pid) {
  std::string path = temp_dir + "/skelda-restart-XXXXXX.sh";
  // 3 is the length of ".sh", which mkstemps keeps after the six random characters.
  int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return ErrnoError("create " + temp_dir + "/skelda-restart-*.sh", errno);
  std::string command = "exec " + ShellQuote(executable);
  for (const auto& argument : arguments) command += " " + ShellQuote(argument);
  // kill -0 only tests whether the process exists, polled every 0.1 s; for example, pid 4321 gives
  // "while kill -0 4321 ...".
  const std::string script = "#!/bin/sh\n"
                             "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.1; done\n"
                             "rm -f -- \"$0\"\n" + command + "\n";
  const bool written = WriteAll(fd, script) && ::fchmod(fd, 0700) == 0;
  const int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return ErrnoError("write " + path, err);
  }
  return RestartScript{path, executable, arguments};
}

core::Status LaunchRestartScript(const RestartScript& script) {
  // Listening sockets and other files of this process must not live on in the new one.
  pid_t child = 0;
  std::string shell = "/bin/sh";
  char* argv[] = {shell.data(), const_cast<char*>(script.path.c_str()), nullptr};
  // A new session keeps signals sent to this process's terminal or group from reaching the script.
  const int err = SpawnClean(child, "/bin/sh", argv, environ, /*own_session=*/true);
  if (err != 0) return ErrnoError("start /bin/sh " + script.path, err);
  return core::Status::Ok();
}

}  // namespace skelda::platform
