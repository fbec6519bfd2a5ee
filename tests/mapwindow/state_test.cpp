/*
 * Tests the window-state store: how stored opacity and shape become effective values, how Load
 * maps each kind of file to a LoadResult, how Save lays out and places the file, and where
 * StatePath puts it. Every broken or unusable file loads as the same defaults with found false,
 * while readable files are normalised field by field. A file without overlayDefaultsApplied is
 * forced to pinned once; saving writes the flag, so the user's later choice survives.
 */
#include "mapwindow/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "fakes/temp_dir.h"

namespace skelda::mapwindow {
namespace {

using skelda::testing::ScopedEnv;
using skelda::testing::TempDir;

// The table shows opacity rounded to the nearest multiple of 5 and held within 20..100, with 0
// read as 100: 22 gives 20, 23 gives 25, 97 gives 95, 98 gives 100. Only the exact lowercase names
// circle and square survive; anything else, Circle included, becomes square.
TEST(EffectiveValuesTest, Table) {
  const std::vector<std::pair<int, int>> opacities = {{0, 100},  {7, 20},   {-40, 20}, {22, 20},
                                                      {23, 25},  {80, 80},  {97, 95},  {98, 100},
                                                      {100, 100}, {250, 100}};
  for (auto [stored, want] : opacities) EXPECT_EQ(EffectiveOpacity(stored), want) << stored;
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"circle", "circle"}, {"square", "square"}, {"", "square"}, {"triangle", "square"}, {"Circle", "square"}};
  for (const auto& [stored, want] : shapes) EXPECT_EQ(EffectiveShape(stored), want) << stored;
}

// One Load expectation: the file text, or none, and every field the loaded state must hold.
struct LoadCase {
  const char* name;
  const char* file;  // nullptr: no file
  bool found;
  std::optional<Rect> placement;
  bool pinned;
  std::string shape;
  int opacity;
  bool hide_hud;
  bool follow_player;
};

// Rejected files all load as not found, pinned, square, opacity 100: unparsable text, an array,
// another or a missing version, a wrongly typed field, or a coordinate too large for 32 bits. A
// readable file lacking overlayDefaultsApplied comes back pinned even though it stores pinned
// false.
TEST(StoreTest, LoadTable) {
  const std::vector<LoadCase> cases = {
      {"missing file", nullptr, false, std::nullopt, true, "square", 100, false, false},
      {"not JSON", "{\"v\":1,", false, std::nullopt, true, "square", 100, false, false},
      {"a JSON array", "[1]", false, std::nullopt, true, "square", 100, false, false},
      {"version 2", R"({"v":2,"placement":{"x":1,"y":2,"w":300,"h":300},"pinned":false,"overlayDefaultsApplied":true})",
       false, std::nullopt, true, "square", 100, false, false},
      {"no version", R"({"pinned":false,"overlayDefaultsApplied":true})", false, std::nullopt, true, "square",
       100, false, false},
      {"wrong type", R"({"v":1,"pinned":"no","overlayDefaultsApplied":true})", false, std::nullopt, true,
       "square", 100, false, false},
      {"coordinate beyond 32 bits", R"({"v":1,"placement":{"x":4294967296,"y":0,"w":300,"h":300}})", false,
       std::nullopt, true, "square", 100, false, false},
      {"full file",
       R"({"v":1,"placement":{"x":-1200,"y":40,"w":640,"h":480},"pinned":false,"shape":"circle",)"
       R"("opacity":80,"hideHud":true,"followPlayer":true,"overlayDefaultsApplied":true})",
       true, Rect{-1200, 40, 640, 480}, false, "circle", 80, true, true},
      {"before the pinned-by-default rule", R"({"v":1,"pinned":false})", true, std::nullopt, true, "square",
       100, false, false},
      {"zero-width placement dropped, values made effective",
       R"({"v":1,"placement":{"x":5,"y":5,"w":0,"h":300},"pinned":false,"shape":"triangle","opacity":23,)"
       R"("overlayDefaultsApplied":true})",
       true, std::nullopt, false, "square", 25, false, false},
  };
  // Each case gets its own folder, so no case reads a file left by an earlier one.
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) dir.Write("mapwindow.json", c.file);
    const LoadResult got = Store(dir.File("mapwindow.json")).Load();
    EXPECT_EQ(got.found, c.found) << c.name;
    // Whatever the file held, found or not, the result always has version 1 and the defaults flag
    // set.
    EXPECT_EQ(got.state.v, 1) << c.name;
    EXPECT_EQ(got.state.placement, c.placement) << c.name;
    EXPECT_EQ(got.state.pinned, c.pinned) << c.name;
    EXPECT_EQ(got.state.shape, c.shape) << c.name;
    EXPECT_EQ(got.state.opacity, c.opacity) << c.name;
    EXPECT_EQ(got.state.hide_hud, c.hide_hud) << c.name;
    EXPECT_EQ(got.state.follow_player, c.follow_player) << c.name;
    EXPECT_TRUE(got.state.overlay_defaults_applied) << c.name;
  }
}

