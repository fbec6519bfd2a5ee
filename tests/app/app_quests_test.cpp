/*
 * Checks the App's quest-tracker methods against a fake tracker service. SetUp starts the fake
 * with token tok-1 holding the GP and WP permissions, then builds the App on a temp HOME and binds
 * its methods to registry_. Configure saves the fake's URL, a token and a game mode through
 * GetConfig and SaveConfig, and tests then call ValidateQuestToken and GetQuestProgress. The fake
 * records each request so a test can check what it was asked.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "bridge/registry.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "fakes/tracker_service.h"

namespace skelda::app {
namespace {

using core::Json;

class AppQuestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker_.Start().ok());
    // The fake accepts tok-1 with both permissions until a test narrows them.
    tracker_.SetToken("tok-1", {"GP", "WP"});
    setenv("HOME", dir_.path().c_str(), 1);
    AppServices services;
    services.clock = &core::SystemClock();
    services.open_url = [](const std::string&) { return core::Status::Ok(); };
    app_ = std::make_unique<App>(dir_.path(), services);
    app_->BindMethods(registry_);
    app_->Startup(&events_);
  }
  void TearDown() override { tracker_.Stop(); }

  void Configure(const std::string& token, const std::string& mode) {
    Json c = *registry_.Call("GetConfig", Json::array());
    c["tarkovTrackerUrl"] = tracker_.BaseUrl();
    c["tarkovTrackerToken"] = token;
    c["tarkovTrackerGameMode"] = mode;
    ASSERT_TRUE(registry_.Call("SaveConfig", Json::array({c})).ok());
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", nullptr};
  testing::TrackerService tracker_;
  testing::RecordingEventSink events_;
  bridge::Registry registry_;
  std::unique_ptr<App> app_;
};

TEST_F(AppQuestsTest, TokenChecksUseTheSavedSettings) {
  // Called before Configure, so no token is saved yet.
  auto none = registry_.Call("ValidateQuestToken", Json::array());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no token configured");

  Configure("tok-1", "pvp");
  EXPECT_TRUE(registry_.Call("ValidateQuestToken", Json::array()).ok());

  // Removing WP makes validation fail. The failure is logged without the token itself appearing
  // anywhere in the logs.
  tracker_.SetToken("tok-1", {"GP"});
  auto lacking = registry_.Call("ValidateQuestToken", Json::array());
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error().message(), "token does not have Write Progression (WP) permission");
  auto logs = *registry_.Call("GetLogs", Json::array());
  EXPECT_EQ(logs.back()["message"], "Token validation failed: token does not have Write Progression (WP) permission");
  EXPECT_EQ(logs.dump().find("tok-1"), std::string::npos);
}

TEST_F(AppQuestsTest, ProgressAsksForTheSavedGameMode) {
  tracker_.SetProgress(Json{{"data", {{"tasksProgress", Json::array({Json{{"id", "a"}, {"complete", true}},
                                                                     Json{{"id", "b"}, {"invalid", true}}})},
                                      {"userId", "u"}}},
                            {"meta", {{"self", "u"}}}});
  struct Case {
    const char* mode;
    const char* asked;
  } cases[] = {{"pve", "pve"}, {"arena", "pvp"}, {"", "pvp"}};
  for (const auto& c : cases) {
    Configure("tok-1", c.mode);
    auto progress = registry_.Call("GetQuestProgress", Json::array());
    ASSERT_TRUE(progress.ok()) << progress.error().message();
    EXPECT_EQ((*progress)["data"]["tasksProgress"].size(), 2u);
    EXPECT_EQ(tracker_.Requests().back().gamemode_query, c.asked) << c.mode;
  }
}

}  // namespace
}  // namespace skelda::app
