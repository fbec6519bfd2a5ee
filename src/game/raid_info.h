// Raid and profile records: what the game log watcher knows about the
// player's session, and the payload types of its events (see watcher.h).
//
// Plain values; thread-safe to copy.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"

namespace skelda::game {

// The game profile seen in the logs.
struct Profile {
  std::string id;              // from the last "SelectProfile ProfileId:" line
  std::string type = "Regular";  // from the last "Session mode: " line

  bool operator==(const Profile&) const = default;
};

// State of the current raid. Line times are the log's wall-clock digits,
// taken as UTC.
struct RaidInfo {
  std::string map;             // the game's map name id as written in the log
  std::string normalized_map;  // from the log map catalogue
  std::string raid_id;         // six-character short id, when the log gave one
  bool online = false;         // "RaidMode: Online" on the game-create line
  std::string profile_type = "Regular";
  std::optional<core::Time> started_time;
  std::optional<core::Time> ended_time;
  double map_load_time = 0;    // no log line fills it
  double queue_time = 0;       // no log line fills it

  bool operator==(const RaidInfo&) const = default;
};

// Payload of "mapLoaded", "matchingStarted", "raidStarted" and "raidEnded".
struct RaidEvent {
  RaidInfo raid_info;
  Profile profile;
};

// Payload of "newLogData".
struct LogData {
  std::string path;
  std::string type;  // "application" or "notifications"
  std::string data;  // the text read
  bool initial_read = false;
};

// {"id", "type"}.
core::Json ToJson(const Profile& profile);
// {"map", "normalizedMap", "raidId", "online", "profileType", "startedTime",
//  "endedTime", "mapLoadTime", "queueTime"}; times as RFC 3339 UTC with
// fractional seconds, null when unset.
core::Json ToJson(const RaidInfo& raid);
// {"raidInfo", "profile"}.
core::Json ToJson(const RaidEvent& event);

}  // namespace skelda::game
