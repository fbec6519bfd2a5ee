/*
 * Tests loading, serializing and writing the configuration, plus its auto-start and quest-tracking
 * rules. LoadConfigTest scopes HOME and each TARKOV_ variable the loader reads, then points HOME
 * at a temporary folder, so defaults that depend on the home folder or the environment start from
 * a known state. Each loading test writes config.json into that folder and loads it through Load.
 * Other tests build a Config from CreateDefaultConfig, alter fields and check Serialize, ToJson,
 * MergeJson or WriteConfigFile.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fakes/fake_file_system.h"
#include "fakes/temp_dir.h"

namespace skelda::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class LoadConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are destroyed in reverse declaration order, so test_home_ restores HOME first and
  // home_ then restores the value from before the test.
  ScopedEnv home_{"HOME", nullptr};
  ScopedEnv remote_{"TARKOV_REMOTE_ID", nullptr};
  ScopedEnv shots_{"TARKOV_SCREENSHOT_DIR", nullptr};
  ScopedEnv url_{"TARKOV_TRACKER_URL", nullptr};
  ScopedEnv token_{"TARKOV_TRACKER_TOKEN", nullptr};
  ScopedEnv quest_{"TARKOV_ENABLE_QUEST_TRACKING", nullptr};

  std::optional<ScopedEnv> test_home_;

  void SetUp() override { test_home_.emplace("HOME", dir_.path().c_str()); }
  // Overwrites the same config.json on every call, so the looped cases below reuse one file.
  core::Result<Config> Load(const std::string& json) {
    dir_.Write("config.json", json);
    return LoadConfig(dir_.File("config.json"));
  }
};

// Only remoteId is given, so every other field shows its default, including a 36-character client
// id filled in when the file has none.
TEST_F(LoadConfigTest, OnlyRemoteIdKeepsEveryOtherDefault) {
  auto c = Load(R"({"remoteId":"AB12"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->remote_id, "AB12");
  EXPECT_EQ(c->position_update_throttle_ms, 1000);
  EXPECT_TRUE(c->dark_mode);
  EXPECT_EQ(c->monitor_options.debounce_time_ms, 500);
  EXPECT_EQ(c->reconnect_options.max_reconnect_attempts, 10);
  EXPECT_EQ(c->update_settings.update_channel, "stable");
  EXPECT_EQ(c->party_settings.provider, "supabase");
  EXPECT_EQ(c->party_settings.client_id.size(), 36u);
#ifndef _WIN32  // the home folder is the profile's known folder on Windows, which HOME does not move
  // No Pictures folder exists under the temporary HOME, so the Documents path is the one chosen.
  EXPECT_EQ(c->screenshot_dir, dir_.path() + "/Documents/Escape from Tarkov/Screenshots");
#endif
  EXPECT_EQ(c->tarkov_tracker_url, "https://tarkovtracker.io/api/v2");
  EXPECT_FALSE(c->dismissed_notices.has_value());
}

// The unknown key is ignored rather than rejected, and siblings of the nested keys that are given
// keep their defaults (ignore_initial false, enabled true).
TEST_F(LoadConfigTest, NestedObjectsMergeKeyByKey) {
  auto c = Load(R"({"monitorOptions":{"debounceTimeMs":200},"partySettings":{"displayName":"Kappa"},
                   "unknownKey":{"x":1},"setupProgress":{"step":"logs"}})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->monitor_options.debounce_time_ms, 200);
  EXPECT_FALSE(c->monitor_options.ignore_initial);
  EXPECT_EQ(c->party_settings.display_name, "Kappa");
  EXPECT_TRUE(c->party_settings.enabled);
  ASSERT_TRUE(c->setup_progress.has_value());
  EXPECT_EQ(c->setup_progress->step, "logs");
}

#ifndef _WIN32  // the home folder is the profile's known folder on Windows, which HOME does not move
// With the Pictures folder present, it is chosen over the Documents path that the first test gets.
TEST_F(LoadConfigTest, PicksTheFirstExistingScreenshotFolder) {
  std::filesystem::create_directories(dir_.path() + "/Pictures/Escape from Tarkov");
  auto c = Load("{}");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->screenshot_dir, dir_.path() + "/Pictures/Escape from Tarkov");
}
#endif

TEST_F(LoadConfigTest, EnvironmentOverridesApplyAfterTheFile) {
  struct Case {
    const char* value;
    bool file_setting;
    bool want;
  } cases[] = {{"yes", true, false}, {"1", false, true}, {"true", false, true}, {"TRUE", true, false}};
  for (const auto& c : cases) {
    // Scoped to one iteration, so each case starts without the previous case's value.
    ScopedEnv quest("TARKOV_ENABLE_QUEST_TRACKING", c.value);
    auto loaded = Load(std::string(R"({"enableQuestTracking":)") + (c.file_setting ? "true" : "false") + "}");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->enable_quest_tracking, c.want) << c.value;
  }
  ScopedEnv id("TARKOV_REMOTE_ID", "ENV1");
  ScopedEnv shots("TARKOV_SCREENSHOT_DIR", "/nowhere/shots");
  // An empty variable does not override, so the file's token "keep" survives.
  ScopedEnv empty("TARKOV_TRACKER_TOKEN", "");
  auto loaded = Load(R"({"remoteId":"FILE","tarkovTrackerToken":"keep"})");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->remote_id, "ENV1");
  EXPECT_EQ(loaded->screenshot_dir, "/nowhere/shots");
  EXPECT_EQ(loaded->tarkov_tracker_token, "keep");
}

// Each stage prefixes its own message. The fake file systems inject a failure into the existence
// check and into the read in turn, while the missing file shows the stat error passed through.
TEST_F(LoadConfigTest, FailuresNameTheirCause) {
  auto missing = LoadConfig(dir_.File("absent.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "config file not found: stat " + dir_.File("absent.json") +
                                         ": no such file or directory");

  dir_.Write("present.json", "{}");
  testing::FakeFileSystem cannot_tell, cannot_read;
  cannot_tell.exists_error = core::Error("stat: permission denied");
  cannot_read.read_error = core::Error("read: input/output error");
  EXPECT_EQ(LoadConfig(dir_.File("present.json"), cannot_tell).error().message(),
            "failed to access config file: stat: permission denied");
  EXPECT_EQ(LoadConfig(dir_.File("present.json"), cannot_read).error().message(),
            "failed to read config file: read: input/output error");

  // Type errors name the offending key, with nested keys written as a dotted path such as
  // monitorOptions.debounceTimeMs.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{not json", "failed to parse config file: invalid JSON"},
      {"[1,2]", "failed to parse config file: configuration must be a JSON object"},
      {R"({"autoConnect":"yes"})", "failed to parse config file: value of \"autoConnect\" must be true or false"},
      {R"({"monitorOptions":{"debounceTimeMs":1.5}})",
       "failed to parse config file: value of \"monitorOptions.debounceTimeMs\" must be a whole number"},
      {R"({"partySettings":[]})", "failed to parse config file: value of \"partySettings\" must be an object"},
  };
  for (const auto& c : cases) {
    auto loaded = Load(c.json);
    ASSERT_FALSE(loaded.ok()) << c.json;
    EXPECT_EQ(loaded.error().message(), c.want);
  }
}

TEST(SerializeTest, KeysInOrderAndEmptyOptionalKeysLeftOut) {
  Config c = CreateDefaultConfig();
  c.remote_id = "AB12";
  std::string text = *Serialize(c);
  EXPECT_EQ(text.back(), '}');
  // The text opens with "{", a newline and two spaces, so remoteId as the first key starts at
  // index 1.
  EXPECT_EQ(text.find("\n  \"remoteId\": \"AB12\""), 1u);
  EXPECT_EQ(text.find("supabaseUrl"), std::string::npos);
  EXPECT_EQ(text.find("serverPort"), std::string::npos);
  EXPECT_EQ(text.find("setupProgress"), std::string::npos);
  std::vector<std::string> keys;
  const core::Json json = ToJson(c);
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  const std::vector<std::string> want = {
      "remoteId", "screenshotDir", "logsDir", "autoConnect", "autoProcessExisting", "positionUpdateThrottleMs",
      "debugLogging", "darkMode", "enableQuestTracking", "tarkovTrackerUrl", "tarkovTrackerToken",
      "tarkovTrackerGameMode", "monitorOptions", "reconnectOptions", "updateSettings", "partySettings",
      "dismissedNotices", "setupComplete", "autoScreenshot", "screenshotCleanupEnabled"};
  EXPECT_EQ(keys, want);

  c.party_settings.server_port = 7777;
  c.setup_progress = SetupProgress{"quests", "F12", true, false, "solo", "later", true, false};
  c.dismissed_notices = std::vector<std::string>{"n1"};
  // Merging the JSON onto ZeroConfig and serializing again must give identical text, with the
  // optionals set, so every field survives the round trip.
  auto back = MergeJson(ToJson(c), ZeroConfig());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*Serialize(*back), *Serialize(c));
}

// Auto-start needs autoConnect, setupComplete and a remote id other than the placeholder. Quest
// tracking needs the flag, a token and a non-empty URL.
TEST(ConfigRulesTest, AutoStartAndQuestTracking) {
  Config c = CreateDefaultConfig();
  c.auto_connect = c.setup_complete = true;
  c.remote_id = kRemoteIdPlaceholder;
  EXPECT_FALSE(c.ShouldAutoStart());
  c.remote_id = "AB12";
  EXPECT_TRUE(c.ShouldAutoStart());
  c.setup_complete = false;
  EXPECT_FALSE(c.ShouldAutoStart());

  c.enable_quest_tracking = true;
  EXPECT_FALSE(c.IsQuestTrackingConfigured());
  c.tarkov_tracker_token = "t";
  EXPECT_TRUE(c.IsQuestTrackingConfigured());
  c.tarkov_tracker_url.clear();
  EXPECT_FALSE(c.IsQuestTrackingConfigured());
}

TEST(SerializeTest, TextThatIsNotUtf8IsAnErrorNotAnException) {
  Config c = CreateDefaultConfig();
  // These bytes are not valid UTF-8, so Serialize must return an error that mentions UTF-8 instead
  // of throwing.
  c.screenshot_dir = "/home/user/\xff\xfeShots";
  auto text = Serialize(c);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message().find("UTF-8"), std::string::npos) << text.error().message();
}

TEST(WriteConfigFileTest, OwnerOnlyAndReplacedWhole) {
  TempDir dir;
  // Pre-filled with 10000 bytes, so a write that did not replace the whole file would leave
  // trailing x's behind.
  dir.Write("config.json", std::string(10000, 'x'));
  Config c = CreateDefaultConfig();
  ASSERT_TRUE(WriteConfigFile(dir.File("config.json"), *Serialize(c)).ok());
  EXPECT_EQ(dir.Read("config.json"), *Serialize(c));
#ifndef _WIN32  // Windows has no permission bits: the folder's access list applies
  const auto permissions = std::filesystem::status(dir.File("config.json")).permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // A single entry in the folder shows that the write left no extra file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temp file left
}

}  // namespace
}  // namespace skelda::config
