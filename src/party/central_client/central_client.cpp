/*
 * Talks to the central party service over one WebSocket. ParseCentralMessage turns each text frame
 * into a typed message, and DeliverCentralMessage passes it by type, through a fixed table, to the
 * matching CentralEventHandler method. CentralClient keeps the connection state under mutex_.
 * Connect dials, starts ReadLoop on tasks_ and then sends register. HandleMessage applies the
 * service's registered, party_created, party_joined and party_left messages to that state before
 * the handler sees them. Requests check the state and send JSON, and JoinParty also waits for the
 * service's answer or a timeout; Disconnect and the end of ReadLoop both clear the state and
 * notify OnDisconnected.
 */
#include "party/central_client/central_client.h"

#include <fmt/format.h>

#include <functional>
#include <unordered_map>

#include "core/task_pool.h"
#include "net/ws_client.h"

namespace skelda::party {

namespace {

using core::Json;
using core::JsonString;

// True only for a present boolean true; a missing, false or non-boolean member reads as false.
bool JsonBool(const Json& object, const char* key) {
  const Json* member = core::JsonMember(object, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// A missing or non-numeric key reads as 0.
double JsonNumberOrZero(const Json& object, const char* key) { return core::JsonNumber(object, key).value_or(0); }

// A "position" object; keys that are missing or not numbers read as zero.
Position PositionFrom(const Json& object) {
  return Position{JsonNumberOrZero(object, "x"), JsonNumberOrZero(object, "y"), JsonNumberOrZero(object, "z"),
                  JsonNumberOrZero(object, "rotation")};
}

// nullopt when position is absent or not an object, so a member without a position differs from
// one at the origin.
std::optional<Position> OptionalPosition(const Json& object) {
  const Json* member = core::JsonMember(object, "position");
  if (member == nullptr || !member->is_object()) return std::nullopt;
  return PositionFrom(*member);
}

// The objects of the list under `key`; other items are skipped.
template <typename T>
std::vector<T> ListOf(const Json& object, const char* key, T (*decode)(const Json&)) {
  // A missing or non-array key gives an empty list.
  std::vector<T> out;
  const Json* list = core::JsonMember(object, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_object()) out.push_back(decode(item));
  }
  return out;
}

CentralMemberInfo MemberFrom(const Json& j) {
  return CentralMemberInfo{JsonString(j, "clientId"), JsonString(j, "remoteId"), JsonString(j, "displayName"),
                           JsonString(j, "currentMap"), OptionalPosition(j), JsonBool(j, "isHost")};
}

FriendStatus FriendFrom(const Json& j) {
  return FriendStatus{JsonString(j, "clientId"), JsonString(j, "displayName"), JsonBool(j, "online"),
                      JsonBool(j, "inParty"), JsonString(j, "partyCode")};
}

FriendRequestInfo RequestFrom(const Json& j) {
  return FriendRequestInfo{JsonString(j, "clientId"), JsonString(j, "displayName"), JsonString(j, "sentAt")};
}

using Delivery = std::function<void(const Json&, CentralEventHandler&)>;

const std::unordered_map<std::string, Delivery>& Deliveries() {
  // A function-local static, built once on first use; each entry reads its fields from the top
  // level of the message and calls one handler method.
  static const std::unordered_map<std::string, Delivery> table = {
      {"error", [](const Json& m, CentralEventHandler& h) { h.OnError(JsonString(m, "code"), JsonString(m, "message")); }},
      {"registered", [](const Json& m, CentralEventHandler& h) { h.OnRegistered(JsonString(m, "clientId")); }},
      {"party_created", [](const Json& m, CentralEventHandler& h) { h.OnPartyCreated(JsonString(m, "partyCode")); }},
      {"party_joined",
       [](const Json& m, CentralEventHandler& h) {
         h.OnPartyJoined(JsonString(m, "partyCode"), ListOf(m, "members", &MemberFrom));
       }},
      {"party_left", [](const Json&, CentralEventHandler& h) { h.OnPartyLeft(); }},
      {"member_joined",
       [](const Json& m, CentralEventHandler& h) {
         h.OnMemberJoined(JsonString(m, "clientId"), JsonString(m, "remoteId"), JsonString(m, "displayName"));
       }},
      {"member_left", [](const Json& m, CentralEventHandler& h) { h.OnMemberLeft(JsonString(m, "clientId")); }},
      {"position_update",
       [](const Json& m, CentralEventHandler& h) {
         // A position_update without a position object delivers an all-zero Position.
         h.OnPositionUpdate(JsonString(m, "clientId"), JsonString(m, "remoteId"), JsonString(m, "displayName"),
                            JsonString(m, "map"), OptionalPosition(m).value_or(Position{}));
       }},
      {"friends_list", [](const Json& m, CentralEventHandler& h) { h.OnFriendsList(ListOf(m, "friends", &FriendFrom)); }},
      {"friend_online",
       [](const Json& m, CentralEventHandler& h) {
         h.OnFriendOnline(JsonString(m, "clientId"), JsonString(m, "displayName"));
       }},
      {"friend_offline", [](const Json& m, CentralEventHandler& h) { h.OnFriendOffline(JsonString(m, "clientId")); }},
      {"friend_added",
       [](const Json& m, CentralEventHandler& h) {
         h.OnFriendAdded(JsonString(m, "clientId"), JsonString(m, "displayName"));
       }},
      {"friend_removed", [](const Json& m, CentralEventHandler& h) { h.OnFriendRemoved(JsonString(m, "clientId")); }},
      {"friend_request",
       [](const Json& m, CentralEventHandler& h) {
         // Incoming requests name the sender as fromClientId, while accepted and declined answers
         // use clientId.
         h.OnFriendRequest(JsonString(m, "fromClientId"), JsonString(m, "displayName"));
       }},
      {"friend_request_sent",
       [](const Json& m, CentralEventHandler& h) {
         h.OnFriendRequestSent(JsonString(m, "toClientId"), JsonString(m, "displayName"));
       }},
      {"friend_request_accepted",
       [](const Json& m, CentralEventHandler& h) {
         h.OnFriendRequestAccepted(JsonString(m, "clientId"), JsonString(m, "displayName"));
       }},
      {"friend_request_declined",
       [](const Json& m, CentralEventHandler& h) {
         h.OnFriendRequestDeclined(JsonString(m, "clientId"), JsonString(m, "displayName"));
       }},
      {"friend_request_cancelled",
       [](const Json& m, CentralEventHandler& h) { h.OnFriendRequestCancelled(JsonString(m, "fromClientId")); }},
      {"friend_requests_list",
       [](const Json& m, CentralEventHandler& h) {
         h.OnFriendRequestsList(ListOf(m, "incoming", &RequestFrom), ListOf(m, "outgoing", &RequestFrom));
       }},
      {"party_invite",
       [](const Json& m, CentralEventHandler& h) {
         h.OnPartyInvite(JsonString(m, "fromClientId"), JsonString(m, "fromDisplayName"), JsonString(m, "partyCode"));
       }},
      {"invite_accepted",
       [](const Json& m, CentralEventHandler& h) {
         h.OnInviteAccepted(JsonString(m, "clientId"), JsonString(m, "displayName"));
       }},
      {"invite_declined",
       [](const Json& m, CentralEventHandler& h) {
         h.OnInviteDeclined(JsonString(m, "clientId"), JsonString(m, "displayName"));
       }},
      {"invite_cancelled",
       [](const Json& m, CentralEventHandler& h) {
         h.OnInviteCancelled(JsonString(m, "fromClientId"), JsonString(m, "partyCode"));
       }},
  };
  return table;
}

// Invalid UTF-8 is replaced rather than thrown on.
std::string Encode(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

core::Result<CentralMessage> ParseCentralMessage(std::string_view frame) {
  Json parsed;
  try {
    // Parse failures come back as errors rather than exceptions.
    parsed = Json::parse(frame);
  } catch (const Json::exception& e) {
    return core::Error(e.what());
  }
  if (!parsed.is_object()) return core::Error("message is not a JSON object");
  const Json* type = core::JsonMember(parsed, "type");
  if (type == nullptr || !type->is_string()) return core::Error("message has no text \"type\"");
  CentralMessage message;
  message.type = type->get<std::string>();
  // The whole object is kept so that the table can read any field it needs.
  message.object = std::move(parsed);
  return message;
}

bool DeliverCentralMessage(const CentralMessage& message, CentralEventHandler& handler) {
  const auto& table = Deliveries();
  auto it = table.find(message.type);
  // Unknown types return false without calling the handler.
  if (it == table.end()) return false;
  it->second(message.object, handler);
  return true;
}

// ---- client -------------------------------------------------------------------

std::shared_ptr<CentralClient> CentralClient::NewCentralClient(std::string server_url, core::Logger& logger,
                                                               core::Clock& clock) {
  return std::shared_ptr<CentralClient>(new CentralClient(std::move(server_url), logger, clock));
}

CentralClient::CentralClient(std::string server_url, core::Logger& logger, core::Clock& clock)
    : server_url_(std::move(server_url)), logger_(logger), clock_(clock) {}

void CentralClient::SetEventHandler(std::shared_ptr<CentralEventHandler> handler) {
  std::unique_lock lock(mutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<CentralEventHandler> CentralClient::Handler() const {
  std::shared_lock lock(mutex_);
  return handler_;
}

bool CentralClient::IsConnected() const {
  std::shared_lock lock(mutex_);
  return connected_;
}

bool CentralClient::IsRegistered() const {
  std::shared_lock lock(mutex_);
  return connected_ && registered_;
}

bool CentralClient::IsInParty() const {
  std::shared_lock lock(mutex_);
  return connected_ && !party_code_.empty();
}

std::string CentralClient::GetPartyCode() const {
  std::shared_lock lock(mutex_);
  return party_code_;
}

// Waits for everything run under tasks_: read loops and disconnect notifications.
void CentralClient::WaitIdle() { tasks_->Wait(); }

core::Status CentralClient::Connect(const std::string& client_id, const std::string& remote_id,
                                    const std::string& display_name) {
  std::shared_ptr<core::Context> dial_cancel;
  {
    std::unique_lock lock(mutex_);
    // Fails while connected or while a dial is in progress; after Close every Connect fails.
    if (connected_ || dial_.InProgress()) return core::Error("already connected");
    if (closed_) return core::Wrap("failed to connect", core::Error("connection attempt cancelled"));
    client_id_ = client_id;
    remote_id_ = remote_id;
    display_name_ = display_name;
    // The dial gets a cancellation context that Disconnect can abort through dial_.Abort.
    dial_cancel = dial_.Begin();
  }
  // Ends the dial on the failure paths that come before the link is installed.
  auto end_dial = [&] {
    std::unique_lock lock(mutex_);
    return dial_.Finish(dial_cancel);
  };

  auto url = net::ParseWebSocketUrl(server_url_);
  if (!url.ok()) {
    end_dial();
    return core::Wrap("invalid server URL", url.error());
  }
  auto dialled = PartyLink::Dial(*url, kMaxCentralMessageBytes, dial_cancel, logger_, clock_);
  if (!dialled.ok()) {
    end_dial();
    return core::Wrap("failed to connect", dialled.error());
  }
  std::shared_ptr<PartyLink> link = *dialled;
  {
    std::unique_lock lock(mutex_);
    // Finish is false when Disconnect aborted the dial meanwhile; the new link is then ended and
    // discarded.
    if (!dial_.Finish(dial_cancel)) {  // Disconnect came during the dial
      lock.unlock();
      link->End();
      return core::Wrap("failed to connect", core::Error("connection attempt cancelled"));
    }
    link_ = link;
    connected_ = true;
    // registered_ stays false until the service answers with registered.
    registered_ = false;
    party_code_.clear();
  }
  // The read loop keeps the client alive through a strong reference and runs under tasks_.
  link->Start(tasks_, [self = shared_from_this(), link] { self->ReadLoop(link); });

  Json registration = {{"type", "register"},
                       {"clientId", client_id},
                       {"remoteId", remote_id},
                       {"displayName", display_name}};
  // Register is sent only after the read loop has started, so the service's answer is read. If the
  // send fails, the connection is torn down.
  if (auto sent = Send(registration); !sent.ok()) {
    (void)Disconnect();
    return core::Wrap("failed to register", sent.error());
  }
  return core::Status::Ok();
}

// Copies the link under a shared lock and writes outside it; the only check is that a link exists.
core::Status CentralClient::Send(const Json& message) {
  std::shared_ptr<PartyLink> link;
  {
    std::shared_lock lock(mutex_);
    link = link_;
  }
  if (!link) return core::Error("not connected");
  return link->WriteText(Encode(message));
}

core::Status CentralClient::SendChecked(bool need_party, const char* refusal, const Json& message) {
  {
    std::shared_lock lock(mutex_);
    // A party request needs a connection and a party code; any other request needs a connection
    // and registration.
    const bool allowed = need_party ? connected_ && !party_code_.empty() : connected_ && registered_;
    if (!allowed) return core::Error(refusal);
  }
  return Send(message);
}

namespace {
constexpr const char* kNotRegistered = "not connected or registered";
constexpr const char* kNotInParty = "not in a party";
}  // namespace

core::Status CentralClient::CreateParty() {
  {
    std::shared_lock lock(mutex_);
    if (!connected_ || !registered_) return core::Error(kNotRegistered);
    // The party code arrives later, with party_created.
    if (!party_code_.empty()) return core::Error("already in a party");
  }
  return Send(Json{{"type", "create_party"}});
}

core::Status CentralClient::JoinParty(const std::string& party_code) {
  auto wait = std::make_shared<AnswerWait>();
  std::shared_ptr<PartyLink> link;
  {
    std::unique_lock lock(mutex_);
    if (!connected_ || !registered_) return core::Error(kNotRegistered);
    if (!party_code_.empty()) return core::Error("already in a party");
    // The wait is installed before the request is sent, so an answer arriving right after the send
    // is not missed.
    join_wait_ = wait;
    link = link_;
  }
  // Clears join_wait_ only if it is still this call's wait, then returns any answer delivered to
  // it.
  auto forget_wait = [&] {
    std::unique_lock lock(mutex_);
    if (join_wait_ == wait) join_wait_.reset();
    return wait->Answer();
  };
  if (auto sent = Send(Json{{"type", "join_party"}, {"partyCode", party_code}}); !sent.ok()) {
    forget_wait();
    return sent;
  }
  // The wait ends early on the service's answer or when the connection ends.
  wait->Wait(clock_, kCentralJoinTimeout, link->Ended());
  // The answer is read after the wait is cleared, so one delivered just as the timeout ran out
  // still counts.
  std::optional<core::Status> outcome = forget_wait();
  if (outcome) return *outcome;
  // Without an answer, a closed link reports a lost connection and anything else reports a
  // timeout.
  if (link->Ended()->Cancelled()) return core::Error("connection to party server lost");
  return core::Error("join request timed out");
}

core::Status CentralClient::LeaveParty() { return SendChecked(true, kNotInParty, Json{{"type", "leave_party"}}); }

core::Status CentralClient::SendPosition(const std::string& map, const Position& position) {
  {
    std::shared_lock lock(mutex_);
    // Outside a party this returns success without sending, unlike the other requests.
    if (!connected_ || party_code_.empty()) return core::Status::Ok();
  }
  return Send(Json{{"type", "position"},
                   {"map", map},
                   {"x", position.x},
                   {"y", position.y},
                   {"z", position.z},
                   {"rotation", position.rotation}});
}

core::Status CentralClient::GetFriends() { return SendChecked(false, kNotRegistered, Json{{"type", "get_friends"}}); }

core::Status CentralClient::AddFriend(const std::string& target) {
  return SendChecked(false, kNotRegistered, Json{{"type", "add_friend"}, {"targetClientId", target}});
}

core::Status CentralClient::AcceptFriendRequest(const std::string& target) {
  return SendChecked(false, kNotRegistered, Json{{"type", "accept_friend_request"}, {"targetClientId", target}});
}

core::Status CentralClient::DeclineFriendRequest(const std::string& target) {
  return SendChecked(false, kNotRegistered, Json{{"type", "decline_friend_request"}, {"targetClientId", target}});
}

core::Status CentralClient::CancelFriendRequest(const std::string& target) {
  return SendChecked(false, kNotRegistered, Json{{"type", "cancel_friend_request"}, {"targetClientId", target}});
}

core::Status CentralClient::GetPendingFriendRequests() {
  return SendChecked(false, kNotRegistered, Json{{"type", "get_pending_friend_requests"}});
}

core::Status CentralClient::RemoveFriend(const std::string& target) {
  return SendChecked(false, kNotRegistered, Json{{"type", "remove_friend"}, {"targetClientId", target}});
}

core::Status CentralClient::InviteFriend(const std::string& target) {
  return SendChecked(true, kNotInParty, Json{{"type", "invite_friend"}, {"targetClientId", target}});
}

core::Status CentralClient::CancelInvite(const std::string& target) {
  return SendChecked(true, kNotInParty, Json{{"type", "cancel_invite"}, {"targetClientId", target}});
}

core::Status CentralClient::Disconnect() {
  std::shared_ptr<PartyLink> link;
  {
    std::unique_lock lock(mutex_);
    // When not connected, only a dial in progress can be aborted.
    if (!connected_) {
      dial_.Abort();  // a dial in progress; a later Connect dials afresh
      return core::Status::Ok();
    }
    link = std::move(link_);
    link_.reset();
    connected_ = false;
    registered_ = false;
    party_code_.clear();
  }
  // The service learns of the departure from the closed connection.
  link->End();
  // OnDisconnected runs on the shared pool, without mutex_ held and under a scope on tasks_, so
  // WaitIdle covers it; it goes to the handler set at this moment.
  core::TaskPool::Shared().Submit(
      [running = std::make_shared<core::WaitGroup::Scope>(tasks_), handler = Handler()] {
        if (handler) handler->OnDisconnected();
      });
  return core::Status::Ok();
}

void CentralClient::Close() {
  {
    std::unique_lock lock(mutex_);
    // closed_ makes every later Connect fail.
    closed_ = true;
  }
  (void)Disconnect();
}

void CentralClient::ReadLoop(const std::shared_ptr<PartyLink>& link) {
  // Blocks until the link ends; each frame is parsed and handled on this thread.
  link->ReadMessages([this, &link](const std::string& text, bool binary) {
    // Any frame, binary or malformed included, counts as a sign of life for the link.
    link->Seen();  // any data counts, not only pongs
    if (binary) {
      logger_.Error("Failed to parse message: binary frames are not part of the protocol");
      return;
    }
    auto message = ParseCentralMessage(text);
    if (!message.ok()) {
      logger_.Error(fmt::format("Failed to parse message: {}", message.error().message()));
      return;
    }
    HandleMessage(link, *message);
  });

  {
    std::unique_lock lock(mutex_);
    // State is cleared only if this link is still current, so a newer connection made after
    // Disconnect is left alone. party_code_ is kept, but IsInParty also requires connected_.
    if (link_ == link) {
      link_.reset();
      connected_ = false;
      registered_ = false;
    }
  }
  link->End();
  // Runs after the link has ended, even if Disconnect already sent its own notification.
  if (auto handler = Handler()) handler->OnDisconnected();
}

void CentralClient::DeliverJoinOutcome(core::Status outcome) {
  // Under the lock, so that a JoinParty that has stopped waiting gets none.
  std::shared_lock lock(mutex_);
  // With no JoinParty waiting, the outcome is dropped. Any service error is delivered here, even
  // one unrelated to the join.
  if (join_wait_) join_wait_->Deliver(std::move(outcome));
}

void CentralClient::HandleMessage(const std::shared_ptr<PartyLink>& link, const CentralMessage& message) {
  const Json& m = message.object;
  if (message.type == "error") {
    const std::string text = JsonString(m, "message");
    logger_.Error(fmt::format("Server error: [{}] {}", JsonString(m, "code"), text));
    // The error is also passed to OnError below.
    DeliverJoinOutcome(core::Error(text));
  } else if (message.type == "registered" || message.type == "party_created" || message.type == "party_joined" ||
             message.type == "party_left") {
    {
      // A connection that Disconnect has already let go of changes nothing.
      std::unique_lock lock(mutex_);
      if (link_ == link) {
        if (message.type == "registered") {
          registered_ = true;
        } else if (message.type == "party_left") {
          party_code_.clear();
        } else {
          // party_created and party_joined both take the code from partyCode.
          party_code_ = JsonString(m, "partyCode");
        }
      }
    }
    // Success is delivered only after party_code_ is set, so JoinParty's caller already sees
    // IsInParty.
    if (message.type == "party_joined") DeliverJoinOutcome(core::Status::Ok());
  }
  // Every parsed message, state-changing ones included, then reaches the handler; unknown types
  // are dropped there.
  if (auto handler = Handler()) DeliverCentralMessage(message, *handler);
}

}  // namespace skelda::party
