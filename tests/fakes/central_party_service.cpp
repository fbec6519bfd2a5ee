#include "fakes/central_party_service.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/random.h"
#include "core/timefmt.h"
#include "net/http_server.h"

namespace skelda::testing {

namespace {

using core::Json;

// Keyed by client ID in State::users. conn is the socket of the latest registration and the key
// into State::open. Both sides' friends sets are updated together. party is empty when the user is
// in no party. map and position hold the last reported values.
struct User {
  std::string display_name;
  std::string remote_id;
  const net::ServerWebSocket* conn = nullptr;  // none while offline
  std::set<std::string> friends;
  std::string party;
  std::string map;
  std::optional<Json> position;
};

// A pending request. add_friend allows at most one per pair of users, in either direction. sent_at
// is local RFC 3339 text.
struct FriendRequest {
  std::string from;
  std::string to;
  std::string sent_at;
};

// members are kept in join order, so the earliest remaining member becomes host when the host
// leaves. A later invite of the same client overwrites the earlier inviter.
struct Party {
  std::string host;
  std::vector<std::string> members;
  std::map<std::string, std::string> invited;  // invited client ID -> who invited
};

// index is the 1-based order of acceptance. client_id stays empty until register succeeds, and is
// cleared again when another connection registers the same ID.
struct Connection {
  int index = 0;
  std::shared_ptr<net::ServerWebSocket> ws;
  std::string client_id;
};

}  // namespace

// The server's handlers each hold a copy of this shared_ptr rather than a pointer to the service
// object.
struct CentralPartyService::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  // 0 lets upgrades through; any other value is the HTTP status the check handler answers with.
  int refuse_status = 0;
  // When false, messages are still recorded and waiters woken, but no reply or fan-out is sent.
  bool answering = true;
  // Counts every connection ever opened and is never decremented; it also numbers
  // Connection::index.
  int accepted = 0;
  std::map<const net::ServerWebSocket*, Connection> open;
  std::vector<Received> messages;
  std::map<std::string, User> users;
  std::vector<FriendRequest> requests;
  std::map<std::string, Party> parties;

