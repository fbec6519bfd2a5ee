/*
 * Checks the setup helpers that judge, find and describe the game's screenshot and logs folders,
 * always through real temporary folders and files. The problem cases form one parameterised suite
 * over a single shared static folder, and "{dir}" in each case is expanded to that folder at run
 * time. The permission case forks an unprivileged child when the tests run as root, because root
 * may open anything. Folder contents get fixed modification times, so the "latest" and "newest"
 * results do not depend on when files were written. Every call needing a Detector shares one built
 * on first use.
 */
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fakes/temp_dir.h"

namespace skelda::setup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kGameShot[] = "2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png";
constexpr char kMissingScreenshots[] =
    "This folder does not exist. Take an in-game screenshot with Tarkov's screenshot key, then try Find "
    "screenshot folder again. If your screenshots are elsewhere, use Browse or Choose a screenshot file.";
constexpr char kMissingLogs[] =
    "This logs folder does not exist. Launch Tarkov once, then select the Logs folder in the actual game "
    "installation.";
constexpr char kNotDirectory[] = "Select the folder itself, not an image or log file.";
constexpr char kNonEmptyImage[] = "choose a nonempty PNG, JPG, or JPEG file saved by Tarkov";
constexpr char kNoCoordinates[] =
    "that image does not have a supported Tarkov coordinate filename. Choose an unrenamed screenshot taken inside "
    "a raid with the game's screenshot key, not Steam or Snipping Tool";

void SetModified(const std::string& path, std::chrono::sys_seconds when) {
  // from_sys converts the given UTC moment into the file clock's time point, so the expected
  // timestamps in the tests hold exactly.
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
}

const position::Detector& Detector() {
  // A function-local static, built once on first use and shared by all tests.
  static const position::Detector detector;
  return detector;
}

// ---- inspection: the problems -------------------------------------------------

struct ProblemCase {
  const char* name;
  std::string path;  // "{dir}" stands for the temporary folder
  FolderKind kind;
  std::string want_path;
  // A C string, so an empty value marks a valid folder. The test expects valid to be true exactly
  // when it is empty.
  const char* want_problem;
  std::string want_message;
};

class InspectProblemTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(InspectProblemTest, ReportsTheProblemInTheResult) {
  // Static, so all cases share one folder. The setup lines below run again for each case;
  // create_directories does nothing when the folder already exists.
  static TempDir dir;
  dir.Write("shot.png", "png");
  fs::create_directories(dir.File("empty"));
  auto expand = [&](std::string text) {
    // Each search restarts from the beginning after a replacement. The 5 is the length of "{dir}".
    for (auto pos = text.find("{dir}"); pos != std::string::npos; pos = text.find("{dir}")) {
      text.replace(pos, 5, dir.path());
    }
    return text;
  };
  const ProblemCase& c = GetParam();
  auto info = InspectSetupDirectory(expand(c.path), c.kind, Detector());
  EXPECT_EQ(info.path, expand(c.want_path));
  EXPECT_EQ(info.problem, c.want_problem);
  EXPECT_EQ(info.message, expand(c.want_message));
  EXPECT_EQ(info.valid, std::string(c.want_problem).empty());
  // No case, not even the valid empty folder, holds any image, so the count is zero in every case.
  EXPECT_EQ(info.image_count, 0);
}

// 300 characters is longer than the usual 255-byte file-name limit, which produces the unavailable
// case.
const std::string kLongName(300, 'x');

