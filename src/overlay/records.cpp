/*
 * Validates and converts the overlay's records. Helper predicates check maps, coordinates, UUID
 * forms and UTF-8 length, and Waypoint::Validate combines them. The ToJson overloads and the two
 * decoders map records to and from JSON objects. The decoders only check key types through the
 * Read helpers, each of which leaves its field at its default when the key is absent or null.
 * Neither decoder calls Validate, so a decoded Waypoint still needs that check.
 */
#include "overlay/records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/strings.h"
#include "core/timefmt.h"

namespace skelda::overlay {

namespace {

constexpr double kMaxCoordinate = 10'000'000;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsHyphenatedUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Hyphens sit at offsets 8, 13, 18 and 23 of the 8-4-4-4-12 form; every other character must
    // be a hex digit of either case.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? t[i] != '-' : !IsHex(t[i])) return false;
  }
  return true;
}

// Reads `key` of `object` into `out` when present and not null; false on a wrong type.
bool ReadString(const core::Json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadNumber(const core::Json& object, const char* key, double* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // JSON integers are accepted here too and converted to double.
  if (!it->is_number()) return false;
  *out = it->get<double>();
  return true;
}

bool ReadInteger(const core::Json& object, const char* key, std::int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Only JSON integers pass: 3 is read but 3.5 fails. An unsigned value above the int64_t maximum
  // also fails instead of being converted.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    *out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& WaypointMaps() {
  // The list is built on the first call and returned by reference after that.
  static const std::vector<std::string> maps = {
      "customs", "woods",   "shoreline",     "interchange", "reserve",    "lighthouse",
      "streets-of-tarkov", "factory", "night-factory", "the-lab", "ground-zero"};
  return maps;
}

bool IsWaypointMap(std::string_view map) {
  const auto& maps = WaypointMaps();
  return std::find(maps.begin(), maps.end(), map) != maps.end();
}

bool IsWaypointCoordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate; }

bool IsUUID(std::string_view text) {
  // Only length and character classes are checked, so any hex digits pass.
  switch (text.size()) {
    case 36:
      return IsHyphenatedUUID(text);
    // 45 characters are a case-insensitive "urn:uuid:" prefix before the hyphenated form.
    case 36 + 9:
      return core::EqualsIgnoringAsciiCase(text.substr(0, 9), "urn:uuid:") && IsHyphenatedUUID(text.substr(9));
    // 38 characters are the hyphenated form between braces.
    case 36 + 2:
      return text.front() == '{' && text.back() == '}' && IsHyphenatedUUID(text.substr(1, 36));
    // 32 characters are bare hex digits with no hyphens.
    case 32:
      return std::all_of(text.begin(), text.end(), IsHex);
    default:
      return false;
  }
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four; a continuation byte or any other value counts as one.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (length > 1) {
      // A sequence cut short or with a bad continuation byte counts its lead byte alone.
      bool whole = i + length <= text.size();
      for (std::size_t k = 1; whole && k < length; ++k) {
        whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      // For example, "\xC3\xA9" is one code point, but "\xC3A" is two: the lead byte alone, then
      // A.
      if (!whole) length = 1;
    }
    i += length;
    ++count;
  }
  return count;
}

core::Status Waypoint::Validate() const {
  // Checks run in this order, so a bad ID is reported before a bad owner, and every remaining
  // fault shares one message.
  if (!IsUUID(id)) return core::Error("invalid waypoint ID");
  if (!IsUUID(owner_id)) return core::Error("invalid waypoint owner");
  if (!IsWaypointMap(map) || !IsWaypointCoordinate(x) || !IsWaypointCoordinate(z) || number < 1 || number > 9999 ||
      CodePoints(owner_name) > 16 || remote_id.size() > 64) {
    return core::Error("invalid waypoint");
  }
  return core::Status::Ok();
}

// lastUpdate is written by FormatRFC3339Nano, and position is passed through as stored.
core::Json ToJson(const PartyPosition& p) {
  return core::Json{{"remoteId", p.remote_id},
                    {"displayName", p.display_name},
                    {"position", p.position},
                    {"rotation", p.rotation},
                    {"map", p.map},
                    {"lastUpdate", core::FormatRFC3339Nano(p.last_update)}};
}

core::Json ToJson(const Waypoint& w) {
  return core::Json{{"id", w.id},     {"ownerId", w.owner_id}, {"ownerName", w.owner_name}, {"remoteId", w.remote_id},
                    {"map", w.map},   {"x", w.x},              {"z", w.z},                  {"number", w.number}};
}

core::Json ToJson(const WaypointAction& a) {
  return core::Json{{"type", a.type}, {"requestId", a.request_id}, {"id", a.id}, {"partyCode", a.party_code},
                    {"map", a.map},   {"x", a.x},                  {"z", a.z},   {"number", a.number}};
}

core::Json ToJson(const SharedWaypointState& s) {
  core::Json waypoints = nullptr;
  if (!s.waypoints.empty()) {
    waypoints = core::Json::array();
    for (const auto& w : s.waypoints) waypoints.push_back(ToJson(w));
  }
  return core::Json{
      {"active", s.active}, {"partyCode", s.party_code}, {"clientId", s.client_id}, {"waypoints", std::move(waypoints)}};
}

core::Result<Waypoint> WaypointFromJson(const core::Json& json) {
  // A non-object gives the same message as a field of the wrong type.
  if (!json.is_object()) return core::Error("invalid waypoint");
  Waypoint w;
  if (!ReadString(json, "id", &w.id) || !ReadString(json, "ownerId", &w.owner_id) ||
      !ReadString(json, "ownerName", &w.owner_name) || !ReadString(json, "remoteId", &w.remote_id) ||
      !ReadString(json, "map", &w.map) || !ReadNumber(json, "x", &w.x) || !ReadNumber(json, "z", &w.z) ||
      !ReadInteger(json, "number", &w.number)) {
    return core::Error("invalid waypoint");
  }
  return w;
}

core::Result<WaypointAction> ParseWaypointAction(std::string_view frame) {
  core::Json json = core::Json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return core::Error("waypoint action is not JSON");
  // A frame of JSON null decodes to an all-default action instead of an error.
  if (json.is_null()) return WaypointAction{};
  if (!json.is_object()) return core::Error("waypoint action is not an object");
  WaypointAction a;
  if (!ReadString(json, "type", &a.type) || !ReadString(json, "requestId", &a.request_id) ||
      !ReadString(json, "id", &a.id) || !ReadString(json, "partyCode", &a.party_code) ||
      !ReadString(json, "map", &a.map) || !ReadNumber(json, "x", &a.x) || !ReadNumber(json, "z", &a.z) ||
      !ReadInteger(json, "number", &a.number)) {
    return core::Error("waypoint action has a key of the wrong type");
  }
  return a;
}

}  // namespace skelda::overlay
