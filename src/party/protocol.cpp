/*
 * Converts party messages between JSON and the C++ message structs. On the way in, ParseEnvelope
 * splits a frame into its type and raw data, and each Decode function fills its struct field by
 * field through the Read helpers. Decoding stops at the first value of the wrong type, while
 * missing or null fields keep the struct's defaults. On the way out, the ToJson overloads build
 * each payload and Encode wraps it in a {type, data} envelope. Times travel as RFC 3339 strings
 * through FormatTimestamp and ParseTimestamp.
 */
#include "party/protocol.h"

#include <fmt/format.h>

#include <utility>

#include "core/timefmt.h"

namespace skelda::party {

namespace {

using core::Json;

// Each mismatch names its key, as in "\"isHost\" must be a boolean".
core::Error WrongType(std::string_view key, std::string_view want) {
  return core::Error(fmt::format("\"{}\" must be {}", key, want));
}

// Reads `key` of `object` into `out` when present and not null.
core::Status ReadString(const Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  // An absent key and JSON null both leave `out` untouched, so the caller's default survives; only
  // a present value of another type fails.
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (!it->is_string()) return WrongType(key, "a string");
  out = it->get<std::string>();
  return core::Status::Ok();
}

core::Status ReadBool(const Json& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (!it->is_boolean()) return WrongType(key, "a boolean");
  out = it->get<bool>();
  return core::Status::Ok();
}

core::Status ReadNumber(const Json& object, std::string_view key, double& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (!it->is_number()) return WrongType(key, "a number");
  // Integers pass is_number too and are converted to double.
  out = it->get<double>();
  return core::Status::Ok();
}

core::Status ReadTime(const Json& object, std::string_view key, core::Time& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  // Only strings are parsed; a numeric time value fails here instead of being converted.
  if (!it->is_string()) return WrongType(key, "an RFC 3339 time");
  auto parsed = ParseTimestamp(it->get_ref<const std::string&>());
  // The parse error is wrapped with the quoted key, so the message tells which time field was bad.
  if (!parsed.ok()) return core::Wrap(fmt::format("\"{}\"", key), parsed.error());
  out = *parsed;
  return core::Status::Ok();
}

core::Result<std::optional<Position>> ReadPosition(const Json& value) {
  // Null means no position and gives an empty optional; an absent key never reaches here, because
  // ReadOptionalPosition returns before the call.
  if (value.is_null()) return std::optional<Position>();
  if (!value.is_object()) return WrongType("position", "an object");
  Position p;
  // A coordinate missing from the object keeps the value of a default Position; the table keeps
  // the four reads in one loop.
  const std::pair<const char*, double*> fields[] = {{"x", &p.x}, {"y", &p.y}, {"z", &p.z}, {"rotation", &p.rotation}};
  for (const auto& [key, field] : fields) {
    if (auto s = ReadNumber(value, key, *field); !s.ok()) return s.error();
  }
  return std::optional<Position>(p);
}

core::Status ReadOptionalPosition(const Json& object, std::string_view key, std::optional<Position>& out) {
  auto it = object.find(key);
  // Only an absent key keeps `out` as it was; an explicit null goes to ReadPosition and resets
  // `out` to empty.
  if (it == object.end()) return core::Status::Ok();
  auto p = ReadPosition(*it);
  if (!p.ok()) return p.error();
  out = *p;
  return core::Status::Ok();
}

core::Result<MemberInfo> ReadMember(const Json& value) {
  MemberInfo m;
  // A null member gives a default MemberInfo rather than an error, so a members array that
  // contains null gains an empty entry.
  if (value.is_null()) return m;
  if (!value.is_object()) return WrongType("member", "an object");
  core::Status s;
  // Fields are read in this order, and the first wrong one ends decoding with its error.
  if (s = ReadString(value, "remoteId", m.remote_id); !s.ok()) return s.error();
  if (s = ReadString(value, "displayName", m.display_name); !s.ok()) return s.error();
  if (s = ReadBool(value, "connected", m.connected); !s.ok()) return s.error();
  if (s = ReadString(value, "currentMap", m.current_map); !s.ok()) return s.error();
  if (s = ReadOptionalPosition(value, "lastPosition", m.last_position); !s.ok()) return s.error();
  if (s = ReadTime(value, "lastUpdate", m.last_update); !s.ok()) return s.error();
  return m;
}

// A payload must be an object or null.
core::Status CheckPayload(const Json& data) {
  // Null passes as well as an object; each Decode function then returns its struct with defaults.
  if (data.is_null() || data.is_object()) return core::Status::Ok();
  return core::Error("payload must be an object");
}

}  // namespace

core::Result<Message> ParseEnvelope(std::string_view frame) {
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  Json parsed = Json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return core::Error("message is not JSON");
  if (!parsed.is_object()) return core::Error("message is not a JSON object");
  Message message;
  // A missing or null type leaves message.type empty instead of failing.
  if (auto type = parsed.find("type"); type != parsed.end() && !type->is_null()) {
    if (!type->is_string()) return core::Error("message type is not a string");
    message.type = type->get<std::string>();
  }
  // data is kept raw and unchecked; an absent data leaves message.data at its default, and the
  // matching Decode function checks the shape.
  if (auto data = parsed.find("data"); data != parsed.end()) message.data = std::move(*data);
  return message;
}

std::string Encode(std::string_view type, const Json& data) {
  Json envelope{{"type", type}, {"data", data}};
  // Compact output (indent -1). ensure_ascii false keeps non-ASCII text as UTF-8, and invalid
  // UTF-8 in strings is replaced with U+FFFD instead of throwing.
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ToJson(const Position& p) { return Json{{"x", p.x}, {"y", p.y}, {"z", p.z}, {"rotation", p.rotation}}; }

Json ToJson(const MemberInfo& m) {
  Json out{{"remoteId", m.remote_id},
           {"displayName", m.display_name},
           {"connected", m.connected},
           {"currentMap", m.current_map}};
  // lastPosition is left out when empty, which ReadOptionalPosition reads back as no position.
  // lastUpdate is always written, even for a default time.
  if (m.last_position) out["lastPosition"] = ToJson(*m.last_position);
  out["lastUpdate"] = FormatTimestamp(m.last_update);
  return out;
}

Json ToJson(const JoinMessage& m) {
  return Json{{"partyCode", m.party_code}, {"remoteId", m.remote_id}, {"displayName", m.display_name}};
}

Json ToJson(const PositionMessage& m) {
  // An empty position is sent as an explicit null, which DecodePosition reads back as an empty
  // optional.
  return Json{{"remoteId", m.remote_id},
              {"map", m.map},
              {"position", m.position ? ToJson(*m.position) : Json(nullptr)}};
}

Json ToJson(const LeaveMessage& m) { return Json{{"remoteId", m.remote_id}}; }

Json ToJson(const WelcomeMessage& m) {
  // Starting from Json::array() makes a party with no members send "members": [] rather than null.
  Json members = Json::array();
  for (const auto& member : m.members) members.push_back(ToJson(member));
  return Json{{"partyCode", m.party_code},
              {"isHost", m.is_host},
              {"members", std::move(members)},
              {"joinedAt", FormatTimestamp(m.joined_at)}};
}

Json ToJson(const MemberJoinedMessage& m) { return Json{{"member", ToJson(m.member)}}; }

Json ToJson(const MemberLeftMessage& m) { return Json{{"remoteId", m.remote_id}}; }

Json ToJson(const PositionUpdateMessage& m) {
  return Json{{"remoteId", m.remote_id},
              {"displayName", m.display_name},
              {"map", m.map},
              {"position", m.position ? ToJson(*m.position) : Json(nullptr)},
              {"timestamp", FormatTimestamp(m.timestamp)}};
}

Json ToJson(const ErrorMessage& m) { return Json{{"code", m.code}, {"message", m.message}}; }

core::Result<JoinMessage> DecodeJoin(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  JoinMessage m;
  // A null payload gives a JoinMessage with every field at its default.
  if (data.is_null()) return m;
  core::Status s;
  if (s = ReadString(data, "partyCode", m.party_code); !s.ok()) return s.error();
  if (s = ReadString(data, "remoteId", m.remote_id); !s.ok()) return s.error();
  if (s = ReadString(data, "displayName", m.display_name); !s.ok()) return s.error();
  return m;
}

core::Result<PositionMessage> DecodePosition(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  PositionMessage m;
  if (data.is_null()) return m;
  core::Status s;
  if (s = ReadString(data, "remoteId", m.remote_id); !s.ok()) return s.error();
  if (s = ReadString(data, "map", m.map); !s.ok()) return s.error();
  if (s = ReadOptionalPosition(data, "position", m.position); !s.ok()) return s.error();
  return m;
}

core::Result<LeaveMessage> DecodeLeave(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  LeaveMessage m;
  if (data.is_null()) return m;
  if (auto s = ReadString(data, "remoteId", m.remote_id); !s.ok()) return s.error();
  return m;
}

core::Result<WelcomeMessage> DecodeWelcome(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  WelcomeMessage m;
  if (data.is_null()) return m;
  core::Status s;
  if (s = ReadString(data, "partyCode", m.party_code); !s.ok()) return s.error();
  if (s = ReadBool(data, "isHost", m.is_host); !s.ok()) return s.error();
  // Absent or null members leave the list empty. Any other non-array value fails, and one bad
  // entry fails the whole message.
  if (auto members = data.find("members"); members != data.end() && !members->is_null()) {
    if (!members->is_array()) return WrongType("members", "an array");
    for (const auto& value : *members) {
      auto member = ReadMember(value);
      if (!member.ok()) return member.error();
      m.members.push_back(std::move(*member));
    }
  }
  if (s = ReadTime(data, "joinedAt", m.joined_at); !s.ok()) return s.error();
  return m;
}

core::Result<MemberJoinedMessage> DecodeMemberJoined(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  MemberJoinedMessage m;
  if (data.is_null()) return m;
  // An explicit null member goes to ReadMember and becomes a default MemberInfo; an absent key
  // leaves m.member as constructed.
  if (auto member = data.find("member"); member != data.end()) {
    auto read = ReadMember(*member);
    if (!read.ok()) return read.error();
    m.member = std::move(*read);
  }
  return m;
}

core::Result<MemberLeftMessage> DecodeMemberLeft(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  MemberLeftMessage m;
  if (data.is_null()) return m;
  if (auto s = ReadString(data, "remoteId", m.remote_id); !s.ok()) return s.error();
  return m;
}

core::Result<PositionUpdateMessage> DecodePositionUpdate(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  PositionUpdateMessage m;
  if (data.is_null()) return m;
  core::Status s;
  if (s = ReadString(data, "remoteId", m.remote_id); !s.ok()) return s.error();
  if (s = ReadString(data, "displayName", m.display_name); !s.ok()) return s.error();
  if (s = ReadString(data, "map", m.map); !s.ok()) return s.error();
  if (s = ReadOptionalPosition(data, "position", m.position); !s.ok()) return s.error();
  // A missing or null timestamp keeps the default core::Time rather than failing.
  if (s = ReadTime(data, "timestamp", m.timestamp); !s.ok()) return s.error();
  return m;
}

core::Result<ErrorMessage> DecodeError(const Json& data) {
  if (auto s = CheckPayload(data); !s.ok()) return s.error();
  ErrorMessage m;
  if (data.is_null()) return m;
  core::Status s;
  if (s = ReadString(data, "code", m.code); !s.ok()) return s.error();
  if (s = ReadString(data, "message", m.message); !s.ok()) return s.error();
  return m;
}

// Written with nanosecond precision by core::FormatRFC3339Nano.
std::string FormatTimestamp(core::Time t) { return core::FormatRFC3339Nano(t); }

core::Result<core::Time> ParseTimestamp(std::string_view text) {
  // ParseRFC3339 answers an empty value on failure, and the error quotes the text that failed to
  // parse.
  if (auto time = core::ParseRFC3339(text)) return *time;
  return core::Error(fmt::format("cannot parse \"{}\" as an RFC 3339 time", text));
}

}  // namespace skelda::party
