#include "game/raid_info.h"

#include <fmt/format.h>

#include <ctime>

namespace skelda::game {

namespace {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatUTC(core::Time t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + "Z";
}

core::Json OptionalTime(const std::optional<core::Time>& t) {
  return t ? core::Json(FormatUTC(*t)) : core::Json(nullptr);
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
