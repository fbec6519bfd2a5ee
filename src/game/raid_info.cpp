/*
 * Turns the raid, profile and event records into JSON objects with camelCase keys. The event form
 * nests the raid and profile forms. Raid start and end times go through OptionalTime, so a time
 * that is not set becomes JSON null rather than a string.
 */
#include "game/raid_info.h"

#include "core/timefmt.h"

namespace skelda::game {

namespace {

// Gives an RFC 3339 UTC string with nanoseconds when the time is set, and JSON null otherwise.
core::Json OptionalTime(const std::optional<core::Time>& t) {
  return t ? core::Json(core::FormatRFC3339NanoUTC(*t)) : core::Json(nullptr);
}

}  // namespace

core::Json ToJson(const Profile& profile) {
  return core::Json{{"id", profile.id}, {"type", profile.type}};
}

core::Json ToJson(const RaidInfo& raid) {
  return core::Json{{"map", raid.map},
                    {"normalizedMap", raid.normalized_map},
                    {"raidId", raid.raid_id},
                    {"online", raid.online},
                    {"profileType", raid.profile_type},
                    {"startedTime", OptionalTime(raid.started_time)},
                    {"endedTime", OptionalTime(raid.ended_time)},
                    {"mapLoadTime", raid.map_load_time},
                    {"queueTime", raid.queue_time}};
}

core::Json ToJson(const RaidEvent& event) {
  return core::Json{{"raidInfo", ToJson(event.raid_info)}, {"profile", ToJson(event.profile)}};
}

}  // namespace skelda::game