  // The predicate is evaluated under the mutex. The result is false if the timeout passes with the
  // predicate still false.
  template <class Predicate>
  bool WaitUntil(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, predicate);
  }

  // ---- everything below runs under `mutex` ----

  static void Write(Connection& c, const Json& message) { c.ws->Send(message.dump()); }

  // Messages to unknown users, offline users, or users whose socket has already left open are
  // dropped silently.
  void ToUser(const std::string& client_id, const Json& message) {
    auto user = users.find(client_id);
    if (user == users.end() || user->second.conn == nullptr) return;
    auto c = open.find(user->second.conn);
    if (c != open.end()) Write(c->second, message);
  }

  static void Fail(Connection& c, const char* code, const char* text) {
    Write(c, Json{{"type", "error"}, {"code", code}, {"message", text}});
  }

  std::string Name(const std::string& client_id) const {
    auto user = users.find(client_id);
    return user == users.end() ? std::string() : user->second.display_name;
  }

  // users.at throws for an unknown ID, so callers pass only party members. currentMap and position
  // appear only once the member has reported them.
  Json MemberInfo(const Party& party, const std::string& client_id) const {
    const User& u = users.at(client_id);
    Json info{{"clientId", client_id}, {"remoteId", u.remote_id}, {"displayName", u.display_name}};
    if (!u.map.empty()) info["currentMap"] = u.map;
    if (u.position) info["position"] = *u.position;
    info["isHost"] = party.host == client_id;
    return info;
  }

  // sizeof minus one leaves out the terminating NUL, so each of the six characters is drawn from
  // the 32 letters. The loop retries until the code is not in use.
  std::string NewPartyCode() const {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    for (;;) {
      std::string code;
      for (int i = 0; i < 6; ++i) code += alphabet[core::RandomBelow(sizeof(alphabet) - 1)];
      if (!parties.count(code)) return code;
    }
  }

  // The code must name an existing party, or at throws. The joiner gets the full member list
  // including itself; every other member gets member_joined.
  void JoinParty(Connection& c, const std::string& code) {
    Party& party = parties.at(code);
    party.members.push_back(c.client_id);
    users[c.client_id].party = code;
    Json members = Json::array();
    for (const auto& id : party.members) members.push_back(MemberInfo(party, id));
    Write(c, Json{{"type", "party_joined"}, {"partyCode", code}, {"members", members}});
    const User& me = users[c.client_id];
    for (const auto& id : party.members) {
      if (id == c.client_id) continue;
      ToUser(id, Json{{"type", "member_joined"},
                      {"clientId", c.client_id},
                      {"remoteId", me.remote_id},
                      {"displayName", me.display_name}});
    }
  }

  // The user's party is cleared even when the code names no party. The remaining members hear
  // member_left. An emptied party is deleted; otherwise a departing host hands over to the
  // earliest remaining member.
  void LeaveParty(const std::string& client_id) {
    User& me = users[client_id];
    auto it = parties.find(me.party);
    me.party.clear();
    if (it == parties.end()) return;
    Party& party = it->second;
    std::erase(party.members, client_id);
    for (const auto& id : party.members) ToUser(id, Json{{"type", "member_left"}, {"clientId", client_id}});
    if (party.members.empty()) {
      parties.erase(it);
    } else if (party.host == client_id) {
      party.host = party.members.front();
    }
  }

  // Direction matters: only a request from `from` to `to` is removed and returned.
  std::optional<FriendRequest> TakeRequest(const std::string& from, const std::string& to) {
    auto it = std::find_if(requests.begin(), requests.end(),
                           [&](const FriendRequest& r) { return r.from == from && r.to == to; });
    if (it == requests.end()) return std::nullopt;
    FriendRequest taken = *it;
    requests.erase(it);
    return taken;
  }

  void Handle(Connection& c, const std::string& text) {
    // Parsing without exceptions turns bad JSON into a discarded value, which is recorded as null
    // so tests still see the raw text.
    Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    messages.push_back({c.index, c.client_id, text, message.is_discarded() ? Json(nullptr) : message});
    cv.notify_all();
    // Recording and notifying come first, so tests can wait on messages even while replies are
    // switched off.
    if (!answering) return;
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
      return Fail(c, "INVALID_MESSAGE", "Invalid message format");
    }
    const std::string type = message["type"];
    const std::string target = core::JsonString(message, "targetClientId");
    const std::string code = core::JsonString(message, "partyCode");
    // register and ping are the only types served before registration.
    if (type == "register") return Register(c, message);
    if (type == "ping") return Write(c, Json{{"type", "pong"}});
    // This also applies to a connection whose client ID another connection took over.
    if (c.client_id.empty()) return Fail(c, "NOT_REGISTERED", "Not registered");
    // std::map references stay valid when later users[] lookups insert, so `me` can be held across
    // the branches.
    User& me = users[c.client_id];
    const std::string& my_id = c.client_id;

    if (type == "get_friends") {
      Json list = Json::array();
      for (const auto& id : me.friends) {
        const User& f = users[id];
        Json entry{{"clientId", id}, {"displayName", f.display_name}, {"online", f.conn != nullptr},
                   {"inParty", !f.party.empty()}};
        if (!f.party.empty()) entry["partyCode"] = f.party;
        list.push_back(entry);
      }
      Write(c, Json{{"type", "friends_list"}, {"friends", list}});
    } else if (type == "add_friend") {
      if (target == my_id) return Fail(c, "INVALID_TARGET", "Cannot add yourself");
      if (!users.count(target)) return Fail(c, "USER_NOT_FOUND", "User not found");
      if (me.friends.count(target)) return Fail(c, "ALREADY_FRIENDS", "Already friends");
      // A pending request in either direction blocks a new one.
      for (const auto& r : requests) {
        if ((r.from == my_id && r.to == target) || (r.from == target && r.to == my_id)) {
          return Fail(c, "REQUEST_EXISTS", "Friend request already pending");
        }
      }
      requests.push_back({my_id, target, core::FormatRFC3339(std::chrono::system_clock::now())});
      Write(c, Json{{"type", "friend_request_sent"}, {"toClientId", target}, {"displayName", Name(target)}});
      ToUser(target, Json{{"type", "friend_request"}, {"fromClientId", my_id}, {"displayName", me.display_name}});
    } else if (type == "accept_friend_request") {
      // Accepting takes the request from the target to me; the requester then gets both
      // friend_request_accepted and friend_added.
      if (!TakeRequest(target, my_id)) return Fail(c, "REQUEST_NOT_FOUND", "Friend request not found");
      me.friends.insert(target);
      users[target].friends.insert(my_id);
      Write(c, Json{{"type", "friend_added"}, {"clientId", target}, {"displayName", Name(target)}});
      ToUser(target, Json{{"type", "friend_request_accepted"}, {"clientId", my_id}, {"displayName", me.display_name}});
      ToUser(target, Json{{"type", "friend_added"}, {"clientId", my_id}, {"displayName", me.display_name}});
    } else if (type == "decline_friend_request") {
      if (!TakeRequest(target, my_id)) return Fail(c, "REQUEST_NOT_FOUND", "Friend request not found");
      ToUser(target, Json{{"type", "friend_request_declined"}, {"clientId", my_id}, {"displayName", me.display_name}});
    } else if (type == "cancel_friend_request") {
      // Cancelling takes my own outgoing request, the opposite direction from accept and decline.
      if (!TakeRequest(my_id, target)) return Fail(c, "REQUEST_NOT_FOUND", "Friend request not found");
      ToUser(target, Json{{"type", "friend_request_cancelled"}, {"fromClientId", my_id}});
    } else if (type == "get_pending_friend_requests") {
      Json incoming = Json::array(), outgoing = Json::array();
      for (const auto& r : requests) {
        if (r.to == my_id) {
          incoming.push_back(Json{{"clientId", r.from}, {"displayName", Name(r.from)}, {"sentAt", r.sent_at}});
        }
        if (r.from == my_id) {
          outgoing.push_back(Json{{"clientId", r.to}, {"displayName", Name(r.to)}, {"sentAt", r.sent_at}});
        }
      }
      Write(c, Json{{"type", "friend_requests_list"}, {"incoming", incoming}, {"outgoing", outgoing}});
    } else if (type == "remove_friend") {
      if (!me.friends.count(target)) return Fail(c, "NOT_FRIENDS", "Not friends");
      me.friends.erase(target);
      users[target].friends.erase(my_id);
      Write(c, Json{{"type", "friend_removed"}, {"clientId", target}});
      ToUser(target, Json{{"type", "friend_removed"}, {"clientId", my_id}});
    } else if (type == "create_party") {
      if (!me.party.empty()) return Fail(c, "ALREADY_IN_PARTY", "Already in a party");
      const std::string new_code = NewPartyCode();
      // The creator becomes host and sole member.
      parties[new_code] = Party{my_id, {my_id}, {}};
      me.party = new_code;
      Write(c, Json{{"type", "party_created"}, {"partyCode", new_code}});
    } else if (type == "join_party") {
      if (!me.party.empty()) return Fail(c, "ALREADY_IN_PARTY", "Already in a party");
      if (!parties.count(code)) return Fail(c, "PARTY_NOT_FOUND", "Party not found");
      JoinParty(c, code);
    } else if (type == "leave_party") {
      if (me.party.empty()) return Fail(c, "NOT_IN_PARTY", "Not in a party");
      LeaveParty(my_id);
      Write(c, Json{{"type", "party_left"}});
    } else if (type == "position") {
      if (me.party.empty()) return Fail(c, "NOT_IN_PARTY", "Not in a party");
      me.map = core::JsonString(message, "map");
      // Missing or non-numeric coordinates default to 0.
      Json position{{"x", core::JsonNumber(message, "x").value_or(0)},
                    {"y", core::JsonNumber(message, "y").value_or(0)},
                    {"z", core::JsonNumber(message, "z").value_or(0)},
                    {"rotation", core::JsonNumber(message, "rotation").value_or(0)}};
      me.position = position;
      for (const auto& id : parties[me.party].members) {
        if (id == my_id) continue;
        ToUser(id, Json{{"type", "position_update"},
                        {"clientId", my_id},
                        {"remoteId", me.remote_id},
                        {"displayName", me.display_name},
                        {"map", me.map},
                        {"position", position}});
      }
    } else if (type == "invite_friend") {
      if (me.party.empty()) return Fail(c, "NOT_IN_PARTY", "Not in a party");
      if (!me.friends.count(target)) return Fail(c, "NOT_FRIENDS", "Not friends");
      if (users[target].conn == nullptr) return Fail(c, "USER_OFFLINE", "User is offline");
      // The invite is stored on the inviter's party, keyed by the invited client.
      parties[me.party].invited[target] = my_id;
      ToUser(target, Json{{"type", "party_invite"},
                          {"fromClientId", my_id},
                          {"fromDisplayName", me.display_name},
                          {"partyCode", me.party}});
    } else if (type == "accept_invite" || type == "decline_invite") {
      // partyCode must name a party holding an invite for me.
      auto party = parties.find(code);
      if (party == parties.end() || !party->second.invited.count(my_id)) {
        return Fail(c, "INVITE_NOT_FOUND", "Invite not found");
      }
      // This check comes before the erase, so a user already in a party keeps the invite.
      if (type == "accept_invite" && !me.party.empty()) return Fail(c, "ALREADY_IN_PARTY", "Already in a party");
      const std::string inviter = party->second.invited[my_id];
      party->second.invited.erase(my_id);
      if (type == "accept_invite") {
        JoinParty(c, code);
        ToUser(inviter, Json{{"type", "invite_accepted"}, {"clientId", my_id}, {"displayName", me.display_name}});
      } else {
        ToUser(inviter, Json{{"type", "invite_declined"}, {"clientId", my_id}, {"displayName", me.display_name}});
      }
    } else if (type == "cancel_invite") {
      if (me.party.empty()) return Fail(c, "NOT_IN_PARTY", "Not in a party");
      // erase returns the number removed, so 0 means no such invite.
      if (!parties[me.party].invited.erase(target)) return Fail(c, "INVITE_NOT_FOUND", "Invite not found");
      ToUser(target, Json{{"type", "invite_cancelled"}, {"fromClientId", my_id}, {"partyCode", me.party}});
    } else {
      Fail(c, "UNKNOWN_TYPE", "Unknown message type");
    }
  }

  // An empty clientId is refused. When the ID was registered from another socket, that older
  // connection loses its client ID. It then gets NOT_REGISTERED, and its close no longer takes the
  // user offline. Display name and remote ID are overwritten each time, and friends hear
  // friend_online.
  void Register(Connection& c, const Json& message) {
    const std::string id = core::JsonString(message, "clientId");
    if (id.empty()) return Fail(c, "INVALID_MESSAGE", "Missing client ID");
    User& user = users[id];
    if (user.conn != nullptr && user.conn != c.ws.get()) {  // the newer connection takes over
      auto old = open.find(user.conn);
      if (old != open.end()) old->second.client_id.clear();
    }
    user.conn = c.ws.get();
    user.display_name = core::JsonString(message, "displayName");
    user.remote_id = core::JsonString(message, "remoteId");
    c.client_id = id;
    Write(c, Json{{"type", "registered"}, {"clientId", id}});
    for (const auto& f : user.friends) {
      ToUser(f, Json{{"type", "friend_online"}, {"clientId", id}, {"displayName", user.display_name}});
    }
  }

  // Unknown sockets are ignored. The user goes offline only if this socket is still its registered
  // one. It then leaves its party and its friends hear friend_offline.
  void Closed(const net::ServerWebSocket* ws) {
    auto it = open.find(ws);
    if (it == open.end()) return;
    const std::string id = it->second.client_id;
    open.erase(it);
    cv.notify_all();
    if (id.empty()) return;
    User& user = users[id];
    if (user.conn != ws) return;
    user.conn = nullptr;
    if (!user.party.empty()) LeaveParty(id);
    for (const auto& f : user.friends) ToUser(f, Json{{"type", "friend_offline"}, {"clientId", id}});
  }

  // The sockets are copied under the lock so callers can send, close or abort after the mutex is
  // released.
  std::vector<std::shared_ptr<net::ServerWebSocket>> OpenList() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<net::ServerWebSocket>> list;
    for (const auto& [key, c] : open) list.push_back(c.ws);
    return list;
  }
};

