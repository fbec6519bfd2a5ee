// The game log rules without files: line rules, quest notifications, record boundaries.
#include <gtest/gtest.h>

#include "core/event_table.h"
#include "game/log_parser.h"
#include "game/quest_notification.h"
#include "game/raid_info.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"

namespace skelda::game {
namespace {

using namespace std::chrono_literals;

// Builds one record as the game writes it: date, time, a +01:00 offset, version, level, then
// category|text and CRLF; for example Line("20:00:00.000", "application|GameStarted").
std::string Line(const std::string& time, const std::string& category_and_text) {
  return "2025-01-05 " + time + " +01:00|0.16.0.2.34510|Info|" + category_and_text + "\r\n";
}

// An instant on the fixed test day built straight from its fields; the expectations below pair a
// line's written clock time with the same fields here.
core::Time Utc(int hour, int minute, int second, int millis) {
  using namespace std::chrono;
  return time_point_cast<core::Duration>(sys_days(2025y / January / 5) + hours(hour) + minutes(minute) +
                                         seconds(second) + milliseconds(millis));
}

// A chat-message notification header with its JSON on the following lines, which is how the
// notifications log writes it.
std::string Notification(const std::string& json) {
  return Line("20:40:12.554", "notifications|Got notification | ChatMessageReceived") + json + "\r\n";
}

class LogParserTest : public ::testing::Test {
 protected:
  // initial=true marks text that was already there when reading began; now_ is passed as the
  // current time.
  std::vector<Emission> Parse(const std::string& text, bool initial = false) {
    std::vector<Emission> out;
    parser_.Parse(text, initial, now_, &out);
    return out;
  }
  static std::vector<std::string> Names(const std::vector<Emission>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.event);
    return names;
  }

  testing::RecordingLogger log_;
  LogParser parser_{log_};
  // A fixed "now" at 21:00 on the test day, so event times taken from it can be compared exactly.
  core::Time now_ = Utc(21, 0, 0, 0);
};

// LocationLoaded starts matching, the game-create line gives the map and the raid id, each
// GameStarted emits raidStarted, and SelectProfile during a raid ends it.
TEST_F(LogParserTest, RaidFromGameCreateToProfileSelection) {
  auto events = Parse(
      Line("20:21:44.101", "application|LocationLoaded:bigmap, Ping:31") +
      Line("20:21:51.002",
           "application|TRACE-NetworkGameCreate profileStatus: 'Profileid: 64f1, Status: Busy, RaidMode: Online, "
           "Location: bigmap, Sid: 2b9f_bigmap_01, shortId: K7Q2ZX'") +
      Line("20:22:45.900", "application|GameStarted:0.000") +
      Line("20:22:50.000", "application|GameStarted:5.000") +
      Line("20:48:01.000", "application|SelectProfile ProfileId:64f1c2a9e8b7d6c5b4a39281 AccountId:1"));
  ASSERT_EQ(Names(events), (std::vector<std::string>{"matchingStarted", "mapLoaded", "raidStarted", "raidStarted",
                                                      "raidEnded"}));
  const auto* loaded = core::PayloadAs<RaidEvent>(events[1].payload);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->raid_info.map, "bigmap");
  EXPECT_EQ(loaded->raid_info.normalized_map, "customs");
  EXPECT_EQ(loaded->raid_info.raid_id, "K7Q2ZX");
  EXPECT_TRUE(loaded->raid_info.online);
  // The map is reported before the raid starts, so no start time is set yet.
  EXPECT_FALSE(loaded->raid_info.started_time.has_value());

  const auto* second_start = core::PayloadAs<RaidEvent>(events[3].payload);
  // The second GameStarted emits again but does not overwrite the start time.
  EXPECT_EQ(second_start->raid_info.started_time, Utc(20, 22, 45, 900));  // the first start is kept