// Input is trimmed first, so blank input counts as empty. Trailing slashes and ".." segments are
// normalised out of the reported path: "{dir}/empty/../empty/" is reported as "{dir}/empty". A
// path below a regular file is not-directory rather than missing. The missing-folder message
// depends on the kind. The last lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, InspectProblemTest,
    ::testing::Values(
        ProblemCase{"blank", " \t ", FolderKind::kScreenshots, "", "empty", "Choose a folder first."},
        ProblemCase{"empty", "", FolderKind::kLogs, "", "empty", "Choose a folder first."},
        ProblemCase{"relative", "  Escape from Tarkov/Screenshots ", FolderKind::kScreenshots,
                    "Escape from Tarkov/Screenshots", "relative",
                    "Use the complete folder path, or choose it with Browse."},
        ProblemCase{"missing_screenshots", "{dir}/nowhere", FolderKind::kScreenshots, "{dir}/nowhere", "missing",
                    kMissingScreenshots},
        ProblemCase{"missing_logs", "{dir}/nowhere/", FolderKind::kLogs, "{dir}/nowhere", "missing",
                    kMissingLogs},
        ProblemCase{"png_file", "{dir}/shot.png", FolderKind::kScreenshots, "{dir}/shot.png", "not-directory",
                    kNotDirectory},
        ProblemCase{"below_a_file", "{dir}/shot.png/inner", FolderKind::kScreenshots, "{dir}/shot.png/inner",
                    "not-directory", kNotDirectory},
        ProblemCase{"name_too_long", "{dir}/" + kLongName, FolderKind::kLogs, "{dir}/" + kLongName,
                    "unavailable", "Windows could not open this folder: File name too long"},
        ProblemCase{"surrounding_spaces_cleaned", "  {dir}/empty/../empty/  ", FolderKind::kScreenshots,
                    "{dir}/empty", "", "Folder exists and is readable."}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the inspection as an unprivileged user when the test runs as root, who may open anything.
std::string ProblemAsUnprivileged(const std::string& path) {
  // A non-root caller is already subject to permissions, so it inspects directly.
  if (geteuid() != 0) return InspectSetupDirectory(path, FolderKind::kLogs, Detector()).problem;
  int fds[2];
  // The child's result comes back through this pipe, because after fork the child's memory is
  // separate.
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // The group is dropped before the user, since after giving up root the process could no longer
    // change its group. On failure the child exits with 2 without writing, so the parent returns
    // an empty string.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string problem = InspectSetupDirectory(path, FolderKind::kLogs, Detector()).problem;
    (void)!write(fds[1], problem.data(), problem.size());
    // _exit skips the test framework's exit handlers and static destructors in the child.
    _exit(0);
  }
  // The parent closes its write end so that read sees end-of-file once the child exits.
  close(fds[1]);
  std::string problem;
  char buffer[64];
  // Reads in 64-byte chunks until end-of-file or an error.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) problem.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child. Its exit status is not checked, so a child that could not drop privileges
  // shows up only as an empty problem.
  waitpid(child, &status, 0);
  return problem;
}

TEST(InspectSetupDirectoryTest, FolderWithoutPermissionIsPermission) {
  TempDir dir;
  // The parent folder is made readable and searchable for everyone, so the unprivileged child
  // reaches "locked" and is stopped only by that folder's own permissions.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir.File("locked"));
  fs::permissions(dir.File("locked"), fs::perms::none);
  EXPECT_EQ(ProblemAsUnprivileged(dir.File("locked")), "permission");
  // Restores owner access so the folder can be removed afterwards.
  fs::permissions(dir.File("locked"), fs::perms::owner_all);
}

TEST(InspectSetupDirectoryTest, UnknownKindIsRefused) {
  // The error message comes from ParseFolderKind's result; "logs" and "screenshots" are the
  // accepted spellings.
  EXPECT_EQ(ParseFolderKind("videos").error().message(), "unknown folder type");
  EXPECT_EQ(*ParseFolderKind("logs"), FolderKind::kLogs);
  EXPECT_EQ(*ParseFolderKind("screenshots"), FolderKind::kScreenshots);
}

// ---- inspection: what a valid folder holds ----------------------------------------

TEST(InspectSetupDirectoryTest, EmptyFolderIsValidWithNothingCounted) {
  TempDir dir;
  auto json = ToJson(InspectSetupDirectory(dir.path(), FolderKind::kScreenshots, Detector()));
  // Comparing whole dumps checks the exact key set: a valid folder's JSON has no problem key,
  // every counter is zero, the latest fields are empty and scanLimited is false.
  EXPECT_EQ(json.dump(), core::Json({{"path", dir.path()},
                                     {"valid", true},
                                     {"message", "Folder exists and is readable."},
                                     {"imageCount", 0},
                                     {"coordinateCount", 0},
                                     {"latestScreenshot", ""},
                                     {"latestScreenshotAt", ""},
                                     {"latestCoordinateFile", ""},
                                     {"logCount", 0},
                                     {"scanLimited", false}})
                            .dump());
}

