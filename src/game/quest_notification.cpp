/*
 * Reads quest notifications out of log records and writes them back as JSON. IsQuestNotification
 * is a cheap filter for the marker and a quest type. ParseQuestNotification takes the first "{",
 * screens the text, cuts out one object by brace depth and passes it to Decode. Decode sanitizes
 * the bytes to UTF-8, parses them and reads the message fields with strict types. The exact type
 * and the quest id taken from templateId then decide whether an event is built.
 */
#include "game/quest_notification.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <climits>

#include "core/timefmt.h"
#include "core/utf8.h"

namespace skelda::game {

namespace {

constexpr std::string_view kChatMessageMarker = "Got notification | ChatMessageReceived";

const RE2& QuestTypePattern() {
  // Any whitespace may follow the colon. The number is matched as a prefix, so the exact type is
  // checked only after decoding.
  static const RE2 pattern(R"re("type":\s*(?:10|11|12))re", RE2::Latin1);
  return pattern;
}

// The object that starts at candidate[0]: up to the "}" that closes depth 1.
// Braces inside JSON strings count like any other.
std::optional<std::string_view> ExtractCompleteJSON(std::string_view candidate) {
  // Example: "{"a":{"b":1}} x" reaches depth 2, drops to 1 at the first "}" and returns up to the
  // second "}". An object that never closes gives none.
  int depth = 0;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    if (candidate[i] == '{') {
      ++depth;
    } else if (candidate[i] == '}') {
      if (depth == 1) return candidate.substr(0, i + 1);
      --depth;
    }
  }
  return std::nullopt;
}

// Reads a string member the way a lenient decoder does: absent or null leaves "".
core::Status ReadString(const core::Json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  // A present value that is neither null nor a string is an error.
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return core::Error(fmt::format("field {} is not a string", key));
  *out = it->get<std::string>();
  return {};
}

core::Result<QuestNotification> Decode(std::string_view object_text) {
  core::Json doc;
  try {
    // Bytes that are not UTF-8 become U+FFFD before parsing, and a parse exception becomes an
    // error result.
    doc = core::Json::parse(core::SanitizeUtf8(object_text));
  } catch (const core::Json::exception& e) {
    return core::Error(e.what());
  }
  QuestNotification notification;
  auto message = doc.find("message");
  // A missing or null message yields a notification with type 0, which ParseQuestNotification then
  // rejects.
  if (message == doc.end() || message->is_null()) return notification;
  if (!message->is_object()) return core::Error("field message is not an object");
  ChatMessage& chat = notification.message;

  if (auto type = message->find("type"); type != message->end() && !type->is_null()) {
    if (type->is_number_integer()) {
      auto value = type->get<std::int64_t>();
      // An integer outside int's range is an error rather than being narrowed.
      if (value < INT_MIN || value > INT_MAX) return core::Error("field type is out of range");
      chat.type = static_cast<int>(value);
    } else if (type->is_number_unsigned()) {
      return core::Error("field type is out of range");
    } else {
      return core::Error("field type is not an integer");
    }
  }
  if (auto status = ReadString(*message, "templateId", &chat.template_id); !status.ok()) {
    return status.error();
  }
  if (auto status = ReadString(*message, "text", &chat.text); !status.ok()) return status.error();
  if (auto rewards = message->find("hasRewards"); rewards != message->end() && !rewards->is_null()) {
    if (!rewards->is_boolean()) return core::Error("field hasRewards is not a boolean");
    chat.has_rewards = rewards->get<bool>();
  }
  if (auto items = message->find("items"); items != message->end() && !items->is_null()) {
    // items is kept as whatever JSON it holds.
    chat.items = *items;
  }
  return notification;
}

}  // namespace

std::string_view GetDescription(QuestStatus status) {
  switch (status) {
    case QuestStatus::kStarted:
      return "Quest Started";
    case QuestStatus::kFailed:
      return "Quest Failed";
    case QuestStatus::kCompleted:
      return "Quest Completed";
  }
  // Reached for a QuestStatus outside the three named values.
  return "Unknown Status";
}

