// The App's automatic screenshots and screenshot cleanup, over the bound methods.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_harness.h"
#include "core/timefmt.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

using core::Json;

// Never sees the game: the state stays "waiting-for-game".
class UnfocusedDriver final : public autoscreenshot::Driver {
 public:
  bool Focused() override { return false; }
  core::Status Press(const std::shared_ptr<core::Context>&, const autoscreenshot::Binding&) override {
    return core::Error(autoscreenshot::kNotActiveText);
  }
};

// Each test gets a temporary home and data folder, a fake clock that moves only when told, and a
// shots folder that exists before the App starts.
class AppScreenshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at the temporary folder, so anything the App resolves from the home directory
    // stays inside the test.
    setenv("HOME", dir_.path().c_str(), 1);
    // The folder must exist before Start, because a missing screenshot folder is reported as an
    // error at start-up (see the third test).
    std::filesystem::create_directories(shots_);
    app_.services.clock = &clock_;
    // Opening a URL always succeeds without leaving the test.
    app_.services.open_url = [](const std::string&) { return core::Status::Ok(); };
    app_.services.input_driver = std::make_shared<UnfocusedDriver>();
  }
  void WriteConfig(Json extra = Json::object()) {
    // The base config is a fixed remoteId plus the existing shots folder. update then replaces any
    // top-level key that extra names, so passing screenshotDir swaps the folder.
    Json c{{"remoteId", "AB12"}, {"screenshotDir", shots_}};
    c.update(extra);
    dir_.Write("config.json", c.dump());
  }
  // Reads back what the App wrote to disk, to tell saved state from in-memory state.
  Json SavedFile() { return Json::parse(dir_.Read("config.json")); }

  core::FakeClock clock_{core::Time(std::chrono::seconds(1714564800))};  // 2024-05-01 12:00:00 UTC
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", nullptr};
  // Members are built in declaration order, so dir_ must come before shots_ and app_, which both
  // take paths from it.
  std::string shots_ = dir_.File("shots");
  testing::AppHarness app_{dir_.path()};
};

TEST_F(AppScreenshotsTest, SwitchingCleanupOnSavesItAndSchedulesTheFirstPass) {
  WriteConfig();
  app_.Start();
  EXPECT_EQ(*app_.Call("GetScreenshotCleanupStatus"),
            (Json{{"enabled", false}, {"nextCleanupAt", ""}, {"lastCleanupAt", ""}, {"deletedCount", 0},
                  {"skippedCount", 0}, {"error", ""}}));
  // Enabling writes the switch to config.json and also updates the in-memory config.
  ASSERT_TRUE(app_.Call("SetScreenshotCleanupEnabled", Json::array({true})).ok());
  EXPECT_EQ(SavedFile()["screenshotCleanupEnabled"], true);
  EXPECT_EQ((*app_.Call("GetConfig"))["screenshotCleanupEnabled"], true);
  Json status = *app_.Call("GetScreenshotCleanupStatus");
  EXPECT_EQ(status["enabled"], true);
  // The first pass is due thirty minutes after now. The fake clock was never advanced, so that is
  // its start time plus 30 minutes.
  EXPECT_EQ(status["nextCleanupAt"], "2024-05-01T12:30:00Z");

  ASSERT_TRUE(app_.Call("SetScreenshotCleanupEnabled", Json::array({false})).ok());
  EXPECT_EQ(SavedFile()["screenshotCleanupEnabled"], false);
  // Switching off clears the schedule and leaves nextCleanupAt empty.
  EXPECT_EQ((*app_.Call("GetScreenshotCleanupStatus"))["nextCleanupAt"], "");

  // The argument must be a boolean; a string is an error, not a truthy value.
  auto wrong = app_.Call("SetScreenshotCleanupEnabled", Json::array({"yes"}));
  EXPECT_FALSE(wrong.ok());
}

