// The platform layer's file, folder, process and network facilities through
// their interfaces only, so that the same cases run on Linux and (under Wine)
// on Windows. Folder names carry spaces and non-ASCII letters, as players' do.
#include <algorithm>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "fakes/temp_dir.h"
#include "platform/file_system.h"
#include "platform/folder_notifier.h"
#include "platform/fs.h"
#include "platform/network_interfaces.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rooted_dir.h"
#include "platform/self_update.h"
#include "platform/window_geometry.h"

namespace skelda::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A folder under a fresh temporary one whose name has a space and non-ASCII letters.
class PlatformLayerTest : public ::testing::Test {
 protected:
  // The folder name is built from raw UTF-8 bytes; std::filesystem calls get it through
  // NativePath, while the platform calls take the UTF-8 string directly.
  void SetUp() override {
    dir_ = temp_.path() + "/Escape from Tarkov \xC3\xA4\xC3\xB8 Screenshots";
    fs::create_directories(NativePath(dir_));
  }
  // Paths are joined with '/' on every system, so the platform calls must accept forward slashes.
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(NativePath(PathOf(name)), std::ios::binary) << content;
  }
  // A failed read gives a marker string with the error message, so a failing comparison shows why
  // the read failed.
  std::string Read(const std::string& name) const {
    auto content = DefaultFileSystem().ReadFile(PathOf(name));
    return content.ok() ? *content : "<unreadable: " + content.error().message() + ">";
  }
  // Each entry is converted back with Utf8Path so the set compares against plain UTF-8 names;
  // folders are listed too.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(NativePath(dir_))) {
      names.insert(Utf8Path(entry.path().filename()));
    }
    return names;
  }

  TempDir temp_;
  std::string dir_;
};

// The file starts at 10000 bytes and is replaced by 7, so an exact match shows no old tail is
// left, and Names shows no temporary file remains.
TEST_F(PlatformLayerTest, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  Write("config.json", std::string(10000, 'x'));
  ASSERT_TRUE(AtomicWrite(PathOf("config.json"), "{\"v\":1}", 0600).ok());
  EXPECT_EQ(Read("config.json"), "{\"v\":1}");
  EXPECT_EQ(Names(), std::set<std::string>{"config.json"});
}

// An empty folder afterwards shows that no temporary file was left behind in the parent.
TEST_F(PlatformLayerTest, AtomicWriteIntoAMissingFolderFailsAndCreatesNothing) {
  EXPECT_FALSE(AtomicWrite(PathOf("missing/config.json"), "{}", 0600).ok());
  EXPECT_TRUE(Names().empty());
}

// RenameNoReplace answers false when the destination is taken, leaving both files as they were,
// and true when it moved the file; an error is kept for real failures.
TEST_F(PlatformLayerTest, RenameNoReplaceNeverReplacesAnExistingFile) {
  Write("a", "first");
  Write("b", "second");
  auto taken = RenameNoReplace(PathOf("a"), PathOf("b"));
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_FALSE(*taken);
  EXPECT_EQ(Read("b"), "second");
  auto moved = RenameNoReplace(PathOf("a"), PathOf("c"));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(Read("c"), "first");
  EXPECT_EQ(Names(), (std::set<std::string>{"b", "c"}));
}

