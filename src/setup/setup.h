// Setup assistance: the checks and searches behind the setup wizard and the
// Settings page. Guesses the game's usual screenshot and log folders, judges a
// screenshot the user picked and answers its folder, and inspects a candidate
// folder, reporting in plain words what is wrong with it.
//
// Used by the App's setup bindings. Plain functions over the file system (no
// dialogs, no processes); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "position/detector.h"

namespace skelda::setup {

// An inspection scans at most this many entries of a folder.
inline constexpr std::size_t kScanLimit = 4096;

enum class FolderKind { kScreenshots, kLogs };

// "screenshots" or "logs"; anything else fails with "unknown folder type".
core::Result<FolderKind> ParseFolderKind(const std::string& kind);

// The result of inspecting a folder.
struct SetupDirectoryInfo {
  std::string path;     // trimmed and, when absolute, cleaned
  bool valid = false;   // exists, is a folder and can be listed
  std::string message;  // one sentence for the user
  std::string problem;  // "empty", "relative", "missing", "permission", "unavailable", "not-directory", "unreadable"
  std::int64_t image_count = 0;
  std::int64_t coordinate_count = 0;
  std::string latest_screenshot;     // name of the most recently modified image
  std::string latest_screenshot_at;  // its modification time, UTC, RFC 3339 to the second
  std::string latest_coordinate_file;  // first coordinate-bearing image met in the listing
  std::int64_t log_count = 0;
  bool scan_limited = false;  // more than kScanLimit entries; only the first were scanned
};

// {"path","valid","message","problem" (left out when empty),"imageCount","coordinateCount",
//  "latestScreenshot","latestScreenshotAt","latestCoordinateFile","logCount","scanLimited"}.
core::Json ToJson(const SetupDirectoryInfo& info);

// Inspects `path` as a folder of `kind`. Every problem is reported inside the result.
SetupDirectoryInfo InspectSetupDirectory(const std::string& path, FolderKind kind,
                                         const position::Detector& detector);

// Judges a screenshot chosen in the file dialog: answers the folder that holds
// it, or the refusal the user sees.
core::Result<std::string> ScreenshotFolderOf(const std::string& chosen_file, const position::Detector& detector);

// The user's folders the searches start from.
struct UserFolders {
  std::string home;            // required
  std::string documents;       // the Documents known folder; home/Documents when empty
  std::string local_app_data;  // the local application-data folder; home/AppData/Local when empty
};

// First existing folder among the configured one (when not empty),
// Documents/Escape from Tarkov/Screenshots, the same under home/Documents and
// home/OneDrive/Documents, and home/Pictures/Escape from Tarkov; fails when none exists.
core::Result<std::string> FindScreenshotDir(const std::string& configured, const UserFolders& folders);

// The game's log folder from the launcher's settings, the usual install
// folders or a search of the drives C: to G:; "" when none is found. Paths
// that are not absolute on this system (drive paths on Linux) are skipped.
std::string FindLogsDir(const UserFolders& folders);

// Lexically cleaned absolute path without a trailing separator ("/a/b/../c/" -> "/a/c").
std::string CleanPath(const std::string& path);
// Whether `path` names an existing folder.
bool IsFolder(const std::string& path);

}  // namespace skelda::setup
