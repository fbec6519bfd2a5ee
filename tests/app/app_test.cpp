/*
 * Drives the App through its bound methods the way the page does, using a temporary data folder
 * and home, then checks what lands in config.json, in the memory log and in the log:added events
 * sent to the page. Start-up loads the configuration, or creates one, and replaces a placeholder
 * or unreadable file. SaveConfig validates the whole document, writes it, and from then on hides
 * the saved tracker token in later log lines. The log keeps a bounded window of entries and
 * forwards them to the page in batches on a timer. One test drives that timer directly on AppLog,
 * with a fake clock and a critical path.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/app_harness.h"
#include "app/app_log.h"
#include "core/critical_path.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

using core::Json;
using testing::TempDir;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at a temporary folder for the whole test.
    setenv("HOME", home_.path().c_str(), 1);
    app_.services.clock = &core::SystemClock();
    // URLs are recorded instead of opened, so tests can check which ones were asked for.
    app_.services.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return core::Status::Ok();
    };
  }
  // Matches exact message text only.
  static bool HasMessage(const Json& logs, const std::string& text) {
    for (const auto& e : logs) {
      if (e["message"] == text) return true;
    }
    return false;
  }

  TempDir dir_;
  TempDir home_;
  testing::ScopedEnv home_env_{"HOME", nullptr};
  // Unset in case the environment carries a remote id, so the App's own handling is what the tests
  // see.
  testing::ScopedEnv remote_env_{"TARKOV_REMOTE_ID", nullptr};
  std::vector<std::string> opened_;
  testing::AppHarness app_{dir_.path()};
};

// With no config.json, start-up generates a four-character id of capitals and digits and saves it.
TEST_F(AppTest, FirstStartWritesConfigWithGeneratedRemoteId) {
  app_.Start();
  auto saved = Json::parse(dir_.Read("config.json"));
  std::string id = saved["remoteId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Z0-9]{4}")));
  EXPECT_EQ(*app_.Call("GetConfig"), saved);
  auto logs = *app_.Call("GetLogs");
  EXPECT_TRUE(HasMessage(logs, "Application started"));
  EXPECT_TRUE(HasMessage(logs, "Generated Remote ID: " + id));
  EXPECT_TRUE(HasMessage(logs, "Configuration saved successfully"));
  // GetDataDir answers the folder the harness was built on.
  EXPECT_EQ(app_.Call("GetDataDir")->get<std::string>(), dir_.path());
  // Log lines reach the page asynchronously, so the test waits for the event.
  EXPECT_TRUE(app_.events.WaitFor("log:added"));
}

TEST_F(AppTest, PlaceholderRemoteIdIsReplacedAndSaved) {
  // The placeholder id counts as unset and is replaced, while the other stored fields survive the
  // save.
  dir_.Write("config.json", R"({"remoteId":"your_remote_id_here","logsDir":"/logs"})");
  app_.Start();
  auto saved = Json::parse(dir_.Read("config.json"));
  EXPECT_NE(saved["remoteId"], "your_remote_id_here");
  EXPECT_EQ(saved["logsDir"], "/logs");
  // The save also fills in a 36-character party client id.
  EXPECT_EQ(saved["partySettings"]["clientId"].get<std::string>().size(), 36u);
}

TEST_F(AppTest, CorruptConfigIsKeptAsideAndDefaultsUsed) {
  dir_.Write("config.json", R"({"remoteId":"AB12", broken)");
  app_.Start();
  std::vector<std::string> broken;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // The unreadable file is renamed with a config.json.broken- prefix. Exactly one such file must
    // exist, and it must keep the original bytes.
    if (entry.path().filename().string().rfind("config.json.broken-", 0) == 0) broken.push_back(entry.path());
  }
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(testing::ReadFile(broken[0]), R"({"remoteId":"AB12", broken)");
  auto fresh = Json::parse(dir_.Read("config.json"));
  // A new default config is written in its place, as the 1000 ms throttle shows.
  EXPECT_EQ(fresh["positionUpdateThrottleMs"], 1000);
  EXPECT_TRUE(HasMessage(*app_.Call("GetLogs"), "⚠️  The unreadable configuration was kept as " + broken[0]));
}

TEST_F(AppTest, SaveConfigRoundTripsAndAbsentKeysBecomeZero) {
  app_.Start();
  Json sent = *app_.Call("GetConfig");
  sent["remoteId"] = "ZZ99";
  // Keys removed from the sent config are not kept from the old one; they read back as zero or
  // false.
  sent["monitorOptions"].erase("debounceTimeMs");
  sent.erase("darkMode");
  ASSERT_TRUE(app_.Call("SaveConfig", Json::array({sent})).ok());
  Json now = *app_.Call("GetConfig");
  EXPECT_EQ(now["remoteId"], "ZZ99");
  EXPECT_EQ(now["monitorOptions"]["debounceTimeMs"], 0);
  EXPECT_EQ(now["darkMode"], false);
  EXPECT_EQ(Json::parse(dir_.Read("config.json")), now);

  auto missing = app_.Call("SaveConfig", Json::array());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "configuration is required");
  // A wrongly typed field refuses the whole config and leaves it unchanged.
  auto bad = app_.Call("SaveConfig", Json::array({Json{{"autoConnect", "yes"}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(*app_.Call("GetConfig"), now);  // nothing changed
}

TEST_F(AppTest, TrackerTokenNeverReachesTheLog) {
  app_.Start();
  Json c = *app_.Call("GetConfig");
  c["tarkovTrackerToken"] = "tok-SECRET-123";
  ASSERT_TRUE(app_.Call("SaveConfig", Json::array({c})).ok());
  // Once saved, the token is replaced by [redacted] in any later log line.
  app_.app().Warning("request failed with header Bearer tok-SECRET-123");
  EXPECT_TRUE(HasMessage(*app_.Call("GetLogs"), "request failed with header Bearer [redacted]"));
  app_.app().FlushLog();
  // After flushing, none of the page events carry the token either.
  for (const auto& e : app_.events.Named("log:added")) {
    EXPECT_EQ(e["message"].get<std::string>().find("tok-SECRET"), std::string::npos);
  }
}

TEST_F(AppTest, ShortTrackerTokenSavesAndLeavesOtherWordsAlone) {
  app_.Start();
  // Each short token also occurs inside ordinary words (e, red and ct all appear in redacted), yet
  // only the standalone token is replaced and the save message stays whole.
  for (const char* token : {"e", "red", "ct"}) {
    Json c = *app_.Call("GetConfig");
    c["tarkovTrackerToken"] = token;
    ASSERT_TRUE(app_.Call("SaveConfig", Json::array({c})).ok()) << token;
    app_.app().Info(std::string("token check for ") + token + " redacted");
    EXPECT_TRUE(HasMessage(*app_.Call("GetLogs"), "token check for [redacted] redacted")) << token;
  }
  EXPECT_TRUE(HasMessage(*app_.Call("GetLogs"), "Configuration saved successfully"));
}

TEST_F(AppTest, ConfigurationThatCannotBeSerialisedDoesNotStopStartUp) {
  const std::string stored = R"({"remoteId":"your_remote_id_here"})";
  dir_.Write("config.json", stored);
  // This folder override makes the configuration fail to serialise, and the placeholder id forces
  // a save at start-up, so the failure is reached.
  testing::ScopedEnv bad_folder("TARKOV_SCREENSHOT_DIR", "/shots/\xff\xfe");
  app_.Start();
  auto logs = *app_.Call("GetLogs");
  bool marshal_logged = false;
  for (const auto& e : logs) {
    marshal_logged |= e["message"].get<std::string>().rfind("Failed to marshal configuration: ", 0) == 0;
  }
  EXPECT_TRUE(marshal_logged);
  EXPECT_TRUE(app_.Call("GetConfig").ok());
  EXPECT_EQ(dir_.Read("config.json"), stored);  // the stored file is left as it was
  // The App still answers status calls after the failure.
  EXPECT_TRUE(app_.Call("GetStatus").ok());
}

TEST_F(AppTest, LogKeepsNewest500AndCountsLevels) {
  app_.Start();
  // ClearLogs leaves one entry saying it did so.
  ASSERT_TRUE(app_.Call("ClearLogs").ok());
  auto logs = *app_.Call("GetLogs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], "Logs cleared");
  for (int i = 0; i < 500; ++i) app_.app().Info("line " + std::to_string(i));
  logs = *app_.Call("GetLogs");
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs[0]["message"], "line 0");
  app_.app().Log().Warning("from the overlay");
  logs = *app_.Call("GetLogs");
  EXPECT_EQ(logs[0]["message"], "line 1");
  EXPECT_EQ(logs[499]["level"], "WARNING");
  auto stats = *app_.Call("GetLogStats");
  EXPECT_EQ(stats, (Json{{"info", 499}, {"warning", 1}, {"error", 0}, {"debug", 0}, {"total", 500}}));
}

TEST_F(AppTest, LinesReachThePageInOrderAndNoneIsLostAtShutdown) {
  app_.Start();
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("line " + std::to_string(i));
    app_.app().Info(sent.back());
  }
  app_.Stop();  // straight after the last line: the log is written out on the way down
  std::vector<std::string> heard;
  for (const auto& e : app_.events.Named("log:added")) {
    const std::string message = e["message"];
    if (message.rfind("line ", 0) == 0) heard.push_back(message);
  }
  // Every line arrives once and in the order it was logged.
  EXPECT_EQ(heard, sent);
}

TEST_F(AppTest, DebugLinesFollowTheSetting) {
  app_.Start();
  app_.app().FlushLog();
  auto before = app_.events.Named("log:added").size();
  EXPECT_FALSE(app_.app().DebugEnabled());  // so components skip building debug lines
  // With debug off, the call succeeds but adds nothing to the memory log or to the page events.
  ASSERT_TRUE(app_.Call("Debug", Json::array({"hidden"})).ok());
  app_.app().FlushLog();
  EXPECT_EQ(app_.events.Named("log:added").size(), before);
  EXPECT_FALSE(HasMessage(*app_.Call("GetLogs"), "hidden"));
  Json c = *app_.Call("GetConfig");
  c["debugLogging"] = true;
  // Turning debugLogging on through SaveConfig takes effect at once.
  ASSERT_TRUE(app_.Call("SaveConfig", Json::array({c})).ok());
  EXPECT_TRUE(app_.app().DebugEnabled());
  ASSERT_TRUE(app_.Call("Debug", Json::array({"shown"})).ok());
  auto logs = *app_.Call("GetLogs");
  // A debug entry has exactly these three fields, with the lowercase level debug.
  EXPECT_EQ(logs.back(), (Json{{"timestamp", logs.back()["timestamp"]}, {"level", "debug"}, {"message", "shown"}}));
}

// A line logged on a critical path (a screenshot on its way) is in the memory
// log at once, but the batch timer that writes it out is armed only when the
// path is over: arming it would wake the clock's thread.
TEST(AppLogTest, BatchTimerWaitsForTheEndOfACriticalPath) {
  core::FakeClock clock;
  testing::RecordingEventSink page;
  // The log sends page events to the recording sink and arms its timers on the fake clock.
  AppLog log("", clock, page);
  {
    core::CriticalPath critical;
    log.Info("Processing screenshot: a.png (1 bytes)");
    log.Info("second line");
    EXPECT_EQ(log.GetLogs().size(), 2u);
    // Both lines are already in memory, but no timer waits on the clock yet.
    EXPECT_EQ(clock.Waiters(), 0u);
  }
  EXPECT_EQ(clock.Waiters(), 1u);  // one timer for the whole batch
  // Advancing 10 ms fires the batch timer, which sends both lines in order.
  clock.AdvanceAndRun(std::chrono::milliseconds(10));
  auto sent = page.Named("log:added");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["message"], "Processing screenshot: a.png (1 bytes)");
  EXPECT_EQ(sent[1]["message"], "second line");

  // Off a critical path the timer is armed with the line, as before.
  log.Warning("off the path");
  // The batch timer has already fired, so this waiter is a fresh timer armed by the warning.
  EXPECT_EQ(clock.Waiters(), 1u);
}

TEST_F(AppTest, ExportLogsWritesOneLinePerEntry) {
  app_.Start();
  auto path = app_.Call("ExportLogs");
  ASSERT_TRUE(path.ok()) << path.error().message();
  std::string p = *path;
  // The export goes to a logs folder inside the data folder, named with the date and a six-digit
  // time.
  EXPECT_TRUE(std::regex_match(p, std::regex(dir_.path() + "/logs/morvane-\\d{4}-\\d{2}-\\d{2}-\\d{6}\\.log")));
  std::ifstream in(p);
  std::string first;
  std::getline(in, first);
  // Each line is [timestamp] [level] message, with the timestamp in UTC or with an offset.
  EXPECT_TRUE(std::regex_match(first, std::regex("\\[\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})\\] "
                                                 "\\[info\\] Application started")));
}

TEST_F(AppTest, StoppedStatusAndLinks) {
  app_.Start();
  auto status = *app_.Call("GetStatus");
  // Before the integration starts, status reports not running but configured, with no position and
  // idle screenshot counters, and it leaves out the map and config fields.
  EXPECT_EQ(status["isRunning"], false);
  EXPECT_EQ(status["isConfigured"], true);
  EXPECT_EQ(status["lastPosition"], nullptr);
  EXPECT_EQ(status["screenshot"], (Json{{"isMonitoring", false}, {"processedCount", 0}, {"pendingCount", 0}}));
  EXPECT_FALSE(status.contains("manualMapOverride"));
  EXPECT_FALSE(status.contains("availableMaps"));
  EXPECT_FALSE(status.contains("config"));
  EXPECT_EQ(*app_.Call("IsRunning"), false);

  auto test = app_.Call("TestConnection");
  ASSERT_FALSE(test.ok());
  // Testing the connection needs the integration to be running.
  EXPECT_EQ(test.error().message(), "integration is not running - start the integration to test connection");

  auto empty = app_.Call("OpenURL", Json::array({""}));
  ASSERT_FALSE(empty.ok());
  // An empty URL is refused, so open_url records nothing for it.
  EXPECT_EQ(empty.error().message(), "url is required");
  ASSERT_TRUE(app_.Call("OpenURL", Json::array({"https://example.org/x"})).ok());
  ASSERT_TRUE(app_.Call("OpenCartographBrowser").ok());
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], "https://example.org/x");
  // The browser link ends in a slash; only its last character is checked.
  EXPECT_EQ(opened_[1].back(), '/');
  auto maps = *app_.Call("GetAvailableMaps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps[0].size(), 2u);
  EXPECT_TRUE(maps[0].contains("id") && maps[0].contains("displayName"));
  // Each map has exactly id and displayName, and the list is sorted strictly by displayName.
  for (std::size_t i = 1; i < maps.size(); ++i) EXPECT_LT(maps[i - 1]["displayName"], maps[i]["displayName"]);
  auto wrong = app_.Call("OpenURL", Json::array({42}));
  ASSERT_FALSE(wrong.ok());
  // A wrongly typed argument is refused by the binding, with a message naming the method and the
  // argument position.
  EXPECT_EQ(wrong.error().message(), "OpenURL: argument 1 must be a string");
}

}  // namespace
}  // namespace skelda::app
