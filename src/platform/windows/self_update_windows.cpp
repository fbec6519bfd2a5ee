// Self-update on Windows: a running executable cannot be overwritten but can
// be renamed, so the new file is written as "<exe>.new", the running one moved
// to "<exe>.old" and the new one moved into place; when that last move fails
// the old file is put back. The restart script is a batch file run by cmd.
#include <windows.h>

#include <cwchar>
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

// One argument of the restart command: in double quotes. Quotes cannot be part
// of a Windows path and are refused, and so are line breaks.
core::Result<std::string> CommandQuote(const std::string& argument) {
  if (argument.find_first_of("\"\r\n") != std::string::npos) {
    return core::Error("restart argument holds a quote or line break: " + argument);
  }
  return "\"" + argument + "\"";
}

core::Result<std::string> RestartCommand(const std::string& executable, const std::vector<std::string>& arguments) {
  auto command = CommandQuote(executable);
  if (!command.ok()) return command.error();
  std::string line = *command;
  for (const auto& argument : arguments) {
    auto quoted = CommandQuote(argument);
    if (!quoted.ok()) return quoted.error();
    line += " " + *quoted;
  }
  return line;
}

// The variable that carries the restart command to the script.
constexpr wchar_t kCommandVariable[] = L"SKELDA_RESTART_COMMAND";

// This process's environment with the restart command added, as a
// CreateProcessW environment block.
std::wstring EnvironmentWithCommand(const std::wstring& command) {
  std::wstring block;
  const std::wstring prefix = std::wstring(kCommandVariable) + L"=";
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      if (_wcsnicmp(entry, prefix.c_str(), prefix.size()) == 0) continue;
      block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  block.append(prefix).append(command).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The lock file beside a script: "<folder>\<name>.lock" for "<folder>\<name>.bat".
std::wstring LockFileOf(const std::string& script) {
  std::wstring path = win32::Widen(script);
  const auto dot = path.find_last_of(L'.');
  return (dot == std::wstring::npos ? path : path.substr(0, dot)) + L".lock";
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

core::Result<RestartScript> WriteRestartScript(const std::string& temp_dir, const std::string& executable,
                                               const std::vector<std::string>& arguments, long pid) {
  if (auto command = RestartCommand(executable, arguments); !command.ok()) return command.error();
  // ASCII only: the command comes from the environment and the lock file's name from the
  // script's own path (%~dpn0), both read as wide strings whatever cmd's code page. The lock
  // cannot be removed while the process that launched the script holds it open; tasklist
  // cannot stand in for it, since it lists nothing under Wine.
  const std::string script = "@echo off\r\n"
                             "rem Restarts Skelda once process " + std::to_string(pid) + " has ended.\r\n"
                             ":wait\r\n"
                             "del \"%~dpn0.lock\" >nul 2>&1\r\n"
                             "if exist \"%~dpn0.lock\" (\r\n"
                             "  ping -n 2 127.0.0.1 >nul\r\n"
                             "  goto wait\r\n"
                             ")\r\n"
                             "start \"\" %SKELDA_RESTART_COMMAND%\r\n"
                             "del \"%~f0\"\r\n";
  auto path = WriteUniqueFile(temp_dir, "skelda-restart-", ".bat", script, 0700);
  if (!path.ok()) return path.error();
  return RestartScript{*path, executable, arguments};
}

core::Status LaunchRestartScript(const RestartScript& script) {
  auto command = RestartCommand(script.executable, script.arguments);
  if (!command.ok()) return command.error();
  // Held until this process ends, when Windows closes it and deletes the file: the script waits
  // for that. Deliberately never closed here.
  HANDLE lock = CreateFileW(LockFileOf(script.path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lock == INVALID_HANDLE_VALUE) return LastError("create the restart lock file");
  std::wstring line = L"cmd.exe /C \"" + win32::Widen(script.path) + L"\"";
  std::wstring environment = EnvironmentWithCommand(win32::Widen(*command));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handles inherited: the listening sockets of this process must not live on in the new one.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                      &startup, &process)) {
    core::Error error = LastError("start the restart script");
    CloseHandle(lock);
    return error;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return core::Status::Ok();
}

}  // namespace skelda::platform
