// CentralClient: this program's side of the central party service, a
// WebSocket service on the internet where users register under a permanent
// client ID, keep a friends list, create parties, invite friends, join by
// party code and share positions with the other members.
//
// Every message in either direction is one flat JSON object: "type" and the
// message's own keys side by side (no "data" member). The application owns
// one client at a time: NewCentralClient -> SetEventHandler -> Connect (sends
// "register") -> the operations below ... -> Disconnect. The client keeps the
// connection alive with pings and gives it up when nothing (data or pong) has
// arrived for 60 seconds (party/link.h, on the injected clock). There is
// no automatic reconnection: a lost connection clears connected and
// registered and is reported by OnDisconnected; the owner connects a new
// client and registers again under the same client ID.
//
// Inbound frames that are binary, not JSON objects or without a text "type"
// are logged and dropped; unknown types are ignored; a frame above 1 MiB ends
// the connection (the WebSocket plumbing's limit).
//
// Thread-safety: shared-pointer owned; every member may be called from any
// thread. One reader-writer lock guards the state; no dial, write or wait
// happens under it, so IsConnected, IsRegistered and GetPartyCode never wait
// on the network. Writes are serialised by the connection. Callbacks run on
// the reader task in message order; the OnDisconnected of an explicit
// Disconnect runs on a task of its own, so a handler may call back into the
// client. WaitIdle waits for every task of the client; call it after
// Disconnect, never from a callback. The logger and the clock must outlive
// the client's tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "party/link.h"
#include "party/protocol.h"

namespace skelda::party {

// Records received from the service. Keys that are missing or of the wrong
// type leave their field empty, zero or false.
struct CentralMemberInfo {
  std::string client_id;             // "clientId"
  std::string remote_id;             // "remoteId"
  std::string display_name;          // "displayName"
  std::string current_map;           // "currentMap"
  std::optional<Position> position;  // "position" {"x","y","z","rotation"}
  bool is_host = false;              // "isHost"
  bool operator==(const CentralMemberInfo&) const = default;
};

struct FriendStatus {
  std::string client_id;     // "clientId"
  std::string display_name;  // "displayName"
  bool online = false;       // "online"
  bool in_party = false;     // "inParty"
  std::string party_code;    // "partyCode"
  bool operator==(const FriendStatus&) const = default;
};

struct FriendRequestInfo {
  std::string client_id;     // "clientId": the other party of the request
  std::string display_name;  // "displayName"
  std::string sent_at;       // "sentAt", passed on unchanged
  bool operator==(const FriendRequestInfo&) const = default;
};

// What the client reports, in the order the service's messages arrive.
class CentralEventHandler {
 public:
  virtual ~CentralEventHandler() = default;
  virtual void OnDisconnected() = 0;
  virtual void OnError(const std::string& code, const std::string& message) = 0;
  virtual void OnFriendAdded(const std::string& client_id, const std::string& display_name) = 0;
  virtual void OnFriendOffline(const std::string& client_id) = 0;
  virtual void OnFriendOnline(const std::string& client_id, const std::string& display_name) = 0;
  virtual void OnFriendRemoved(const std::string& client_id) = 0;
  virtual void OnFriendRequest(const std::string& from_client_id, const std::string& display_name) = 0;
  virtual void OnFriendRequestAccepted(const std::string& client_id, const std::string& display_name) = 0;
  virtual void OnFriendRequestCancelled(const std::string& from_client_id) = 0;
  virtual void OnFriendRequestDeclined(const std::string& client_id, const std::string& display_name) = 0;
  virtual void OnFriendRequestSent(const std::string& to_client_id, const std::string& display_name) = 0;
  virtual void OnFriendRequestsList(const std::vector<FriendRequestInfo>& incoming,
                                    const std::vector<FriendRequestInfo>& outgoing) = 0;
  virtual void OnFriendsList(const std::vector<FriendStatus>& friends) = 0;
  virtual void OnInviteAccepted(const std::string& client_id, const std::string& display_name) = 0;
  virtual void OnInviteCancelled(const std::string& from_client_id, const std::string& party_code) = 0;
  virtual void OnInviteDeclined(const std::string& client_id, const std::string& display_name) = 0;
  virtual void OnMemberJoined(const std::string& client_id, const std::string& remote_id,
                              const std::string& display_name) = 0;
  virtual void OnMemberLeft(const std::string& client_id) = 0;
  virtual void OnPartyCreated(const std::string& party_code) = 0;
  virtual void OnPartyInvite(const std::string& from_client_id, const std::string& from_display_name,
                             const std::string& party_code) = 0;
  virtual void OnPartyJoined(const std::string& party_code, const std::vector<CentralMemberInfo>& members) = 0;
  virtual void OnPartyLeft() = 0;
  virtual void OnPositionUpdate(const std::string& client_id, const std::string& remote_id,
                                const std::string& display_name, const std::string& map,
                                const Position& position) = 0;
  virtual void OnRegistered(const std::string& client_id) = 0;
};

// One inbound message: its "type" and the whole object.
struct CentralMessage {
  std::string type;
  core::Json object;
};

// Reads one text frame. Fails (the reader logs "Failed to parse message: %v"
// and drops it) unless the frame is a JSON object with a text "type". Pure.
core::Result<CentralMessage> ParseCentralMessage(std::string_view frame);

// Decodes the keys of a parsed message and calls the matching callback;
// "pong" and unknown types call nothing. Answers whether a callback ran.
// Pure apart from the handler; safe on any input.
bool DeliverCentralMessage(const CentralMessage& message, CentralEventHandler& handler);

// Largest inbound message; a larger one ends the connection.
inline constexpr std::size_t kMaxCentralMessageBytes = 1 << 20;
inline constexpr auto kCentralJoinTimeout = std::chrono::seconds(10);

class CentralClient : public std::enable_shared_from_this<CentralClient> {
 public:
  // `server_url`: the service's ws:// or wss:// address (partySettings.serverUrl).
  static std::shared_ptr<CentralClient> NewCentralClient(std::string server_url, core::Logger& logger,
                                                         core::Clock& clock = core::SystemClock());
  CentralClient(const CentralClient&) = delete;
  CentralClient& operator=(const CentralClient&) = delete;

