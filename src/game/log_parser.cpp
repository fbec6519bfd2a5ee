/*
 * Turns chunks of game log text into profile and raid state and a list of events. Parse first
 * scans the whole chunk for chat-message notifications with their JSON blocks, so quest events
 * come before line events from the same chunk. It then finds each line holding a keyword, parses
 * its header into a UTC time and passes the message to ProcessLogEvent, which updates profile_ and
 * raid_ and appends snapshots. CompletePrefixLength decides how much of a file's tail the caller
 * feeds, so that a notification's JSON block is never split between chunks. The regexes are
 * compiled once and shared by every parser.
 */
#include "game/log_parser.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <chrono>

#include "game/quest_notification.h"
#include "core/utf8.h"

namespace skelda::game {

namespace {

// Used by CompletePrefixLength to hold back an unfinished block and by ProcessQuestNotifications
// to find one.
constexpr std::string_view kChatMessageMarker = "Got notification | ChatMessageReceived";
constexpr std::string_view kWhitespace = " \t\n\f\r";

// Log text may hold any bytes: the patterns work on bytes, not on UTF-8.
RE2::Options ByteOptions() {
  // Latin1 makes each byte one character, so bytes that are not UTF-8 cannot stop a match.
  RE2::Options options(RE2::Latin1);
  options.set_log_errors(false);
  return options;
}

struct Patterns {
  // A line a rule may act on contains one of these.
  RE2 keywords{
      R"re(SelectProfile|Session mode: |LocationLoaded|MatchingCompleted|TRACE-NetworkGameCreate|GameStarting|GameStarted|matching|scene preset path:maps/|Got notification \| UserMatchOver)re",
      ByteOptions()};
  // The optional offset after the milliseconds is matched but not captured, and the message after
  // "|" must hold at least one byte.
  RE2 header{R"re((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})(?: [+-]\d{2}:\d{2})?\|(.+))re",
             ByteOptions()};
  RE2 select_profile{R"re(SelectProfile ProfileId:(\w+))re", ByteOptions()};
  RE2 session_mode{R"re(Session mode: (\w+))re", ByteOptions()};
  // "scene preset path:maps/factory_day_preset.bundle rcid:Factory_Day.ScenesPreset.asset"; some game
  // versions name the bundle without "_preset" ("maps/shopping_mall.bundle").
  RE2 scene_preset{R"re(scene preset path:maps/([^.]+?)(?:_preset)?\.bundle)re", ByteOptions()};
  // Both the suffix and the extension are matched without regard to case;
  // "rcid:Factory_Day.ScenesPreset.asset" captures "Factory_Day".
  RE2 scene_rcid{R"re(rcid:([^.\s]+?)(?:_(?i:preset))?\.(?i:scenespreset)\.asset)re", ByteOptions()};
  RE2 location{R"re(Location: ([^,\s]+))re", ByteOptions()};
  // Exactly six capital letters or digits, so a longer run of them matches only its first six.
  RE2 short_id{R"re(shortId: ([A-Z0-9]{6}))re", ByteOptions()};
};

// A function-local static, so the patterns are built once, on the first call, even when threads
// race for it.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view StripCR(std::string_view line) {
  // Keeps the carriage return of a CRLF file out of the header's captured message.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "2025-01-05 20:15:33.123|": the start of a log record's header line.
bool IsHeaderLine(std::string_view line) {
  // A '0' stands for any digit and every other character must match exactly; after the shape, '|'
  // or the space before an offset must follow.
  constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  if (line.size() <= kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return line[kShape.size()] == '|' || line[kShape.size()] == ' ';
}

// The header's date and time as a UTC time point; none when the date is not a real one.
std::optional<core::Time> LineTime(int year, unsigned month, unsigned day, int hour, int minute,
                                   int second, int millis) {
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // The two-digit fields allow values such as hour 99, and date.ok() rejects days such as
  // 2025-02-30, so such lines are skipped.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return time_point_cast<core::Duration>(sys_days(date) + hours(hour) + minutes(minute) +
                                         seconds(second) + milliseconds(millis));
}

}  // namespace

// Example: with "H1\nHc\n{\n  x\n" (Hc a header holding the marker), the walk passes "  x" and "{"
// and returns Hc's start, so the unclosed block waits. A "}" line or a header without the marker
// reached first makes everything up to the last line feed complete. Text without a line feed gives
// 0.
std::size_t CompletePrefixLength(std::string_view text) {
  const std::size_t last_feed = text.rfind('\n');
  if (last_feed == std::string_view::npos) return 0;
  const std::size_t end = last_feed + 1;
  // Walk back over the complete lines to the nearest header or closing brace.
  std::size_t line_end = last_feed;
  for (;;) {
    // Guards line_end - 1 against wrapping around when the first line has just been read.
    const std::size_t prev_feed = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    const std::size_t line_start = prev_feed == std::string_view::npos ? 0 : prev_feed + 1;
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.front() == '}') return end;
    if (IsHeaderLine(line)) return Contains(line, kChatMessageMarker) ? line_start : end;
    if (line_start == 0) return end;
    line_end = prev_feed;
  }
}

