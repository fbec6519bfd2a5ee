/*
 * Converts the page's hosted-party JSON to a HostedPartyState and back, checks it against its
 * limits, empties an inactive state and derives the overlay's messages from two successive states.
 * Parsing accepts absent or null keys and stops at the first key of the wrong type, naming its
 * path, for example "members[2].position.x is not a number". The service runs the steps in a fixed
 * order: validate, normalise, then compute messages against the state it replaced.
 */
#include "app/hosted_party.h"

#include <cmath>
#include <set>

namespace skelda::app {

namespace {

constexpr std::size_t kMaxMembers = 5;
constexpr std::size_t kMaxWaypoints = 100;
constexpr std::size_t kMaxRemoteIdBytes = 64;
constexpr std::size_t kMaxDisplayNameCodePoints = 16;

// Every read error carries this prefix, so the page can tell parse failures from validation
// failures, whose messages have none.
core::Error Invalid(const std::string& what) { return core::Error("invalid hosted party state: " + what); }

// Reads a number member; absent or null leaves `out` as it is.
core::Status ReadNumber(const core::Json& object, const char* key, double* out, const std::string& where) {
  const core::Json* member = core::JsonMember(object, key);
  if (member == nullptr || member->is_null()) return {};
  // `where` already ends in a dot, so the message reads "members[0].position.x is not a number".
  if (!member->is_number()) return Invalid(where + key + " is not a number");
  *out = member->get<double>();
  return {};
}

// The members of an array at `key`, or none when absent or null.
core::Result<const core::Json*> ReadList(const core::Json& object, const char* key) {
  const core::Json* member = core::JsonMember(object, key);
  // An absent list is a null pointer rather than an error, so callers skip the loop and leave the
  // vector empty.
  if (member == nullptr || member->is_null()) return static_cast<const core::Json*>(nullptr);
  if (!member->is_array()) return Invalid(std::string(key) + " is not a list");
  return member;
}

core::Result<HostedPartyMember> MemberFromJson(const core::Json& json, const std::string& where) {
  if (!json.is_object()) return Invalid(where + " is not an object");
  HostedPartyMember m;
  // Each key is read through a pointer to its field. A failure gets the member's path in front, as
  // "members[1]." followed by the read's own message.
  for (auto [key, out] : {std::pair{"clientId", &m.client_id}, std::pair{"remoteId", &m.remote_id},
                          std::pair{"displayName", &m.display_name}, std::pair{"currentMap", &m.current_map}}) {
    if (auto read = core::ReadField(json, key, out); !read.ok()) return Invalid(where + "." + read.error().message());
  }
  const core::Json* position = core::JsonMember(json, "position");
  // An absent or null position leaves m.position empty. OverlayMessages then draws no marker for
  // that member.
  if (position != nullptr && !position->is_null()) {
    if (!position->is_object()) return Invalid(where + ".position is not an object");
    party::Position p;
    const std::string inside = where + ".position.";
    for (auto [key, out] : {std::pair{"x", &p.x}, std::pair{"y", &p.y}, std::pair{"z", &p.z},
                            std::pair{"rotation", &p.rotation}}) {
      SKELDA_RETURN_IF_ERROR(ReadNumber(*position, key, out, inside));
    }
    m.position = p;
  }
  return m;
}

// NaN or an infinity in any of the four values fails validation with "invalid party position".
bool Finite(const party::Position& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.rotation);
}

}  // namespace

core::Result<HostedPartyState> HostedPartyStateFromJson(const core::Json& json) {
  if (!json.is_object()) return Invalid("not an object");
  HostedPartyState state;
  // The booleans and the strings need separate loops because one braced list of std::pair must
  // have a single element type.
  for (auto [key, out] : {std::pair{"active", &state.active}, std::pair{"isHost", &state.is_host}}) {
    if (auto read = core::ReadField(json, key, out); !read.ok()) return Invalid(read.error().message());
  }
  for (auto [key, out] : {std::pair{"partyCode", &state.party_code}, std::pair{"clientId", &state.client_id}}) {
    if (auto read = core::ReadField(json, key, out); !read.ok()) return Invalid(read.error().message());
  }
  auto members = ReadList(json, "members");
  if (!members.ok()) return members.error();
  if (*members != nullptr) {
    for (std::size_t i = 0; i < (*members)->size(); ++i) {
      // The index goes into the path, so an error names the entry that broke, such as
      // "members[3]".
      auto member = MemberFromJson((**members)[i], "members[" + std::to_string(i) + "]");
      if (!member.ok()) return member.error();
      state.members.push_back(std::move(member).value());
    }
  }
  auto waypoints = ReadList(json, "waypoints");
  if (!waypoints.ok()) return waypoints.error();
  if (*waypoints != nullptr) {
    for (std::size_t i = 0; i < (*waypoints)->size(); ++i) {
      auto waypoint = overlay::WaypointFromJson((**waypoints)[i]);
      // The waypoint's own message is replaced by a fixed one with its index. Its content checks
      // run later, in ValidateHostedPartyState.
      if (!waypoint.ok()) return Invalid("waypoints[" + std::to_string(i) + "] has a key of the wrong type");
      state.waypoints.push_back(std::move(waypoint).value());
    }
  }
  return state;
}

