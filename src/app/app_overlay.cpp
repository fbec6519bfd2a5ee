// The hosted party in the App: the state the page hands over, kept and drawn
// on the overlay.
#include "app/app.h"
#include "app/hosted_party.h"

namespace skelda::app {

namespace {

using core::Json;
using core::Result;

}  // namespace

core::Status App::ApplyHostedPartyState(const HostedPartyState& given) {
  if (auto valid = ValidateHostedPartyState(given); !valid.ok()) return valid;
  HostedPartyState state = Normalized(given);
  // One state at a time from the swap to the last message, so the overlay
  // ends up showing the state that was kept last.
  std::lock_guard applying(hosted_party_apply_mutex_);
  std::optional<HostedPartyState> previous;
  {
    std::unique_lock lock(state_mutex_);
    previous = std::move(hosted_party_);
    hosted_party_ = state;
  }
  overlay_.SetSharedWaypoints(
      overlay::SharedWaypointState{state.active, state.party_code, state.client_id, state.waypoints});
  for (const auto& message : OverlayMessages(previous, state)) overlay_.Broadcast(message);
  return core::Status::Ok();
}

std::optional<HostedPartyState> App::HostedParty() const {
  std::shared_lock lock(state_mutex_);
  return hosted_party_;
}

void App::BindHostedPartyMethods(bridge::Registry& r) {
  r.Bind("ApplyHostedPartyState", [this](const Json& args) -> Result<Json> {
    auto state = HostedPartyStateFromJson(args.empty() ? Json(nullptr) : args[0]);
    if (!state.ok()) return state.error();
    if (auto applied = ApplyHostedPartyState(*state); !applied.ok()) return applied.error();
    return Json(nullptr);
  });
}

}  // namespace skelda::app