  const auto* ended = core::PayloadAs<RaidEvent>(events[4].payload);
  EXPECT_EQ(ended->raid_info.ended_time, Utc(20, 48, 1, 0));
  EXPECT_EQ(ended->profile.id, "64f1c2a9e8b7d6c5b4a39281");
  EXPECT_EQ(parser_.raid_info().map, "bigmap");  // kept until the next reset
  EXPECT_TRUE(log_.HasLine("info", "🗺️  Map detected: bigmap -> customs (Customs) [Online]"));
  EXPECT_TRUE(log_.HasLine("info", "🎮 GameStarted - raid active on bigmap"));
  EXPECT_TRUE(log_.HasLine("info", "🚪 Raid ended (detected via SelectProfile)"));

  // Matching again keeps the map but clears the raid id and the times.
  events = Parse(Line("20:50:00.000", "application|LocationLoaded:bigmap"));
  // The new matchingStarted is the first emission of this parse.
  const auto* matching = core::PayloadAs<RaidEvent>(events[0].payload);
  EXPECT_EQ(matching->raid_info.map, "bigmap");
  EXPECT_TRUE(matching->raid_info.online);
  EXPECT_EQ(matching->raid_info.raid_id, "");
  EXPECT_FALSE(matching->raid_info.started_time || matching->raid_info.ended_time);
}

// Each case gets a fresh parser and logger, so no case sees state left by another.
TEST_F(LogParserTest, MapLines) {
  struct Case {
    std::string text;
    std::string map;         // "" when no event and no change
    std::string normalized;
    bool online;
    std::string log_line;
  };
  const Case cases[] = {
      {"application|scene preset path:maps/factory_day_preset.bundle", "factory_day", "factory", false,
       "🗺️  Fallback map detected from scene preset: factory_day -> factory (Factory Day) [Offline]"},
      {"application|scene preset path:maps/bigmap_preset.bundle rest", "bigmap", "customs", false, ""},
      {"application|scene preset path:maps/unknown_preset.bundle", "", "", false,
       "⚠️  Unknown map in scene preset: unknown"},
      {"application|TRACE-NetworkGameCreate RaidMode: Local, Location: RezervBase, shortId: ABC123", "RezervBase",
       "reserve", false, "🗺️  Map detected: RezervBase -> reserve (Reserve) [Offline]"},
      {"application|TRACE-NetworkGameCreate RaidMode: Online, Location: openworld, shortId: ABC123", "", "", false,
       "⚠️  Unknown map detected: openworld - adding to map resolver needed"},
      {"application|TRACE-NetworkGameCreate without a location", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::RecordingLogger log;
    LogParser parser(log);
    std::vector<Emission> out;
    parser.Parse(Line("20:00:00.000", c.text), false, now_, &out);
    // An unknown map or a line without a location emits nothing and leaves the raid info at its
    // default.
    if (c.map.empty()) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(parser.raid_info(), RaidInfo{});
    } else {
      ASSERT_EQ(Names(out), std::vector<std::string>{"mapLoaded"});
      const auto* loaded = core::PayloadAs<RaidEvent>(out[0].payload);
      EXPECT_EQ(loaded->raid_info.map, c.map);
      EXPECT_EQ(loaded->raid_info.normalized_map, c.normalized);
      EXPECT_EQ(loaded->raid_info.online, c.online);
    }
    // The second case expects no particular log line, so only its event is checked.
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.Contains(c.log_line)) << log.Joined();
    }
  }
}

