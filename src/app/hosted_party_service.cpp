/*
 * Keeps the last valid hosted-party state from the page and redraws the overlay from it: shared
 * waypoints, member markers and leaves.
 */
#include "app/hosted_party_service.h"

#include <utility>

namespace skelda::app {

core::Status HostedPartyService::Apply(const HostedPartyState& given) {
  // A rejected state returns before any lock, so the kept state and the overlay stay as they were.
  if (auto valid = ValidateHostedPartyState(given); !valid.ok()) return valid;
  HostedPartyState state = Normalized(given);
  // apply_mutex_ spans the swap and the overlay calls, so two applies cannot interleave their
  // messages. mutex_ covers only the swap, so Current never waits on the overlay.
  std::lock_guard applying(apply_mutex_);
  std::optional<HostedPartyState> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(state_, state);
  }
  overlay_.SetSharedWaypoints(
      overlay::SharedWaypointState{state.active, state.party_code, state.client_id, state.waypoints});
  for (const auto& message : OverlayMessages(previous, state)) overlay_.Broadcast(message);
  return core::Status::Ok();
}

std::optional<HostedPartyState> HostedPartyService::Current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void HostedPartyService::Bind(bridge::Registry& r) {
  r.Bind("ApplyHostedPartyState", [this](const core::Json& args) -> core::Result<core::Json> {
    auto state = HostedPartyStateFromJson(args.empty() ? core::Json(nullptr) : args[0]);
    if (!state.ok()) return state.error();
    return bridge::Reply(Apply(*state));
  });
}

}  // namespace skelda::app
