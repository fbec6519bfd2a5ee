/*
 * Implements the FileSystem seam over std::filesystem and iostreams, converting every UTF-8 path
 * through NativePath, and adds free helpers that work on any FileSystem. KeepAside and
 * RemoveStaleAtomicWriteFiles act only through the FileSystem they are given, so a fake reaches
 * them as well. The operating-system implementation hands status, atomic writes and no-replace
 * renames to the platform functions of fs.h. AtomicWriteTempPath and IsAtomicWriteTempName share
 * kTempInfix and kTempRandomBytes, so a name made by one is recognised by the other.
 */
#include "platform/file_system.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/random.h"
#include "core/timefmt.h"
#include "platform/fs.h"

namespace skelda::platform {

std::filesystem::path NativePath(const std::string& utf8_path) {
  return std::filesystem::path(std::u8string(utf8_path.begin(), utf8_path.end()));
}

std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

namespace stdfs = std::filesystem;

class OsFileSystem final : public FileSystem {
 public:
  core::Result<std::string> ReadFile(const std::string& path) override {
    std::ifstream in(NativePath(path), std::ios::binary);
    if (!in) return core::ErrnoError("open " + path, errno);
    std::ostringstream content;
    // operator<< sets failbit when it inserts no characters, which makes an empty file look like a
    // failure; the peek at end of file tells that case apart from a real read error.
    if (!(content << in.rdbuf()) && in.peek() != std::ifstream::traits_type::eof()) {
      return core::ErrnoError("read " + path, errno);
    }
    if (in.bad()) return core::ErrnoError("read " + path, errno);
    return content.str();
  }

  core::Result<std::string> ReadAt(const std::string& path, std::uint64_t offset, std::size_t count) override {
    std::ifstream in(NativePath(path), std::ios::binary);
    if (!in) return core::ErrnoError("open " + path, errno);
    // The buffer is sized for count bytes first and shrunk to gcount after the read, so a read
    // past the end answers fewer bytes. For example, offset 90 and count 20 on a 100-byte file
    // answers 10 bytes.
    std::string bytes(count, '\0');
    if (!in.seekg(static_cast<std::streamoff>(offset))) return core::ErrnoError("seek " + path, errno);
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // Reading past the end sets only eofbit and failbit, so badbit alone marks a real read error.
    if (in.bad()) return core::ErrnoError("read " + path, errno);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  }

  core::Result<FileInfo> Stat(const std::string& path) override {
    auto status = StatPath(path);
    if (!status.ok()) return status.error();
    // A folder, device or pipe is refused, so callers get sizes only for regular files.
    if (!status->regular_file) return core::Error("stat " + path + ": not a regular file");
    return FileInfo{status->size, status->modified};
  }

  core::Result<std::vector<FolderEntry>> ListFolder(const std::string& path) override {
    std::error_code ec;
    stdfs::directory_iterator it(NativePath(path), ec);
    if (ec) return core::Error(ec.message());
    std::vector<FolderEntry> entries;
    for (const auto& entry : it) {
      // type_ec takes any error in reading an entry's type. Such an entry is listed as neither
      // folder nor file, and the rest of the listing goes on.
      std::error_code type_ec;
      entries.push_back({Utf8Path(entry.path().filename()), entry.is_directory(type_ec), entry.is_regular_file(type_ec)});
    }
    return entries;
  }

  core::Result<bool> Exists(const std::string& path) override {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. not_found is
    // tested before ec because a missing path can also set ec.
    auto status = stdfs::symlink_status(NativePath(path), ec);
    if (status.type() == stdfs::file_type::not_found) return false;
    if (ec) return core::Error("stat " + path + ": " + ec.message());
    return true;
  }

  core::Result<std::string> MoveAside(const std::string& path, const std::string& target) override {
    std::string candidate = target;
    // The first try uses target itself, so the suffixes start at 2: target, then target-2, then
    // target-3. The loop ends only on a move or an error.
    for (int n = 2;; ++n) {
      auto moved = RenameNoReplace(path, candidate);
      if (!moved.ok()) return moved.error();
      if (*moved) return candidate;
      candidate = target + "-" + std::to_string(n);
    }
  }

  core::Status Remove(const std::string& path) override {
    std::error_code ec;
    // std::filesystem::remove answers false without an error when nothing was there. That case is
    // given a no-such-file error, so removing a file that is already gone still fails.
    if (!stdfs::remove(NativePath(path), ec)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return core::Error("remove " + path + ": " + ec.message());
    }
    return core::Status::Ok();
  }

  core::Status CreateFolders(const std::string& path) override {
    std::error_code ec;
    stdfs::create_directories(NativePath(path), ec);
    if (ec) return core::Error("mkdir " + path + ": " + ec.message());
    return core::Status::Ok();
  }

  core::Status WriteAtomic(const std::string& path, std::string_view content, int mode) override {
    return AtomicWrite(path, content, mode);
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at once.
  static OsFileSystem* fs = new OsFileSystem();  // stateless; never destroyed
  return *fs;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string joined(folder);
  // "a" and "b" give "a/b", and "a/" and "b" also give "a/b".
  if (joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

core::Result<std::string> KeepAside(FileSystem& fs, const std::string& path, std::string_view label, core::Time now) {
  // "settings.json" with label "corrupt" becomes "settings.json.corrupt-", then the eight-digit
  // local date, '-', and the six-digit local time. MoveAside adds "-2" and so on when that name is
  // taken.
  const std::string target = path + "." + std::string(label) + "-" + core::FormatLocal(now, "%Y%m%d-%H%M%S");
  return fs.MoveAside(path, target);
}

namespace {
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempRandomBytes = 6;
}  // namespace

std::string AtomicWriteTempPath(const std::string& path) {
  // Six random bytes give the twelve hex digits that IsAtomicWriteTempName expects.
  return path + std::string(kTempInfix) + core::RandomHex(kTempRandomBytes);
}

bool IsAtomicWriteTempName(std::string_view file_name) {
  const std::size_t digits = 2 * kTempRandomBytes;
  // The name must be longer than 17 characters, so something must come before ".tmp-".
  // "a.json.tmp-0123456789ab" passes, but ".tmp-0123456789ab" does not, and neither does a name
  // with upper-case digits.
  if (file_name.size() <= kTempInfix.size() + digits) return false;
  const std::string_view random = file_name.substr(file_name.size() - digits);
  const std::string_view infix = file_name.substr(file_name.size() - digits - kTempInfix.size(), kTempInfix.size());
  return infix == kTempInfix &&
         random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

core::Result<std::vector<std::string>> RemoveStaleAtomicWriteFiles(FileSystem& fs, const std::string& dir) {
  auto entries = fs.ListFolder(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> removed;
  for (const auto& entry : *entries) {
    // Only regular files in the temporary-name form are touched. A failed removal is skipped, so
    // one file that cannot be removed does not stop the rest.
    if (!entry.is_file || entry.is_folder || !IsAtomicWriteTempName(entry.name)) continue;
    if (fs.Remove(JoinPath(dir, entry.name)).ok()) removed.push_back(entry.name);
  }
  return removed;
}

}  // namespace skelda::platform
