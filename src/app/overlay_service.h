// OverlayService: the overlay server of the App — started at start-up on the
// configured port (the application goes on without it when the port is
// taken), stopped at shutdown; the remote ID it captures from the web map
// saved in the configuration; what the others hand it to draw (the map, the
// player's own position, party members, shared waypoints); the page's answer
// to a waypoint request. Binds CompleteWaypointAction.
//
// Owned by the App; the integration, the parties and the hosted-party state
// draw through it. Thread-safe: its lock guards the server pointer only and is
// never held while the server starts, stops or sends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_services.h"
#include "app/config_store.h"
#include "app/log_buffer.h"
#include "bridge/registry.h"
#include "core/json.h"
#include "core/logger.h"
#include "overlay/records.h"

namespace skelda::integration {
class OverlaySink;
}
namespace skelda::overlay {
class Server;
}
namespace skelda::position {
struct PositionData;
}

namespace skelda::app {

class OverlayService {
 public:
  // The server writes its own lines into `server_log`; the service's go to `log`.
  OverlayService(const AppServices& services, ConfigStore& config, core::Logger& log, LogBuffer& server_log,
                 bridge::EventSink& page);
  ~OverlayService();

  void Start();
  void Stop();

  // The server's port, 0 while none listens.
  std::uint16_t Port() const;
  // The integration's view of the server, or nullptr while none runs.
  std::shared_ptr<integration::OverlaySink> Sink() const;

  // What the pages draw; nothing happens while no server runs.
  void Broadcast(const core::Json& message);
  void SetCurrentMap(const std::string& map);
  // The player's own marker, named with the configured remote ID and display name.
  void SetSelfPosition(const position::PositionData& position);
  void SetSharedWaypoints(const overlay::SharedWaypointState& state);

  // The page's answer to a waypoint request of an overlay page.
  core::Status CompleteWaypointAction(const std::string& request_id, const std::string& error);

  void Bind(bridge::Registry& registry);

 private:
  std::shared_ptr<overlay::Server> Server() const;
  void OnRemoteIDCaptured(const std::string& id);

  const AppServices& services_;
  ConfigStore& config_;
  core::Logger& log_;
  LogBuffer& server_log_;
  bridge::EventSink& page_;

  mutable std::mutex mutex_;  // over server_ only
  std::shared_ptr<overlay::Server> server_;
};

}  // namespace skelda::app
