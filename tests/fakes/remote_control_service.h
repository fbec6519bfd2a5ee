// RemoteControlService: a stand-in for the web map's remote-control WebSocket
// service, for tests and benchmarks.
//
// Listens on 127.0.0.1 (path "/") through net::HttpServer, records every
// upgrade request (target, query, Origin, User-Agent) and every message it
// receives, and can push the service's messages (ping, map_request,
// position_request), close frames of any code, garbage and oversize messages
// to the open connections, or refuse upgrades with an HTTP status.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace skelda::net {
class HttpServer;
class ServerWebSocket;
}  // namespace skelda::net

namespace skelda::testing {

class RemoteControlService {
 public:
  struct Handshake {
    std::string target;                        // "/?sessionid=AB12-tm"
    std::map<std::string, std::string> query;  // decoded
    std::string origin;
    std::string user_agent;
    bool accepted = false;
  };
  struct Received {
    int connection = 0;  // 1-based index of the accepted connection
    std::string text;    // the frame as sent
    std::chrono::steady_clock::time_point at;  // when it arrived
  };

  RemoteControlService();
  ~RemoteControlService();

  core::Status Start();
  void Stop();
  std::uint16_t Port() const;
  // "ws://127.0.0.1:<port>/".
  std::string Url() const;

  // Answers later upgrade requests with `status` (e.g. 403); 0 accepts again.
  void RefuseWith(int status);

  std::vector<Handshake> Handshakes() const;
  std::vector<Received> Messages() const;
  // The received frames that parse as JSON objects, in arrival order.
  std::vector<core::Json> JsonMessages() const;
  int OpenConnections() const;
  int AcceptedConnections() const;

  // Real-time waits; true when the condition held before the time-out.
  bool WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForOpen(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForAccepted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // To every open connection.
  void Send(const std::string& text);
  void SendPing();
  // map_request with "map" set, or without the key when `map` is none.
  void SendMapRequest(std::optional<std::string> map);
  void SendPositionRequest();
  void SendGarbage();
  void SendOversize(std::size_t bytes);
  void CloseConnections(std::uint16_t code, const std::string& reason = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

}  // namespace skelda::testing