TEST_F(AppScreenshotsTest, CleanupRefusesRootsRelativeAndMissingFoldersWithoutSaving) {
  // A root folder and a relative name are each refused with their own message.
  const std::pair<std::string, std::string> refused[] = {
      {"/", "choose a dedicated screenshot folder, not a drive root"},
      {"Screenshots", "choose the complete screenshot-folder path before enabling cleanup"},
  };
  for (const auto& [folder, error] : refused) {
    SCOPED_TRACE(folder);
    WriteConfig({{"screenshotDir", folder}});
    // The App is started and stopped for each case, so each config is read fresh at start-up.
    app_.Start();
    const std::string before = dir_.Read("config.json");
    auto result = app_.Call("SetScreenshotCleanupEnabled", Json::array({true}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), error);
    // The file is byte-for-byte unchanged, because the check runs before anything is written.
    EXPECT_EQ(dir_.Read("config.json"), before);
    EXPECT_EQ((*app_.Call("GetConfig"))["screenshotCleanupEnabled"], false);
    // The refusal is also kept as the cleanup status error.
    EXPECT_EQ((*app_.Call("GetScreenshotCleanupStatus"))["error"], error);
    app_.Stop();
  }
}

TEST_F(AppScreenshotsTest, StartUpAppliesTheSavedSwitchAndLogsAFolderThatIsGone) {
  // The saved switch is on, but the folder below shots does not exist.
  WriteConfig({{"screenshotCleanupEnabled", true}, {"screenshotDir", shots_ + "/gone"}});
  app_.Start();
  // The message joins the folder path with the system's open error.
  const std::string error =
      "screenshot folder is unavailable: open " + shots_ + "/gone: no such file or directory";
  EXPECT_TRUE(app_.Logged("error", error));
  EXPECT_EQ((*app_.Call("GetScreenshotCleanupStatus"))["error"], error);
  // The switch read from disk stays off in the status while the folder is missing.
  EXPECT_EQ((*app_.Call("GetScreenshotCleanupStatus"))["enabled"], false);

  // Saving unrelated settings with the folder still gone is refused before anything is written.
  const std::string before = dir_.Read("config.json");
  Json config = *app_.Call("GetConfig");
  config["darkMode"] = false;
  // With cleanup on and the folder missing, any SaveConfig fails with the same message, even one
  // that only changes darkMode.
  auto saved = app_.Call("SaveConfig", Json::array({config}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), error);
  EXPECT_EQ(dir_.Read("config.json"), before);
  // The in-memory config still holds the earlier darkMode value.
  EXPECT_EQ((*app_.Call("GetConfig"))["darkMode"], true);

  // Once the folder exists, the same config saves, cleanup turns on and the error clears.
  std::filesystem::create_directory(shots_ + "/gone");
  ASSERT_TRUE(app_.Call("SaveConfig", Json::array({config})).ok());
  EXPECT_EQ((*app_.Call("GetScreenshotCleanupStatus"))["enabled"], true);
  EXPECT_EQ((*app_.Call("GetScreenshotCleanupStatus"))["error"], "");
}

