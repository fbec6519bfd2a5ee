/*
 * Tests screenshot cleanup: which file names may be deleted, which folder paths OpenDirectory
 * refuses, and what one Clean pass over a RootedDirectory does. In these tests a pass lists the
 * folder, removes old, non-empty regular files whose names pass IsDeletableName, and counts
 * deletions and skips in a PassResult. Files are aged with utimensat against a fixed now_, so age
 * limits are tested without sleeping. Further tests check that names cannot reach outside the
 * opened folder, that swapping the folder for a link after listing touches nothing outside, and
 * how removal and cancellation are reported.
 */
#include "screenshotcleanup/cleanup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/temp_dir.h"

namespace skelda::screenshotcleanup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The same game scheme as the detector tests, here with a negative x.
constexpr const char* kGameShot = "2024-05-01[13-45]_-120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png";

// The kept names each break one rule: no time part, no r heading, a space before the extension, a
// hyphen in bigmap, a leading character, an extra .bak or a .gif. The deletable names show that
// prefix and extension case do not matter.
TEST(DeletableNameTest, GameNameFormsOnly) {
  const char* deletable[] = {
      kGameShot,
      "2024-05-01[13-45]_any text (12).jpg",
      "2024-05-01[13-45]_X (0).PNG",
      "EscapeFromTarkov_2024-05-01_13-45-02.png",
      "escapefromtarkov_2024-05-01_13-45-02_customs.JPEG",
      "screenshot_-12.5x3r-90.25.png",
      "SCREENSHOT_1x2r3.jpg",
      "tarkov_bigmap_2024_-1.5_2_3.25.png",
  };
  const char* kept[] = {
      "notes.txt",
      "2024-05-01[13-45]_no number.png",
      "2024-05-01[13-45]_x (0).png.bak",
      "2024-05-01[13-45]_x (0).gif",
      "EscapeFromTarkov_2024-05-01.png",
      "screenshot_1x2.png",
      "screenshot_1x2r3 .png",
      "tarkov_big-map_2024_1_2_3.png",
      "x2024-05-01[13-45]_x (0).png",
      "",
  };
  for (const char* name : deletable) EXPECT_TRUE(IsDeletableName(name)) << name;
  for (const char* name : kept) EXPECT_FALSE(IsDeletableName(name)) << name;
}

TEST(OpenDirectoryTest, RefusesRelativePathsAndRoots) {
  TempDir dir;
  dir.Write("file.png", "x");
  // Relative paths are refused, even ones that only use . and .., and so are paths that clean to
  // the root. A missing path or a plain file gives an OS-style message that includes the path.
  const std::pair<std::string, std::string> refused[] = {
      {"", "choose the complete screenshot-folder path before enabling cleanup"},
      {"Screenshots", "choose the complete screenshot-folder path before enabling cleanup"},
      {"./shots/../shots", "choose the complete screenshot-folder path before enabling cleanup"},
      {"/", "choose a dedicated screenshot folder, not a drive root"},
      {"//", "choose a dedicated screenshot folder, not a drive root"},
      {"/tmp/..", "choose a dedicated screenshot folder, not a drive root"},
      {"/./", "choose a dedicated screenshot folder, not a drive root"},
      {dir.path() + "/missing", "screenshot folder is unavailable: open " + dir.path() + "/missing: no such file or directory"},
      {dir.File("file.png"), "screenshot folder is unavailable: open " + dir.File("file.png") + ": not a directory"},
  };
  for (const auto& [path, error] : refused) {
    auto opened = OpenDirectory(path);
    ASSERT_FALSE(opened.ok()) << path;
    EXPECT_EQ(opened.error().message(), error);
  }
  // A trailing slash is accepted. CleanPath collapses double slashes and resolves "sub/.." by text
  // alone, since sub is never created.
  EXPECT_TRUE(OpenDirectory(dir.path() + "/").ok());
  EXPECT_EQ(CleanPath(dir.path() + "//sub/../"), dir.path());
}

