// Records of the overlay: what the overlay pages are sent about the player,
// the party and the hosted party's shared waypoints, and what they ask for.
//
// Used by the overlay server, the hosted-party state of the App and the
// party code that feeds the overlay. Plain values and pure functions;
// thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace skelda::overlay {

// Last known position of one player.
struct PartyPosition {
  std::string remote_id;
  std::string display_name;
  core::Json position;  // the object as received ({x, y, z}); null when none came
  double rotation = 0;
  std::string map;
  std::chrono::system_clock::time_point last_update;
};

// One waypoint of the hosted party.
struct Waypoint {
  std::string id;          // UUID
  std::string owner_id;    // UUID: the hosted-party client ID of its owner
  std::string owner_name;  // at most 16 code points
  std::string remote_id;   // at most 64 bytes
  std::string map;         // one of WaypointMaps()
  double x = 0;
  double z = 0;
  std::int64_t number = 0;  // 1 to 9999

  // No error, or "invalid waypoint ID", "invalid waypoint owner", "invalid waypoint".
  core::Status Validate() const;
};

// A request of an overlay page to create or delete a shared waypoint.
struct WaypointAction {
  std::string type;  // "waypointCreate" or "waypointDelete"
  std::string request_id;
  std::string id;
  std::string party_code;
  std::string map;
  double x = 0;
  double z = 0;
  std::int64_t number = 0;
};

// What the overlay pages need of the hosted party.
struct SharedWaypointState {
  bool active = false;
  std::string party_code;
  std::string client_id;
  std::vector<Waypoint> waypoints;
};

// The eleven maps a waypoint may be placed on, in the order they are checked.
const std::vector<std::string>& WaypointMaps();
bool IsWaypointMap(std::string_view map);
// A finite coordinate whose absolute value is at most 10,000,000.
bool IsWaypointCoordinate(double value);
// Any usual text form of a UUID: 36 characters with hyphens, 32 hex digits,
// braced, or with the urn:uuid: prefix.
bool IsUUID(std::string_view text);
// Unicode code points of UTF-8 text (a stray byte counts as one).
std::size_t CodePoints(std::string_view text);

core::Json ToJson(const PartyPosition& position);
core::Json ToJson(const Waypoint& waypoint);
core::Json ToJson(const WaypointAction& action);
// An empty waypoint list is written as null.
core::Json ToJson(const SharedWaypointState& state);

// Decodes a waypoint of the hosted party (keys of ToJson); a wrong type fails.
core::Result<Waypoint> WaypointFromJson(const core::Json& json);
// Decodes one frame of an overlay page. Fails on text that is not a JSON
// object or on a key of the wrong type (a fractional `number`, say); missing
// keys stay at their zero values.
core::Result<WaypointAction> ParseWaypointAction(std::string_view frame);

}  // namespace skelda::overlay