LogParser::LogParser(core::Logger& logger) : logger_(logger) {}

void LogParser::ResetRaid() {
  raid_ = RaidInfo{};
  raid_.profile_type = profile_.type;
}

void LogParser::Parse(std::string_view text, bool initial_read, core::Time now,
                      std::vector<Emission>* out) {
  ProcessQuestNotifications(text, initial_read, now, out);

  const Patterns& p = P();
  std::size_t pos = 0;
  re2::StringPiece hit;
  while (pos < text.size() &&
         p.keywords.Match(text, pos, text.size(), RE2::UNANCHORED, &hit, 1)) {
    const std::size_t at = static_cast<std::size_t>(hit.data() - text.data());
    // The walk back for line_start skips rfind at offset 0, where at - 1 would wrap around.
    std::size_t line_start = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) line_end = text.size();
    // May move one past the end of the text, which ends the loop.
    pos = line_end + 1;

    std::string_view line = StripCR(text.substr(line_start, line_end - line_start));
    int year, hour, minute, second, millis;
    unsigned month, day;
    re2::StringPiece message;
    // Only a whole header line passes, so a keyword inside a JSON body or a continuation line is
    // ignored.
    if (!RE2::FullMatch(line, p.header, &year, &month, &day, &hour, &minute, &second, &millis,
                        &message)) {
      continue;
    }
    auto line_time = LineTime(year, month, day, hour, minute, second, millis);
    if (!line_time) continue;
    // The message is a view into `text`.
    ProcessLogEvent(std::string_view(message.data(), message.size()), *line_time, initial_read, out);
  }
}

