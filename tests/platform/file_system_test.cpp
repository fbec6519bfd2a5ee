/*
 * Tests the default file system seam and the free helpers beside it against a real temporary
 * folder: moving a file aside without replacing kept copies, stamping a kept copy with the local
 * time, removing leftover atomic-write temporaries by their exact name form, and the plain read,
 * exists, remove, atomic write and path join calls. Each test works in its own TempDir, so no
 * files carry over between tests.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/timefmt.h"
#include "platform/fs.h"
#include "fakes/temp_dir.h"

namespace skelda::platform {
namespace {

// "kept" and "kept-2" already exist, so MoveAside has to pass both taken names and land on
// "kept-3"; each earlier copy keeps its own content.
TEST(FileSystemTest, MoveAsideNeverReplacesAKeptFile) {
  testing::TempDir dir;
  FileSystem& fs = DefaultFileSystem();
  dir.Write("kept", "oldest");
  dir.Write("kept-2", "older");
  dir.Write("data", "newest");
  auto moved = fs.MoveAside(dir.File("data"), dir.File("kept"));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(*moved, dir.File("kept-3"));
  EXPECT_EQ(dir.Read("kept"), "oldest");
  EXPECT_EQ(dir.Read("kept-2"), "older");
  EXPECT_EQ(dir.Read("kept-3"), "newest");
  EXPECT_FALSE(*fs.Exists(dir.File("data")));

  // "data" was moved away above, so moving it again fails, and the message carries the system's
  // wording for a missing file.
  auto missing = fs.MoveAside(dir.File("data"), dir.File("elsewhere"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos)
      << missing.error().message();
}

TEST(FileSystemTest, KeepAsideStampsTheLocalTime) {
  testing::TempDir dir;
  dir.Write("config.json", "{broken");
  const auto now = std::chrono::system_clock::now();
  // Passing the same `now` to KeepAside and to FormatLocal makes the expected name exact: source
  // name, ".", the reason, "-", then the local time in the same pattern.
  auto kept = KeepAside(DefaultFileSystem(), dir.File("config.json"), "broken", now);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, dir.File("config.json.broken-" + core::FormatLocal(now, "%Y%m%d-%H%M%S")));
  EXPECT_EQ(testing::ReadFile(*kept), "{broken");
}

// A save killed half-way leaves its temporary file; the next start removes
// those, and only those.
TEST(FileSystemTest, StaleSaveFilesAreRemovedAndNothingElse) {
  testing::TempDir dir;
  FileSystem& fs = DefaultFileSystem();
  // Each name states whether removal is expected; by these cases the removed form is a non-empty
  // file name, ".tmp-", then exactly twelve lowercase hexadecimal digits at the end.
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"config.json.tmp-0123456789ab", true},
      {"mapwindow.json.tmp-fedcba987654", true},
      {"config.json", false},
      {"config.json.tmp-0123456789AB", false},   // not the digits a save uses
      {"config.json.tmp-0123456789a", false},    // too few
      {"config.json.tmp-0123456789abc", false},  // too many
      {"config.json.tmp-01234567_9ab", false},
      {".tmp-0123456789ab", false},  // names no file
      {"config.json.tmp", false},
      {"notes.tmp-0123456789ab.bak", false},
      {"config.json.broken-20240101-120000", false},
  };
  for (const auto& c : cases) dir.Write(c.name, "x");
  // A folder with a matching name, and a matching file inside a subfolder, must both survive: only
  // plain files directly in the given folder are removed.
  std::filesystem::create_directories(dir.File("folder.tmp-0123456789ab"));
  std::filesystem::create_directories(dir.File("logs"));
  dir.Write("logs/config.json.tmp-0123456789ab", "x");
  // A real save's temporary name has the form too.
  EXPECT_TRUE(IsAtomicWriteTempName(std::filesystem::path(AtomicWriteTempPath(dir.File("config.json"))).filename().string()));

  auto removed = RemoveStaleAtomicWriteFiles(fs, dir.path());
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  // Sorted before comparing, because the order in which names are listed is not fixed.
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{"config.json.tmp-0123456789ab", "mapwindow.json.tmp-fedcba987654"}));
  for (const auto& c : cases) EXPECT_EQ(*fs.Exists(dir.File(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(*fs.Exists(dir.File("folder.tmp-0123456789ab")));
  EXPECT_TRUE(*fs.Exists(dir.File("logs/config.json.tmp-0123456789ab")));
  // A missing folder is an error rather than an empty list.
  EXPECT_FALSE(RemoveStaleAtomicWriteFiles(fs, dir.File("missing")).ok());
}

TEST(FileSystemTest, ReadExistsRemoveAndJoin) {
  testing::TempDir dir;
  FileSystem& fs = DefaultFileSystem();
  // The embedded NUL byte checks that ReadFile returns all three bytes rather than stopping at the
  // zero.
  dir.Write("a.txt", std::string("x\0y", 3));
  EXPECT_EQ(*fs.ReadFile(dir.File("a.txt")), std::string("x\0y", 3));
  EXPECT_FALSE(fs.ReadFile(dir.File("none")).ok());
  EXPECT_TRUE(*fs.Exists(dir.File("a.txt")));
  ASSERT_TRUE(fs.Remove(dir.File("a.txt")).ok());
  EXPECT_FALSE(*fs.Exists(dir.File("a.txt")));
  // Removing a file that is already gone fails rather than succeeding quietly.
  EXPECT_FALSE(fs.Remove(dir.File("a.txt")).ok());
  ASSERT_TRUE(fs.WriteAtomic(dir.File("b.txt"), "new", 0600).ok());
  EXPECT_EQ(dir.Read("b.txt"), "new");

  // JoinPath adds a slash only when the folder lacks one, and an empty folder gives the bare name.
  EXPECT_EQ(JoinPath("/data", "config.json"), "/data/config.json");
  EXPECT_EQ(JoinPath("/data/", "config.json"), "/data/config.json");
  EXPECT_EQ(JoinPath("", "config.json"), "config.json");
}

}  // namespace
}  // namespace skelda::platform