// Recent game versions often write no game-create line: the scene-preset line
// is then the only map signal and must name every map.
TEST_F(LogParserTest, ScenePresetLineAloneNamesEveryMap) {
  struct Case {
    std::string path_and_rcid;  // after "scene preset path:maps/"
    std::string map, normalized, display;
  };
  // The expectations require the map id to be the bundle name without "_preset.bundle" or
  // ".bundle". When that is unknown, the scene name from the rcid is used instead, taken before
  // ".ScenesPreset" and any "_Preset", so "City_Preset.ScenesPreset.asset" gives "City".
  const Case cases[] = {
      {"customs_preset.bundle rcid:Customs.ScenesPreset.asset", "customs", "customs", "Customs"},
      {"bigmap_preset.bundle", "bigmap", "customs", "Customs"},
      {"factory_day_preset.bundle rcid:Factory_Day.ScenesPreset.asset", "factory_day", "factory", "Factory Day"},
      {"factory_night_preset.bundle", "factory_night", "factory", "Factory Night"},
      {"factory4_day_preset.bundle", "factory4_day", "factory", "Factory 4 Day"},
      {"factory4_night_preset.bundle", "factory4_night", "factory", "Factory 4 Night"},
      {"woods_preset.bundle rcid:Woods.ScenesPreset.asset", "woods", "woods", "Woods"},
      {"shoreline_preset.bundle", "shoreline", "shoreline", "Shoreline"},
      // Interchange's bundle has no "_preset" suffix.
      {"shopping_mall.bundle rcid:Shopping_Mall.ScenesPreset.asset", "shopping_mall", "interchange", "Interchange"},
      {"rezerv_base_preset.bundle rcid:Rezerv_Base.scenespreset.asset", "rezerv_base", "reserve", "Reserve"},
      {"lighthouse_preset.bundle", "lighthouse", "lighthouse", "Lighthouse"},
      {"city_preset.bundle rcid:City.ScenesPreset.asset", "city", "streets-of-tarkov", "Streets of Tarkov"},
      {"laboratory_preset.bundle", "laboratory", "the-lab", "The Lab"},
      {"labyrinth_preset.bundle rcid:Labyrinth.ScenesPreset.asset", "labyrinth", "the-labyrinth", "The Labyrinth"},
      {"sandbox_preset.bundle", "sandbox", "ground-zero", "Ground Zero"},
      {"sandbox_high_preset.bundle", "sandbox_high", "ground-zero", "Ground Zero"},
      {"sandbox_start_preset.bundle rcid:Sandbox_Start.ScenesPreset.asset", "sandbox_start", "ground-zero",
       "Ground Zero"},
      // A bundle the catalogue does not know, with a scene resource id that it does.
      {"woods_winter_preset.bundle rcid:Woods.ScenesPreset.asset", "Woods", "woods", "Woods"},
      {"city_v2.bundle rcid:City_Preset.ScenesPreset.asset", "City", "streets-of-tarkov", "Streets of Tarkov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_and_rcid);
    testing::RecordingLogger log;
    LogParser parser(log);
    std::vector<Emission> out;
    parser.Parse(Line("20:00:00.000", "application|scene preset path:maps/" + c.path_and_rcid), false, now_, &out);
    // Each scene line on its own must yield exactly one mapLoaded.
    ASSERT_EQ(Names(out), std::vector<std::string>{"mapLoaded"}) << log.Joined();
    const auto* loaded = core::PayloadAs<RaidEvent>(out[0].payload);
    EXPECT_EQ(loaded->raid_info.map, c.map);
    EXPECT_EQ(loaded->raid_info.normalized_map, c.normalized);
    // Scene-preset detections are expected to be offline in every case.
    EXPECT_FALSE(loaded->raid_info.online);
    EXPECT_TRUE(log.HasLine("info", "🗺️  Fallback map detected from scene preset: " + c.map + " -> " + c.normalized +
                                        " (" + c.display + ") [Offline]"))
        << log.Joined();
  }
}

TEST_F(LogParserTest, UnknownScenesWarnAndChangeNothing) {
  // A known map is set first, so the cases can show that an unknown scene leaves it untouched.
  Parse(Line("20:00:00.000", "application|scene preset path:maps/woods_preset.bundle"));
  const RaidInfo before = parser_.raid_info();
  struct Case {
    std::string path_and_rcid;
    std::string warning;  // "" when the line is not a scene preset at all
  };
  const Case cases[] = {
      {"hideout_preset.bundle rcid:Hideout.ScenesPreset.asset", "⚠️  Unknown map in scene preset: hideout"},
      {"menu.bundle", "⚠️  Unknown map in scene preset: menu"},
      // The id names the bundle even when the resource id is unknown too.
      {"arena_preset.bundle rcid:Arena_Main.ScenesPreset.asset", "⚠️  Unknown map in scene preset: arena"},
      {"woods_preset rcid:Woods.ScenesPreset.asset", ""},  // no ".bundle": not a scene preset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_and_rcid);
    testing::RecordingLogger log;
    LogParser parser(log);
    std::vector<Emission> out;
    // Each fresh parser reads the same woods line as the fixture's parser did, so its state must
    // end up equal to before.
    parser.Parse(Line("20:00:00.000", "application|scene preset path:maps/woods_preset.bundle"), false, now_, &out);
    // Drops the woods mapLoaded so that only the second line's emissions are checked.
    out.clear();
    parser.Parse(Line("20:00:01.000", "application|scene preset path:maps/" + c.path_and_rcid), false, now_, &out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(parser.raid_info(), before);
    if (c.warning.empty()) {
      EXPECT_FALSE(log.Contains("Unknown map")) << log.Joined();
    } else {
      EXPECT_TRUE(log.HasLine("warning", c.warning)) << log.Joined();
    }
  }
}

// Whole raids as three game eras write them: the application log and then the
// notifications log of one launch, read live by one parser.
TEST(GameEraLogsTest, RaidsOfEveryEraAreFollowed) {
  // An empty normalized_map means the event's map and mode are not checked.
  struct Expected {
    std::string event;
    std::string normalized_map = "";  // for map events
    bool online = false;
  };
  struct Case {
    std::string era;
    std::vector<Expected> events;
  };
  const Case cases[] = {
      // 2022: both map lines, the game-create line last; the raid ends with a profile selection.
      {"0.12",
       {{"profileChanged"},
        {"matchingStarted"},
        {"mapLoaded", "interchange", false},
        {"mapLoaded", "interchange", true},
        {"raidStarted", "interchange", true},
        {"raidEnded", "interchange", true},
        {"questStatusChanged"}}},
      // 2024: "rezerv_base" scene; a quest, a chat message, and the raid's end in the notifications.
      {"0.15",
       {{"matchingStarted"},
        {"mapLoaded", "reserve", false},
        {"mapLoaded", "reserve", true},
        {"raidStarted", "reserve", true},
        {"questStatusChanged"},
        {"raidExited", "reserve", true}}},
      // 2026: no zone offsets and no game-create line; the scene preset is the only map signal.
      {"1.3",
       {{"profileChanged"},
        {"matchingStarted"},
        {"mapLoaded", "streets-of-tarkov", false},
        {"raidStarted", "streets-of-tarkov", false},
        {"questStatusChanged"},
        {"raidExited", "streets-of-tarkov", false}}},
  };
  // Each era's folder holds one application.log and one notifications.log.
  const std::filesystem::path eras = std::filesystem::path(SKELDA_FIXTURES_DIR) / "gamelogs" / "eras";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.era);
    testing::RecordingLogger log;
    LogParser parser(log);
    std::vector<Emission> out;
    // The application log comes before the notifications log, both into one parser and one output
    // list, so raid state carries from one to the other.
    for (const char* file : {"application.log", "notifications.log"}) {
      const std::string text = testing::ReadFile(eras / c.era / file);
      ASSERT_FALSE(text.empty()) << file;
      // The fixtures must contain CRLF line ends, as the game writes them.
      ASSERT_NE(text.find("\r\n"), std::string::npos);
      // A zero time is passed as now; these expectations check no time taken from it.
      parser.Parse(text, false, core::Time{}, &out);
    }
    ASSERT_EQ(out.size(), c.events.size()) << log.Joined();
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].event, c.events[i].event);
      const RaidInfo* raid = nullptr;
      // Map events carry a RaidEvent and raidExited a bare RaidInfo; either supplies the raid to
      // check, and other payloads leave raid null.
      if (const auto* event = core::PayloadAs<RaidEvent>(out[i].payload)) raid = &event->raid_info;
      if (const auto* exited = core::PayloadAs<RaidInfo>(out[i].payload)) raid = exited;
      if (raid != nullptr && !c.events[i].normalized_map.empty()) {
        EXPECT_EQ(raid->normalized_map, c.events[i].normalized_map);
        EXPECT_EQ(raid->online, c.events[i].online);
      }
    }
    EXPECT_FALSE(log.Contains("Unknown map")) << log.Joined();
    EXPECT_FALSE(log.Contains("Failed to parse")) << log.Joined();
  }
}