void LogParser::ProcessQuestNotifications(std::string_view text, bool initial_read,
                                          core::Time now, std::vector<Emission>* out) {
  const Patterns& p = P();
  std::size_t pos = 0;
  // The next "\n}" at or after some offset: found once and reused while valid,
  // so text without closing braces is scanned once, not once per header.
  std::size_t close_from = std::string_view::npos;
  std::size_t close_at = std::string_view::npos;
  // The search is redone only when no result is cached, when `from` lies before the cached start,
  // or when the cached close lies before `from`. A cached "none" stays true for every later
  // `from`.
  auto next_close = [&](std::size_t from) {
    if (close_from == std::string_view::npos || from < close_from ||
        (close_at != std::string_view::npos && close_at < from)) {
      close_from = from;
      close_at = text.find("\n}", from);
    }
    return close_at;
  };

  std::size_t hit;
  while ((hit = text.find(kChatMessageMarker, pos)) != std::string_view::npos) {
    std::size_t line_start = hit == 0 ? std::string_view::npos : text.rfind('\n', hit - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line_end = text.find('\n', hit);
    if (line_end == std::string_view::npos) line_end = text.size();
    // Moves the search past this header even when no JSON block follows it.
    pos = line_end;

    std::string_view line = StripCR(text.substr(line_start, line_end - line_start));
    re2::StringPiece message;
    if (!RE2::FullMatch(line, p.header, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, &message)) {
      continue;
    }
    // The JSON block: "{" at the start of a line after nothing but white
    // space, up to the first line that starts with "}".
    std::size_t open = text.find_first_not_of(kWhitespace, line_end);
    // open is past this header's line feed, so open - 1 is in range; the "{" must begin its line.
    if (open == std::string_view::npos || text[open] != '{' || text[open - 1] != '\n') continue;
    std::size_t close = next_close(open + 1);
    if (close == std::string_view::npos) continue;
    // close points at the line feed, so close + 2 ends the block just after its "}".
    std::string_view json = text.substr(open, close + 2 - open);
    // Skips the whole block, so a marker inside the JSON is not taken for a new record.
    pos = close + 2;

    // The message holds the marker, so the rebuilt record gives IsQuestNotification both the
    // marker and the JSON.
    std::string record = std::string(message.data(), message.size()) + "\n" + std::string(json);
    if (!IsQuestNotification(record)) continue;
    auto event = ParseQuestNotification(record, now);
    if (!event.ok()) {
      logger_.Warning(fmt::format("⚠️  Failed to parse quest notification in live monitoring: {}",
                                  event.error().message()));
      continue;
    }
    // On the initial read the notification is still parsed, so a bad one still warns, but no event
    // is emitted.
    if (initial_read) {
      logger_.Debug(fmt::format("📋 Skipping quest from initial read: {}", event->Summary()));
      continue;
    }
    logger_.Info(fmt::format("📋 Live quest detected: {}", event->Summary()));
    out->push_back({kEventQuestStatusChanged, std::move(*event)});
  }
}

void LogParser::ProcessLogEvent(std::string_view message, core::Time line_time, bool initial_read,
                                std::vector<Emission>* out) {
  const Patterns& p = P();
  // Used only for debug logging of "application|" lines: the first listed word found logs one
  // line. TRACE-NetworkGameCreate lines are logged in full; longer ones are cut to 150 bytes at a
  // UTF-8 boundary.
  static constexpr std::array<std::string_view, 7> kTraced = {
      "LocationLoaded", "MatchingCompleted", "TRACE-NetworkGameCreate", "GameStarting",
      "GameStarted",    "SelectProfile",     "matching"};
  if (Contains(message, "application|")) {
    for (auto word : kTraced) {
      if (!Contains(message, word)) continue;
      if (Contains(message, "TRACE-NetworkGameCreate")) {
        logger_.Debug(fmt::format("📋 TRACE-FULL: {}", message));
      } else if (message.size() > 150) {
        logger_.Debug(fmt::format("📋 DEBUG: {}...", core::TruncateUtf8(message, 150)));
      } else {
        logger_.Debug(fmt::format("📋 DEBUG: {}", message));
      }
      break;
    }
  }

  // This rule runs on the initial read too. There it clears any raid state read from old log text.
  // Live, it ends a raid that has started but not ended, and otherwise announces the profile.
  if (Contains(message, "SelectProfile ProfileId:")) {
    std::string id;
    if (!RE2::PartialMatch(message, p.select_profile, &id)) return;
    profile_.id = id;
    if (initial_read) {
      logger_.Debug("📋 SelectProfile detected during initial read - clearing any old raid state");
      ResetRaid();
    } else if (raid_.started_time && !raid_.ended_time) {
      raid_.ended_time = line_time;
      logger_.Info("🚪 Raid ended (detected via SelectProfile)");
      out->push_back({kEventRaidEnded, Snapshot()});
    } else {
      out->push_back({kEventProfileChanged, profile_});
    }
    return;
  }

  // Updates both copies of the type and emits nothing, on the initial read as well.
  if (Contains(message, "Session mode: ")) {
    std::string mode;
    if (!RE2::PartialMatch(message, p.session_mode, &mode)) return;
    profile_.type = mode;
    raid_.profile_type = mode;
    return;
  }

  // On the initial read only messages holding "SelectProfile" go on to the rules below.
  if (initial_read && !Contains(message, "SelectProfile")) return;

  if (Contains(message, "application|scene preset path:maps/")) {
    // The bundle's name decides; the scene's resource id ("rcid:") stands in
    // when the bundle is not in the catalogue.
    std::string id;
    // The bundle name is looked up first; the rcid is tried only when that fails, and when it is
    // found it replaces the id kept in raid_.
    if (!RE2::PartialMatch(message, p.scene_preset, &id)) return;
    auto map = catalogue_.FindByNameID(id);
    if (std::string rcid; !map && RE2::PartialMatch(message, p.scene_rcid, &rcid)) {
      if (auto by_rcid = catalogue_.FindByNameID(rcid)) {
        id = rcid;
        map = std::move(by_rcid);
      }
    }
    if (!map) {
      logger_.Warning(fmt::format("⚠️  Unknown map in scene preset: {}", id));
      return;
    }
    raid_.map = id;
    raid_.normalized_map = map->normalized_name;
    // A map found through the scene preset is always marked offline.
    raid_.online = false;
    logger_.Info(fmt::format("🗺️  Fallback map detected from scene preset: {} -> {} ({}) [Offline]", id,
                             map->normalized_name, map->display_name));
    out->push_back({kEventMapLoaded, Snapshot()});
    return;
  }

  // The map found before LocationLoaded survives the reset. Times, raid id and every other field
  // start over, and the profile type is copied again.
  if (Contains(message, "application|LocationLoaded")) {
    if (!raid_.map.empty()) {
      RaidInfo kept;
      kept.map = raid_.map;
      kept.normalized_map = raid_.normalized_map;
      kept.online = raid_.online;
      kept.profile_type = profile_.type;
      raid_ = std::move(kept);
    } else {
      ResetRaid();
    }
    logger_.Info("📋 LocationLoaded - matching started");
    out->push_back({kEventMatchingStarted, Snapshot()});
    return;
  }

  if (Contains(message, "application|TRACE-NetworkGameCreate")) {
    std::string id;
    if (!RE2::PartialMatch(message, p.location, &id)) return;
    auto map = catalogue_.FindByNameID(id);
    if (!map) {
      logger_.Warning(fmt::format("⚠️  Unknown map detected: {} - adding to map resolver needed", id));
      return;
    }
    raid_.map = id;
    raid_.normalized_map = map->normalized_name;
    // raid_id is overwritten only when a shortId is present, so an earlier id stays otherwise.
    raid_.online = Contains(message, "RaidMode: Online");
    if (std::string raid_id; RE2::PartialMatch(message, p.short_id, &raid_id)) raid_.raid_id = raid_id;
    logger_.Info(fmt::format("🗺️  Map detected: {} -> {} ({}) [{}]", id, map->normalized_name, map->display_name,
                             raid_.online ? "Online" : "Offline"));
    out->push_back({kEventMapLoaded, Snapshot()});
    return;
  }

  if (Contains(message, "application|GameStarted")) {
    // Only the first GameStarted sets the time; a repeated one emits again with the earlier time.
    if (!raid_.started_time) raid_.started_time = line_time;
    logger_.Info(fmt::format("🎮 GameStarted - raid active on {}", raid_.map));
    out->push_back({kEventRaidStarted, Snapshot()});
    return;
  }

  if (Contains(message, "Got notification | UserMatchOver")) {
    raid_.ended_time = line_time;
    logger_.Info("🚪 Raid exited via UserMatchOver");
    // The payload is a copy of raid_ taken before ResetRaid clears it, and it is a RaidInfo, not a
    // snapshot with the profile.
    out->push_back({kEventRaidExited, raid_});
    ResetRaid();
  }
}

}  // namespace skelda::game
