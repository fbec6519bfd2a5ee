/*
 * Opens a web address or a local folder with the desktop's default handler by spawning xdg-open,
 * which is found through PATH. An address must first pass CheckBrowserURL, and a folder must be an
 * absolute path to an existing directory.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/opener.h"

extern char** environ;

namespace skelda::platform {

namespace {

// Starts xdg-open with `target` as its one argument and reaps it in the background.
core::Status StartXdgOpen(const std::string& target) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (err != 0) return core::ErrnoError("xdg-open", err);
  // The detached thread waits on the child so that its exit leaves no zombie; the exit status is
  // discarded.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return core::Status::Ok();
}

}  // namespace

core::Status OpenBrowserURL(const std::string& url) {
  if (auto status = CheckBrowserURL(url); !status.ok()) return status;
  return StartXdgOpen(url);
}

core::Status OpenFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::Error("the folder does not exist or cannot be accessed");
  }
  return StartXdgOpen(path);
}

}  // namespace skelda::platform