// The first save fixes the exact text: two-space indentation, keys in this order, and no hideHud
// or followPlayer key for this state. The target's missing parent folders are created.
TEST(StoreTest, SaveWritesTheFileFormatAndCreatesTheFolder) {
  TempDir dir;
  const Store store(dir.File("Skelda/nested/mapwindow.json"));
  State state;
  state.placement = Rect{10, -20, 640, 480};
  state.pinned = true;
  state.shape = "circle";
  state.opacity = 80;
  ASSERT_TRUE(store.Save(state).ok());
  EXPECT_EQ(dir.Read("Skelda/nested/mapwindow.json"),
            "{\n"
            "  \"v\": 1,\n"
            "  \"placement\": {\n"
            "    \"x\": 10,\n"
            "    \"y\": -20,\n"
            "    \"w\": 640,\n"
            "    \"h\": 480\n"
            "  },\n"
            "  \"pinned\": true,\n"
            "  \"shape\": \"circle\",\n"
            "  \"opacity\": 80,\n"
            "  \"overlayDefaultsApplied\": true\n"
            "}");

  state = State{};  // nothing but the pin: the optional keys stay out
  ASSERT_TRUE(store.Save(state).ok());
  EXPECT_EQ(core::Json::parse(dir.Read("Skelda/nested/mapwindow.json")),
            core::Json::parse(R"({"v":1,"pinned":false,"overlayDefaultsApplied":true})"));
  // After two saves the nested folder must hold only the saved file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("Skelda/nested")),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file left behind";
}

// Loading a file without overlayDefaultsApplied turns pinned on. Saving writes the flag, so after
// the user unpins, the next load keeps pinned false and the placement.
TEST(StoreTest, OldFileIsPinnedOnceThenKeepsTheUsersChoice) {
  TempDir dir;
  dir.Write("mapwindow.json", R"({"v":1,"placement":{"x":1,"y":2,"w":300,"h":400},"pinned":false})");
  const Store store(dir.File("mapwindow.json"));
  LoadResult first = store.Load();
  ASSERT_TRUE(first.found);
  EXPECT_TRUE(first.state.pinned);
  ASSERT_TRUE(store.Save(first.state).ok());
  EXPECT_EQ(core::Json::parse(dir.Read("mapwindow.json")).value("overlayDefaultsApplied", false), true);

  first.state.pinned = false;  // the user unpins
  ASSERT_TRUE(store.Save(first.state).ok());
  const LoadResult second = store.Load();
  EXPECT_FALSE(second.state.pinned);
  EXPECT_EQ(second.state.placement, (Rect{1, 2, 300, 400}));
}

// Two failures: a plain file standing where the folder should be, and a folder made read-only
// around an existing file, whose old text must survive the failed save.
TEST(StoreTest, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  dir.Write("blocker", "a file where the folder should be");
  const Store blocked(dir.File("blocker/mapwindow.json"));
  EXPECT_FALSE(blocked.Save(DefaultState()).ok());

  dir.Write("mapwindow.json", R"({"v":1,"pinned":false,"overlayDefaultsApplied":true})");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool writable_anyway = ::access(dir.path().c_str(), W_OK) == 0;  // running as root
  const core::Status saved = Store(dir.File("mapwindow.json")).Save(DefaultState());
  // Restored before any check, so the folder can be cleaned up whatever the outcome.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  if (!writable_anyway) {
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(dir.Read("mapwindow.json"), R"({"v":1,"pinned":false,"overlayDefaultsApplied":true})");
  }
}

// When XDG_CONFIG_HOME is set it is the base for Skelda/mapwindow.json; with it and HOME both
// cleared, the bare file name is returned.
TEST(StatePathTest, UnderTheUserConfigFolder) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/home/someone/.config");
    EXPECT_EQ(StatePath(), "/home/someone/.config/Skelda/mapwindow.json");
  }
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(StatePath(), "mapwindow.json");
}

}  // namespace
}  // namespace skelda::mapwindow
