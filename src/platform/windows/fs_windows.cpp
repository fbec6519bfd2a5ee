// Files on Windows: the executable's path, atomic replacement and the
// rename that never replaces, on the wide-character Win32 calls.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

core::Error LastError(const std::string& what) { return core::Error(win32::SystemError(what, GetLastError())); }

}  // namespace

core::Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return LastError("GetModuleFileName");
    if (length < buffer.size()) return win32::Narrow(buffer.c_str(), static_cast<int>(length));
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

// Permissions are the folder's on Windows: `mode` has no meaning here.
core::Status AtomicWrite(const std::string& path, std::string_view content, int /*mode*/) {
  const std::string tmp = AtomicWriteTempPath(path);
  const std::wstring wide_tmp = win32::Widen(tmp);
  HANDLE file = CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError("open " + tmp);
  auto fail = [&](const std::string& what) {
    core::Error error = LastError(what);
    CloseHandle(file);
    DeleteFileW(wide_tmp.c_str());
    return core::Status(error);
  };
  while (!content.empty()) {
    const DWORD want = content.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!WriteFile(file, content.data(), want, &written, nullptr) || written == 0) return fail("write " + tmp);
    content.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) return fail("sync " + tmp);
  if (!CloseHandle(file)) {
    core::Error error = LastError("close " + tmp);
    DeleteFileW(wide_tmp.c_str());
    return error;
  }
  if (!MoveFileExW(wide_tmp.c_str(), win32::Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    core::Error error = LastError("rename " + tmp + " " + path);
    DeleteFileW(wide_tmp.c_str());
    return error;
  }
  return core::Status::Ok();
}

core::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails, atomically, when the name is taken.
  if (MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return core::Error(win32::SystemError("rename " + from + " " + to, code));
}

}  // namespace skelda::platform
