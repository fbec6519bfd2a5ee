// The local party's wire protocol: the message envelope, every message type
// with its payload record, the error codes and texts, and `Position`.
//
// Every WebSocket data message, in either direction, is one JSON object
// {"type": <MessageType>, "data": <payload>}. The party server and the party
// client encode and decode with the functions here; so do the tests and the
// fuzz target. Pure functions and plain records; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace skelda::party {

// Game-world coordinates and view rotation, as read from a screenshot name.
struct Position {
  double x = 0;
  double y = 0;
  double z = 0;
  double rotation = 0;
  bool operator==(const Position&) const = default;
};

using MessageType = std::string;

// Client to server.
inline constexpr std::string_view kTypeJoin = "join";
inline constexpr std::string_view kTypePosition = "position";
inline constexpr std::string_view kTypeLeave = "leave";
// Server to client.
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypeMemberJoined = "member_joined";
inline constexpr std::string_view kTypeMemberLeft = "member_left";
inline constexpr std::string_view kTypePositionUpdate = "position_update";
inline constexpr std::string_view kTypeError = "error";

// Error codes and the texts the server answers with.
inline constexpr std::string_view kCodeInvalidMessage = "INVALID_MESSAGE";
inline constexpr std::string_view kCodeInvalidParty = "INVALID_PARTY";
inline constexpr std::string_view kCodePartyFull = "PARTY_FULL";
inline constexpr std::string_view kCodeAlreadyInParty = "ALREADY_IN_PARTY";
inline constexpr std::string_view kCodeNotInParty = "NOT_IN_PARTY";
inline constexpr std::string_view kCodeInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kCodeRateLimit = "RATE_LIMIT";

inline constexpr std::string_view kTextInvalidFormat = "Invalid message format";
inline constexpr std::string_view kTextUnknownType = "Unknown message type";
inline constexpr std::string_view kTextInvalidJoin = "Invalid join message";
inline constexpr std::string_view kTextInvalidPosition = "Invalid position message";
inline constexpr std::string_view kTextPartyNotFound = "Party not found";
inline constexpr std::string_view kTextPartyFull = "party is full (max 5 members)";
inline constexpr std::string_view kTextAlreadyInParty = "member already in party";
inline constexpr std::string_view kTextNotInParty = "Not in a party";
inline constexpr std::string_view kTextMemberNotFound = "member not found";
inline constexpr std::string_view kTextRateLimit = "Rate limit exceeded";

struct Message {
  MessageType type;
  core::Json data;  // null when the envelope had none
};

// The public view of a member.
struct MemberInfo {
  std::string remote_id;
  std::string display_name;
  bool connected = false;
  std::string current_map;                   // empty until the first position
  std::optional<Position> last_position;     // left out of the JSON while none
  core::Time last_update{};                  // join time, then the last position's
};

struct JoinMessage {
  std::string party_code;
  std::string remote_id;
  std::string display_name;
};

struct PositionMessage {
  std::string remote_id;
  std::string map;                           // the map's game name id
  std::optional<Position> position;          // null on the wire when none
};

struct LeaveMessage {
  std::string remote_id;
};

struct WelcomeMessage {
  std::string party_code;
  bool is_host = false;
  std::vector<MemberInfo> members;
  core::Time joined_at{};
};

struct MemberJoinedMessage {
  MemberInfo member;
};

struct MemberLeftMessage {
  std::string remote_id;
};

struct PositionUpdateMessage {
  std::string remote_id;
  std::string display_name;
  std::string map;
  std::optional<Position> position;
  core::Time timestamp{};
};

struct ErrorMessage {
  std::string code;
  std::string message;
};

// Splits a received frame into its envelope. Fails (the server answers
// "Invalid message format") when the bytes are not JSON, not an object, or
// carry a "type" that is not a text; a missing or null "type" is empty.
core::Result<Message> ParseEnvelope(std::string_view frame);

// One envelope as sent on the wire (compact JSON, invalid UTF-8 replaced).
std::string Encode(std::string_view type, const core::Json& data);

// Payload records to their "data" JSON, keys in the protocol's order.
core::Json ToJson(const Position& p);
core::Json ToJson(const MemberInfo& m);
core::Json ToJson(const JoinMessage& m);
core::Json ToJson(const PositionMessage& m);
core::Json ToJson(const LeaveMessage& m);
core::Json ToJson(const WelcomeMessage& m);
core::Json ToJson(const MemberJoinedMessage& m);
core::Json ToJson(const MemberLeftMessage& m);
core::Json ToJson(const PositionUpdateMessage& m);
core::Json ToJson(const ErrorMessage& m);

// "data" JSON to records. A null (or absent) payload gives a record whose
// fields are all empty; missing keys stay empty and unknown keys are ignored.
// A payload that is not an object, or a key whose value has the wrong type,
// fails. Timestamps must be RFC 3339 texts.
core::Result<JoinMessage> DecodeJoin(const core::Json& data);
core::Result<PositionMessage> DecodePosition(const core::Json& data);
core::Result<LeaveMessage> DecodeLeave(const core::Json& data);
core::Result<WelcomeMessage> DecodeWelcome(const core::Json& data);
core::Result<MemberJoinedMessage> DecodeMemberJoined(const core::Json& data);
core::Result<MemberLeftMessage> DecodeMemberLeft(const core::Json& data);
core::Result<PositionUpdateMessage> DecodePositionUpdate(const core::Json& data);
core::Result<ErrorMessage> DecodeError(const core::Json& data);

// RFC 3339 with the local zone offset and up to nine fractional digits,
// trailing zeros dropped ("2024-05-01T13:45:02.5+02:00").
std::string FormatTimestamp(core::Time t);
// Reads RFC 3339 ("Z" or a numeric offset, optional fraction).
core::Result<core::Time> ParseTimestamp(std::string_view text);

}  // namespace skelda::party
