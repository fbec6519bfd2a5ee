/*
 * Turns the party client's JSON messages into log lines, overlay broadcasts and named events. Each
 * handler reads fields through the core JSON helpers, logs them, and then emits the received
 * message under a "party:*" name. The overlay is fetched from the getter on every call, and only
 * member departures and complete position updates are broadcast to it. A position update lacking
 * any of x, y or z is logged at debug level and goes no further.
 */
#include "integration/party_relay.h"

#include <fmt/format.h>

#include "core/json.h"

namespace skelda::integration {

// Falls back to the name as given, so unknown maps still reach the overlay; e.g. "bigmap" becomes
// "customs", while a name the catalogue lacks passes through unchanged.
std::string OverlayMap(const maps::MapCatalogue& maps, const std::string& map) {
  std::string normalized = maps.GetNormalizedName(map);
  return normalized.empty() ? map : normalized;
}

PartyRelay::PartyRelay(core::Logger& logger, const maps::MapCatalogue& maps, OverlayGetter overlay, Emitter emit)
    : logger_(logger), maps_(maps), overlay_(std::move(overlay)), emit_(std::move(emit)) {}

void PartyRelay::OnWelcome(const core::Json& message) {
  std::size_t members = 0;
  // A missing or non-array "members" is logged as zero members rather than treated as an error.
  if (const auto* list = core::JsonMember(message, "members"); list != nullptr && list->is_array()) {
    members = list->size();
  }
  logger_.Info(fmt::format("🎉 Joined party: {} with {} members", core::JsonString(message, "partyCode"), members));
  emit_("party:welcome", message);
}

void PartyRelay::OnMemberJoined(const core::Json& message) {
  std::string display_name;
  if (const auto* member = core::JsonMember(message, "member")) display_name = core::JsonString(*member, "displayName");
  logger_.Info(fmt::format("👥 {} joined the party", display_name));
  emit_("party:memberJoined", message);
}

void PartyRelay::OnMemberLeft(const core::Json& message) {
  std::string remote_id = core::JsonString(message, "remoteId");
  logger_.Info(fmt::format("👋 Member {} left the party", remote_id));
  // The getter may return an empty pointer; then nothing is broadcast, but the event is still
  // emitted.
  if (auto overlay = overlay_()) {
    overlay->Broadcast({{"type", "partyMemberLeft"}, {"data", {{"remoteId", remote_id}}}});
  }
  emit_("party:memberLeft", message);
}

void PartyRelay::OnPositionUpdate(const core::Json& message) {
  const std::string display_name = core::JsonString(message, "displayName");
  const std::string map = core::JsonString(message, "map");
  const core::Json* position = core::JsonMember(message, "position");
  // A "position" that is not an object is treated as absent, so the coordinate reads below only
  // ever see an object.
  if (position != nullptr && !position->is_object()) position = nullptr;
  auto x = position ? core::JsonNumber(*position, "x") : std::nullopt;
  auto y = position ? core::JsonNumber(*position, "y") : std::nullopt;
  auto z = position ? core::JsonNumber(*position, "z") : std::nullopt;
  if (!x || !y || !z) {
    // Nothing to draw: neither the overlay nor the application hears of it.
    logger_.Debugf("📍 Received position update from {} on {} without a position", display_name, map);
    return;
  }
  // Rotation is optional and defaults to 0, unlike the three coordinates, which are required.
  double rotation = core::JsonNumber(*position, "rotation").value_or(0);
  logger_.Info(fmt::format("📍 Received position update from {} on {} at ({:.2f}, {:.2f}, {:.2f})", display_name,
                           map, *x, *y, *z));
  if (auto overlay = overlay_()) {
    std::string overlay_map = OverlayMap(maps_, map);
    logger_.Debugf("Broadcasting position to overlay: {} on {} (norm: {})", display_name, map, overlay_map);
    // The overlay gets a rebuilt payload carrying the normalized map, while the emitter below
    // receives the message exactly as it arrived.
    overlay->Broadcast({{"type", "partyPosition"},
                        {"data",
                         {{"remoteId", core::JsonString(message, "remoteId")},
                          {"displayName", display_name},
                          {"position", {{"x", *x}, {"y", *y}, {"z", *z}}},
                          {"rotation", rotation},
                          {"map", overlay_map}}}});
  }
  emit_("party:positionReceived", message);
}

void PartyRelay::OnError(const core::Json& message) {
  logger_.Error(fmt::format("❌ Party error [{}]: {}", core::JsonString(message, "code"),
                            core::JsonString(message, "message")));
  emit_("party:error", message);
}

void PartyRelay::OnDisconnected() {
  logger_.Warning("⚠️  Disconnected from party server");
  // The payload is an empty std::any, since a disconnect comes with no message to pass on.
  emit_("party:disconnected", std::any());
}

}  // namespace skelda::integration
