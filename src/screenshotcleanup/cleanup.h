// Screenshot cleanup: one pass that deletes the game's screenshots from the
// screenshot folder, and the opening of that folder.
//
// A pass deletes only regular, non-empty files at least 10 seconds old whose
// whole name is one of the game's screenshot name forms; it never follows a
// link and never leaves the folder, because every name goes through the
// folder's rooted handle. Used by the Manager and, for the folder check
// before a configuration is saved, by the application object. Free
// functions; thread-safe (a folder handle is used by one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/rooted_dir.h"

namespace skelda::screenshotcleanup {

// What a pass and Configure answer once the manager is stopping.
inline constexpr const char* kStoppedText = "screenshot cleanup has been stopped";

// Files modified less than this before the pass are left for the next one.
inline constexpr auto kMinimumAge = std::chrono::seconds(10);

// Refuses a relative path or a file-system root, then opens the folder as a
// rooted handle.
core::Result<std::unique_ptr<platform::RootedDirectory>> OpenDirectory(const std::string& path);

// The lexically cleaned form of `path`: no "." or ".." steps, no repeated or
// trailing separators.
std::string CleanPath(const std::string& path);

// True when the whole file name is a game screenshot name (letter case ignored).
bool IsDeletableName(const std::string& name);

struct PassResult {
  std::int64_t deleted = 0;
  std::int64_t skipped = 0;  // matching names left alone
  core::Status error;        // listing failed, or the pass was cancelled
};

// One pass over `folder` as of `now`; `cancel` stops it between entries.
PassResult Clean(const std::shared_ptr<core::Context>& cancel, platform::RootedDirectory& folder, core::Time now);

}  // namespace skelda::screenshotcleanup