// An initial read emits nothing, even for a whole raid and its end, but still learns the profile
// id and the session mode.
TEST_F(LogParserTest, InitialReadOnlyLearnsTheProfile) {
  auto events = Parse(Line("20:16:02.530", "application|Session mode: Pve") +
                          Line("20:16:30.000", "application|TRACE-NetworkGameCreate Location: woods, shortId: W00DS1") +
                          Line("20:16:40.000", "application|GameStarted:0.000") +
                          Line("20:16:50.000", "notifications|Got notification | UserMatchOver") +
                          Line("20:17:02.412", "application|SelectProfile ProfileId:64f1c2a9e8b7d6c5b4a39281"),
                      true);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser_.profile(), (Profile{"64f1c2a9e8b7d6c5b4a39281", "Pve"}));
  // The raid has ended by the end of the text, so the map is empty even though a game-create line
  // named woods.
  EXPECT_EQ(parser_.raid_info().map, "");
  EXPECT_EQ(parser_.raid_info().profile_type, "Pve");

  // Later, a profile selection with no raid running is a profile change.
  events = Parse(Line("20:30:00.000", "application|SelectProfile ProfileId:second"));
  ASSERT_EQ(Names(events), std::vector<std::string>{"profileChanged"});
  EXPECT_EQ(*core::PayloadAs<Profile>(events[0].payload), (Profile{"second", "Pve"}));
}

