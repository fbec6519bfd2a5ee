// CentralPartyService: a stand-in for the central party service, for the
// central party client's tests and (through central_party_standin) the
// end-to-end tests.
//
// Listens on 127.0.0.1 at "/ws" through net::HttpServer and speaks the
// service's flat-JSON protocol: registration, friends and friend requests,
// parties with codes, invitations, joining by code, leaving, and relaying
// positions to the other members; online and offline notices to friends; a
// closed connection leaves its party. It records every message it receives,
// and tests can make it silent (record, answer nothing), refuse upgrades,
// push any frame (text, binary, oversize) to the open connections, and close
// or drop them. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace skelda::net {
class HttpServer;
}

namespace skelda::testing {

class CentralPartyService {
 public:
  struct Received {
    int connection = 0;     // 1-based index of the accepted connection
    std::string client_id;  // as registered on that connection, or empty
    std::string text;       // the frame as sent
    core::Json message;     // parsed, or null
  };

  CentralPartyService();
  ~CentralPartyService();
  CentralPartyService(const CentralPartyService&) = delete;
  CentralPartyService& operator=(const CentralPartyService&) = delete;

  // `port` 0 picks a free one.
  core::Status Start(std::uint16_t port = 0);
  void Stop();
  std::uint16_t Port() const;
  // "ws://127.0.0.1:<port>/ws".
  std::string Url() const;

  // Later upgrade requests are answered with this HTTP status; 0 accepts again.
  void RefuseWith(int status);
  // false: messages are recorded and nothing is answered (a service gone silent).
  void SetAnswering(bool answering);

  std::vector<Received> Messages() const;
  // The received messages of one "type", in arrival order.
  std::vector<core::Json> MessagesOfType(const std::string& type) const;
  int OpenConnections() const;
  int AcceptedConnections() const;

  // Real-time waits; true when the condition held before the time-out.
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForType(const std::string& type, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForOpen(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForAccepted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // To every open connection.
  void SendToAll(const std::string& text);
  void SendBinaryToAll(const std::string& bytes);
  // To the connection that registered `client_id`; false when there is none.
  bool SendTo(const std::string& client_id, const std::string& text);
  // Close frames with `code` to every open connection.
  void CloseConnections(std::uint16_t code);
  // Ends every open connection at once, without a close frame.
  void DropConnections();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

}  // namespace skelda::testing
