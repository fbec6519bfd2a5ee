/*
 * Checks folders the user picks during setup and searches the usual places for the game's
 * screenshot and log folders. InspectSetupDirectory trims, vets and cleans a path, stats it and
 * lists up to kScanLimit entries. It then counts log files, supported images and images whose
 * names the position detector can read, and remembers the newest image by modification time.
 * ScreenshotFolderOf derives the folder from one chosen screenshot. FindScreenshotDir and
 * FindLogsDir try fixed candidate lists; FindLogsDir first reads the launcher's newest log for the
 * install root. Problems are returned as a short problem code plus a message for the user.
 */
#include "setup/setup.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/strings.h"
#include "monitor/screenshot_monitor.h"
#include "platform/file_system.h"

namespace skelda::setup {

namespace fs = std::filesystem;
using platform::NativePath;
using platform::Utf8Path;

namespace {

constexpr const char* kMissingScreenshots =
    "This folder does not exist. Take an in-game screenshot with Tarkov's screenshot key, then try Find "
    "screenshot folder again. If your screenshots are elsewhere, use Browse or Choose a screenshot file.";
constexpr const char* kMissingLogs =
    "This logs folder does not exist. Launch Tarkov once, then select the Logs folder in the actual game "
    "installation.";
constexpr const char* kNoScreenshotFolder =
    "no existing Tarkov screenshot folder was found in the usual locations. Take an in-game screenshot first, "
    "or use Choose a screenshot file to locate its actual folder";

// Where the game is usually installed; drive paths, so they only apply on Windows.
constexpr std::array<const char*, 13> kUsualLogFolders = {
    "C:\\Tarkov\\Logs",
    "D:\\Tarkov\\Logs",
    "E:\\Tarkov\\Logs",
    "C:\\Games\\Tarkov\\Logs",
    "D:\\Games\\Tarkov\\Logs",
    "C:\\Games\\EscapeFromTarkov\\Logs",
    "D:\\Games\\EscapeFromTarkov\\Logs",
    "C:\\Battlestate Games\\EFT\\Logs",
    "D:\\Battlestate Games\\EFT\\Logs",
    "C:\\Battlestate Games\\EFT (live)\\Logs",
    "D:\\Battlestate Games\\EFT (live)\\Logs",
    "C:\\Program Files\\Escape From Tarkov\\Logs",
    "C:\\Program Files (x86)\\Escape From Tarkov\\Logs",
};
constexpr std::array<const char*, 5> kSearchedDrives = {"C:\\", "D:\\", "E:\\", "F:\\", "G:\\"};

// Takes `info` by value and returns the copy, so the path already set stays in the answer while
// valid is forced false.
SetupDirectoryInfo WithProblem(SetupDirectoryInfo info, const char* problem, std::string message) {
  info.valid = false;
  info.problem = problem;
  info.message = std::move(message);
  return info;
}

// Fails on the same kinds of errors as the folder's opening: missing, refused, anything else.
std::optional<SetupDirectoryInfo> OpenProblem(const SetupDirectoryInfo& info, FolderKind kind,
                                              const std::error_code& ec) {
  // A missing folder gets a message naming the folder kind, a refusal becomes "permission", and
  // any other code becomes "unavailable" with the system's own text.
  if (!ec) return std::nullopt;
  if (ec == std::errc::no_such_file_or_directory) {
    return WithProblem(info, "missing", kind == FolderKind::kLogs ? kMissingLogs : kMissingScreenshots);
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return WithProblem(info, "permission",
                       "Windows denied access to this folder. Check its permissions or choose the actual "
                       "screenshot/log folder you can access.");
  }
  return WithProblem(info, "unavailable", fmt::format("Windows could not open this folder: {}", ec.message()));
}

// Converts the file-clock time to system time, floors it to whole seconds and splits it into
// calendar day and time of day; 3725 seconds past midnight gives 01:02:05. Flooring keeps times
// before the epoch on the earlier second and day.
std::string UtcSeconds(fs::file_time_type time) {
  using namespace std::chrono;
  auto t = floor<seconds>(fs::file_time_type::clock::to_sys(time));
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss clock{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// Only the text after the last dot counts: "game.LOG" matches, while "a.log.txt" and "log" do not.
bool HasLogExtension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && core::EqualsIgnoringAsciiCase(std::string_view(name).substr(dot), ".log");
}

// A relative path counts as missing, so a candidate never resolves against the working directory;
// an error from exists also counts as missing.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return path.is_absolute() && fs::exists(path, ec);
}

// Exists, is a folder, can be listed and holds at least one entry.
bool IsNonEmptyFolder(const fs::path& path) {
  // One entry from the iterator is enough; a folder that cannot be opened gives an error and
  // counts as empty.
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_directory(path, ec)) return false;
  fs::directory_iterator it(path, ec);
  return !ec && it != fs::directory_iterator();
}

// Read in binary so nothing is translated; a file that cannot be opened yields an empty string,
// which the caller treats as having no key.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The game folder named by the newest launcher log's "gamesRootDir".
std::string FromLauncherSettings(const UserFolders& folders) {
  // Falls back to home\AppData\Local when no local app-data folder is given.
  fs::path local = folders.local_app_data.empty() ? NativePath(folders.home) / "AppData" / "Local"
                                                  : NativePath(folders.local_app_data);
  std::error_code ec;
  fs::directory_iterator it(local / "Battlestate Games" / "BsgLauncher" / "Logs", ec);
  if (ec) return "";
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  // A listing error ends the scan, keeping the newest file found so far. Links, folders and
  // entries without a readable time are skipped, and on equal times the first one seen is kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (Utf8Path(it->path().filename()).rfind("BSG_Launcher_", 0) != 0) continue;
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
    auto time = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    if (!newest || time > newest_time) newest = it->path(), newest_time = time;
  }
  if (!newest) return "";
  const std::string content = ReadWhole(*newest);
  // Found by plain text search rather than by parsing; the value runs up to the next quote.
  constexpr std::string_view kKey = "\"gamesRootDir\":\"";
  auto start = content.find(kKey);
  if (start == std::string::npos) return "";
  start += kKey.size();
  auto end = content.find('"', start);
  if (end == std::string::npos) return "";
  std::string root = content.substr(start, end - start);
  // Each backslash is stored doubled, so "D:\\Games" becomes "D:\Games". The search resumes after
  // the single backslash just written, so a run of four becomes two, not one.
  for (auto pos = root.find("\\\\"); pos != std::string::npos; pos = root.find("\\\\", pos + 1)) {
    root.replace(pos, 2, "\\");
  }
  // The first existing Logs folder under the root wins, in this order.
  for (const char* game : {"EFT", "EFT (live)", "Escape From Tarkov"}) {
    fs::path candidate = NativePath(root) / game / "Logs";
    if (Exists(candidate)) return Utf8Path(candidate);
  }
  return "";
}