// A UserMatchOver notification ends the raid. raidExited carries the start time and the
// notification line's time as its end, and the parser then resets its raid info.
TEST_F(LogParserTest, UserMatchOverReportsTheRaidThenResetsIt) {
  Parse(Line("20:00:00.000", "application|Session mode: Regular") +
        Line("20:21:51.002", "application|TRACE-NetworkGameCreate RaidMode: Online, Location: Sandbox_high, shortId: GZ0001") +
        Line("20:22:45.900", "application|GameStarted:0.000"));
  auto events = Parse(Line("20:35:02.118", "notifications|Got notification | UserMatchOver") +
                      "{\r\n  \"type\": \"userMatchOver\",\r\n  \"location\": \"Sandbox_high\"\r\n}\r\n");
  ASSERT_EQ(Names(events), std::vector<std::string>{"raidExited"});
  const auto* raid = core::PayloadAs<RaidInfo>(events[0].payload);
  ASSERT_NE(raid, nullptr);
  // "Sandbox_high" normalises to "ground-zero", as in the scene table above.
  EXPECT_EQ(raid->normalized_map, "ground-zero");
  EXPECT_EQ(raid->started_time, Utc(20, 22, 45, 900));
  EXPECT_EQ(raid->ended_time, Utc(20, 35, 2, 118));
  EXPECT_EQ(parser_.raid_info(), RaidInfo{});
}

TEST_F(LogParserTest, LinesThatAreNotLogRecordsAreIgnored) {
  const std::string texts[] = {
      "GameStarted without a header\n",
      "2025-13-45 20:00:00.000|0.16|Info|application|GameStarted\n",   // no such date
      "2025-01-05 25:00:00.000|0.16|Info|application|GameStarted\n",   // no such hour
      "2025-01-05 20:00:00|0.16|Info|application|GameStarted\n",       // no milliseconds
      "  2025-01-05 20:00:00.000|0.16|Info|application|GameStarted\n", // not at the line start
      "2025-01-05 20:00:00.000 +01:00|\n",
  };
  // Each text breaks the strict header in one way: a real date, a real hour, milliseconds, a start
  // at column 0, and content after the version field.
  for (const auto& text : texts) EXPECT_TRUE(Parse(text).empty()) << text;

  // With and without a zone offset, with CRLF, LF or no line end at all.
  for (const std::string& text : {std::string("2025-01-05 20:00:00.000|0.16|Info|application|GameStarted"),
                                  std::string("2025-01-05 20:00:00.000 -05:00|0.16|Info|application|GameStarted\n")}) {
    auto events = Parse(text);
    ASSERT_EQ(Names(events), std::vector<std::string>{"raidStarted"}) << text;
  }
}

