// Child processes on Windows: CreateProcessW, WaitForSingleObject and TerminateProcess; tied
// processes in a job object that ends them with this process.
#include <windows.h>


#include "platform/process.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

// One argument quoted for the command line as the C runtime splits it.
std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
    else quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

class Win32ChildProcess final : public ChildProcess {
 public:
  Win32ChildProcess(HANDLE process, DWORD id) : process_(process), id_(id) {}
  ~Win32ChildProcess() override { CloseHandle(process_); }

  void Wait() override { WaitForSingleObject(process_, INFINITE); }
  void Kill() override {
    // The handle keeps the process object, so this never reaches another process.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
  }
  long Id() const override { return static_cast<long>(id_); }

 private:
  const HANDLE process_;
  const DWORD id_;
};

// The job that StartTiedProcess puts its processes in; its one handle is held until this process
// ends, when the system closes it and so ends them. Null when it could not be made.
HANDLE TyingJob() {
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

core::Result<std::shared_ptr<ChildProcess>> Start(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment, bool tied) {
  const std::wstring program = win32::Widen(executable);
  std::wstring command_line = Quote(program);
  for (const auto& argument : arguments) command_line += L" " + Quote(win32::Widen(argument));
  std::wstring block;
  for (const auto& entry : environment) {
    block += win32::Widen(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');

  HANDLE job = nullptr;
  if (tied && (job = TyingJob()) == nullptr) {
    return core::Error(win32::SystemError("start " + executable + ": job object", GetLastError()));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // A tied process joins its job before it runs, so nothing it starts escapes.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (tied ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, block.data(), nullptr,
                      &startup, &info)) {
    return core::Error(win32::SystemError("start " + executable, GetLastError()));
  }
  if (tied) {
    if (!AssignProcessToJobObject(job, info.hProcess)) {
      const DWORD error = GetLastError();
      TerminateProcess(info.hProcess, 1);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      return core::Error(win32::SystemError("start " + executable + ": job object", error));
    }
    ResumeThread(info.hThread);
  }
  CloseHandle(info.hThread);
  return std::shared_ptr<ChildProcess>(std::make_shared<Win32ChildProcess>(info.hProcess, info.dwProcessId));
}

}  // namespace

core::Result<std::shared_ptr<ChildProcess>> StartProcess(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::vector<std::string>& environment) {
  return Start(executable, arguments, environment, false);
}

core::Result<std::shared_ptr<ChildProcess>> StartTiedProcess(const std::string& executable,
                                                             const std::vector<std::string>& arguments,
                                                             const std::vector<std::string>& environment) {
  return Start(executable, arguments, environment, true);
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  // FILETIMEs count 100-nanosecond intervals.
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    // Entries that start with "=" are the per-drive current folders, not variables.
    if (entry[0] != L'=') entries.push_back(win32::Narrow(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace skelda::platform