// Drives are tried in order and the first match wins. The four plain names need a non-empty Logs
// folder, while the two candidates under the second-level folder need only exist.
std::string FromDriveSearch() {
  for (const char* drive : kSearchedDrives) {
    fs::path root(drive);
    if (!Exists(root)) continue;
    for (const char* name : {"Tarkov", "EFT", "EscapeFromTarkov", "Escape From Tarkov"}) {
      fs::path candidate = root / name / "Logs";
      if (IsNonEmptyFolder(candidate)) return Utf8Path(candidate);
    }
    if (Exists(root / "Battlestate Games")) {
      for (const char* game : {"EFT", "EFT (live)"}) {
        fs::path candidate = root / "Battlestate Games" / game / "Logs";
        if (Exists(candidate)) return Utf8Path(candidate);
      }
    }
  }
  return "";
}

}  // namespace

// Exact, case-sensitive match; anything else, including "", is an error.
core::Result<FolderKind> ParseFolderKind(const std::string& kind) {
  if (kind == "screenshots") return FolderKind::kScreenshots;
  if (kind == "logs") return FolderKind::kLogs;
  return core::Error("unknown folder type");
}

core::Json ToJson(const SetupDirectoryInfo& info) {
  core::Json json = core::Json::object();
  json["path"] = info.path;
  json["valid"] = info.valid;
  json["message"] = info.message;
  // "problem" is left out for a valid folder; every other key is always written.
  if (!info.problem.empty()) json["problem"] = info.problem;
  json["imageCount"] = info.image_count;
  json["coordinateCount"] = info.coordinate_count;
  json["latestScreenshot"] = info.latest_screenshot;
  json["latestScreenshotAt"] = info.latest_screenshot_at;
  json["latestCoordinateFile"] = info.latest_coordinate_file;
  json["logCount"] = info.log_count;
  json["scanLimited"] = info.scan_limited;
  return json;
}

