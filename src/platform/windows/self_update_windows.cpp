// Self-update on Windows: a running executable cannot be overwritten but can
// be renamed, so the new file is written as "<exe>.new", the running one moved
// to "<exe>.old" and the new one moved into place; when that last move fails
// the old file is put back. The restart script is a batch file run by cmd.
#include <windows.h>

#include <string>

#include "platform/private_files.h"
#include "platform/self_update.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

core::Error LastError(const std::string& what) { return core::Error(win32::SystemError(what, GetLastError())); }

bool WriteWholeFile(const std::wstring& path, std::string_view content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  while (ok && !content.empty()) {
    DWORD chunk = content.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(content.size());
    DWORD written = 0;
    ok = WriteFile(file, content.data(), chunk, &written, nullptr) && written > 0;
    content.remove_prefix(written);
  }
  ok = ok && FlushFileBuffers(file);
  const DWORD code = GetLastError();
  CloseHandle(file);
  SetLastError(code);
  return ok;
}

// One argument of a batch-file command line: in double quotes, with percent
// signs doubled so that cmd does not read them as variables. Quotes cannot be
// part of a Windows path and are refused.
core::Result<std::string> BatchQuote(const std::string& argument) {
  if (argument.find_first_of("\"\r\n") != std::string::npos) {
    return core::Error("restart argument holds a quote or line break: " + argument);
  }
  std::string quoted = "\"";
  for (char c : argument) {
    quoted += c;
    if (c == '%') quoted += '%';
  }
  return quoted + "\"";
}

}  // namespace

core::Status ReplaceExecutable(const std::string& executable, std::string_view content) {
  const std::wstring target = win32::Widen(executable);
  const std::wstring incoming = target + L".new";
  const std::wstring previous = target + L".old";
  DeleteFileW(previous.c_str());  // left by an earlier update, once that executable has ended
  if (!WriteWholeFile(incoming, content)) {
    core::Error error = LastError("write the new executable");
    DeleteFileW(incoming.c_str());
    return error;
  }
  if (!MoveFileExW(target.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    core::Error error = LastError("move the running executable aside");
    DeleteFileW(incoming.c_str());
    return error;
  }
  if (!MoveFileExW(incoming.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    core::Error error = LastError("move the new executable into place");
    if (!MoveFileExW(previous.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = core::Error(error.message() + "; " + win32::SystemError("rollback failed", GetLastError()));
    }
    DeleteFileW(incoming.c_str());
    return error;
  }
  return core::Status::Ok();
}

core::Result<std::string> WriteRestartScript(const std::string& temp_dir, const std::string& executable,
                                             const std::vector<std::string>& arguments, long pid) {
  auto command = BatchQuote(executable);
  if (!command.ok()) return command.error();
  std::string line = "start \"\" " + *command;
  for (const auto& argument : arguments) {
    auto quoted = BatchQuote(argument);
    if (!quoted.ok()) return quoted.error();
    line += " " + *quoted;
  }
  const std::string id = std::to_string(pid);
  // Waits while the process is listed, then starts the new build and deletes itself.
  const std::string script = "@echo off\r\n"
                             ":wait\r\n"
                             "tasklist /FI \"PID eq " + id + "\" /NH 2>nul | find \" " + id + " \" >nul\r\n"
                             "if not errorlevel 1 (\r\n"
                             "  timeout /t 1 /nobreak >nul\r\n"
                             "  goto wait\r\n"
                             ")\r\n" +
                             line + "\r\n"
                             "del \"%~f0\"\r\n";
  return WriteUniqueFile(temp_dir, "skelda-restart-", ".bat", script, 0700);
}

core::Status LaunchRestartScript(const std::string& script) {
  auto quoted = BatchQuote(script);
  if (!quoted.ok()) return quoted.error();
  std::wstring command = L"cmd.exe /C " + win32::Widen(*quoted);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handles inherited: the listening sockets of this process must not live on in the new one.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    return LastError("start the restart script");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return core::Status::Ok();
}

}  // namespace skelda::platform
