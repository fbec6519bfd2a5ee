// HostedPartyService: the hosted party as the page last handed it over
// (the page runs the hosted-party logic against the database), kept for the
// party status and drawn on the overlay: the shared waypoints and a marker
// per member, and a leave for every member gone. Binds ApplyHostedPartyState.
//
// Owned by the App; draws through the OverlayService. Thread-safe: states are
// applied one at a time, so the overlay ends on the state kept last; its lock
// guards the kept state only.
#pragma once

#include <mutex>
#include <optional>

#include "app/hosted_party.h"
#include "app/overlay_service.h"
#include "bridge/registry.h"
#include "core/error.h"

namespace skelda::app {

class HostedPartyService {
 public:
  explicit HostedPartyService(OverlayService& overlay) : overlay_(overlay) {}

  // Checks `state`, keeps it (normalised) and draws it.
  core::Status Apply(const HostedPartyState& state);
  // The state kept last; none before the page handed one over.
  std::optional<HostedPartyState> Current() const;

  void Bind(bridge::Registry& registry);

 private:
  OverlayService& overlay_;
  std::mutex apply_mutex_;    // one state from the swap to its last overlay message
  mutable std::mutex mutex_;  // over state_ only
  std::optional<HostedPartyState> state_;
};

}  // namespace skelda::app