CentralPartyService::CentralPartyService()
    : state_(std::make_shared<State>()), server_(net::HttpServer::Create()) {}

CentralPartyService::~CentralPartyService() { Stop(); }

// Each handler captures its own copy of state_ and locks its mutex before touching state.
core::Status CentralPartyService::Start(std::uint16_t port) {
  net::WebSocketHandlers handlers;
  auto state = state_;
  handlers.check = [state](const net::HttpRequest&) -> std::optional<net::HttpResponse> {
    std::lock_guard lock(state->mutex);
    // Returning a response refuses the upgrade; nullopt lets it proceed.
    if (state->refuse_status != 0) return net::HttpResponse::Text(state->refuse_status, "refused");
    return std::nullopt;
  };
  handlers.on_open = [state](const std::shared_ptr<net::ServerWebSocket>& ws) {
    std::lock_guard lock(state->mutex);
    // Pre-increment makes the first connection's index 1.
    state->open[ws.get()] = Connection{++state->accepted, ws, {}};
    state->cv.notify_all();
  };
  handlers.on_message = [state](const std::shared_ptr<net::ServerWebSocket>& ws, const std::string& text) {
    std::lock_guard lock(state->mutex);
    auto it = state->open.find(ws.get());
    // Messages from a socket no longer in open, for example after Stop cleared it, are ignored.
    if (it != state->open.end()) state->Handle(it->second, text);
  };
  handlers.on_close = [state](const std::shared_ptr<net::ServerWebSocket>& ws) {
    std::lock_guard lock(state->mutex);
    state->Closed(ws.get());
  };
  server_->HandleWebSocket("/ws", std::move(handlers));
  return server_->Listen("127.0.0.1", port);
}

