// Files on Windows: the executable's path, one look at a path, atomic
// replacement and the rename that never replaces, on the wide-character Win32
// calls.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_system.h"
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

// One GetFileAttributesExW answers what a path is, its size and time; a link
// (a reparse point) is followed through std::filesystem instead, which opens it.
core::Result<PathStatus> StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return LastError("stat " + path);
  }
  PathStatus status;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    const stdfs::path native = NativePath(path);
    status.regular_file = stdfs::is_regular_file(native, ec);
    if (!ec && status.regular_file) status.size = stdfs::file_size(native, ec);
    const auto modified = ec ? stdfs::file_time_type{} : stdfs::last_write_time(native, ec);
    if (ec) return core::Error("stat " + path + ": " + ec.message());
    status.modified = std::chrono::time_point_cast<core::Time::duration>(std::chrono::file_clock::to_sys(modified));
    return status;
  }
  status.regular_file = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  status.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
  const auto since_epoch = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpochTicks));
  status.modified = core::Time(std::chrono::duration_cast<core::Time::duration>(since_epoch));
  return status;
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
