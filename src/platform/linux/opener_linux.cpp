#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/opener.h"

extern char** environ;

namespace skelda::platform {

core::Status OpenBrowserURL(const std::string& url) {
  if (auto status = CheckBrowserURL(url); !status.ok()) return status;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (err != 0) return core::Error(std::string("xdg-open: ") + std::strerror(err));
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();  // reap without blocking the caller
  return core::Status::Ok();
}

}  // namespace skelda::platform
