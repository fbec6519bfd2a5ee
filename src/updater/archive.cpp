/*
 * Reads downloaded release ZIPs through libzip to find and take out this platform's executable,
 * and describes per platform what a release archive holds. Both readers open the archive through
 * OpenZip, which owns it with a deleter that discards it, so nothing is ever written back.
 * SkeldaExecutable demands exactly one root entry with the exact name, reads it into memory under
 * a size ceiling and checks its leading bytes. ExtractReleaseHostExecutable takes the first entry
 * whose last path component fits, copies it under the same ceiling and writes it to a new file
 * with mode 0600.
 */
#include "updater/archive.h"

#include <fmt/format.h>
#include <zip.h>

#include <memory>

#include "platform/private_files.h"

namespace skelda::updater {

namespace {

// Discarding instead of closing is enough because the archive is only ever opened read-only and
// has no changes to save.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// libzip reports an open failure only as an integer code, so the code is turned into text through
// a temporary zip_error_t, which must be released with zip_error_fini before the error is
// returned.
core::Result<ZipArchive> OpenZip(const std::string& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::Error(fmt::format("zip: {}", text));
  }
  return ZipArchive(archive);
}

}  // namespace

ExecutableSpec ExecutableSpec::Windows() {
  return {"Windows", "-Windows-x64.zip", "Skelda.exe", "MZ", "Halden_windows_amd64.zip"};
}

ExecutableSpec ExecutableSpec::Linux() {
  // The literal is split after the escape because a hex escape would otherwise swallow the
  // following hex-digit letter; the explicit length 4 keeps all four bytes.
  return {"Linux", "-Linux-x64.zip", "skelda", std::string("\x7f" "ELF", 4), "Halden_linux_amd64.zip"};
}

// Chosen at compile time: every build that is not Windows gets the Linux spec.
ExecutableSpec ExecutableSpec::ForThisPlatform() {
#ifdef _WIN32
  return Windows();
#else
  return Linux();
#endif
}

std::string ExecutableSpec::AssetName(std::string_view version) const {
  return fmt::format("Skelda-{}{}", version, asset_suffix);
}

// Only the part after the last slash is compared, so folders inside the archive don't matter. For
// Windows any name ending in ".exe" matches, case-sensitively ("bin/tool.exe" matches, "TOOL.EXE"
// does not); for other kinds the last component must equal entry_name exactly.
bool ExecutableSpec::IsReleaseHostExecutable(std::string_view name) const {
  auto slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (kind == "Windows") {
    auto dot = last.find_last_of('.');
    return dot != std::string_view::npos && last.substr(dot) == ".exe";
  }
  return last == entry_name;
}

core::Result<std::string> SkeldaExecutable(const std::string& archive_path, const ExecutableSpec& spec) {
  auto archive = OpenZip(archive_path);
  if (!archive.ok()) return archive.error();
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  zip_int64_t found = -1;
  // Every entry is scanned instead of stopping at the first match, which is what lets a second
  // entry with the same name be refused. Names are compared raw, byte for byte, and only a
  // whole-name match counts, so an entry inside a folder never matches.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || spec.entry_name != name) continue;
    if (found >= 0) return core::Error("duplicate executable in update archive");
    found = i;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // One test covers the missing entry, a failed stat, a size libzip did not report and a declared
  // size above the limit; all give the same error.
  if (found < 0 || zip_stat_index(archive->get(), static_cast<zip_uint64_t>(found), 0, &stat) != 0 ||
      !(stat.valid & ZIP_STAT_SIZE) || stat.size > kMaxExecutableBytes) {
    return core::Error("expected Skelda executable missing or oversized");
  }
  const std::string invalid = fmt::format("invalid {} executable in update", spec.kind);
  ZipFile file(zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(found), 0));
  if (!file) return core::Error(invalid);
  std::string content;
  // The buffer is one byte longer than the declared size, so at most one byte beyond that size is
  // read; for an entry declared at exactly the limit, that extra byte makes the limit check below
  // fail.
  content.resize(static_cast<std::size_t>(stat.size) + 1);
  std::size_t filled = 0;
  while (filled < content.size()) {
    zip_int64_t n = zip_fread(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0) return core::Error(invalid);
    // zip_fread returns 0 at the end of the data, so a shorter entry leaves filled below the
    // buffer size and the resize below trims the rest.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  // Fewer than 2 bytes, more than the limit, or a start other than the platform's magic bytes all
  // give the one error naming the platform kind.
  if (content.size() < 2 || content.size() > kMaxExecutableBytes || !content.starts_with(spec.magic)) {
    return core::Error(invalid);
  }
  return content;
}

// Unlike SkeldaExecutable, this takes the first matching entry in any folder, does not look for a
// second one, does not check the magic bytes and counts the size while reading instead of asking
// libzip for it.
core::Result<std::string> ExtractReleaseHostExecutable(const std::string& archive_path, const ExecutableSpec& spec,
                                                       const std::string& temp_dir) {
  auto archive = OpenZip(archive_path);
  if (!archive.ok()) return core::Wrap("failed to open zip", archive.error());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !spec.IsReleaseHostExecutable(name)) continue;
    ZipFile file(zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) {
      return core::Error(fmt::format("failed to open file in zip: {}", zip_strerror(archive->get())));
    }
    std::string content;
    char buffer[1 << 16];
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      // The limit is tested before appending, so content never exceeds kMaxExecutableBytes; a read
      // error and an oversized entry give the same message.
      if (n < 0 || content.size() + static_cast<std::uint64_t>(n) > kMaxExecutableBytes) {
        return core::Error("failed to copy executable: read or write error");
      }
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
    // The file name starts with "update-exe-" and has no suffix; the new file's path is the
    // result.
    auto path = platform::WriteUniqueFile(temp_dir, "update-exe-", "", content, 0600);
    if (!path.ok()) return core::Error("failed to copy executable: read or write error");
    return *path;
  }
  // Reached when no entry matched, including for an empty archive.
  return core::Error("no executable found in archive");
}

}  // namespace skelda::updater