// Four images are expected: the game shot, the renamed png, the empty jpg and photo.JPEG, so
// extensions match in any case. The directory named older.png is not counted. Only the game shot
// counts for coordinates, because the other coordinate-named file is empty. Both .log files count
// regardless of case, and readme.txt counts as nothing.
TEST(InspectSetupDirectoryTest, CountsImagesCoordinatesAndLogsAndFindsTheLatest) {
  TempDir dir;
  // The accented name and the spaces check that such paths pass through unchanged.
  const std::string folder = dir.File("Escape from Tarkov/Scréenshots");
  fs::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& content, int day) {
    std::ofstream(folder + "/" + name, std::ios::binary) << content;
    // All files get 13:45:02 UTC on their given day. photo.JPEG, on day 4, is the newest image.
    // The day-9 files are newer but are not images, so they do not affect latest_screenshot.
    SetModified(folder + "/" + name, std::chrono::sys_days{std::chrono::year{2024} / 5 / day} + std::chrono::hours{13} +
                                         std::chrono::minutes{45} + std::chrono::seconds{2});
  };
  write(kGameShot, "png-bytes", 1);
  write("renamed raid shot.png", "png-bytes", 3);            // an image, but no coordinates in its name
  write("2024-05-02[10-00]_1.0, 2.0, 3.0_0.0, 0.0, 0.0, 1.0 (1).jpg", "", 2);  // empty: not coordinate-bearing
  write("photo.JPEG", "jpeg", 4);                            // newest image
  write("application.LOG", "log", 9);
  write("notes.log", "log", 9);
  write("readme.txt", "text", 9);
  fs::create_directories(folder + "/older.png");  // a folder, whatever its name
  auto info = InspectSetupDirectory(folder, FolderKind::kScreenshots, Detector());
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.image_count, 4);
  EXPECT_EQ(info.coordinate_count, 1);
  EXPECT_EQ(info.latest_coordinate_file, kGameShot);
  EXPECT_EQ(info.log_count, 2);
  EXPECT_EQ(info.latest_screenshot, "photo.JPEG");
  EXPECT_EQ(info.latest_screenshot_at, "2024-05-04T13:45:02Z");
  EXPECT_FALSE(info.scan_limited);
}

TEST(InspectSetupDirectoryTest, HugeFolderIsScannedUpToTheLimit) {
  TempDir dir;
  // 5000 files is more than kScanLimit, so image_count stops at exactly the limit and scan_limited
  // is set.
  for (int i = 0; i < 5000; ++i) std::ofstream(dir.File("shot" + std::to_string(i) + ".png")) << "x";
  auto info = InspectSetupDirectory(dir.path(), FolderKind::kScreenshots, Detector());
  EXPECT_TRUE(info.valid);
  EXPECT_TRUE(info.scan_limited);
  EXPECT_EQ(info.image_count, static_cast<std::int64_t>(kScanLimit));
}

// ---- the screenshot the user picked ------------------------------------------------

TEST(ScreenshotFolderOfTest, JudgesTheChosenFile) {
  TempDir dir;
  const std::string folder = dir.File("Escape from Tarkov/Scréenshots");
  dir.Write(std::string("Escape from Tarkov/Scréenshots/") + kGameShot, "png-bytes");
  dir.Write(std::string("empty/") + kGameShot, "");
  dir.Write("renamed.png", "png-bytes");
  dir.Write("notes.txt", "text");
  struct Case {
    std::string chosen;
    std::string want_folder;
    std::string want_error;  // a prefix
  } cases[] = {
      {folder + "/" + kGameShot, folder, ""},
      {folder + "/../Scréenshots/" + kGameShot, folder, ""},
      {kGameShot, "", "choose a screenshot using the file picker"},
      {dir.File("gone.png"), "", "the selected screenshot could not be accessed: stat " + dir.File("gone.png")},
      {folder, "", kNonEmptyImage},
      {dir.File("empty/") + kGameShot, "", kNonEmptyImage},
      {dir.File("notes.txt"), "", kNonEmptyImage},
      {dir.File("renamed.png"), "", kNoCoordinates},
  };
  for (const auto& c : cases) {
    auto folder_of = ScreenshotFolderOf(c.chosen, Detector());
    if (c.want_error.empty()) {
      ASSERT_TRUE(folder_of.ok()) << c.chosen << ": " << folder_of.error().message();
      EXPECT_EQ(*folder_of, c.want_folder);
    } else {
      ASSERT_FALSE(folder_of.ok()) << c.chosen;
      // rfind with position 0 can only match at the start, so a result of 0 means the message
      // begins with want_error.
      EXPECT_EQ(folder_of.error().message().rfind(c.want_error, 0), 0u) << folder_of.error().message();
    }
  }
}

