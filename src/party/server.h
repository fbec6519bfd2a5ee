// Server: the local party server. Up to five players on one local network
// join a party by its six-digit code over WebSocket ("/party") and from then
// on every position one member sends reaches the other members of that party.
//
// The application's local party bindings create one per hosting (NewServer,
// Start, CreateParty ... Stop); a stopped server is not started again. It is
// the one server of the system that listens on all interfaces, on the
// configured port, since friends on the local network connect to it. Besides
// "/party" it answers "/health" with "OK"; every other path is 404.
//
// Inbound messages larger than kMaxInboundMessageBytes end their connection.
// Joins naming an unknown party code are limited per peer address (a burst of
// ten, then one a second), so a party's code cannot be found by trying them
// all; further joins from that address are answered "RATE_LIMIT" meanwhile.
// Error answers to a connection that has not joined are limited per
// connection (a burst of twenty, then one a second); beyond that its faulty
// messages are dropped unanswered, so a peer that sends without reading
// cannot make the server queue answers for it.
// Liveness: see heartbeat.h; the party cleanup runs hourly. Both run on the
// injected clock.
//
// Thread-safety: shared-pointer owned; every member may be called from any
// thread. Messages of one connection are handled one at a time, different
// connections concurrently; no lock is held while a message is handed to a
// socket. Stop waits for the server's own tasks and its I/O threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "party/registry.h"

namespace skelda::net {
class HttpServer;
class ServerWebSocket;
}  // namespace skelda::net

namespace skelda::party {

inline constexpr std::size_t kMaxInboundMessageBytes = 4 * 1024;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Does not listen yet. `port` 0 lets the system choose (see Port).
  static std::shared_ptr<Server> NewServer(int port, core::Logger& logger,
                                           core::Clock& clock = core::SystemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fails with "port N is already in use - ..." when the port is taken, or
  // with the listener's error; nothing is started then.
  core::Status Start();
  // Closes every connection and the listener; parties are kept as they are.
  core::Status Stop();

  // Registers a new, empty party hosted by that remote ID; answers its code.
  core::Result<std::string> CreateParty(const std::string& host_remote_id, const std::string& host_display_name);
  // Each member's message limit: a burst of `burst`, then one message per
  // `refill` (ten, then one a second, unless changed). Set before Start; the
  // relay benchmark lifts it to measure the relay itself.
  void SetMessageLimit(int burst, core::Duration refill);

  // The party with that code, or nullptr.
  std::shared_ptr<Party> GetPartyStatus(const std::string& code) const;

  // The port given, or the one the system chose once started.
  int Port() const;
  // Open WebSocket connections, bound or not.
  std::size_t ConnectionCount() const;

  // The connection callbacks. The HTTP server calls them for "/party"; the
  // fuzz target calls them directly with sockets of its own.
  void OnOpen(const std::shared_ptr<net::ServerWebSocket>& socket);
  void OnMessage(const std::shared_ptr<net::ServerWebSocket>& socket, const std::string& text);
  void OnPong(const std::shared_ptr<net::ServerWebSocket>& socket);
  void OnClose(const std::shared_ptr<net::ServerWebSocket>& socket);

 private:
  struct ClientInfo {
    std::string remote_id;
    std::string party_code;
    std::string display_name;
  };
  struct Connection {
    std::shared_ptr<net::ServerWebSocket> socket;
    std::string address;  // "host:port" of the peer
    std::optional<ClientInfo> info;
    core::Time last_seen{};
    core::Time last_ping{};
    std::shared_ptr<RateLimiter> unbound_errors;  // answers while not in a party
  };
  using ConnectionKey = const net::ServerWebSocket*;

  Server(int port, core::Logger& logger, core::Clock& clock);

  void HandleJoin(const std::shared_ptr<net::ServerWebSocket>& socket, const core::Json& data);
  void HandlePosition(const std::shared_ptr<net::ServerWebSocket>& socket, const core::Json& data);
  void HandleLeave(const std::shared_ptr<net::ServerWebSocket>& socket);
  void RemoveFromParty(const ClientInfo& info);
  void Broadcast(const std::string& party_code, const std::string& exclude_remote_id, const std::string& frame);
  void SendError(const std::shared_ptr<net::ServerWebSocket>& socket, std::string_view code,
                 std::string_view message);
  bool AllowMessage(const std::string& remote_id);
  // Whether an error answer may go to that connection now.
  bool AllowErrorAnswer(const net::ServerWebSocket& socket);
  // The limiter of unknown party codes tried from one peer address.
  std::shared_ptr<RateLimiter> CodeGuesses(const std::string& address);
  std::optional<ClientInfo> BoundInfo(const net::ServerWebSocket& socket) const;
  std::string PeerAddress(const net::ServerWebSocket& socket) const;

  void HeartbeatLoop();
  void CleanupLoop();
  void RunTask(std::function<void()> job);

  const int port_;
  core::Logger& logger_;
  core::Clock& clock_;
  PartyRegistry registry_;
  const std::shared_ptr<core::Context> ctx_ = core::Context::Create();
  const std::shared_ptr<core::WaitGroup> tasks_ = std::make_shared<core::WaitGroup>();

  mutable std::mutex lifecycle_mutex_;  // serialises Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<net::HttpServer> http_;
  int bound_port_ = 0;

  mutable std::shared_mutex clients_mutex_;
  std::map<ConnectionKey, Connection> clients_;

  std::shared_mutex limiters_mutex_;  // also guards the two limits below
  int message_burst_;
  core::Duration message_refill_;
  std::map<std::string, std::shared_ptr<RateLimiter>> limiters_;
  std::map<std::string, std::shared_ptr<RateLimiter>> code_guesses_;  // by peer address; cleared hourly
};

}  // namespace skelda::party