TEST_F(LogParserTest, DebugTraceOfInterestingApplicationLines) {
  // 200 characters, far past the 150-byte trace limit.
  const std::string long_text = "application|matching " + std::string(200, 'x');
  Parse(Line("20:00:00.000", long_text) +
        Line("20:00:01.000", "application|TRACE-NetworkGameCreate Location: nowhere") +
        Line("20:00:02.000", "application|GameStarting") +
        // A multi-byte character across byte 150 is not cut in half.
        Line("20:00:03.000", "application|matching " + std::string(108, 'y') + "\xC3\xA9" + std::string(40, 'z')));
  // The trace text starts with the 20-byte "0.16.0.2.34510|Info|" and is cut at 150 bytes with
  // "..." added, so 130 bytes of the record text remain.
  EXPECT_TRUE(log_.HasLine("debug", "📋 DEBUG: 0.16.0.2.34510|Info|" + long_text.substr(0, 150 - 20) + "..."))
      << log_.Joined();
  // Game-create lines are traced in full under TRACE-FULL and are not cut.
  EXPECT_TRUE(log_.HasLine("debug",
                           "📋 TRACE-FULL: 0.16.0.2.34510|Info|application|TRACE-NetworkGameCreate Location: nowhere"));
  EXPECT_TRUE(log_.HasLine("debug", "📋 DEBUG: 0.16.0.2.34510|Info|application|GameStarting"));
  // The 20-byte prefix, the 21-byte "application|matching " and 108 y's make 149 bytes, so the
  // two-byte é would take bytes 150 and 151; the cut falls before it.
  EXPECT_TRUE(log_.HasLine("debug", "📋 DEBUG: 0.16.0.2.34510|Info|application|matching " + std::string(108, 'y') + "..."));
}

TEST_F(LogParserTest, QuestNotificationsAreAnnouncedOnlyFromLiveText) {
  // Type 12 with a templateId of "<id> successMessageText" is a completion of quest <id>.
  const std::string completion = Notification(R"({
  "type": "new_message",
  "message": {
    "type": 12,
    "templateId": "5967530a86f77462ba22226b successMessageText",
    "text": "done",
    "hasRewards": true,
    "items": {"data": [1, 2]}
  }
})");
  // From an initial read the quest is only logged at debug level and emits nothing.
  EXPECT_TRUE(Parse(completion, true).empty());
  EXPECT_TRUE(log_.HasLine("debug", "📋 Skipping quest from initial read: Quest 5967530a86f77462ba22226b: Quest "
                                    "Completed (completed)"));

  auto events = Parse(completion);
  ASSERT_EQ(Names(events), std::vector<std::string>{"questStatusChanged"});
  const auto* quest = core::PayloadAs<QuestEvent>(events[0].payload);
  ASSERT_NE(quest, nullptr);
  EXPECT_EQ(quest->quest_id, "5967530a86f77462ba22226b");
  EXPECT_EQ(quest->status, QuestStatus::kCompleted);
  // A live quest takes now_ as its time, not the time on the line.
  EXPECT_EQ(quest->timestamp, now_);
  EXPECT_TRUE(log_.HasLine("info", "📋 Live quest detected: Quest 5967530a86f77462ba22226b: Quest Completed (completed)"));
  auto json = ToJson(*quest);
  EXPECT_EQ(json["questId"], "5967530a86f77462ba22226b");
  // The status is written as the numeric message type, 12.
  EXPECT_EQ(json["status"], 12);
  EXPECT_EQ(json["rawData"]["message"]["hasRewards"], true);
  // rawData keeps the message fields beyond those the event uses.
  EXPECT_EQ(json["rawData"]["message"]["items"], core::Json::parse(R"({"data":[1,2]})"));
}

