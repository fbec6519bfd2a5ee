/*
 * Runs the overlay server for the App and routes data to and from it. Start creates the server
 * from the configured endpoints and publishes it only once it listens. Every other method reads
 * the pointer through Server() and does nothing while it is null: before Start, after a failed
 * start, or after Stop. A saved remote ID is pushed to the server by the after-save hook, and an
 * ID the server captures is written into the configuration and announced to the page. Waypoint
 * requests go to the page as events and come back through CompleteWaypointAction.
 */
#include "app/overlay_service.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/endpoints.h"
#include "integration/collaborators.h"
#include "overlay/server.h"
#include "position/detector.h"

namespace skelda::app {

namespace {

using bridge::Arg;
using core::Json;
using core::Result;

// Upper bound on the page's error text as counted by overlay::CodePoints; a longer text rejects
// the whole result.
constexpr std::size_t kMaxWaypointErrorCodePoints = 500;

// The integration's view of the overlay server.
class OverlayBroadcaster final : public integration::OverlaySink {
 public:
  // Holding the shared pointer keeps this server object alive for the sink's holder even after
  // Stop clears server_.
  explicit OverlayBroadcaster(std::shared_ptr<overlay::Server> server) : server_(std::move(server)) {}
  void Broadcast(const Json& message) override { server_->Broadcast(message); }

 private:
  const std::shared_ptr<overlay::Server> server_;
};

}  // namespace

OverlayService::OverlayService(const AppServices& services, ConfigStore& config, core::Logger& log,
                               LogBuffer& server_log, bridge::EventSink& page)
    : services_(services), config_(config), log_(log), server_log_(server_log), page_(page) {
  // The overlay takes a saved remote ID as its own.
  config_.AddAfterSave([this](const config::Config& record) {
    // An unset remote ID in the saved record is not pushed, so the server keeps the ID it already
    // had.
    if (auto server = Server(); server && config::IsRemoteIdSet(record.remote_id)) {
      server->SetSelfRemoteID(record.remote_id);
    }
  });
}

OverlayService::~OverlayService() { Stop(); }

void OverlayService::Start() {
  const auto current_config = config_.Current();
  overlay::ServerOptions options;
  options.port = services_.endpoints.overlay_port;
  options.site_url = services_.endpoints.webmap_site_url;
  options.assets_url = services_.endpoints.webmap_assets_url;
  options.consent_file = overlay::DefaultConsentFile();
  options.version = config::Version();
  auto server = overlay::Server::NewServer(std::move(options), server_log_);
  // On failure server_ stays empty, so Port answers 0 and Sink answers nullptr for the rest of the
  // run.
  if (auto started = server->Start(); !started.ok()) {
    log_.Error(fmt::format("Failed to start overlay server: {}", started.error().message()));
    return;  // the application goes on without an overlay
  }
  {
    std::lock_guard lock(mutex_);
    server_ = server;
  }
  if (current_config && config::IsRemoteIdSet(current_config->remote_id)) {
    server->SetSelfRemoteID(current_config->remote_id);
  }
  // Registered after server_ is set, so the Server() lookup inside OnRemoteIDCaptured finds this
  // server.
  server->OnRemoteIDCaptured([this](const std::string& id) { OnRemoteIDCaptured(id); });
  server->OnWaypointAction(
      [this](const overlay::WaypointAction& action) { page_.Emit("overlay:waypointAction", overlay::ToJson(action)); });
}

void OverlayService::Stop() {
  std::shared_ptr<overlay::Server> server;
  {
    std::lock_guard lock(mutex_);
    // Cleared under the lock first, so concurrent setters see no server while this one shuts down.
    // The Stop status is dropped.
    server = std::move(server_);
    server_.reset();
  }
  if (server) (void)server->Stop();
}

std::shared_ptr<overlay::Server> OverlayService::Server() const {
  std::lock_guard lock(mutex_);
  return server_;
}

std::uint16_t OverlayService::Port() const {
  auto server = Server();
  return server ? server->Port() : 0;
}

// A snapshot: a sink taken while no server runs is nullptr and does not follow a server started
// later.
std::shared_ptr<integration::OverlaySink> OverlayService::Sink() const {
  auto server = Server();
  if (!server) return nullptr;
  return std::make_shared<OverlayBroadcaster>(std::move(server));
}

void OverlayService::Broadcast(const Json& message) {
  if (auto server = Server()) server->Broadcast(message);
}

void OverlayService::SetCurrentMap(const std::string& map) {
  if (auto server = Server()) server->SetCurrentMap(map);
}

void OverlayService::SetSharedWaypoints(const overlay::SharedWaypointState& state) {
  if (auto server = Server()) server->SetSharedWaypoints(state);
}

void OverlayService::SetSelfPosition(const position::PositionData& p) {
  auto server = Server();
  if (!server) return;
  // Without a loaded configuration, the marker goes out with an empty remoteId and displayName.
  const auto current_config = config_.Current();
  std::string remote_id;
  std::string display_name;
  if (current_config) {
    remote_id = current_config->remote_id;
    display_name = current_config->party_settings.display_name;
  }
  server->Broadcast(Json{{"type", "selfPosition"},
                         {"data",
                          {{"remoteId", remote_id},
                           {"displayName", display_name},
                           {"map", p.map},
                           {"position", {{"x", p.x}, {"y", p.y}, {"z", p.z}}},
                           {"rotation", p.rotation}}}});
}

void OverlayService::OnRemoteIDCaptured(const std::string& id) {
  bool changed = false;
  auto saved = config_.Update(
      [&](config::Config& record) {
        // An ID equal to the stored one changes nothing: no save, no log line and no event.
        changed = record.remote_id != id;
        if (!changed) return core::Result<bool>(false);
        record.remote_id = id;
        log_.Info(fmt::format("Remote ID updated from map: {}", id));
        // Done inside the update, which is asked to keep the record in memory when writing fails,
        // so the server gets the new ID either way.
        if (auto server = Server()) server->SetSelfRemoteID(id);
        return core::Result<bool>(true);
      },
      ConfigStore::OnWriteFailure::kKeepInMemory);
  if (!changed) return;
  // The page is told of the new ID even when saving it failed; the failure is only logged.
  if (!saved.ok()) log_.Error(fmt::format("Failed to save captured Remote ID: {}", saved.error().message()));
  page_.Emit("config:remoteIdUpdated", id);
}

core::Status OverlayService::CompleteWaypointAction(const std::string& request_id, const std::string& error) {
  if (!overlay::IsUUID(request_id) || overlay::CodePoints(error) > kMaxWaypointErrorCodePoints) {
    return core::Error("invalid waypoint result");
  }
  // A valid answer that arrives while no server runs is dropped but still answered Ok.
  if (auto server = Server()) server->WaypointActionResult(request_id, error);
  return core::Status::Ok();
}

void OverlayService::Bind(bridge::Registry& r) {
  r.Bind("CompleteWaypointAction", [this](const Json& args) -> Result<Json> {
    auto request_id = Arg<std::string>(args, 0, "CompleteWaypointAction");
    if (!request_id.ok()) return request_id.error();
    auto error = Arg<std::string>(args, 1, "CompleteWaypointAction");
    if (!error.ok()) return error.error();
    return bridge::Reply(CompleteWaypointAction(*request_id, *error));
  });
}

}  // namespace skelda::app
