// Replacing the running executable with a new build, and restarting it.
//
// Used by the updater. ReplaceExecutable puts the new file in place so that
// the old one is either fully kept or fully replaced: on Linux the new file
// is written beside the old one and renamed over it in one step; on Windows,
// where a running executable cannot be overwritten, the old file is moved
// aside first and put back when the new one cannot be moved in.
// The restart script waits for this process to end, starts the executable
// again and deletes itself. Free functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace skelda::platform {

// Replaces the file at `executable` (an absolute path with links resolved)
// with `content`, keeping its permission bits.
core::Status ReplaceExecutable(const std::string& executable, std::string_view content);

// A restart script on disk and the command it is to run.
struct RestartScript {
  std::string path;
  std::string executable;
  std::vector<std::string> arguments;
};

// Writes the restart script into `temp_dir`. The script starts `executable`
// with `arguments` once the process `pid` (this one) has ended.
core::Result<RestartScript> WriteRestartScript(const std::string& temp_dir, const std::string& executable,
                                               const std::vector<std::string>& arguments, long pid);

// Starts the script detached from this process (its own session, standard
// streams inherited, no other open files). On Windows the command reaches the
// script through its environment, so the batch file itself holds only ASCII
// (cmd reads batch files in the console's code page, not UTF-8), and the script
// waits for a lock file this process holds open until it ends.
core::Status LaunchRestartScript(const RestartScript& script);

}  // namespace skelda::platform