TEST_F(LogParserTest, NotificationsThatAreNotQuestsOrAreBroken) {
  // Type 1 is no quest, the type-11 JSON is broken, the third header has no JSON, and only type 10
  // becomes an event (started).
  auto events = Parse(Notification("{\n  \"message\": { \"type\": 1, \"text\": \"gl hf\" }\n}") +
                      Notification("{\n  \"message\": {\n    \"type\": 11,\n    \"templateId\": \"x\",\n    \"items\": [ }\n  }\n}") +
                      Line("20:41:00.000", "notifications|Got notification | ChatMessageReceived") +  // no JSON at all
                      Notification("{\n  \"message\": { \"type\": 10, \"templateId\": \"5936d90786f7742b1420ba5b d\" }\n}"));
  ASSERT_EQ(Names(events), std::vector<std::string>{"questStatusChanged"});
  EXPECT_EQ(core::PayloadAs<QuestEvent>(events[0].payload)->status, QuestStatus::kStarted);
  // The broken JSON gives one warning and the type-10 quest one detection line, while the header
  // without JSON logs nothing.
  ASSERT_EQ(log_.Lines().size(), 2u) << log_.Joined();  // one warning, one detection: type 1 is silent
  EXPECT_TRUE(log_.Contains("⚠️  Failed to parse quest notification in live monitoring: failed to parse quest "
                            "notification JSON: "));
}

TEST_F(LogParserTest, InvalidUtf8DoesNotHideAQuest) {
  // \xE9 and \xFF are not valid UTF-8.
  auto events = Parse(Notification("{\n  \"message\": { \"type\": 12, \"text\": \"caf\xE9 \xFF\",\n"
                                   "  \"templateId\": \"5967530a86f77462ba22226b successMessageText\" }\n}"));
  ASSERT_EQ(Names(events), std::vector<std::string>{"questStatusChanged"});
  const auto* quest = core::PayloadAs<QuestEvent>(events[0].payload);
  // Each invalid byte becomes U+FFFD (EF BF BD), so the text stays valid and dumping to JSON does
  // not throw.
  EXPECT_EQ(quest->raw_data->message.text, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_NO_THROW(ToJson(*quest).dump());
}

TEST(QuestNotificationTest, ParseErrorsAndResults) {
  struct Case {
    std::string text;
    std::string error;  // empty: success
    std::string id = "";
    QuestStatus status = QuestStatus::kStarted;
  };
  // Errors are compared by prefix because some messages carry details after it.
  const Case cases[] = {
      {"Got notification | ChatMessageReceived", "no JSON object found in log text"},
      {R"({"type": 12})", "no message field found in JSON"},
      {R"({"message": {"type": 1}})", "no quest type found in JSON"},
      {R"({"message": {"type": 12, "templateId": "a b")", "could not extract complete JSON object"},
      {R"({"message": {"type": 12, "templateId": 5}})",
       "failed to parse quest notification JSON: field templateId is not a string"},
      {R"({"type": 12, "message": {"type": 13, "templateId": "a"}})", "message type 13 is not a quest notification"},
      {R"({"message": {"type": 12, "templateId": " successMessageText"}})",
       "could not extract quest ID from templateId:  successMessageText"},
      {R"({"message": {"type": 12.5, "templateId": "a"}})",
       "failed to parse quest notification JSON: field type is not an integer"},
      {"text before {\"message\": {\"type\": 12, \"templateId\": \"5967530a86f77462ba22226b successMessageText\"}} after",
       "", "5967530a86f77462ba22226b", QuestStatus::kCompleted},
      {R"({"message": {"templateId": "5936d90786f7742b1420ba5b", "type":11}})", "", "5936d90786f7742b1420ba5b",
       QuestStatus::kFailed},
      // Braces inside strings count like any other: the object still ends where the depth returns.
      {R"({"message": {"type": 10, "templateId": "q1 x", "text": "} {"}})", "", "q1", QuestStatus::kStarted},
  };
  // The last case shows braces inside strings counted like any other, so the object ends where the
  // depth first returns to zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto event = ParseQuestNotification(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(event.ok());
      EXPECT_EQ(event.error().message().substr(0, c.error.size()), c.error) << event.error().message();
      continue;
    }
    ASSERT_TRUE(event.ok()) << event.error().message();
    EXPECT_EQ(event->quest_id, c.id);
    EXPECT_EQ(event->status, c.status);
  }
}