std::string_view String(QuestStatus status) {
  switch (status) {
    case QuestStatus::kFailed:
      return "failed";
    case QuestStatus::kCompleted:
      return "completed";
    // kStarted and any unnamed value both give "uncompleted".
    default:
      return "uncompleted";
  }
}

core::Result<QuestStatus> QuestStatusFromInt(int value) {
  if (value >= 10 && value <= 12) return static_cast<QuestStatus>(value);
  return core::Error(fmt::format("unknown quest message type: {}", value));
}

std::string QuestNotification::ExtractQuestID() const {
  const auto& id = message.template_id;
  // With no space the whole templateId is the id; an empty templateId or one starting with a space
  // gives "", which ParseQuestNotification rejects.
  return id.substr(0, id.find(' '));
}

std::string QuestEvent::Summary() const {
  return fmt::format("Quest {}: {} ({})", quest_id, GetDescription(status), String(status));
}

core::Json ToJson(const QuestNotification& notification) {
  const ChatMessage& chat = notification.message;
  core::Json message = {{"type", chat.type}, {"templateId", chat.template_id}, {"text", chat.text}};
  // A false hasRewards and absent items are left out, so writing back does not reproduce fields
  // that were present but false or null.
  if (chat.has_rewards) message["hasRewards"] = true;
  if (chat.items) message["items"] = *chat.items;
  return core::Json{{"message", std::move(message)}};
}

core::Json ToJson(const QuestEvent& event) {
  core::Json json = {{"questId", event.quest_id},
                     {"status", static_cast<int>(event.status)},
                     {"timestamp", core::FormatRFC3339Nano(event.timestamp)}};
  if (event.raw_data) json["rawData"] = ToJson(*event.raw_data);
  return json;
}

// The plain substring test runs first and the regex only when it passes.
bool IsQuestNotification(std::string_view text) {
  return text.find(kChatMessageMarker) != std::string_view::npos &&
         RE2::PartialMatch(text, QuestTypePattern());
}

core::Result<QuestEvent> ParseQuestNotification(std::string_view text, core::Time parsed_at) {
  // Any text before the first brace, such as the header message, is ignored.
  auto brace = text.find('{');
  if (brace == std::string_view::npos) return core::Error("no JSON object found in log text");
  std::string_view candidate = text.substr(brace);
  // These checks screen all the text from the brace on, before the object is cut out; Decode and
  // the exact type check below decide.
  if (candidate.find("\"message\":") == std::string_view::npos) {
    return core::Error("no message field found in JSON");
  }
  if (!RE2::PartialMatch(candidate, QuestTypePattern())) {
    return core::Error("no quest type found in JSON");
  }
  auto object_text = ExtractCompleteJSON(candidate);
  if (!object_text) return core::Error("could not extract complete JSON object");
  auto notification = Decode(*object_text);
  if (!notification.ok()) {
    return core::Wrap("failed to parse quest notification JSON", notification.error());
  }
  const int type = notification->message.type;
  // The regex matched a prefix only, so the decoded value must be exactly 10, 11 or 12.
  if (type != 10 && type != 11 && type != 12) {
    return core::Error(fmt::format("message type {} is not a quest notification", type));
  }
  QuestEvent event;
  event.quest_id = notification->ExtractQuestID();
  if (event.quest_id.empty()) {
    return core::Error(fmt::format("could not extract quest ID from templateId: {}",
                                   notification->message.template_id));
  }
  // The check above guarantees the cast gives a named status.
  event.status = static_cast<QuestStatus>(type);
  // The event carries the caller's time, not the time of the log line.
  event.timestamp = parsed_at;
  event.raw_data = std::move(*notification);
  return event;
}

}  // namespace skelda::game