TEST_F(AppScreenshotsTest, AutomaticScreenshotSettingsAreNormalisedSavedAndApplied) {
  WriteConfig();
  app_.Start();
  EXPECT_EQ(*app_.Call("GetAutoScreenshotStatus"),
            (Json{{"enabled", false}, {"state", "off"}, {"secondsUntilNext", 0}, {"lastPressedAt", ""}, {"error", ""}}));
  // A mouse binding is sent with a stray keyboard code, no interval and no modifiers.
  Json sent{{"enabled", true},
            {"binding", {{"kind", "mouse"}, {"code", "KeyP"}, {"mouseButton", 3}, {"keyLabel", "Mouse 4"}}}};
  auto saved = app_.Call("SetAutoScreenshotSettings", Json::array({sent}));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // Normalising drops the code for a mouse binding, fills in the default 30-second interval and
  // sets every modifier to false.
  const Json normalized{{"enabled", true},
                        {"intervalSeconds", 30},
                        {"binding",
                         {{"kind", "mouse"},
                          {"code", ""},
                          {"keyLabel", "Mouse 4"},
                          {"mouseButton", 3},
                          {"ctrl", false},
                          {"alt", false},
                          {"shift", false}}}};
  EXPECT_EQ(*saved, normalized);
  EXPECT_EQ(SavedFile()["autoScreenshot"], normalized);
  // Enabled settings take effect at once, so the state has left off.
  EXPECT_EQ((*app_.Call("GetAutoScreenshotStatus"))["state"], "waiting-for-game");

  // Each case breaks one rule: enabled with no binding, an interval above 60 even while disabled,
  // a system shortcut, and a wrongly typed field named by its path.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"enabled", true}}, "record your in-game screenshot binding before enabling automatic screenshots"},
      {Json{{"enabled", false}, {"intervalSeconds", 61}}, "screenshot interval must be between 10 and 60 seconds"},
      {Json{{"enabled", true}, {"binding", {{"kind", "keyboard"}, {"code", "F4"}, {"alt", true}}}},
       "Windows system shortcuts cannot be used for automatic screenshots"},
      {Json{{"binding", {{"kind", true}}}},
       "invalid automatic screenshot settings: value of \"binding.kind\" must be a string"},
  };
  for (const auto& [settings, error] : refused) {
    auto result = app_.Call("SetAutoScreenshotSettings", Json::array({settings}));
    ASSERT_FALSE(result.ok()) << settings.dump();
    EXPECT_EQ(result.error().message(), error);
  }
  // None of the refusals touched the saved settings.
  EXPECT_EQ(SavedFile()["autoScreenshot"], normalized);

  // SaveConfig normalises too, and refuses what cannot be used.
  Json config = *app_.Call("GetConfig");
  // An interval of 5 is below the 10-second floor, so the whole save is refused.
  config["autoScreenshot"] = Json{{"enabled", true}, {"intervalSeconds", 5}, {"binding", nullptr}};
  auto refused_save = app_.Call("SaveConfig", Json::array({config}));
  ASSERT_FALSE(refused_save.ok());
  EXPECT_EQ(refused_save.error().message(), "screenshot interval must be between 10 and 60 seconds");
  config["autoScreenshot"] = Json{{"enabled", false}};
  ASSERT_TRUE(app_.Call("SaveConfig", Json::array({config})).ok());
  // A bare enabled:false is filled out with the default interval and a null binding before saving.
  EXPECT_EQ(SavedFile()["autoScreenshot"], (Json{{"enabled", false}, {"intervalSeconds", 30}, {"binding", nullptr}}));
  EXPECT_EQ((*app_.Call("GetAutoScreenshotStatus"))["state"], "off");
}

TEST_F(AppScreenshotsTest, UnusableSavedSettingsAreSwitchedOffAtLoad) {
  // Enabled without a binding is unusable, so loading switches it off and replaces the block with
  // defaults, turning even the in-range 20 into 30.
  WriteConfig({{"autoScreenshot", {{"enabled", true}, {"intervalSeconds", 20}}}});
  app_.Start();
  EXPECT_EQ((*app_.Call("GetConfig"))["autoScreenshot"],
            (Json{{"enabled", false}, {"intervalSeconds", 30}, {"binding", nullptr}}));
  EXPECT_EQ((*app_.Call("GetAutoScreenshotStatus"))["state"], "off");
}

TEST_F(AppScreenshotsTest, ShutdownStopsBothLoops) {
  WriteConfig();
  app_.Start();
  // After Shutdown, the settings method answers with an error instead of restarting the loop; Stop
  // is still called so the harness finishes.
  app_.app().Shutdown();
  auto late = app_.Call("SetAutoScreenshotSettings", Json::array({Json{{"enabled", false}, {"intervalSeconds", 40}}}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "automatic screenshots have been stopped");
  app_.Stop();
}

}  // namespace
}  // namespace skelda::app