TEST(QuestNotificationTest, StatusWordsAndRecognition) {
  struct Case {
    int value;
    std::string description, word;
    bool known;
  };
  // Types 10, 11 and 12 are known; 10 maps to "uncompleted". Unknown values describe as "Unknown
  // Status" with the word "uncompleted", but QuestStatusFromInt rejects them.
  for (const Case& c : {Case{10, "Quest Started", "uncompleted", true}, Case{11, "Quest Failed", "failed", true},
                        Case{12, "Quest Completed", "completed", true}, Case{13, "Unknown Status", "uncompleted", false},
                        Case{0, "Unknown Status", "uncompleted", false}}) {
    auto status = static_cast<QuestStatus>(c.value);
    EXPECT_EQ(GetDescription(status), c.description);
    EXPECT_EQ(String(status), c.word);
    auto converted = QuestStatusFromInt(c.value);
    EXPECT_EQ(converted.ok(), c.known);
    if (!c.known) {
      EXPECT_EQ(converted.error().message(), "unknown quest message type: " + std::to_string(c.value));
    }
  }
  // Whitespace, tabs included, may follow "type":. A quest needs a quest type and a chat-message
  // header, so type 1 and UserMatchOver both fail.
  EXPECT_TRUE(IsQuestNotification("x|Got notification | ChatMessageReceived\n{\"type\":\t 12}"));
  EXPECT_FALSE(IsQuestNotification("x|Got notification | ChatMessageReceived\n{\"type\": 1}"));
  EXPECT_FALSE(IsQuestNotification("x|Got notification | UserMatchOver\n{\"type\": 12}"));
}

// CompletePrefixLength returns how many leading bytes can be parsed now: whole lines only, with a
// chat-message notification held back until its JSON object closes.
TEST(CompletePrefixTest, HoldsBackUnfinishedLinesAndNotifications) {
  const std::string header = "2025-01-05 20:40:12.554 +01:00|0.16|Info|notifications|";
  const std::string chat = header + "Got notification | ChatMessageReceived\r\n";
  const std::string other = header + "Got notification | UserMatchOver\r\n";
  struct Case {
    std::string ready;  // what can be parsed now
    std::string held;   // what waits for more text
  };
  const Case cases[] = {
      {"", ""},
      {"", "no line end yet"},
      {"one\ntwo\n", "thr"},
      {other, ""},
      {other + "{\r\n  \"type\": 1\r\n", ""},  // not a chat message: nothing to wait for
      {"", chat},
      {"before\n", chat + "{\r\n  \"message\": {\r\n"},
      {"before\n" + chat + "{\r\n}\r\n", ""},
      {chat + "{\r\n}\r\n", chat + "{\r\n"},
  };
  // Joins each case's parts, so the expected length is exactly the ready part; in the last case
  // the first notification is complete and the second is still open.
  for (const auto& c : cases) EXPECT_EQ(CompletePrefixLength(c.ready + c.held), c.ready.size()) << c.ready + c.held;
}

// Times are written in UTC ISO form with trailing zeros trimmed (".9Z"), an unset end time is
// written as null, and profileType keeps the raid's default "Regular" whatever the profile's own
// type.
TEST(RaidInfoTest, JsonUsesUtcTimesAndNulls) {
  RaidInfo raid;
  raid.map = "bigmap";
  raid.normalized_map = "customs";
  raid.started_time = Utc(20, 22, 45, 900);
  EXPECT_EQ(ToJson(RaidEvent{raid, Profile{"p", "Pve"}}), core::Json::parse(R"({
    "raidInfo": {"map": "bigmap", "normalizedMap": "customs", "raidId": "", "online": false,
                 "profileType": "Regular", "startedTime": "2025-01-05T20:22:45.9Z", "endedTime": null,
                 "mapLoadTime": 0.0, "queueTime": 0.0},
    "profile": {"id": "p", "type": "Pve"}})"));
}

}  // namespace
}  // namespace skelda::game
