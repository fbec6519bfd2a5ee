// Overlay server: the loopback HTTP and WebSocket server behind the overlay pages.
//
// It serves the tactical map page and a JSON snapshot of what it knows about
// the player, the party and the shared waypoints; it is a reverse proxy of the
// web map site that injects the overlay script into every HTML page, lets the
// application's windows frame the site and carries the site's cookie consent
// from one run to the next; and it keeps a WebSocket to every overlay page,
// pushing maps, positions and waypoints and relaying waypoint requests.
//
// The App creates one at start-up, starts it, sets its two callbacks and stops
// it at shutdown; the integration and the hosted-party state feed it through
// Broadcast, SetCurrentMap, SetSelfRemoteID and SetSharedWaypoints. Every
// public member is thread-safe. Callbacks are called without any of the
// server's locks held: the remote-ID callback on the capturing request's
// thread before it is answered, the waypoint callback on the reading thread
// of the page that asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "overlay/records.h"

namespace skelda::overlay {

inline constexpr std::uint16_t kDefaultPort = 44444;

struct ServerOptions {
  std::uint16_t port = kDefaultPort;  // 0 picks a free port (tests)
  std::string site_url;               // the web map site, "https://host[:port]" ("http://" for tests)
  std::string assets_url;             // the web map asset host, for the tactical map's images
  // Where the cookie consent is kept; empty keeps it for this run only.
  std::string consent_file;
  std::string version;                // sent upstream as X-Halden-Version
};

// `cookie-consent-accepted` in the folder `Halden` of the user configuration
// folder, or empty when that folder cannot be determined.
std::string DefaultConsentFile();

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Reads the consent file; nothing is started.
  static std::shared_ptr<Server> NewServer(ServerOptions options, core::Logger& logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at the port; never retried, no other port tried.
  // Fails (and logs "Overlay server error: %v") when listening fails.
  core::Status Start();
  // Closes every page's connection, waits for the proxy's requests to end
  // and stops listening. The server is not started again.
  core::Status Stop();
  // The port listened on (after Start).
  std::uint16_t Port() const;

  void SetCurrentMap(const std::string& name);
  void SetSelfRemoteID(const std::string& id);
  void OnRemoteIDCaptured(std::function<void(const std::string&)> callback);
  void OnWaypointAction(std::function<void(const WaypointAction&)> callback);
  // Updates the stored state from `message`, then sends it to every page.
  void Broadcast(const core::Json& message);
  void SetSharedWaypoints(SharedWaypointState state);
  void WaypointActionResult(const std::string& request_id, const std::string& error);

  // The state snapshot (the "/halden/state" body).
  core::Json Snapshot() const;
  int ClientCount() const;
  bool CookiesAccepted() const;

 private:
  struct Impl;
  Server(ServerOptions options, core::Logger& logger);
  std::shared_ptr<Impl> impl_;
};

}  // namespace skelda::overlay