TEST_F(PlatformLayerTest, FileSeamListsStatsMovesAsideAndRemoves) {
  FileSystem& files = DefaultFileSystem();
  // The name carries spaces, brackets, commas, dots and parentheses; the listing must show only
  // the direct entries, this file and "sub", not "deeper".
  Write("shot 2024-01-01[12-00]_1.5, 2.5, 3.5_0.0, 0.0, 0.0, 1.0_0.00 (0).png", "pixels");
  ASSERT_TRUE(files.CreateFolders(PathOf("sub/deeper")).ok());
  auto listed = files.ListFolder(dir_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& entry : *listed) {
    if (entry.name == "sub") {
      EXPECT_TRUE(entry.is_folder);
    } else {
      EXPECT_TRUE(entry.is_file) << entry.name;
    }
  }
  const std::string shot = PathOf("shot 2024-01-01[12-00]_1.5, 2.5, 3.5_0.0, 0.0, 0.0, 1.0_0.00 (0).png");
  auto info = files.Stat(shot);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->size, 6u);
  Write("kept", "old");
  // Only "kept" is taken, so the first free name is "kept-2".
  auto aside = files.MoveAside(shot, PathOf("kept"));
  ASSERT_TRUE(aside.ok()) << aside.error().message();
  EXPECT_EQ(*aside, PathOf("kept-2"));
  EXPECT_EQ(Read("kept"), "old");
  ASSERT_TRUE(files.Remove(*aside).ok());
  EXPECT_FALSE(files.Remove(*aside).ok());  // already gone
  auto exists = files.Exists(*aside);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
}

TEST_F(PlatformLayerTest, StatPathTellsWhatIsThereItsSizeAndTime) {
  Write("shot.png", "twelve bytes");
  ASSERT_TRUE(DefaultFileSystem().CreateFolders(PathOf("folder")).ok());
  // A whole second, so that every system's time stamps hold it exactly.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(30);
  // Flooring to whole seconds makes the stored time exact on file systems with coarser stamps; 30
  // hours back keeps it well away from the file's own write time.
  const auto stamped = std::chrono::floor<std::chrono::seconds>(when);
  std::filesystem::last_write_time(NativePath(PathOf("shot.png")), stamped);
  // The expected value converts the file clock's stamp to the system clock, then to core::Time's
  // duration, as StatPath must.
  const core::Time expected =
      std::chrono::time_point_cast<core::Time::duration>(std::chrono::file_clock::to_sys(stamped));

  struct Case {
    const char* name;
    bool exists;
    bool regular_file;
    std::uint64_t size;
  };
  // A folder exists but is not a regular file, so its size and time are not checked; a missing
  // path must fail with a message that names it.
  for (const Case& c : {Case{"shot.png", true, true, 12}, Case{"folder", true, false, 0},
                        Case{"missing.png", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    auto status = StatPath(PathOf(c.name));
    ASSERT_EQ(status.ok(), c.exists);
    if (!c.exists) {
      EXPECT_NE(status.error().message().find(c.name), std::string::npos) << status.error().message();
      continue;
    }
    EXPECT_EQ(status->regular_file, c.regular_file);
    if (c.regular_file) {
      EXPECT_EQ(status->size, c.size);
      EXPECT_EQ(status->modified, expected);
    }
  }
  // The file seam's Stat is for files: a folder is an error, as before.
  EXPECT_FALSE(DefaultFileSystem().Stat(PathOf("folder")).ok());
#ifndef _WIN32
  // A link is followed to what it points at.
  std::filesystem::create_symlink(NativePath(PathOf("shot.png")), NativePath(PathOf("link.png")));
  auto linked = StatPath(PathOf("link.png"));
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(linked->regular_file);
  EXPECT_EQ(linked->size, 12u);
#endif
}

TEST_F(PlatformLayerTest, UniqueFilesGetDistinctNamesAndKeepTheirContent) {
  // Two writes with the same prefix and suffix must get distinct names, and CreateUniqueFile makes
  // an empty file, so three regular files are listed in the end.
  auto first = WriteUniqueFile(dir_, ".notes-", ".tmp", "one", 0600);
  auto second = WriteUniqueFile(dir_, ".notes-", ".tmp", "two", 0600);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*DefaultFileSystem().ReadFile(*first), "one");
  auto empty = CreateUniqueFile(dir_, "update-", ".zip");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->ends_with(".zip"));
  EXPECT_EQ(*DefaultFileSystem().ReadFile(*empty), "");
  EXPECT_EQ(ListRegularFiles(dir_).size(), 3u);
}

