#include <windows.h>

#include <string>

#include "platform/self_update.h"

namespace skelda::platform {

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

core::Error LastError(const std::string& what) {
  return core::Error(what + ": Windows error " + std::to_string(GetLastError()));
}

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
  CloseHandle(file);
  return ok;
}

}  // namespace

core::Status ReplaceExecutable(const std::string& executable, std::string_view content) {
  const std::wstring target = Wide(executable);
  const std::wstring incoming = target + L".new";
  const std::wstring previous = target + L".old";
  DeleteFileW(previous.c_str());  // left by an earlier update, once that executable has ended
  if (!WriteWholeFile(incoming, content)) {
    DeleteFileW(incoming.c_str());
    return LastError("write the new executable");
  }
  // A running executable cannot be overwritten, but it can be renamed.
  if (!MoveFileExW(target.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    core::Error error = LastError("move the running executable aside");
    DeleteFileW(incoming.c_str());
    return error;
  }
  if (!MoveFileExW(incoming.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    core::Error error = LastError("move the new executable into place");
    if (!MoveFileExW(previous.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = core::Error(error.message() + "; rollback failed: Windows error " + std::to_string(GetLastError()));
    }
    DeleteFileW(incoming.c_str());
    return error;
  }
  return core::Status::Ok();
}

core::Result<std::string> WriteRestartScript(const std::string& temp_dir, const std::string& executable,
                                             const std::vector<std::string>&, long) {
  // A percent sign in the path would be read as a variable by the command interpreter.
  std::string escaped;
  for (char c : executable) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  std::string path = temp_dir;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += "halden_restart.bat";
  const std::string script =
      "@echo off\ntimeout /t 2 /nobreak > nul\nstart \"\" \"" + escaped + "\"\ndel \"%~f0\"";
  if (!WriteWholeFile(Wide(path), script)) return LastError("write " + path);
  return path;
}

core::Status LaunchRestartScript(const std::string& script) {
  std::wstring command = L"cmd.exe /C start /B \"\" \"" + Wide(script) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    return LastError("start the restart script");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return core::Status::Ok();
}

}  // namespace skelda::platform
