// LogParser: the rules that turn the text of the game's log files into the
// game log watcher's state (profile, raid) and events.
//
// The Watcher (watcher.h) owns one parser and feeds it every chunk it reads,
// under its own lock; the fuzz targets feed it directly. Not thread-safe.
#pragma once

#include <any>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "game/raid_info.h"
#include "maps/catalogue.h"

namespace skelda::game {

// Events of the game log watcher, with their payload types.
inline constexpr char kEventNewLogData[] = "newLogData";                  // LogData
inline constexpr char kEventQuestStatusChanged[] = "questStatusChanged";  // QuestEvent
inline constexpr char kEventMapLoaded[] = "mapLoaded";                    // RaidEvent
inline constexpr char kEventMatchingStarted[] = "matchingStarted";        // RaidEvent
inline constexpr char kEventRaidStarted[] = "raidStarted";                // RaidEvent
inline constexpr char kEventRaidEnded[] = "raidEnded";                    // RaidEvent
inline constexpr char kEventRaidExited[] = "raidExited";                  // RaidInfo
inline constexpr char kEventProfileChanged[] = "profileChanged";          // Profile

// One event to announce, with a payload copied at the moment it was found.
struct Emission {
  std::string event;
  std::any payload;
};

// How much of `text` (the unparsed tail of a log file) can be parsed now: up
// to its last line feed, and before a trailing chat-message notification
// whose JSON block has not been closed yet (a line starting with "}"). The
// rest waits for the next read.
std::size_t CompletePrefixLength(std::string_view text);

class LogParser {
 public:
  explicit LogParser(core::Logger& logger);

  // Applies the quest-notification rule and the line rules to `text`, a run
  // of whole lines. `initial_read` marks text that was in the file when
  // watching began: only profile lines act on it and quests are not
  // announced. `now` stamps quest events. Events go to `out` in order.
  void Parse(std::string_view text, bool initial_read, core::Time now, std::vector<Emission>* out);

  const Profile& profile() const { return profile_; }
  const RaidInfo& raid_info() const { return raid_; }

 private:
  void ProcessQuestNotifications(std::string_view text, bool initial_read, core::Time now,
                                 std::vector<Emission>* out);
  void ProcessLogEvent(std::string_view message, core::Time line_time, bool initial_read,
                       std::vector<Emission>* out);
  void ResetRaid();
  RaidEvent Snapshot() const { return RaidEvent{raid_, profile_}; }

  core::Logger& logger_;
  const maps::MapCatalogue& catalogue_ = maps::LogCatalogue();
  Profile profile_;
  RaidInfo raid_;
};

}  // namespace skelda::game