TEST_F(PlatformLayerTest, PrivateFilesReadAndListRegularFilesOnly) {
  Write("record.json", "{}");
  // A folder named like a JSON file and a "cache" folder are both left out: only record.json is
  // listed, and reading the folder or a missing file gives nothing.
  fs::create_directories(NativePath(PathOf("folder.json")));
  CreatePrivateFolder(PathOf("cache"));
  EXPECT_TRUE(IsRealFolder(PathOf("cache")));
  EXPECT_FALSE(IsRealFolder(PathOf("record.json")));
  auto files = ListRegularFiles(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "record.json");
  EXPECT_EQ(files[0].size, 2u);
  EXPECT_EQ(ReadRegularFile(PathOf("record.json"), 100), "{}");
  EXPECT_FALSE(ReadRegularFile(PathOf("folder.json"), 100));
  EXPECT_FALSE(ReadRegularFile(PathOf("missing.json"), 100));
}

// RenameReplacing and RemoveFile answer a system error code, 0 on success and ENOENT for a missing
// source; replacing overwrites "b" with "1".
TEST_F(PlatformLayerTest, RenameAndRemoveAnswerTheSystemErrorCode) {
  Write("a", "1");
  EXPECT_EQ(RenameReplacing(PathOf("missing"), PathOf("b")), ENOENT);
  Write("b", "2");
  EXPECT_EQ(RenameReplacing(PathOf("a"), PathOf("b")), 0);
  EXPECT_EQ(Read("b"), "1");
  EXPECT_EQ(RemoveFile(PathOf("b")), 0);
  EXPECT_EQ(RemoveFile(PathOf("b")), ENOENT);
}

TEST_F(PlatformLayerTest, RootedDirectoryListsStatsAndRemovesOnlyFiles) {
  Write("old.png", "12345");
  fs::create_directories(NativePath(PathOf("keep")));
  auto rooted = OpenRootedDirectory(dir_);
  ASSERT_TRUE(rooted.ok()) << rooted.error().message();
  // List includes folders, Lstat tells them apart, and RemoveFile refuses both a folder and a name
  // that climbs out of the root with "..".
  auto names = (*rooted)->List();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"old.png", "keep"}));
  auto info = (*rooted)->Lstat("old.png");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->kind, EntryKind::kRegular);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ((*rooted)->Lstat("keep")->kind, EntryKind::kDirectory);
  EXPECT_FALSE((*rooted)->RemoveFile("keep").ok());
  EXPECT_FALSE((*rooted)->RemoveFile("../old.png").ok());
  ASSERT_TRUE((*rooted)->RemoveFile("old.png").ok());
  EXPECT_EQ(Names(), std::set<std::string>{"keep"});
}

TEST_F(PlatformLayerTest, ReplaceExecutableInstallsTheNewContent) {
  Write("Skelda.exe", "old build");
  ASSERT_TRUE(ReplaceExecutable(PathOf("Skelda.exe"), "new build").ok());
  EXPECT_EQ(Read("Skelda.exe"), "new build");
  // Replacing leaves no ".new" file beside the executable.
  EXPECT_FALSE(Names().contains("Skelda.exe.new"));
}

TEST_F(PlatformLayerTest, ReplaceExecutableOfAMissingFileFailsAndLeavesNothingBehind) {
  EXPECT_FALSE(ReplaceExecutable(PathOf("absent/Skelda.exe"), "new build").ok());
  EXPECT_TRUE(Names().empty());
}

