// Windows rooted folder: the folder is opened once as a directory handle;
// entries are listed through that handle and opened relative to it
// (NtCreateFile with a root directory), never following reparse points, so no
// name can leave the folder.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rooted_dir.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

// These NT open options open only an existing entry, do synchronous I/O, refuse a directory where
// a file is required, open a reparse point itself instead of its target, and compare names without
// regard to case.
constexpr ULONG kFileOpen = 0x00000001;
constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;
constexpr ULONG kFileOpenReparsePoint = 0x00200000;
constexpr ULONG kObjCaseInsensitive = 0x00000040;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000LL;

using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

// Looks up an ntdll export at run time, since ntdll is already mapped into every Win32 process. It
// yields nullptr when the module or the export is missing.
template <typename F>
F NtdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

core::Error SystemError(const std::string& op, const std::string& name, DWORD code) {
  return core::Error(win32::SystemError(op + " " + name, code));
}

// Accepts only a plain name for one entry. Empty names, "." and "..", any slash, backslash or
// colon, and any embedded zero are refused, so a relative open cannot climb out, go through a
// subfolder or reach a stream.
bool IsSingleEntry(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// FILETIME counts 100 ns ticks since 1601. Subtracting the epoch offset and multiplying by 100
// gives nanoseconds since 1970, so a tick count equal to the offset becomes time zero.
core::Time FromFileTime(std::int64_t ticks) {
  return core::Time(std::chrono::duration_cast<core::Time::duration>(
      std::chrono::nanoseconds((ticks - kUnixEpochInFileTime) * 100)));
}

// Every operation goes through the folder handle, not through the path. Once the folder is open,
// later calls keep acting on that same folder even if its path changes.
class WindowsRootedDirectory final : public RootedDirectory {
 public:
  WindowsRootedDirectory(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsRootedDirectory() override { CloseHandle(handle_); }

  core::Result<std::vector<std::string>> List() override {
    std::vector<std::string> names;
    // The buffer is 64 KiB held as uint64 values, so the FILE_ID_BOTH_DIR_INFO records, which
    // contain 64-bit fields, start on an aligned address.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // aligned for the records
    // The restart class rewinds to the first entry. It is used for the first batch only; after
    // that FileIdBothDirectoryInfo continues where the previous batch ended.
    FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!GetFileInformationByHandleEx(handle_, info_class, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
        DWORD code = GetLastError();
        // ERROR_NO_MORE_FILES is how a listing ends normally, whether it stops after the first
        // batch or a later one.
        if (code == ERROR_NO_MORE_FILES) break;
        return SystemError("readdir", path_, code);
      }
      info_class = FileIdBothDirectoryInfo;
      auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
      // Records are packed back to back. NextEntryOffset is the byte distance to the next record
      // and is zero on the last record of the batch.
      for (;;) {
        auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
        // FileNameLength is in bytes and the name has no terminating zero, so the length in wide
        // characters is passed explicitly.
        std::string name = win32::Narrow(entry->FileName, static_cast<int>(entry->FileNameLength / sizeof(wchar_t)));
        if (name != "." && name != "..") names.push_back(std::move(name));
        if (entry->NextEntryOffset == 0) break;
        bytes += entry->NextEntryOffset;
      }
    }
    return names;
  }

  // The entry is opened without following reparse points, so a link is described as itself rather
  // than as its target.
  core::Result<EntryInfo> Lstat(const std::string& name) override {
    if (!IsSingleEntry(name)) return core::Error("lstat " + name + ": not a name inside the folder");
    auto opened = OpenEntry(name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0);
    if (!opened.ok()) return core::Wrap("lstat " + name, opened.error());
    HANDLE file = *opened;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    const bool read = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                      GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard);
    // The error code is read before CloseHandle, because that call could overwrite the thread's
    // last error.
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!read) return SystemError("lstat", name, code);
    EntryInfo info;
    // This is tested first so that a link to a directory reports as kLink. A device gets none of
    // the three kinds and keeps EntryInfo's default kind.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      info.kind = EntryKind::kLink;
    } else if (standard.Directory) {
      info.kind = EntryKind::kDirectory;
    } else if ((basic.FileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
      info.kind = EntryKind::kRegular;
    }
    info.size = standard.EndOfFile.QuadPart;
    info.modified = FromFileTime(basic.LastWriteTime.QuadPart);
    return info;
  }

  core::Status RemoveFile(const std::string& name) override {
    if (!IsSingleEntry(name)) return core::Error("remove " + name + ": not a name inside the folder");
    // kFileNonDirectoryFile makes the open fail on a directory, so only non-directories are
    // removed. The delete happens once the last handle to the entry closes.
    auto opened = OpenEntry(name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kFileNonDirectoryFile);
    if (!opened.ok()) return core::Wrap("remove " + name, opened.error());
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool marked = SetFileInformationByHandle(*opened, FileDispositionInfo, &disposition, sizeof disposition);
    // The error is kept across CloseHandle, as in Lstat.
    const DWORD code = GetLastError();
    CloseHandle(*opened);
    if (!marked) return SystemError("remove", name, code);
    return core::Status::Ok();
  }

 private:
  // Opens `name` relative to the folder handle; a reparse point is opened itself, not followed.
  core::Result<HANDLE> OpenEntry(const std::string& name, ACCESS_MASK access, ULONG options) {
    // Both functions are resolved once per process, on the first call, through function-local
    // statics.
    static const auto nt_create_file = NtdllFunction<NtCreateFileFunction>("NtCreateFile");
    static const auto to_dos_error = NtdllFunction<RtlNtStatusToDosErrorFunction>("RtlNtStatusToDosError");
    // Without NtCreateFile there is no handle-relative open, and no fallback by path is tried.
    if (nt_create_file == nullptr) return core::Error("handle-relative opens are not available");
    std::wstring wide = win32::Widen(name);
    UNICODE_STRING object_name;
    object_name.Buffer = wide.data();
    // UNICODE_STRING lengths are byte counts and need no terminating zero.
    object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    // Setting RootDirectory makes ObjectName relative to the folder handle instead of a full NT
    // path.
    attributes.RootDirectory = handle_;
    attributes.ObjectName = &object_name;
    attributes.Attributes = kObjCaseInsensitive;
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    NTSTATUS status = nt_create_file(&file, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen,
                                     options | kFileOpenReparsePoint | kFileSynchronousIoNonalert, nullptr, 0);
    // A negative NTSTATUS is a failure. It is mapped to a Win32 code for the message, and
    // ERROR_ACCESS_DENIED is used when the mapping function is missing.
    if (status < 0) {
      DWORD code = to_dos_error != nullptr ? to_dos_error(status) : ERROR_ACCESS_DENIED;
      return core::Error(win32::SystemError("open", code));
    }
    // The caller owns this handle and must close it.
    return file;
  }

  // This handle is opened with FILE_LIST_DIRECTORY, which List needs. The destructor closes it.
  HANDLE handle_;
  // The path is used only in error messages.
  const std::string path_;
};

}  // namespace

core::Result<std::unique_ptr<RootedDirectory>> OpenRootedDirectory(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory. Full sharing leaves other
  // processes free to change or delete entries while it is open.
  HANDLE handle = CreateFileW(win32::Widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemError("open", path, GetLastError());
  FILE_STANDARD_INFO standard{};
  // With that flag CreateFileW also opens plain files, so the handle is checked to be a directory.
  // If it is not, the handle is closed and ERROR_DIRECTORY is reported.
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) || !standard.Directory) {
    CloseHandle(handle);
    return SystemError("open", path, ERROR_DIRECTORY);
  }
  return std::unique_ptr<RootedDirectory>(new WindowsRootedDirectory(handle, path));
}

}  // namespace skelda::platform
