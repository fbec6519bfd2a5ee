// The overlay server in the App: its start and stop, its two callbacks, what
// the integration and the relays feed it, and the hosted-party state that the
// page hands over and the overlay draws.
#include <fmt/format.h>

#include "app/app.h"
#include "app/hosted_party.h"
#include "integration/collaborators.h"
#include "overlay/server.h"
#include "position/detector.h"

namespace skelda::app {

namespace {

using bridge::Arg;
using core::Json;
using core::Result;

constexpr std::size_t kMaxWaypointErrorCodePoints = 500;

// The integration's view of the overlay server.
class OverlayBroadcaster final : public integration::OverlaySink {
 public:
  explicit OverlayBroadcaster(std::shared_ptr<overlay::Server> server) : server_(std::move(server)) {}
  void Broadcast(const Json& message) override { server_->Broadcast(message); }

 private:
  const std::shared_ptr<overlay::Server> server_;
};

}  // namespace

void App::StartOverlay() {
  const auto current_config = CurrentConfig();
  overlay::ServerOptions options;
  options.port = services_.endpoints.overlay_port;
  options.site_url = services_.endpoints.webmap_site_url;
  options.assets_url = services_.endpoints.webmap_assets_url;
  options.consent_file = overlay::DefaultConsentFile();
  options.version = GetVersion();
  auto server = overlay::Server::NewServer(std::move(options), log_.Buffer());
  if (auto started = server->Start(); !started.ok()) {
    Error(fmt::format("Failed to start overlay server: {}", started.error().message()));
    return;  // the application goes on without an overlay
  }
  std::string remote_id;
  {
    std::unique_lock lock(state_mutex_);
    overlay_ = server;
    if (current_config) remote_id = current_config->remote_id;
  }
  if (config::IsRemoteIdSet(remote_id)) server->SetSelfRemoteID(remote_id);
  server->OnRemoteIDCaptured([this](const std::string& id) { OnRemoteIDCaptured(id); });
  server->OnWaypointAction([this](const overlay::WaypointAction& action) {
    Emit("overlay:waypointAction", overlay::ToJson(action));
  });
}

void App::StopOverlay() {
  std::shared_ptr<overlay::Server> server;
  {
    std::unique_lock lock(state_mutex_);
    server = std::move(overlay_);
    overlay_.reset();
  }
  if (server) (void)server->Stop();
}

std::shared_ptr<overlay::Server> App::Overlay() const {
  std::shared_lock lock(state_mutex_);
  return overlay_;
}

std::uint16_t App::OverlayPort() const {
  auto server = Overlay();
  return server ? server->Port() : 0;
}

std::shared_ptr<integration::OverlaySink> App::OverlaySinkLocked() const {
  if (!overlay_) return nullptr;
  return std::make_shared<OverlayBroadcaster>(overlay_);
}

void App::OnRemoteIDCaptured(const std::string& id) {
  bool changed = false;
  auto saved = config_store_.Update(
      [&](config::Config& record) {
        changed = record.remote_id != id;
        if (!changed) return core::Result<bool>(false);
        record.remote_id = id;
        Info(fmt::format("Remote ID updated from map: {}", id));
        if (auto server = Overlay()) server->SetSelfRemoteID(id);
        return core::Result<bool>(true);
      },
      ConfigStore::OnWriteFailure::kKeepInMemory);
  if (!changed) return;
  if (!saved.ok()) Error(fmt::format("Failed to save captured Remote ID: {}", saved.error().message()));
  Emit("config:remoteIdUpdated", id);
}

void App::TellOverlayMap(const std::string& map) {
  if (auto server = Overlay()) server->SetCurrentMap(map);
}

void App::TellOverlaySelfPosition(const position::PositionData& p) {
  const auto current_config = CurrentConfig();
  std::shared_ptr<overlay::Server> server;
  std::string remote_id;
  std::string display_name;
  {
    std::shared_lock lock(state_mutex_);
    server = overlay_;
    if (current_config) {
      remote_id = current_config->remote_id;
      display_name = current_config->party_settings.display_name;
    }
  }
  if (!server) return;
  server->Broadcast(Json{{"type", "selfPosition"},
                         {"data",
                          {{"remoteId", remote_id},
                           {"displayName", display_name},
                           {"map", p.map},
                           {"position", {{"x", p.x}, {"y", p.y}, {"z", p.z}}},
                           {"rotation", p.rotation}}}});
}

core::Status App::ApplyHostedPartyState(const HostedPartyState& given) {
  if (auto valid = ValidateHostedPartyState(given); !valid.ok()) return valid;
  HostedPartyState state = Normalized(given);
  // One state at a time from the swap to the last message, so the overlay
  // ends up showing the state that was kept last.
  std::lock_guard applying(hosted_party_apply_mutex_);
  std::optional<HostedPartyState> previous;
  std::shared_ptr<overlay::Server> server;
  {
    std::unique_lock lock(state_mutex_);
    previous = std::move(hosted_party_);
    hosted_party_ = state;
    server = overlay_;
  }
  if (!server) return core::Status::Ok();
  server->SetSharedWaypoints(overlay::SharedWaypointState{state.active, state.party_code, state.client_id,
                                                          state.waypoints});
  for (const auto& message : OverlayMessages(previous, state)) server->Broadcast(message);
  return core::Status::Ok();
}

std::optional<HostedPartyState> App::HostedParty() const {
  std::shared_lock lock(state_mutex_);
  return hosted_party_;
}

core::Status App::CompleteWaypointAction(const std::string& request_id, const std::string& error) {
  if (!overlay::IsUUID(request_id) || overlay::CodePoints(error) > kMaxWaypointErrorCodePoints) {
    return core::Error("invalid waypoint result");
  }
  if (auto server = Overlay()) server->WaypointActionResult(request_id, error);
  return core::Status::Ok();
}

void App::BindOverlayMethods(bridge::Registry& r) {
  r.Bind("ApplyHostedPartyState", [this](const Json& args) -> Result<Json> {
    auto state = HostedPartyStateFromJson(args.empty() ? Json(nullptr) : args[0]);
    if (!state.ok()) return state.error();
    if (auto applied = ApplyHostedPartyState(*state); !applied.ok()) return applied.error();
    return Json(nullptr);
  });
  r.Bind("CompleteWaypointAction", [this](const Json& args) -> Result<Json> {
    auto request_id = Arg<std::string>(args, 0, "CompleteWaypointAction");
    if (!request_id.ok()) return request_id.error();
    auto error = Arg<std::string>(args, 1, "CompleteWaypointAction");
    if (!error.ok()) return error.error();
    if (auto completed = CompleteWaypointAction(*request_id, *error); !completed.ok()) return completed.error();
    return Json(nullptr);
  });
}

}  // namespace skelda::app