// Clearing open and notifying lets WaitForOpen(0) return after the server stops.
void CentralPartyService::Stop() {
  server_->Stop();
  std::lock_guard lock(state_->mutex);
  state_->open.clear();
  state_->cv.notify_all();
}

std::uint16_t CentralPartyService::Port() const { return server_->Port(); }

std::string CentralPartyService::Url() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/ws"; }

void CentralPartyService::RefuseWith(int status) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_status = status;
}

void CentralPartyService::SetAnswering(bool answering) {
  std::lock_guard lock(state_->mutex);
  state_->answering = answering;
}

std::vector<CentralPartyService::Received> CentralPartyService::Messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

// Bad JSON was recorded as null, whose type reads as "", so it matches only an empty type.
std::vector<core::Json> CentralPartyService::MessagesOfType(const std::string& type) const {
  std::vector<core::Json> out;
  for (const auto& m : Messages()) {
    if (core::JsonString(m.message, "type") == type) out.push_back(m.message);
  }
  return out;
}

int CentralPartyService::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->open.size());
}

int CentralPartyService::AcceptedConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

bool CentralPartyService::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->WaitUntil(timeout, [&] { return state_->messages.size() >= count; });
}

bool CentralPartyService::WaitForType(const std::string& type, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  return state_->WaitUntil(timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->messages.begin(), state_->messages.end(), [&](const Received& r) {
             return core::JsonString(r.message, "type") == type;
           })) >= count;
  });
}