TEST_F(PlatformLayerTest, RestartScriptCarriesTheCommandAndNamesTheProcess) {
  const std::string program = PathOf("Jürgen Spiele/Skelda.exe");
  const std::vector<std::string> arguments = {"-config", PathOf("100% config ä")};
  // The script must keep the executable and arguments, with a space, "%" and non-ASCII letters,
  // and its text must carry the process id 4242.
  auto script = WriteRestartScript(dir_, program, arguments, 4242);
  ASSERT_TRUE(script.ok()) << script.error().message();
  EXPECT_EQ(script->executable, program);
  EXPECT_EQ(script->arguments, arguments);
  const std::string text = *DefaultFileSystem().ReadFile(script->path);
  EXPECT_NE(text.find("4242"), std::string::npos) << text;
#ifdef _WIN32
  // cmd reads a batch file in the console's code page: the command must not be in it.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << text;
  // Nor can a quote or line break be carried into a Windows command line.
  EXPECT_FALSE(WriteRestartScript(dir_, program, {"say \"hi\""}, 4242).ok());
  // A line break is refused just like the quote above.
  EXPECT_FALSE(WriteRestartScript(dir_, program, {"two\r\nlines"}, 4242).ok());
#else
  EXPECT_NE(text.find(program), std::string::npos) << text;
#endif
  // Two scripts never share a name.
  auto other = WriteRestartScript(dir_, program, {}, 4242);
  ASSERT_TRUE(other.ok());
  // A second script for the same process gets a different path.
  EXPECT_NE(script->path, other->path);
}

TEST_F(PlatformLayerTest, NotifierReportsAScreenshotWrittenIntoTheFolder) {
  auto notifier = NewFolderNotifier();
  ASSERT_TRUE(notifier.ok()) << notifier.error().message();
  ASSERT_TRUE((*notifier)->Watch(dir_).ok());
  const std::string name = "2024-01-01[12-00]_1.5, 2.5, 3.5_0.0, 0.0, 0.0, 1.0_0.00 (0).png";
  Write(name, "pixels");
  // The folder as watched, then the name after the system's own separator.
  const std::string expected = dir_ + static_cast<char>(fs::path::preferred_separator) + name;
  bool created = false;
  // Loops until the created event; every event on the way must be for this file's full path, with
  // the system separator before the name.
  while (!created) {
    auto next = (*notifier)->Next();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(std::holds_alternative<FolderEvent>(*next)) << std::get<FolderError>(*next).error.message();
    const auto& event = std::get<FolderEvent>(*next);
    EXPECT_EQ(event.path, expected);
    created = event.created;
  }
}

