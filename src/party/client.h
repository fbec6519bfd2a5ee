// Client: one user's side of the local party protocol (protocol.h).
//
// The integration owns at most one at a time, made for one server URL:
// NewClient -> SetEventHandler -> Connect -> JoinParty -> SendPosition ... ->
// Disconnect. It relays the server's announcements through the EventHandler,
// keeps the connection alive with pings (link.h, on the injected clock) and
// does not reconnect by itself: after a lost connection the owner makes a
// new client and joins again.
//
// Thread-safety: shared-pointer owned; every member may be called from any
// thread. One lock guards the state; no dial, send or wait happens under it,
// so IsConnected, IsInParty and GetPartyCode never wait on the network.
// Callbacks run on the client's reader task (OnDisconnected after an
// explicit Disconnect on the caller's task) and must return quickly. The
// client reports a lost or closed connection once. Disconnect waits for the
// client's tasks, except when called from one of its callbacks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "party/link.h"
#include "party/protocol.h"

namespace skelda::party {

// What the client reports, in the order the server's messages arrive.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void OnDisconnected() = 0;
  virtual void OnError(const ErrorMessage& message) = 0;
  virtual void OnMemberJoined(const MemberJoinedMessage& message) = 0;
  virtual void OnMemberLeft(const MemberLeftMessage& message) = 0;
  virtual void OnPositionUpdate(const PositionUpdateMessage& message) = 0;
  virtual void OnWelcome(const WelcomeMessage& message) = 0;
};

inline constexpr auto kJoinTimeout = std::chrono::seconds(10);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(std::string server_url, core::Logger& logger,
                                           core::Clock& clock = core::SystemClock());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect; not changed while connected.
  void SetEventHandler(std::shared_ptr<EventHandler> handler);

  // Fails with "already connected", "invalid server URL: ..." or
  // "failed to connect to party server: ...".
  core::Status Connect();
  // Blocks until the server answers or 10 seconds (of the clock) pass. Fails
  // with "not connected to party server", "failed to send join request: ...",
  // the server's error text ("Party not found", ...), "join request timed out
  // - no response from server" or "connection to party server lost".
  core::Status JoinParty(const std::string& party_code, const std::string& remote_id,
                         const std::string& display_name);
  // Fails with "not connected to a party" before a join has completed.
  core::Status SendPosition(const std::string& map, const std::optional<Position>& position);
  // Fails with "not in a party"; the connection stays open.
  core::Status LeaveParty();
  // Sends a leave while in a party, then closes the connection. Always succeeds.
  core::Status Disconnect();

  bool IsConnected() const;
  bool IsInParty() const;
  std::string GetPartyCode() const;

 private:
  Client(std::string server_url, core::Logger& logger, core::Clock& clock);

  core::Status Send(std::string_view type, const core::Json& data);
  void ReadLoop(const std::shared_ptr<PartyLink>& link);
  void HandleMessage(const Message& message);
  void DeliverJoinOutcome(core::Status outcome);
  std::shared_ptr<EventHandler> Handler() const;

  const std::string server_url_;
  core::Logger& logger_;
  core::Clock& clock_;

  std::mutex connect_mutex_;  // one Connect at a time; held during the dial
  mutable std::shared_mutex mutex_;  // guards the fields below
  std::shared_ptr<EventHandler> handler_;
  std::shared_ptr<PartyLink> link_;
  bool connected_ = false;
  std::string party_code_;
  std::string remote_id_;
  std::string display_name_;
  LinkDial dial_;
  std::shared_ptr<AnswerWait> join_wait_;

  std::atomic<std::thread::id> reader_thread_{};
  const std::shared_ptr<core::WaitGroup> tasks_ = std::make_shared<core::WaitGroup>();
};

}  // namespace skelda::party