  // Set before Connect; not changed afterwards.
  void SetEventHandler(std::shared_ptr<CentralEventHandler> handler);

  // Dials and sends "register"; returns without waiting for "registered".
  // Fails with "already connected", "invalid server URL: ...", "failed to
  // connect: ..." or "failed to register: ...".
  core::Status Connect(const std::string& client_id, const std::string& remote_id, const std::string& display_name);
  // "not connected or registered", "already in a party".
  core::Status CreateParty();
  // Sends "join_party" and waits up to 10 seconds (of the clock) for
  // "party_joined" (success) or "error" (its "message" is the error text).
  // Also fails with "join request timed out" and, when the connection ends
  // meanwhile, "connection to party server lost".
  core::Status JoinParty(const std::string& party_code);
  // "not in a party".
  core::Status LeaveParty();
  // Outside a party nothing is sent and none is returned.
  core::Status SendPosition(const std::string& map, const Position& position);
  // Each "not connected or registered" before "registered" has arrived.
  core::Status GetFriends();
  core::Status AddFriend(const std::string& target_client_id);
  core::Status AcceptFriendRequest(const std::string& target_client_id);
  core::Status DeclineFriendRequest(const std::string& target_client_id);
  core::Status CancelFriendRequest(const std::string& target_client_id);
  core::Status GetPendingFriendRequests();
  core::Status RemoveFriend(const std::string& target_client_id);
  // "not in a party".
  core::Status InviteFriend(const std::string& target_client_id);
  core::Status CancelInvite(const std::string& target_client_id);
  // Writes one message as it is; "not connected" without a connection.
  core::Status Send(const core::Json& message);
  // Closes the connection (close code 1000) without "leave_party", clears
  // the state and reports OnDisconnected on a task of its own (the ending
  // reader reports it once more). Aborts a dial in progress. Does nothing
  // when not connected.
  core::Status Disconnect();
  // Disconnects for good: a dial in progress is aborted, and a Connect that
  // has not begun dialling yet fails at once with "failed to connect:
  // connection attempt cancelled".
  void Close();

  bool IsConnected() const;
  bool IsRegistered() const;
  // Connected and in a party.
  bool IsInParty() const;
  std::string GetPartyCode() const;

  // Blocks until every task of the client has ended. Not from a callback.
  void WaitIdle();

 private:
  CentralClient(std::string server_url, core::Logger& logger, core::Clock& clock);

  // Checks a precondition under the read lock and sends `message` outside it.
  core::Status SendChecked(bool need_party, const char* refusal, const core::Json& message);
  void ReadLoop(const std::shared_ptr<PartyLink>& link);
  void HandleMessage(const std::shared_ptr<PartyLink>& link, const CentralMessage& message);
  void DeliverJoinOutcome(core::Status outcome);
  std::shared_ptr<CentralEventHandler> Handler() const;

  const std::string server_url_;
  core::Logger& logger_;
  core::Clock& clock_;

  mutable std::shared_mutex mutex_;  // guards the fields below
  std::shared_ptr<CentralEventHandler> handler_;
  std::shared_ptr<PartyLink> link_;
  std::string client_id_;
  std::string remote_id_;
  std::string display_name_;
  std::string party_code_;
  bool connected_ = false;
  bool registered_ = false;
  bool closed_ = false;  // by Close
  LinkDial dial_;
  std::shared_ptr<AnswerWait> join_wait_;

  const std::shared_ptr<core::WaitGroup> tasks_ = std::make_shared<core::WaitGroup>();
};

}  // namespace skelda::party
