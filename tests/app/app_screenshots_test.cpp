// The App's automatic screenshots and screenshot cleanup, over the bound methods.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "bridge/registry.h"
#include "core/timefmt.h"
#include "fakes/recording_event_sink.h"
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

class AppScreenshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    std::filesystem::create_directories(shots_);
    services_.clock = &clock_;
    services_.open_url = [](const std::string&) { return core::Status::Ok(); };
    services_.input_driver = std::make_shared<UnfocusedDriver>();
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }
  void WriteConfig(Json extra = Json::object()) {
    Json c{{"remoteId", "AB12"}, {"screenshotDir", shots_}};
    c.update(extra);
    dir_.Write("config.json", c.dump());
  }
  void Start() {
    app_ = std::make_unique<App>(dir_.path(), services_);
    app_->BindMethods(registry_);
    app_->Startup(&events_);
  }
  core::Result<Json> Call(const std::string& method, Json args = Json::array()) {
    return registry_.Call(method, args);
  }
  Json SavedFile() { return Json::parse(dir_.Read("config.json")); }
  bool Logged(const std::string& level, const std::string& message) {
    const Json logs = *Call("GetLogs");
    for (const auto& e : logs) {
      if (e["level"] == level && e["message"] == message) return true;
    }
    return false;
  }

  core::FakeClock clock_{core::Time(std::chrono::seconds(1714564800))};  // 2024-05-01 12:00:00 UTC
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", nullptr};
  std::string shots_ = dir_.File("shots");
  AppServices services_;
  bridge::Registry registry_;
  testing::RecordingEventSink events_;
  std::unique_ptr<App> app_;
};

TEST_F(AppScreenshotsTest, SwitchingCleanupOnSavesItAndSchedulesTheFirstPass) {
  WriteConfig();
  Start();
  EXPECT_EQ(*Call("GetScreenshotCleanupStatus"),
            (Json{{"enabled", false}, {"nextCleanupAt", ""}, {"lastCleanupAt", ""}, {"deletedCount", 0},
                  {"skippedCount", 0}, {"error", ""}}));
  ASSERT_TRUE(Call("SetScreenshotCleanupEnabled", Json::array({true})).ok());
  EXPECT_EQ(SavedFile()["screenshotCleanupEnabled"], true);
  EXPECT_EQ((*Call("GetConfig"))["screenshotCleanupEnabled"], true);
  Json status = *Call("GetScreenshotCleanupStatus");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["nextCleanupAt"], "2024-05-01T12:30:00Z");

  ASSERT_TRUE(Call("SetScreenshotCleanupEnabled", Json::array({false})).ok());
  EXPECT_EQ(SavedFile()["screenshotCleanupEnabled"], false);
  EXPECT_EQ((*Call("GetScreenshotCleanupStatus"))["nextCleanupAt"], "");

  auto wrong = Call("SetScreenshotCleanupEnabled", Json::array({"yes"}));
  EXPECT_FALSE(wrong.ok());
}

TEST_F(AppScreenshotsTest, CleanupRefusesRootsRelativeAndMissingFoldersWithoutSaving) {
  const std::pair<std::string, std::string> refused[] = {
      {"/", "choose a dedicated screenshot folder, not a drive root"},
      {"Screenshots", "choose the complete screenshot-folder path before enabling cleanup"},
  };
  for (const auto& [folder, error] : refused) {
    SCOPED_TRACE(folder);
    registry_ = bridge::Registry();
    WriteConfig({{"screenshotDir", folder}});
    Start();
    const std::string before = dir_.Read("config.json");
    auto result = Call("SetScreenshotCleanupEnabled", Json::array({true}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), error);
    EXPECT_EQ(dir_.Read("config.json"), before);
    EXPECT_EQ((*Call("GetConfig"))["screenshotCleanupEnabled"], false);
    EXPECT_EQ((*Call("GetScreenshotCleanupStatus"))["error"], error);
    app_->Shutdown();
    app_.reset();
  }
}

