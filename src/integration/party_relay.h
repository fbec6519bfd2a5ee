// PartyRelay: what the integration does with the local party client's
// callbacks — log them, draw members on the overlay, and announce them as
// the integration's "party:*" events.
//
// The integration owns one and forwards the party client's callbacks to it
// while the integration lives. Every member is thread-safe; the logger, the
// map catalogue and the callbacks given must outlive it.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "maps/catalogue.h"
#include "integration/collaborators.h"

namespace skelda::integration {

class PartyRelay {
 public:
  using Emitter = std::function<void(const std::string& event, std::any payload)>;
  using OverlayGetter = std::function<std::shared_ptr<OverlaySink>()>;

  PartyRelay(core::Logger& logger, const maps::MapCatalogue& maps, OverlayGetter overlay, Emitter emit);

  void OnWelcome(const core::Json& message);
  void OnMemberJoined(const core::Json& message);
  void OnMemberLeft(const core::Json& message);
  void OnPositionUpdate(const core::Json& message);
  void OnError(const core::Json& message);
  void OnDisconnected();

 private:
  core::Logger& logger_;
  const maps::MapCatalogue& maps_;
  const OverlayGetter overlay_;
  const Emitter emit_;
};

// The normalized name of `map` for the overlay, or `map` unchanged when the
// catalogue does not know it.
std::string OverlayMap(const maps::MapCatalogue& maps, const std::string& map);

}  // namespace skelda::integration
