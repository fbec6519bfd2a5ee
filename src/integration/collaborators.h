// Interfaces through which the integration reaches the components it is
// handed rather than creates: the overlay server (it receives position and
// party records) and the local party client (made per join by a factory).
//
// The overlay server and the local party client implement these; the
// application hands them to the integration. Implementations must accept
// calls from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"

namespace skelda::integration {

// Receives the records the overlay pages draw ({"type": ..., "data": ...}).
class OverlaySink {
 public:
  virtual ~OverlaySink() = default;
  virtual void Broadcast(const core::Json& message) = 0;
};

// Callbacks of a party client. Each payload is the message's "data" object as
// the party server sent it (welcome, member_joined, member_left,
// position_update, error). Called on the party client's reader task; they
// return quickly.
class PartyEventHandler {
 public:
  virtual ~PartyEventHandler() = default;
  virtual void OnDisconnected() = 0;
  virtual void OnError(const core::Json& error) = 0;
  virtual void OnMemberJoined(const core::Json& message) = 0;
  virtual void OnMemberLeft(const core::Json& message) = 0;
  virtual void OnPositionUpdate(const core::Json& message) = 0;
  virtual void OnWelcome(const core::Json& message) = 0;
};

// One user's side of a local party (a server on the local network).
class PartyClient {
 public:
  virtual ~PartyClient() = default;
  // Set before Connect and not changed while connected.
  virtual void SetEventHandler(std::shared_ptr<PartyEventHandler> handler) = 0;
  virtual core::Status Connect() = 0;
  // Blocks until the server answers (or gives up).
  virtual core::Status JoinParty(const std::string& party_code, const std::string& remote_id,
                                 const std::string& display_name) = 0;
  virtual core::Status SendPosition(const std::string& map, double x, double y, double z, double rotation) = 0;
  virtual core::Status Disconnect() = 0;
  virtual bool IsInParty() const = 0;
  virtual std::string GetPartyCode() const = 0;
};

// Makes a party client, not yet connected, for a server's WebSocket URL.
using PartyClientFactory =
    std::function<std::shared_ptr<PartyClient>(const std::string& server_url, core::Logger& logger)>;

}  // namespace skelda::integration
