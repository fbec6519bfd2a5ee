// The hosted party as the page hands it to the backend: the record, how it is
// read from the page's JSON, and the checks it must pass before the App keeps
// it and draws it on the overlay.
//
// Used by the App's ApplyHostedPartyState and the party status. Plain values
// and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "overlay/records.h"
#include "party/protocol.h"

namespace skelda::app {

struct HostedPartyMember {
  std::string client_id;
  std::string remote_id;
  std::string display_name;
  std::string current_map;
  std::optional<party::Position> position;
};

struct HostedPartyState {
  bool active = false;
  bool is_host = false;
  std::string party_code;
  std::vector<HostedPartyMember> members;
  std::string client_id;
  std::vector<overlay::Waypoint> waypoints;
};

// Reads the page's record (keys "active", "isHost", "partyCode", "members",
// "clientId", "waypoints"; absent or null keys stay empty). A key of the
// wrong type fails with "invalid hosted party state: <what>".
core::Result<HostedPartyState> HostedPartyStateFromJson(const core::Json& json);
core::Json ToJson(const HostedPartyState& state);

// The checks, in order: at most five members ("a party can contain at most
// five members"), at most 100 waypoints ("too many party waypoints"), each
// waypoint's own validation (its error unchanged), then each member: remote
// ID of at most 64 bytes and display name of at most 16 code points
// ("invalid party member"), a position of finite numbers ("invalid party
// position").
core::Status ValidateHostedPartyState(const HostedPartyState& state);

// The state as kept: an inactive one has no code, members, host role or
// waypoints (its client ID stays).
HostedPartyState Normalized(HostedPartyState state);

// The overlay's messages for `current` after `previous`: a "partyPosition"
// for every member with a remote ID and a position, in the given order, then
// a "partyMemberLeft" for every earlier member with a remote ID that has no
// such message now (gone, or without a position).
std::vector<core::Json> OverlayMessages(const std::optional<HostedPartyState>& previous,
                                        const HostedPartyState& current);

}  // namespace skelda::app