// Unlike a plain normalise, this drops a trailing separator unless the result is its own root:
// "C:\logs\" gives "C:\logs", while "C:\" stays as it is.
std::string CleanPath(const std::string& path) {
  fs::path clean = NativePath(path).lexically_normal();
  if (!clean.has_filename() && clean != clean.root_path()) clean = clean.parent_path();
  return Utf8Path(clean);
}

// Follows links; any error counts as not a folder.
bool IsFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(NativePath(path), ec);
}

SetupDirectoryInfo InspectSetupDirectory(const std::string& path, FolderKind kind,
                                         const position::Detector& detector) {
  SetupDirectoryInfo info;
  // Surrounding whitespace from a pasted path is trimmed before any check, and the trimmed text is
  // what is reported back.
  info.path = std::string(core::TrimSpace(path));
  if (info.path.empty()) return WithProblem(info, "empty", "Choose a folder first.");
  if (!NativePath(info.path).is_absolute()) {
    return WithProblem(info, "relative", "Use the complete folder path, or choose it with Browse.");
  }
  info.path = CleanPath(info.path);

  constexpr const char* kNotDirectory = "Select the folder itself, not an image or log file.";
  std::error_code ec;
  auto status = fs::status(NativePath(info.path), ec);
  // This error comes when an earlier step of the path is a file, as in "C:\shot.png\x", and gets
  // the same answer as a path that is itself a file.
  if (ec == std::errc::not_a_directory) return WithProblem(info, "not-directory", kNotDirectory);
  if (auto problem = OpenProblem(info, kind, ec)) return *problem;
  if (!fs::is_directory(status)) return WithProblem(info, "not-directory", kNotDirectory);

  fs::directory_iterator it(NativePath(info.path), ec);
  if (auto problem = OpenProblem(info, kind, ec)) return *problem;
  std::vector<fs::directory_entry> entries;
  // One entry beyond kScanLimit is read, so a folder holding exactly the limit can be told apart
  // from a larger one; the extra entry is trimmed below.
  for (; it != fs::directory_iterator() && entries.size() <= kScanLimit; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // An error partway through the listing rejects the whole folder instead of reporting partial
  // counts.
  if (ec) {
    return WithProblem(info, "unreadable",
                       "Windows would not let Skelda read this folder. Choose a folder you can access.");
  }

  info.valid = true;
  info.message = "Folder exists and is readable.";
  if (entries.size() > kScanLimit) {
    info.scan_limited = true;
    entries.resize(kScanLimit);
  }
  std::optional<fs::file_time_type> newest;
  for (const auto& entry : entries) {
    std::error_code entry_ec;
    // With symlink_status, a link to a folder is not skipped here; a failed status gives a type
    // other than directory, so the entry is still examined.
    auto type = entry.symlink_status(entry_ec).type();
    if (type == fs::file_type::directory) continue;
    const std::string name = Utf8Path(entry.path().filename());
    // Log and image counts are independent; each entry is tested as a log before the image check.
    if (HasLogExtension(name)) ++info.log_count;
    if (!monitor::IsSupportedScreenshotFile(name)) continue;
    ++info.image_count;
    const std::string full = Utf8Path(entry.path());
    // latest_coordinate_file is the first qualifying name in listing order, not the newest.
    if (type == fs::file_type::regular && entry.file_size(entry_ec) > 0 && !entry_ec &&
        position::IsEFTScreenshot(full) && detector.AnalyzeScreenshot(full).ok()) {
      ++info.coordinate_count;
      if (info.latest_coordinate_file.empty()) info.latest_coordinate_file = name;
    }
    std::error_code time_ec;
    auto modified = entry.last_write_time(time_ec);
    // An image without a readable time is still counted but cannot become the latest.
    if (time_ec) continue;
    // On equal times the first image seen is kept.
    if (!newest || modified > *newest) {
      newest = modified;
      info.latest_screenshot = name;
      info.latest_screenshot_at = UtcSeconds(modified);
    }
  }
  return info;
}

core::Result<std::string> ScreenshotFolderOf(const std::string& chosen_file, const position::Detector& detector) {
  if (!NativePath(chosen_file).is_absolute()) return core::Error("choose a screenshot using the file picker");
  std::error_code ec;
  auto status = fs::status(NativePath(chosen_file), ec);
  // fs::status follows links, so a link to an image passes; a stat failure is wrapped with the
  // path and the system message.
  if (ec) {
    return core::Wrap("the selected screenshot could not be accessed",
                      core::Error(fmt::format("stat {}: {}", chosen_file, ec.message())));
  }
  const std::string clean = CleanPath(chosen_file);
  // The size is read only for a regular file, and a size error rejects the file as well. The
  // answer is the cleaned file's parent folder.
  if (!fs::is_regular_file(status) || fs::file_size(NativePath(clean), ec) == 0 || ec ||
      !monitor::IsSupportedScreenshotFile(clean)) {
    return core::Error("choose a nonempty PNG, JPG, or JPEG file saved by Tarkov");
  }
  if (!position::IsEFTScreenshot(clean) || !detector.AnalyzeScreenshot(clean).ok()) {
    return core::Error(
        "that image does not have a supported Tarkov coordinate filename. Choose an unrenamed screenshot taken "
        "inside a raid with the game's screenshot key, not Steam or Snipping Tool");
  }
  return Utf8Path(NativePath(clean).parent_path());
}

// Candidates are tried in order and the first existing folder wins, so a configured path that is
// still a folder takes precedence. When no Documents folder is given, the second and third
// candidates are the same path.
core::Result<std::string> FindScreenshotDir(const std::string& configured, const UserFolders& folders) {
  const fs::path home = NativePath(folders.home);
  const fs::path documents = folders.documents.empty() ? home / "Documents" : NativePath(folders.documents);
  std::vector<fs::path> candidates;
  if (!configured.empty()) candidates.push_back(NativePath(configured));
  candidates.push_back(documents / "Escape from Tarkov" / "Screenshots");
  candidates.push_back(home / "Documents" / "Escape from Tarkov" / "Screenshots");
  candidates.push_back(home / "OneDrive" / "Documents" / "Escape from Tarkov" / "Screenshots");
  candidates.push_back(home / "Pictures" / "Escape from Tarkov");
  for (const auto& candidate : candidates) {
    if (IsFolder(Utf8Path(candidate))) return Utf8Path(candidate);
  }
  return core::Error(kNoScreenshotFolder);
}

// Tries the launcher log first, then the fixed list (existence alone is enough), then the drive
// search; returns "" when nothing is found.
std::string FindLogsDir(const UserFolders& folders) {
  if (auto found = FromLauncherSettings(folders); !found.empty()) return found;
  for (const char* usual : kUsualLogFolders) {
    if (Exists(fs::path(usual))) return usual;
  }
  return FromDriveSearch();
}

}  // namespace skelda::setup