// ---- default folders ---------------------------------------------------------------

TEST(FindScreenshotDirTest, FirstExistingCandidateWins) {
  TempDir home;
  TempDir documents;
  UserFolders folders{home.path(), documents.path(), ""};
  auto none = FindScreenshotDir("", folders);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("no existing Tarkov screenshot folder was found", 0), 0u);

  fs::create_directories(home.File("Pictures/Escape from Tarkov"));
  EXPECT_EQ(*FindScreenshotDir("", folders), home.File("Pictures/Escape from Tarkov"));
  fs::create_directories(home.File("OneDrive/Documents/Escape from Tarkov/Screenshots"));
  EXPECT_EQ(*FindScreenshotDir("", folders), home.File("OneDrive/Documents/Escape from Tarkov/Screenshots"));
  fs::create_directories(documents.File("Escape from Tarkov/Screenshots"));
  EXPECT_EQ(*FindScreenshotDir("", folders), documents.File("Escape from Tarkov/Screenshots"));
  EXPECT_EQ(*FindScreenshotDir(home.File("not there"), folders), documents.File("Escape from Tarkov/Screenshots"));
  EXPECT_EQ(*FindScreenshotDir(home.path(), folders), home.path());
}

TEST(FindLogsDirTest, NothingFoundIsEmpty) {
  TempDir home;
  // Without launcher logs the result is an empty string rather than an error.
  EXPECT_EQ(FindLogsDir({home.path(), "", ""}), "");
}

// Other_2026.log is the newest file, yet the answer comes from the 2025 launcher log, which is
// newer than the 2024 one. The gamesRootDir value is read from JSON text inside the log line, and
// its doubled backslash becomes a single one. The result is the Logs folder inside the game folder
// under that root.
TEST(FindLogsDirTest, NewestLauncherLogNamesTheGameFolder) {
  TempDir home;
  TempDir games;
  const std::string launcher_logs = "AppData/Local/Battlestate Games/BsgLauncher/Logs/";
  // A game folder whose name holds a backslash, written doubled as in the launcher's JSON.
  fs::create_directories(games.File("new\\root/EFT (live)/Logs"));
  fs::create_directories(games.File("old/EFT/Logs"));
  home.Write(launcher_logs + "BSG_Launcher_2024.log", "{\"gamesRootDir\":\"" + games.File("old") + "\"}");
  // The "x " prefix and the trailing field show that the root is found inside a longer line.
  home.Write(launcher_logs + "BSG_Launcher_2025.log",
             "x {\"gamesRootDir\":\"" + games.File("new\\\\root") + "\",\"other\":1}");
  home.Write(launcher_logs + "Other_2026.log", "{\"gamesRootDir\":\"/nowhere\"}");
  SetModified(home.File(launcher_logs + "BSG_Launcher_2024.log"), std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
  SetModified(home.File(launcher_logs + "BSG_Launcher_2025.log"), std::chrono::sys_days{std::chrono::year{2025} / 1 / 1});
  SetModified(home.File(launcher_logs + "Other_2026.log"), std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  EXPECT_EQ(FindLogsDir({home.path(), "", ""}), games.File("new\\root/EFT (live)/Logs"));

  // LOCALAPPDATA, when set, replaces home/AppData/Local.
  TempDir local;
  local.Write("Battlestate Games/BsgLauncher/Logs/BSG_Launcher_1.log", "{\"gamesRootDir\":\"" + games.File("old") + "\"}");
  // The result comes from the old root even though home still holds the newer 2025 log.
  EXPECT_EQ(FindLogsDir({home.path(), "", local.path()}), games.File("old/EFT/Logs"));
}

}  // namespace
}  // namespace skelda::setup
