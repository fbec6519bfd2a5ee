/*
 * Decides which file names in a screenshot folder are deletable game screenshots and runs one
 * deletion pass through a rooted folder handle. OpenDirectory vets and cleans a path before
 * opening it. Clean lists the handle, keeps names the case-insensitive whole-name pattern accepts,
 * then checks each with Lstat for kind, size and age before RemoveFile. The pattern is compiled
 * once, on first use, and shared by every caller.
 */
#include "screenshotcleanup/cleanup.h"

#include <re2/re2.h>

#include <filesystem>

#include "platform/file_system.h"

namespace skelda::screenshotcleanup {

using platform::NativePath;
using platform::Utf8Path;

namespace {

// Built on the first call and never freed, so the returned reference stays valid for the rest of
// the process; C++ runs the static initialiser once even when first calls race.
const RE2& DeletableNamePattern() {
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // any byte sequence is a name
    return new RE2(
        R"((?i)^(?:\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_.+ \(\d+\)|EscapeFromTarkov_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(?:_.+)?|screenshot_-?\d+(?:\.\d+)?x-?\d+(?:\.\d+)?r-?\d+(?:\.\d+)?|tarkov_\w+_\d{4}_-?\d+(?:\.\d+)?_-?\d+(?:\.\d+)?_-?\d+(?:\.\d+)?)\.(?:png|jpg|jpeg)$)",
        options);
  }();
  return *pattern;
}

}  // namespace

// Empty input comes back untouched. For example, "C:\shots\.\a\..\" normalises to "C:\shots\", and
// the empty last step is then dropped to give "C:\shots"; "C:\" keeps its separator because it has
// no relative part.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return path;
  std::filesystem::path cleaned = NativePath(path).lexically_normal();
  // "a/b/" normalises to "a/b/" (an empty last step); drop the separator unless it is the root's.
  if (!cleaned.has_filename() && cleaned.has_relative_path()) cleaned = cleaned.parent_path();
  return Utf8Path(cleaned);
}

bool IsDeletableName(const std::string& name) { return RE2::FullMatch(name, DeletableNamePattern()); }

core::Result<std::unique_ptr<platform::RootedDirectory>> OpenDirectory(const std::string& path) {
  // Relative paths are refused before cleaning, so a path never resolves against the working
  // directory.
  if (!NativePath(path).is_absolute()) {
    return core::Error("choose the complete screenshot-folder path before enabling cleanup");
  }
  const std::string cleaned = CleanPath(path);
  // A root is its own parent ("C:\" or "/"), so this keeps a pass from deleting across a whole
  // drive.
  if (NativePath(cleaned).parent_path() == NativePath(cleaned)) {
    return core::Error("choose a dedicated screenshot folder, not a drive root");
  }
  auto folder = platform::OpenRootedDirectory(cleaned);
  if (!folder.ok()) return core::Wrap("screenshot folder is unavailable", folder.error());
  return folder;
}

// A listing failure returns at once with zero counts. Non-matching names are not counted at all.
// Matching entries that are links or folders, are empty, cannot be stat'ed, are too new, or fail
// to be removed count as skipped.
PassResult Clean(const std::shared_ptr<core::Context>& cancel, platform::RootedDirectory& folder, core::Time now) {
  PassResult result;
  auto names = folder.List();
  if (!names.ok()) {
    result.error = names.error();
    return result;
  }
  for (const auto& name : *names) {
    // Checked before each entry, so a cancelled pass keeps the counts it has reached so far.
    if (cancel && cancel->Cancelled()) {
      result.error = core::Error(kStoppedText);
      return result;
    }
    if (!IsDeletableName(name)) continue;
    auto info = folder.Lstat(name);
    if (!info.ok() || info->kind != platform::EntryKind::kRegular || info->size == 0 ||
        now - info->modified < kMinimumAge) {
      ++result.skipped;
      continue;
    }
    if (folder.RemoveFile(name).ok()) {
      ++result.deleted;
    } else {
      ++result.skipped;
    }
  }
  return result;
}

}  // namespace skelda::screenshotcleanup
