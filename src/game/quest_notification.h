// Quest notifications: the game's chat notifications about quests, as the
// game log watcher reads them from the notifications log and the quest
// tracker (tracker/quest_tracker.h) consumes them.
//
// QuestEvent is the record the watcher announces as "questStatusChanged".
// ParseQuestNotification and IsQuestNotification take one log record (the
// header line, a line feed and the JSON block that follows it).
// Plain values and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace skelda::game {

// The game's chat-message type of a quest notification. Values other than
// the three named ones can occur in a QuestStatus built from outside data.
enum class QuestStatus : int {
  kStarted = 10,
  kFailed = 11,
  kCompleted = 12,
};

// "Quest Started", "Quest Failed", "Quest Completed" or "Unknown Status".
std::string_view GetDescription(QuestStatus status);
// The state word TarkovTracker knows: "failed", "completed", else "uncompleted".
std::string_view String(QuestStatus status);
// 10, 11 and 12 as themselves; any other value answers
// "unknown quest message type: %d".
core::Result<QuestStatus> QuestStatusFromInt(int value);

// The part of a notification's "message" object that is read.
struct ChatMessage {
  int type = 0;
  std::string template_id;       // "templateId"
  std::string text;
  bool has_rewards = false;      // "hasRewards", written only when true
  std::optional<core::Json> items;  // "items", written only when present
};

struct QuestNotification {
  ChatMessage message;

  // templateId up to its first space ("5967530a86f77462ba22226b successMessageText"
  // gives the id alone).
  std::string ExtractQuestID() const;
};

struct QuestEvent {
  std::string quest_id;
  QuestStatus status = QuestStatus::kStarted;
  core::Time timestamp;                        // when the line was parsed
  std::optional<QuestNotification> raw_data;   // the parsed notification

  // "Quest <id>: <description> (<state word>)".
  std::string Summary() const;
};

// {"message": {"type", "templateId", "text", "hasRewards"?, "items"?}}.
core::Json ToJson(const QuestNotification& notification);
// {"questId", "status", "timestamp" (RFC 3339, fractional seconds), "rawData"?}.
core::Json ToJson(const QuestEvent& event);

// True when `text` holds "Got notification | ChatMessageReceived" and a quest
// message type ("type": 10, 11 or 12).
bool IsQuestNotification(std::string_view text);

// Reads the first complete JSON object of `text` as a quest notification.
// `parsed_at` becomes the event's timestamp. Errors name what was missing:
// "no JSON object found in log text", "no message field found in JSON",
// "no quest type found in JSON", "could not extract complete JSON object",
// "failed to parse quest notification JSON: ...", "message type %d is not a
// quest notification", "could not extract quest ID from templateId: %s".
core::Result<QuestEvent> ParseQuestNotification(std::string_view text,
                                                core::Time parsed_at = core::SystemClock().Now());

}  // namespace skelda::game
