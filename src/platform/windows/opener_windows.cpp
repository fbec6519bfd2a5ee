// Opening URLs through the shell and folders in Explorer, with Win32 only.
#include <windows.h>
#include <shellapi.h>

#include "platform/opener.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

core::Status OpenBrowserURL(const std::string& url) {
  if (auto status = CheckBrowserURL(url); !status.ok()) return status;
  std::wstring wide = win32::Widen(url);
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr,
                                                        SW_SHOWNORMAL));
  if (result <= 32) return core::Error(win32::SystemError("open URL", GetLastError()));
  return core::Status::Ok();
}

core::Status OpenFolder(const std::string& path) {
  std::wstring folder = win32::Widen(path);
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (path.empty() || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return core::Error("the folder does not exist or cannot be accessed");
  }
  // Explorer with the folder as its one argument; folder names cannot hold a double quote.
  std::wstring command = L"explorer.exe \"" + folder + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return core::Error(win32::SystemError("start explorer.exe", GetLastError()));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return core::Status::Ok();
}

}  // namespace skelda::platform