TEST_F(AppScreenshotsTest, StartUpAppliesTheSavedSwitchAndLogsAFolderThatIsGone) {
  WriteConfig({{"screenshotCleanupEnabled", true}, {"screenshotDir", shots_ + "/gone"}});
  Start();
  const std::string error =
      "screenshot folder is unavailable: open " + shots_ + "/gone: no such file or directory";
  EXPECT_TRUE(Logged("error", error));
  EXPECT_EQ((*Call("GetScreenshotCleanupStatus"))["error"], error);
  EXPECT_EQ((*Call("GetScreenshotCleanupStatus"))["enabled"], false);

  // Saving unrelated settings with the folder still gone is refused before anything is written.
  const std::string before = dir_.Read("config.json");
  Json config = *Call("GetConfig");
  config["darkMode"] = false;
  auto saved = Call("SaveConfig", Json::array({config}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), error);
  EXPECT_EQ(dir_.Read("config.json"), before);
  EXPECT_EQ((*Call("GetConfig"))["darkMode"], true);

  std::filesystem::create_directory(shots_ + "/gone");
  ASSERT_TRUE(Call("SaveConfig", Json::array({config})).ok());
  EXPECT_EQ((*Call("GetScreenshotCleanupStatus"))["enabled"], true);
  EXPECT_EQ((*Call("GetScreenshotCleanupStatus"))["error"], "");
}

TEST_F(AppScreenshotsTest, AutomaticScreenshotSettingsAreNormalisedSavedAndApplied) {
  WriteConfig();
  Start();
  EXPECT_EQ(*Call("GetAutoScreenshotStatus"),
            (Json{{"enabled", false}, {"state", "off"}, {"secondsUntilNext", 0}, {"lastPressedAt", ""}, {"error", ""}}));
  Json sent{{"enabled", true},
            {"binding", {{"kind", "mouse"}, {"code", "KeyP"}, {"mouseButton", 3}, {"keyLabel", "Mouse 4"}}}};
  auto saved = Call("SetAutoScreenshotSettings", Json::array({sent}));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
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
  EXPECT_EQ((*Call("GetAutoScreenshotStatus"))["state"], "waiting-for-game");

  const std::pair<Json, std::string> refused[] = {
      {Json{{"enabled", true}}, "record your in-game screenshot binding before enabling automatic screenshots"},
      {Json{{"enabled", false}, {"intervalSeconds", 61}}, "screenshot interval must be between 10 and 60 seconds"},
      {Json{{"enabled", true}, {"binding", {{"kind", "keyboard"}, {"code", "F4"}, {"alt", true}}}},
       "Windows system shortcuts cannot be used for automatic screenshots"},
      {Json{{"binding", {{"kind", true}}}},
       "invalid automatic screenshot settings: value of \"binding.kind\" must be a string"},
  };
  for (const auto& [settings, error] : refused) {
    auto result = Call("SetAutoScreenshotSettings", Json::array({settings}));
    ASSERT_FALSE(result.ok()) << settings.dump();
    EXPECT_EQ(result.error().message(), error);
  }
  EXPECT_EQ(SavedFile()["autoScreenshot"], normalized);

  // SaveConfig normalises too, and refuses what cannot be used.
  Json config = *Call("GetConfig");
  config["autoScreenshot"] = Json{{"enabled", true}, {"intervalSeconds", 5}, {"binding", nullptr}};
  auto refused_save = Call("SaveConfig", Json::array({config}));
  ASSERT_FALSE(refused_save.ok());
  EXPECT_EQ(refused_save.error().message(), "screenshot interval must be between 10 and 60 seconds");
  config["autoScreenshot"] = Json{{"enabled", false}};
  ASSERT_TRUE(Call("SaveConfig", Json::array({config})).ok());
  EXPECT_EQ(SavedFile()["autoScreenshot"], (Json{{"enabled", false}, {"intervalSeconds", 30}, {"binding", nullptr}}));
  EXPECT_EQ((*Call("GetAutoScreenshotStatus"))["state"], "off");
}

TEST_F(AppScreenshotsTest, UnusableSavedSettingsAreSwitchedOffAtLoad) {
  WriteConfig({{"autoScreenshot", {{"enabled", true}, {"intervalSeconds", 20}}}});
  Start();
  EXPECT_EQ((*Call("GetConfig"))["autoScreenshot"],
            (Json{{"enabled", false}, {"intervalSeconds", 30}, {"binding", nullptr}}));
  EXPECT_EQ((*Call("GetAutoScreenshotStatus"))["state"], "off");
}

TEST_F(AppScreenshotsTest, ShutdownStopsBothLoops) {
  WriteConfig();
  Start();
  app_->Shutdown();
  auto late = Call("SetAutoScreenshotSettings", Json::array({Json{{"enabled", false}, {"intervalSeconds", 40}}}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "automatic screenshots have been stopped");
  app_.reset();
}

}  // namespace
}  // namespace skelda::app
