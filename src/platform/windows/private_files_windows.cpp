// Private cache files on Windows: opens that stop at reparse points (links,
// junctions), CREATE_NEW for unique names and MoveFileExW for renames.
#include <windows.h>

#include <cerrno>

#include "core/random.h"
#include "platform/private_files.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    default: return EIO;
  }
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

core::Time TimeOf(const FILETIME& time) {
  // 100 ns ticks since 1601-01-01.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
  const auto since_epoch = std::chrono::nanoseconds((static_cast<std::int64_t>(ticks - kUnixEpochTicks)) * 100);
  return core::Time(std::chrono::duration_cast<core::Duration>(since_epoch));
}

std::string UniqueName(const std::string& folder, std::string_view prefix, std::string_view suffix) {
  return folder + "/" + std::string(prefix) + core::RandomHex(6) + std::string(suffix);
}

// A new file that did not exist, opened for writing.
core::Result<std::pair<std::string, HANDLE>> OpenUnique(const std::string& folder, std::string_view prefix,
                                                        std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = UniqueName(folder, prefix, suffix);
    HANDLE file = CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return std::pair{path, file};
    const DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      return core::Error(win32::SystemError("create " + path, code));
    }
  }
}

}  // namespace

bool IsRealFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(attributes);
}

// The folder inherits the per-user access of the data folder it is made in.
void CreatePrivateFolder(const std::string& path) {
  if (GetFileAttributesW(win32::Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    CreateDirectoryW(win32::Widen(path).c_str(), nullptr);
  }
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit, unsigned* mode) {
  HANDLE file = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || IsLink(info.dwFileAttributes) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return std::nullopt;
  }
  if (mode != nullptr) *mode = 0600;
  std::string content;
  char buffer[1 << 16];
  while (content.size() <= limit) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      CloseHandle(file);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  CloseHandle(file);
  return content;
}

std::vector<RegularFile> ListRegularFiles(const std::string& folder) {
  std::vector<RegularFile> files;
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW(win32::Widen(folder + "/*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || IsLink(entry.dwFileAttributes)) continue;
    RegularFile file;
    file.name = win32::Narrow(entry.cFileName);
    file.size = (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    file.modified = TimeOf(entry.ftLastWriteTime);
    files.push_back(std::move(file));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return files;
}

core::Result<std::string> CreateUniqueFile(const std::string& folder, std::string_view prefix,
                                           std::string_view suffix) {
  auto file = OpenUnique(folder, prefix, suffix);
  if (!file.ok()) return file.error();
  CloseHandle(file->second);
  return file->first;
}

core::Result<std::string> WriteUniqueFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                          std::string_view content, unsigned /*mode*/) {
  auto file = OpenUnique(folder, prefix, suffix);
  if (!file.ok()) return file.error();
  auto& [path, handle] = *file;
  bool ok = true;
  while (ok && !content.empty()) {
    const DWORD want = content.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(content.size());
    DWORD written = 0;
    ok = WriteFile(handle, content.data(), want, &written, nullptr) && written > 0;
    content.remove_prefix(written);
  }
  ok = ok && FlushFileBuffers(handle);
  const DWORD code = GetLastError();
  ok = CloseHandle(handle) && ok;
  if (!ok) {
    DeleteFileW(win32::Widen(path).c_str());
    return core::Error(win32::SystemError("write " + path, code));
  }
  return path;
}

int RenameReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return ErrnoOf(GetLastError());
}

int RemoveFile(const std::string& path) {
  return DeleteFileW(win32::Widen(path).c_str()) ? 0 : ErrnoOf(GetLastError());
}

}  // namespace skelda::platform