// Sets the file's modification time to `age` before `now`.
void Age(const std::string& path, core::Time now, core::Duration age) {
  // The target instant is turned into nanoseconds since the epoch and split into seconds and
  // nanoseconds for timespec. Access and modification times are both set, and AT_SYMLINK_NOFOLLOW
  // dates a link itself rather than its target.
  auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = when.count() / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = when.count() % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class CleanTest : public ::testing::Test {
 protected:
  // A matching, non-empty, old file.
  void Shot(const TempDir& dir, const std::string& name) {
    // Non-empty and one hour old. The tests show a file 5 s old is skipped and one 10 s old is
    // deleted, so the limit lies between those ages.
    dir.Write(name, "png");
    Age(dir.File(name), now_, std::chrono::hours(1));
  }
  std::unique_ptr<platform::RootedDirectory> Open(const TempDir& dir) {
    auto opened = OpenDirectory(dir.path());
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  }

  // Truncated to core::Time's precision, so Age and Clean see the same instant.
  const core::Time now_ = std::chrono::time_point_cast<core::Time::duration>(std::chrono::system_clock::now());
  // One context per test. Cancelling it affects every later Clean call in that test.
  const std::shared_ptr<core::Context> cancel_ = core::Context::Create();
  TempDir shots_;
  TempDir outside_;
};

TEST_F(CleanTest, DeletesOldShotsAndSkipsEverythingElse) {
  Shot(shots_, kGameShot);
  Shot(shots_, "EscapeFromTarkov_2024-05-01_13-45-02.PNG");
  shots_.Write("notes.txt", "keep");
  Age(shots_.File("notes.txt"), now_, std::chrono::hours(1));
  shots_.Write("screenshot_1x2r3.png", "young");
  Age(shots_.File("screenshot_1x2r3.png"), now_, std::chrono::seconds(5));
  shots_.Write("screenshot_4x5r6.png", "");  // empty
  Age(shots_.File("screenshot_4x5r6.png"), now_, std::chrono::hours(1));
  // A directory with a game-style name is skipped rather than removed.
  fs::create_directory(shots_.File("2024-05-01[13-45]_folder (1).png"));
  Shot(outside_, "target.png");
  // Links with matching names are skipped and not followed: the target outside keeps its content.
  fs::create_symlink(outside_.File("target.png"), shots_.File("2024-05-01[13-45]_link (2).png"));
  fs::create_directory_symlink(outside_.path(), shots_.File("2024-05-01[13-45]_dirlink (3).png"));

  auto folder = Open(shots_);
  PassResult pass = Clean(cancel_, *folder, now_);
  EXPECT_TRUE(pass.error.ok());
  EXPECT_EQ(pass.deleted, 2);
  EXPECT_EQ(pass.skipped, 5);  // young, empty, folder, two links; the text file is not counted
  EXPECT_FALSE(fs::exists(shots_.File(kGameShot)));
  EXPECT_FALSE(fs::exists(shots_.File("EscapeFromTarkov_2024-05-01_13-45-02.PNG")));
  EXPECT_TRUE(fs::exists(shots_.File("notes.txt")));
  EXPECT_TRUE(fs::is_directory(shots_.File("2024-05-01[13-45]_folder (1).png")));
  EXPECT_TRUE(fs::is_symlink(shots_.File("2024-05-01[13-45]_link (2).png")));
  EXPECT_EQ(outside_.Read("target.png"), "png");

  // Ten seconds on, the young file is old enough.
  PassResult later = Clean(cancel_, *folder, now_ + std::chrono::seconds(5));
  EXPECT_EQ(later.deleted, 1);
  EXPECT_EQ(later.skipped, 4);
  EXPECT_FALSE(fs::exists(shots_.File("screenshot_1x2r3.png")));
}

TEST_F(CleanTest, NamesCannotLeaveTheFolder) {
  Shot(outside_, kGameShot);
  auto folder = Open(shots_);
  // A relative name that climbs with .. into the sibling folder that holds the same file name.
  const std::string escape = "../" + fs::path(outside_.path()).filename().string() + "/" + kGameShot;
  EXPECT_FALSE(folder->Lstat(escape).ok());
  EXPECT_FALSE(folder->RemoveFile(escape).ok());
  EXPECT_FALSE(folder->RemoveFile(outside_.File(kGameShot)).ok());
  EXPECT_FALSE(folder->RemoveFile("..").ok());
  EXPECT_TRUE(fs::exists(outside_.File(kGameShot)));
}

// Lists the real folder, then swaps it for a link to `outside` before anything is deleted.
class SwappingFolder final : public platform::RootedDirectory {
 public:
  // Lstat and RemoveFile pass straight to inner_, which holds the folder as it was opened, while
  // List replaces the path with a link to outside. Only a lookup by path name could reach outside
  // after the swap.
  SwappingFolder(std::unique_ptr<platform::RootedDirectory> inner, std::string path, std::string outside)
      : inner_(std::move(inner)), path_(std::move(path)), outside_(std::move(outside)) {}
  core::Result<std::vector<std::string>> List() override {
    auto names = inner_->List();
    fs::rename(path_, path_ + ".moved");
    fs::create_directory_symlink(outside_, path_);
    return names;
  }
  core::Result<platform::EntryInfo> Lstat(const std::string& name) override { return inner_->Lstat(name); }
  core::Status RemoveFile(const std::string& name) override { return inner_->RemoveFile(name); }

 private:
  std::unique_ptr<platform::RootedDirectory> inner_;
  std::string path_, outside_;
};

TEST_F(CleanTest, AFolderSwappedForALinkAfterListingNeverLeadsOutside) {
  Shot(shots_, kGameShot);
  Shot(shots_, "screenshot_1x2r3.png");
  Shot(outside_, kGameShot);
  Shot(outside_, "screenshot_1x2r3.png");
  const std::string path = shots_.path() + "/shots";
  fs::create_directory(path);
  for (const char* name : {kGameShot, "screenshot_1x2r3.png"}) fs::rename(shots_.File(name), path + "/" + name);

  auto opened = OpenDirectory(path);
  ASSERT_TRUE(opened.ok());
  SwappingFolder swapping(std::move(opened).value(), path, outside_.path());
  PassResult pass = Clean(cancel_, swapping, now_);
  EXPECT_TRUE(pass.error.ok());
  EXPECT_EQ(pass.deleted, 2);  // in the folder that was opened, now renamed
  EXPECT_TRUE(fs::is_symlink(path));
  // Both shots were removed from the opened folder, now under its new name, and nothing outside
  // was touched.
  EXPECT_TRUE(fs::is_empty(path + ".moved"));
  EXPECT_TRUE(fs::exists(outside_.File(kGameShot)));
  EXPECT_TRUE(fs::exists(outside_.File("screenshot_1x2r3.png")));
}

// Removing the opened folder makes the next listing fail with a readdir message. Cancelling the
// shared context before a pass stops it with kStoppedText and no deletion.
TEST_F(CleanTest, ARemovedFolderIsAnErrorAndCancellationStopsThePass) {
  const std::string path = shots_.path() + "/shots";
  fs::create_directory(path);
  auto opened = OpenDirectory(path);
  ASSERT_TRUE(opened.ok());
  fs::remove(path);
  // opened is a result holding a unique_ptr, hence the double dereference.
  PassResult gone = Clean(cancel_, **opened, now_);
  ASSERT_FALSE(gone.error.ok());
  EXPECT_EQ(gone.error.error().message(), "readdir " + path + ": the folder has been removed");

  Shot(shots_, kGameShot);
  cancel_->Cancel();
  PassResult cancelled = Clean(cancel_, *Open(shots_), now_);
  ASSERT_FALSE(cancelled.error.ok());
  EXPECT_EQ(cancelled.error.error().message(), kStoppedText);
  EXPECT_EQ(cancelled.deleted, 0);
  EXPECT_TRUE(fs::exists(shots_.File(kGameShot)));
}

}  // namespace
}  // namespace skelda::screenshotcleanup
