// Client: this system's side of the web map's remote-control link.
//
// Connects to the remote-control WebSocket service under the user's remote ID
// (query "sessionid=<escaped ID>-tm", Origin "Halden", User-Agent
// "Halden/<version>"), sends map changes and player positions as "command"
// envelopes, answers the service's "ping" with a "pong", passes its requests
// on as events, and after a lost connection reconnects with doubling delays
// (capped at 5 minutes) until it gives up after the configured number of
// attempts. The integration creates one client per start and is its only
// user; a client that was disconnected is not connected again.
//
// Events (owner words "websocket"): "connected", "disconnected", "message"
// (payload: the received object as core::Json), "mapRequest" (payload: the
// requested map as core::Json, null when absent), "positionRequest",
// "maxReconnectAttemptsReached". Callbacks run on pool tasks, in emission
// order per strand (core::EventTable).
//
// Thread-safety: every member may be called from any thread. One Connect
// dials at a time (the handshake may take up to 45 seconds); IsConnected, the
// senders and the statistics answer meanwhile. The read loop and
// the reconnection loop that follows it run on one task per connection;
// Disconnect ends them and waits until they have ended.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/wait_group.h"

namespace skelda::net {
class WebSocketConnection;
}

namespace skelda::websocket {

// The map identifiers the web map understands; only these are sent.
const std::vector<std::string>& KnownMaps();

// Largest incoming message accepted; a larger one ends the connection.
inline constexpr std::size_t kMaxIncomingMessageBytes = 64 * 1024;

// One message from the remote-control service, as the read loop sorts it.
struct ServiceMessage {
  enum class Kind {
    kNotAnObject,      // not JSON, or JSON but not an object: the connection ends
    kUntyped,          // no "type", or one that is not a text: ignored silently
    kPing,             // answered with a pong
    kMapRequest,       // passed on with its "map" value
    kPositionRequest,  // passed on
    kUnhandled,        // another type: ignored with a debug line
  };
  Kind kind = Kind::kNotAnObject;
  core::Json object;  // the whole message (objects only)
  std::string type;   // the "type" text
  core::Json map;     // kMapRequest: the "map" value, null when absent
};

// Event names (payloads in brackets).
inline constexpr char kEventConnected[] = "connected";                        // none
inline constexpr char kEventDisconnected[] = "disconnected";                  // none
inline constexpr char kEventMessage[] = "message";                            // core::Json: the whole message
inline constexpr char kEventMapRequest[] = "mapRequest";                      // core::Json: the map, null when absent
inline constexpr char kEventPositionRequest[] = "positionRequest";            // none
inline constexpr char kEventMaxReconnectAttempts[] = "maxReconnectAttemptsReached";  // none

// Sorts one received text frame. Pure; safe on any input.
ServiceMessage ParseServiceMessage(std::string_view text);

// The wait before reconnection attempt `attempt` (1-based): `interval` doubled
// for every earlier attempt, or 5 minutes when that is zero, negative (also on
// overflow) or longer than 5 minutes.
core::Duration ReconnectDelay(core::Duration interval, std::int64_t attempt);

// `endpoint_url` is the service's ws:// or wss:// address without the session
// query (config::Endpoints::Get().webmap_remote_url in the application).
class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(std::string endpoint_url, std::string remote_id,
                                           core::Duration reconnect_interval,
                                           std::int64_t max_reconnect_attempts, core::Logger& logger,
                                           core::Clock& clock = core::SystemClock());
  ~Client();

  // Opens the connection unless one exists. Fails with "invalid WebSocket
  // URL: ...", "failed to connect to WebSocket (HTTP 403 Forbidden): ..." or
  // "failed to connect to WebSocket: ...".
  core::Status Connect();
  // Stops reconnecting, closes the connection, aborts a handshake in progress
  // and waits until the client's tasks have ended.
  void Disconnect();
  bool IsConnected() const;

  // Fail with "WebSocket not connected", a refused map name, or
  // "failed to send map change: ..." / "failed to send position update: ...".
  core::Status SendMapChange(const std::string& map);
  core::Status SendPositionUpdate(double x, double y, double z, double rotation, const std::string& map);
  core::Status SendPong();

  // Callbacks registered on one strand receive their events in emission order.
  void OnEvent(const std::string& name, core::EventCallback callback, std::shared_ptr<core::Strand> strand = nullptr);

  // totalReconnects (always 0); lastPingTime and lastPingAgo after a ping;
  // connectionStartTime and connectionUptime once connected.
  core::Json GetConnectionStats() const;

  // Starts the reconnection loop on a task of its own (the integration does
  // this after a failed first connection).
  void StartReconnectLoop();

 private:
  Client(std::string endpoint_url, std::string remote_id, core::Duration reconnect_interval,
         std::int64_t max_reconnect_attempts, core::Logger& logger, core::Clock& clock);

  std::string SessionUrl() const;
  core::Status CheckMapName(const std::string& map, std::string_view what) const;
  core::Status Send(const core::Json& message, std::string_view failure_context);
  // `text`: one message, ending in a newline.
  core::Status SendText(const std::string& text, std::string_view failure_context);
  void ReadLoop(const std::shared_ptr<net::WebSocketConnection>& conn);
  void HandleMessage(const ServiceMessage& message);
  void AttemptReconnect();
  // Runs `job` on the task pool, counted so Disconnect can wait for it.
  void RunTask(std::function<void()> job);

  const std::string endpoint_url_;
  const std::string remote_id_;
  const std::string quoted_remote_id_;  // as a JSON string
  const core::Duration reconnect_interval_;
  const std::int64_t max_reconnect_attempts_;
  core::Logger& logger_;
  core::Clock& clock_;
  const std::shared_ptr<core::Context> ctx_ = core::Context::Create();
  core::EventTable events_;

  std::mutex dial_mutex_;  // one Connect at a time
  mutable std::shared_mutex conn_mutex_;  // guards conn_ only, never held across I/O
  std::shared_ptr<net::WebSocketConnection> conn_;

  std::atomic<std::int64_t> reconnect_attempts_{0};
  std::atomic<bool> should_reconnect_{true};

  mutable std::shared_mutex stats_mutex_;
  std::optional<core::Time> last_ping_time_;
  std::optional<core::Time> connection_start_time_;

  const std::shared_ptr<core::WaitGroup> tasks_ = std::make_shared<core::WaitGroup>();
};

}  // namespace skelda::websocket
