// Child processes: starting a program with arguments and an environment,
// waiting for it to end and killing it.
//
// Used by the App to run the map window as a second process; the benchmarks
// read this process's processor time. A ChildProcess
// may be waited for on one thread while another kills it; killing a process
// that has already ended does nothing (its id is never signalled once reaped).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace skelda::platform {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Blocks until the process has ended.
  virtual void Wait() = 0;
  // Ends the process at once; nothing when it has ended already.
  virtual void Kill() = 0;
  // The process id the system gave it.
  virtual long Id() const = 0;
};

// Starts `executable` with `arguments` (not including the program name) and
// the environment `environment` ("NAME=value" entries), not waiting for it.
core::Result<std::shared_ptr<ChildProcess>> StartProcess(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::vector<std::string>& environment);

// Windows: as StartProcess, but the process and every process it starts end
// when this process ends, however this one ends (a job object that kills its
// processes when its last handle closes).
core::Result<std::shared_ptr<ChildProcess>> StartTiedProcess(const std::string& executable,
                                                             const std::vector<std::string>& arguments,
                                                             const std::vector<std::string>& environment);

// This process's id.
long CurrentProcessId();

// The processor time this process has used so far, user and system, in seconds
// (for the benchmarks' CPU figures).
double ProcessCpuSeconds();

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace skelda::platform