core::Json ToJson(const HostedPartyState& state) {
  core::Json members = core::Json::array();
  for (const auto& m : state.members) {
    // A member without a position is written with "position": null. The reader treats that as
    // absent, so a round trip keeps it empty.
    core::Json position = nullptr;
    if (m.position) {
      position = {{"x", m.position->x}, {"y", m.position->y}, {"z", m.position->z}, {"rotation", m.position->rotation}};
    }
    members.push_back({{"clientId", m.client_id},
                       {"remoteId", m.remote_id},
                       {"displayName", m.display_name},
                       {"currentMap", m.current_map},
                       {"position", std::move(position)}});
  }
  core::Json waypoints = core::Json::array();
  for (const auto& w : state.waypoints) waypoints.push_back(overlay::ToJson(w));
  return core::Json{{"active", state.active},        {"isHost", state.is_host},
                    {"partyCode", state.party_code}, {"members", std::move(members)},
                    {"clientId", state.client_id},   {"waypoints", std::move(waypoints)}};
}

core::Status ValidateHostedPartyState(const HostedPartyState& state) {
  // The list sizes are checked before any entry, so six members fail on the count even if every
  // entry is valid.
  if (state.members.size() > kMaxMembers) return core::Error("a party can contain at most five members");
  if (state.waypoints.size() > kMaxWaypoints) return core::Error("too many party waypoints");
  for (const auto& waypoint : state.waypoints) {
    if (auto valid = waypoint.Validate(); !valid.ok()) return valid;
  }
  for (const auto& member : state.members) {
    // The remote ID is limited by its byte size and the display name by overlay::CodePoints, so
    // the two limits are counted differently.
    if (member.remote_id.size() > kMaxRemoteIdBytes ||
        overlay::CodePoints(member.display_name) > kMaxDisplayNameCodePoints) {
      return core::Error("invalid party member");
    }
    if (member.position && !Finite(*member.position)) return core::Error("invalid party position");
  }
  return core::Status::Ok();
}

// Only an inactive state is changed. Its client_id is kept, while the code, members, host role and
// waypoints are dropped.
HostedPartyState Normalized(HostedPartyState state) {
  if (!state.active) {
    state.party_code.clear();
    state.members.clear();
    state.is_host = false;
    state.waypoints.clear();
  }
  return state;
}

std::vector<core::Json> OverlayMessages(const std::optional<HostedPartyState>& previous,
                                        const HostedPartyState& current) {
  std::vector<core::Json> messages;
  // drawn holds every remote ID that already has a message. For example, previous {A, B} and
  // current {A with position, B without, C with position} give positions for A and C, then a leave
  // for B.
  std::set<std::string> drawn;
  for (const auto& m : current.members) {
    if (m.remote_id.empty() || !m.position) continue;
    const auto& p = *m.position;
    messages.push_back({{"type", "partyPosition"},
                        {"data",
                         {{"remoteId", m.remote_id},
                          {"displayName", m.display_name},
                          {"map", m.current_map},
                          {"position", {{"x", p.x}, {"y", p.y}, {"z", p.z}}},
                          {"rotation", p.rotation}}}});
    drawn.insert(m.remote_id);
  }
  if (previous) {
    for (const auto& m : previous->members) {
      if (m.remote_id.empty() || drawn.count(m.remote_id)) continue;
      messages.push_back({{"type", "partyMemberLeft"}, {"data", {{"remoteId", m.remote_id}}}});
      drawn.insert(m.remote_id);  // announced once, even when listed twice
    }
  }
  return messages;
}

}  // namespace skelda::app