// NotifiedPath adds the system separator only when the folder does not already end in '/' or that
// separator, so "shots/" gives "shots/a.png" on every system.
TEST(PlatformNotifierTest, NotifiedPathsJoinWithTheSystemSeparatorOnce) {
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  const struct {
    std::string folder;
    std::string expected;
  } cases[] = {
      {"shots", "shots" + separator + "a.png"},
      {"C:/Games/shots", "C:/Games/shots" + separator + "a.png"},
      {"shots/", "shots/a.png"},
      {"shots" + separator, "shots" + separator + "a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotifiedPath(c.folder, "a.png"), c.expected) << c.folder;
}

TEST_F(PlatformLayerTest, NotifierCloseWakesABlockedNextAndRefusesAnotherFolder) {
  auto notifier = NewFolderNotifier();
  ASSERT_TRUE(notifier.ok());
  ASSERT_TRUE((*notifier)->Watch(dir_).ok());
  // A second folder is refused while the first is watched.
  EXPECT_FALSE((*notifier)->Watch(temp_.path()).ok());
  std::thread closer([&] {
    // The pause gives Next time to block, so Close has to wake it; Next then returns empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*notifier)->Close();
  });
  EXPECT_FALSE((*notifier)->Next().has_value());
  closer.join();
}

TEST_F(PlatformLayerTest, NotifierOfAMissingFolderFails) {
  auto notifier = NewFolderNotifier();
  ASSERT_TRUE(notifier.ok());
  EXPECT_FALSE((*notifier)->Watch(PathOf("missing")).ok());
}

#ifdef _WIN32
// Waits up to `limit` for `done`; answers whether it came.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Polls every 50 milliseconds against the steady clock, so changes to the wall clock cannot
  // shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The stand-in browser shows a window of the title it is given and reports it in
// window-<process id>.txt: "<topmost 0|1> <x> <y> <w> <h>".
TEST_F(PlatformLayerTest, WindowOfAnotherProcessIsFoundByItsTitleKeptOnTopAndGoneWithIt) {
  // Built for Windows on Linux: its path is the Unix one, which Wine shows on drive Z:.
  std::string standin = std::string("Z:") + SKELDA_STANDIN_BROWSER;
  // Backslashes turn the Unix path into one Windows accepts.
  std::replace(standin.begin(), standin.end(), '/', '\\');
  const std::string browser = dir_ + "\\msedge.exe";
  fs::copy_file(NativePath(standin), NativePath(browser));
  // The title carries non-ASCII bytes, so window titles must be matched as UTF-8.
  const std::string title = "Tactical Map \xE2\x80\x93 Skelda";
  auto environment = CurrentEnvironment();
  // The child reads the title it should show from this environment variable.
  environment.push_back("SKELDA_STANDIN_WINDOW_TITLE=" + title);
  auto child = StartTiedProcess(browser, {}, environment);
  ASSERT_TRUE(child.ok()) << child.error().message();
  const long id = (*child)->Id();

  WindowHandle window = 0;
  // The window may appear some time after the process starts, so the lookup is retried until it
  // succeeds or 20 seconds pass.
  ASSERT_TRUE(WaitUntil([&] {
    auto found = FindWindowOfProcess(id, title);
    if (found.ok()) window = *found;
    return found.ok();
  }));
  // A title it begins with, of only that process.
  auto begun = FindWindowOfProcess(id, "Tactical Map");
  ASSERT_TRUE(begun.ok());
  EXPECT_EQ(*begun, window);
  // A trailing space, a word from the middle, a change of case, this test's own process, and
  // another process id must all fail with "no window titled".
  const std::pair<long, std::string> others[] = {
      {id, title + " "}, {id, "Skelda"}, {id, "tactical map"}, {CurrentProcessId(), title}, {id + 4, title}};
  for (const auto& [process, other] : others) {
    auto found = FindWindowOfProcess(process, other);
    ASSERT_FALSE(found.ok()) << process << " " << other;
    EXPECT_NE(found.error().message().find("no window titled"), std::string::npos) << found.error().message();
  }

  // The report file is read afresh on each poll, since the child rewrites it.
  auto report = [&] { return Read("window-" + std::to_string(id) + ".txt"); };
  auto geometry = NewWindowGeometry();
  ASSERT_TRUE(geometry->SetWindowRect(window, Rect{120, 90, 420, 360}).ok());
  // Topmost is switched on, off and on again; each time the child's report must show the flag with
  // the rectangle set above unchanged.
  for (bool topmost : {true, false, true}) {
    ASSERT_TRUE(SetWindowTopmost(window, topmost).ok());
    const std::string expected = std::string(topmost ? "1" : "0") + " 120 90 420 360\n";
    EXPECT_TRUE(WaitUntil([&] { return report() == expected; })) << report() << " is not " << expected;
  }
  EXPECT_TRUE(WindowExists(window));

  (*child)->Kill();
  (*child)->Wait();
  // Once the child has been killed and waited for, its window must disappear and the title lookup
  // must fail.
  EXPECT_TRUE(WaitUntil([&] { return !WindowExists(window); }));
  EXPECT_FALSE(FindWindowOfProcess(id, title).ok());
}
#endif

TEST(PlatformRegistryTest, AMissingValueIsAnError) {
  // A registry key that does not exist gives an error, not an empty string.
  EXPECT_FALSE(ReadMachineRegistryString("SOFTWARE\\Skelda Test\\Missing", "InstallLocation").ok());
}

TEST(PlatformNetworkTest, LocalAddressesLeaveOutLoopback) {
  auto addresses = LocalIPv4Addresses();
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  // No listed address may start with "127.", the loopback range.
  for (const auto& address : *addresses) EXPECT_FALSE(address.starts_with("127.")) << address;
}

TEST(PlatformProcessTest, ProcessIdAndEnvironmentAreThisProcess) {
  // A positive process id and a non-empty environment show both calls answered for a real running
  // process.
  EXPECT_GT(CurrentProcessId(), 0);
  EXPECT_FALSE(CurrentEnvironment().empty());
}

}  // namespace
}  // namespace skelda::platform