bool CentralPartyService::WaitForOpen(int count, std::chrono::milliseconds timeout) const {
  // This uses equality rather than at least, so it can also wait for connections to drop to a
  // count.
  return state_->WaitUntil(timeout, [&] { return static_cast<int>(state_->open.size()) == count; });
}

bool CentralPartyService::WaitForAccepted(int count, std::chrono::milliseconds timeout) const {
  return state_->WaitUntil(timeout, [&] { return state_->accepted >= count; });
}

void CentralPartyService::SendToAll(const std::string& text) {
  for (const auto& ws : state_->OpenList()) ws->Send(text);
}

void CentralPartyService::SendBinaryToAll(const std::string& bytes) {
  for (const auto& ws : state_->OpenList()) ws->SendBinary(bytes);
}

// The text is sent on the first open connection registered under that ID, while the lock is held.
// The result is false if no such connection exists.
bool CentralPartyService::SendTo(const std::string& client_id, const std::string& text) {
  std::lock_guard lock(state_->mutex);
  for (auto& [key, c] : state_->open) {
    if (c.client_id == client_id) {
      c.ws->Send(text);
      return true;
    }
  }
  return false;
}

void CentralPartyService::CloseConnections(std::uint16_t code) {
  for (const auto& ws : state_->OpenList()) ws->Close(code);
}

void CentralPartyService::DropConnections() {
  for (const auto& ws : state_->OpenList()) ws->Abort();
}

}  // namespace skelda::testing
