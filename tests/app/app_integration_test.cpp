/*
 * Tests the App's web-map integration over its bound methods, using the shared web-map fixture and
 * its remote-control service. AppIntegrationTest adds a fixed site URL and records each URL the
 * App opens, guarded by a mutex so the App's calls and the test's reads do not race. The tests
 * cover starts refused for bad config, a start stuck on a silent link, the running lifecycle, an
 * automatic start that processes a screenshot, and debug log lines that follow the setting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "app/app_harness.h"
#include "fakes/remote_control_service.h"
#include "fakes/tunnel_relays.h"
#include "common/eventually.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

using core::Json;

class AppIntegrationTest : public testing::AppOnWebMapTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the clock, remote URL and quest folder are already set when
    // the site URL is added.
    AppOnWebMapTest::SetUp();
    app_.services.endpoints.webmap_site_url = "https://map.test/";
    app_.services.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return core::Status::Ok();
    };
  }
  std::string LastOpened() {
    std::lock_guard lock(mutex_);
    // Returns an empty string when nothing has been opened yet.
    return opened_.empty() ? "" : opened_.back();
  }

  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(AppIntegrationTest, StartRefusesWhatCannotRun) {
  WriteConfig();
  app_.Start();
  const Json good = *app_.Call("GetConfig");
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  } cases[] = {
      {"remoteId", "your_remote_id_here", "remote ID not configured"},
      {"screenshotDir", "", "screenshot directory not configured"},
      {"screenshotDir", "/does/not/exist",
       "failed to start screenshot monitoring: screenshot directory does not exist: /does/not/exist"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the good config with one key changed, saved before starting, so
    // only that key can cause the refusal.
    Json changed = good;
    changed[c.key] = c.value;
    ASSERT_TRUE(app_.Call("SaveConfig", Json::array({changed})).ok());
    auto started = app_.Call("StartIntegration");
    ASSERT_FALSE(started.ok()) << c.error;
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_EQ(*app_.Call("IsRunning"), false);
  }
  // No case emits a started event.
  EXPECT_TRUE(app_.events.Named("integration:started").empty());
}

TEST_F(AppIntegrationTest, StatusAnswersWhileAStartWaitsOnASilentLinkAndStopEndsIt) {
  testing::SilentListener silent;  // accepts TCP, never answers the WebSocket upgrade
  app_.services.endpoints.webmap_remote_url = silent.Url("ws");
  WriteConfig();
  app_.Start();
  // The start blocks on the silent link, so it runs asynchronously. Accepted() reaching 1 shows it
  // is stuck in the handshake.
  auto started = std::async(std::launch::async, [&] { return app_.Call("StartIntegration"); });
  ASSERT_TRUE(testing::Eventually([&] { return silent.Accepted() == 1; }));

  // Each read method must answer within kPatience while the start is still pending, so none of
  // them waits behind the start.
  for (const char* method : {"GetStatus", "GetConfig", "IsRunning", "GetLogs"}) {
    auto answer = std::async(std::launch::async, [&] { return app_.Call(method); });
    ASSERT_EQ(answer.wait_for(testing::kPatience), std::future_status::ready) << method;
    EXPECT_TRUE(answer.get().ok()) << method;
  }
  EXPECT_EQ(*app_.Call("IsRunning"), false);
  EXPECT_EQ((*app_.Call("GetStatus"))["isRunning"], false);

  // Stopping cancels the pending start. A stopped event is still sent even though started never
  // was.
  ASSERT_TRUE(app_.Call("StopIntegration").ok());
  auto result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "integration start was cancelled");
  EXPECT_EQ(*app_.Call("IsRunning"), false);
  EXPECT_TRUE(app_.events.Named("integration:started").empty());
  ASSERT_TRUE(app_.events.WaitFor("integration:stopped"));
}

TEST_F(AppIntegrationTest, RunningLifecycleOverTheBoundMethods) {
  WriteConfig();
  app_.Start();
  // A snapshot of the stopped status; after a full run and a stop, the status must equal it again.
  auto stopped_status = *app_.Call("GetStatus");
  ASSERT_TRUE(app_.Call("OpenCartographBrowser").ok());
  EXPECT_EQ(LastOpened(), "https://map.test/");
  ASSERT_TRUE(app_.app().OpenCartographMap().ok());
  // The map link adds ?connection= with the config's remote ID AB12.
  EXPECT_EQ(LastOpened(), "https://map.test/?connection=AB12");

  ASSERT_TRUE(app_.Call("StartIntegration").ok());
  ASSERT_TRUE(app_.events.WaitFor("integration:started"));
  auto again = app_.Call("StartIntegration");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "integration is already running");
  ASSERT_TRUE(remote_.WaitForHandshakes(1));
  // The session ID is the remote ID AB12 with "-tm" appended.
  EXPECT_EQ(remote_.Handshakes()[0].target, "/?sessionid=AB12-tm");
  ASSERT_TRUE(app_.events.WaitFor("integration:connected"));
  EXPECT_TRUE(app_.Call("TestConnection").ok());

  auto status = *app_.Call("GetStatus");
  EXPECT_EQ(status["isRunning"], true);
  EXPECT_EQ(status["connected"], true);
  EXPECT_TRUE(status.contains("availableMaps"));
  EXPECT_TRUE(status.contains("config"));

  // An unknown name keeps the previous override and still reports it.
  ASSERT_TRUE(app_.Call("SetManualMapOverride", Json::array({"bigmap"})).ok());
  ASSERT_TRUE(app_.Call("SetManualMapOverride", Json::array({"atlantis"})).ok());
  auto overrides = app_.events.Named("map:manualOverride");
  ASSERT_EQ(overrides.size(), 2u);
  // Setting "bigmap" reports map "customs". The unknown "atlantis" leaves that override in place
  // and reports "customs" again.
  EXPECT_EQ(overrides[0], (Json{{"map", "customs"}}));
  EXPECT_EQ(overrides[1], (Json{{"map", "customs"}}));
  ASSERT_TRUE(app_.app().OpenCartographMap().ok());
  // The map link now includes the override's path, /map/customs.
  EXPECT_EQ(LastOpened(), "https://map.test/map/customs?connection=AB12");
  ASSERT_TRUE(app_.Call("ClearManualMapOverride").ok());
  EXPECT_EQ(app_.events.Named("map:manualOverride").back(), (Json{{"map", ""}}));

  // The arguments are x, y, z, rotation and map. The integer arguments reach the remote as doubles
  // (2 as 2.0).
  ASSERT_TRUE(app_.Call("InjectPosition", Json::array({1.5, 2, 3, 90, "woods"})).ok());
  ASSERT_TRUE(remote_.WaitForMessages(2));
  auto sent = remote_.JsonMessages();
  EXPECT_EQ(sent.back()["data"], (Json{{"type", "playerPosition"}, {"map", "woods"},
                                       {"position", {{"x", 1.5}, {"y", 2.0}, {"z", 3.0}}}, {"rotation", 90.0}}));
  // The same map written "Woods" is refused, so map names are matched case-sensitively here.
  auto refused = app_.Call("InjectPosition", Json::array({1, 2, 3, 0, "Woods"}));
  ASSERT_FALSE(refused.ok());

  ASSERT_TRUE(app_.Call("StopIntegration").ok());
  ASSERT_TRUE(app_.events.WaitFor("integration:stopped"));
  auto twice = app_.Call("StopIntegration");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "integration is not running");
  EXPECT_EQ(*app_.Call("GetStatus"), stopped_status);
  // Once stopped, every running-only method gives the same "not running" refusal.
  const std::pair<const char*, Json> calls[] = {{"SetManualMapOverride", Json::array({"woods"})},
                                                 {"ClearManualMapOverride", Json::array()},
                                                 {"InjectPosition", Json::array({1, 2, 3, 0, "woods"})}};
  for (const auto& [method, args] : calls) {
    auto r = app_.Call(method, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "integration is not running");
  }
}

TEST_F(AppIntegrationTest, StartsByItselfWhenAutoConnectAndSetupAreOn) {
  // The config alone starts the integration, with no call from the page.
  WriteConfig({{"autoConnect", true}, {"setupComplete", true}});
  app_.Start();
  ASSERT_TRUE(app_.events.WaitFor("integration:started"));
  EXPECT_EQ(*app_.Call("IsRunning"), true);
  ASSERT_TRUE(remote_.WaitForHandshakes(1));

  // A screenshot in a folder named after a map reaches the page as processed.
  std::ofstream(shots_ + "/woods 2024-05-01[13-45]_1.00, 2.00, 3.00_0.0, 0.0, 0.0, 1.0 (0).png") << "png";
  ASSERT_TRUE(app_.events.WaitFor("integration:screenshotProcessed"));
  auto result = app_.events.Named("integration:screenshotProcessed")[0];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["positionData"]["map"], "woods");
}

// The integration logs through the App: with debug logging on its debug lines
// reach the application log, with it off they are not even built; the info
// lines are the same either way.
class AppScreenshotLogTest : public AppIntegrationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AppScreenshotLogTest, DebugLinesOfAScreenshotFollowTheSetting) {
  const bool debug = GetParam();
  WriteConfig({{"autoConnect", true}, {"setupComplete", true}, {"debugLogging", debug}});
  app_.Start();
  ASSERT_TRUE(app_.events.WaitFor("integration:started"));
  ASSERT_TRUE(remote_.WaitForHandshakes(1));
  // The App's debug flag mirrors the config's debugLogging.
  EXPECT_EQ(app_.app().DebugEnabled(), debug);
  const std::string shot = shots_ + "/woods 2024-05-01[13-45]_1.00, 2.00, 3.00_0.0, 0.0, 0.0, 1.0 (0).png";
  std::ofstream(shot) << "png";
  ASSERT_TRUE(app_.events.WaitFor("integration:screenshotProcessed"));
  const Json logs = *app_.Call("GetLogs");
  // Matches on the level and a message prefix (rfind at 0), because the lines carry more text
  // after these starts.
  auto has = [&](const std::string& level, const std::string& start) {
    for (const auto& e : logs) {
      if (e["level"] == level && e["message"].get<std::string>().rfind(start, 0) == 0) return true;
    }
    return false;
  };
  // The info line appears whether debug logging is on or off.
  EXPECT_TRUE(has("info", "✅ Detected as EFT screenshot: " + shot));
  EXPECT_EQ(has("debug", "🎯 Analyzing screenshot: woods 2024-05-01"), debug);
  EXPECT_EQ(has("debug", "📍 Position detected: x=1.00, y=2.00, z=3.00"), debug);
  EXPECT_EQ(has("debug", "Screenshot processed: 1.00, 2.00, 3.00 on woods"), debug);
}

// Names the two instances by their parameter, On and Off.
INSTANTIATE_TEST_SUITE_P(DebugLogging, AppScreenshotLogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace skelda::app
