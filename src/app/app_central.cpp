// The central party service: connecting under the permanent party client ID,
// friends and friend requests, parties, invitations, positions, and the
// cached picture of all of it that the page reads.
#include <fmt/format.h>

#include <chrono>

#include "app/app.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "party/central_client/central_client.h"
#include "position/detector.h"

namespace skelda::app {

namespace {

using core::Json;

constexpr const char* kNotConnected = "not connected to party server";
constexpr const char* kNotInParty = "not in a party";
constexpr const char* kShuttingDown = "the application is shutting down";
// ConnectToPartyServer cuts display names to this many code points, not bytes.
constexpr std::size_t kMaxDisplayName = 16;
// How long CreateCentralParty waits for the service to name the new party.
constexpr auto kCreateWait = std::chrono::milliseconds(500);

// Client IDs are long; log lines show their start.
std::string Short(const std::string& client_id) { return client_id.substr(0, 8); }

Json PositionJson(const party::Position& p) {
  return Json{{"x", p.x}, {"y", p.y}, {"z", p.z}, {"rotation", p.rotation}};
}

// Removes every entry whose `key` is `value`.
void RemoveWhere(std::vector<Json>& list, const char* key, const std::string& value) {
  std::erase_if(list, [&](const Json& entry) { return core::JsonString(entry, key) == value; });
}

// The pointer points into the vector, so it stays valid only until the list next changes. Callers
// use it inside the same locked Update.
Json* FindWhere(std::vector<Json>& list, const char* key, const std::string& value) {
  for (auto& entry : list) {
    if (core::JsonString(entry, key) == value) return &entry;
  }
  return nullptr;
}

Json ListJson(const std::vector<Json>& list) { return Json(list); }

}  // namespace

// Turns the central client's callbacks into updates of the cached picture
// and events to the page. Callbacks of a client that is no longer the App's
// current one (replaced, disconnected by the user, or stopped at shutdown)
// change nothing.
class App::CentralPartyEvents final : public party::CentralEventHandler {
 public:
  // generation_ is the value of central_.generation when this handler's client was made. Every new
  // connect, user disconnect and shutdown raises that counter, which retires this handler.
  CentralPartyEvents(App& app, std::uint64_t generation) : app_(app), generation_(generation) {}

  void OnRegistered(const std::string& client_id) override {
    // Each handler changes the cache first and logs or emits only when Update confirms that its
    // client is still current. Events of a retired client reach neither the cache nor the page.
    if (!Update([](CentralParty& s) { s.registered = true; })) return;
    app_.Info(fmt::format("Registered with party server (ID: {})", Short(client_id)));
    app_.Emit("centralParty:registered", Json{{"clientId", client_id}});
  }
  void OnPartyCreated(const std::string& code) override {
    if (!Update([&](CentralParty& s) {
          s.in_party = true;
          s.party_code = code;
          s.is_host = true;
          // The host's own entry is built from own_client_id and own_display_name, which
          // ConnectToPartyServer stored before dialling.
          s.members = {Json{{"clientId", s.own_client_id}, {"displayName", s.own_display_name}, {"isHost", true}}};
        })) {
      return;
    }
    app_.Info(fmt::format("Party created: {}", code));
    app_.Emit("centralParty:created", Json{{"partyCode", code}});
  }
  void OnPartyJoined(const std::string& code, const std::vector<party::CentralMemberInfo>& members) override {
    Json list = Json::array();
    // list is filled inside the lambda, so the emitted members are exactly what was cached under
    // the lock.
    if (!Update([&](CentralParty& s) {
          s.in_party = true;
          s.party_code = code;
          // Joining a party also drops any pending invite for that party code.
          RemoveWhere(s.pending_invites, "partyCode", code);
          s.members.clear();
          s.is_host = false;
          for (const auto& m : members) {
            Json member{{"clientId", m.client_id},
                        {"remoteId", m.remote_id},
                        {"displayName", m.display_name},
                        {"currentMap", m.current_map},
                        {"isHost", m.is_host}};
            if (m.position) member["position"] = PositionJson(*m.position);
            // is_host becomes true only when the member marked as host is this client's own ID.
            if (m.is_host && m.client_id == s.own_client_id) s.is_host = true;
            s.members.push_back(std::move(member));
          }
          list = ListJson(s.members);
        })) {
      return;
    }
    app_.Info(fmt::format("Joined party: {} ({} members)", code, members.size()));
    app_.Emit("centralParty:joined", Json{{"partyCode", code}, {"members", list}});
  }
  void OnPartyLeft() override {
    if (!Update([](CentralParty& s) { s.LeaveParty(); })) return;
    app_.Info("Left party");
    app_.Emit("centralParty:left", nullptr);
  }
  void OnMemberJoined(const std::string& client_id, const std::string& remote_id,
                      const std::string& display_name) override {
    Json member{{"clientId", client_id}, {"remoteId", remote_id}, {"displayName", display_name}, {"isHost", false}};
    if (!Update([&](CentralParty& s) { s.members.push_back(member); })) return;
    app_.Info(fmt::format("Member joined: {}", display_name));
    app_.Emit("centralParty:memberJoined", member);
  }
  void OnMemberLeft(const std::string& client_id) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.members, "clientId", client_id); })) return;
    app_.Info(fmt::format("Member left: {}", Short(client_id)));
    app_.Emit("centralParty:memberLeft", Json{{"clientId", client_id}});
  }
  void OnPositionUpdate(const std::string& client_id, const std::string& remote_id, const std::string& display_name,
                        const std::string& map, const party::Position& position) override {
    // The timestamp is taken before the lock, so the clock is not read while state_mutex_ is held.
    const std::string now = core::FormatRFC3339(app_.services_.clock->Now());
    if (!Update([&](CentralParty& s) {
          // A position for a client missing from members changes nothing in the cache, but the
          // overlay broadcast and page event below still go out.
          if (Json* member = FindWhere(s.members, "clientId", client_id)) {
            (*member)["currentMap"] = map;
            (*member)["displayName"] = display_name;
            (*member)["remoteId"] = remote_id;
            (*member)["position"] = PositionJson(position);
            (*member)["lastUpdate"] = now;
          }
        })) {
      return;
    }
    // Drawn whenever the overlay runs, whether or not tracking is.
    app_.overlay_.Broadcast({{"type", "partyPosition"},
                             {"data",
                              {{"remoteId", remote_id},
                               {"displayName", display_name},
                               {"position", {{"x", position.x}, {"y", position.y}, {"z", position.z}}},
                               {"rotation", position.rotation},
                               {"map", map}}}});
    app_.Emit("centralParty:positionUpdate", Json{{"clientId", client_id},
                                                  {"remoteId", remote_id},
                                                  {"displayName", display_name},
                                                  {"map", map},
                                                  {"position", PositionJson(position)}});
  }
  void OnFriendsList(const std::vector<party::FriendStatus>& friends) override {
    Json list = Json::array();
    if (!Update([&](CentralParty& s) {
          // The service's list replaces the cached one entirely.
          s.friends.clear();
          for (const auto& f : friends) {
            s.friends.push_back(Json{{"clientId", f.client_id},
                                     {"displayName", f.display_name},
                                     {"online", f.online},
                                     {"inParty", f.in_party},
                                     {"partyCode", f.party_code}});
          }
          list = ListJson(s.friends);
        })) {
      return;
    }
    app_.Emit("centralParty:friendsList", list);
  }
  void OnFriendOnline(const std::string& client_id, const std::string& display_name) override {
    if (!Update([&](CentralParty& s) {
          // A friend missing from the cached list is left out of it; the page still gets the
          // event.
          if (Json* f = FindWhere(s.friends, "clientId", client_id)) {
            (*f)["online"] = true;
            (*f)["displayName"] = display_name;
          }
        })) {
      return;
    }
    app_.Info(fmt::format("Friend online: {}", display_name));
    app_.Emit("centralParty:friendOnline", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnFriendOffline(const std::string& client_id) override {
    if (!Update([&](CentralParty& s) {
          if (Json* f = FindWhere(s.friends, "clientId", client_id)) {
            (*f)["online"] = false;
            (*f)["inParty"] = false;
          }
        })) {
      return;
    }
    app_.Emit("centralParty:friendOffline", Json{{"clientId", client_id}});
  }
  void OnFriendAdded(const std::string& client_id, const std::string& display_name) override {
    Json added{{"clientId", client_id}, {"displayName", display_name}, {"online", true}, {"inParty", false}};
    // The new friend is added as online and not in a party.
    if (!Update([&](CentralParty& s) { s.friends.push_back(added); })) return;
    app_.Info(fmt::format("Friend added: {}", display_name));
    app_.Emit("centralParty:friendAdded", added);
  }
  void OnFriendRemoved(const std::string& client_id) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.friends, "clientId", client_id); })) return;
    app_.Emit("centralParty:friendRemoved", Json{{"clientId", client_id}});
  }
  void OnFriendRequest(const std::string& from_client_id, const std::string& display_name) override {
    // Requests are keyed by sender. A second request from the same client keeps the first entry,
    // with its older timestamp, and is only logged at debug level.
    Json request{{"clientId", from_client_id}, {"displayName", display_name}, {"timestamp", Now()}};
    bool duplicate = false;
    if (!Update([&](CentralParty& s) {
          duplicate = FindWhere(s.incoming_requests, "clientId", from_client_id) != nullptr;
          if (!duplicate) s.incoming_requests.push_back(request);
        })) {
      return;
    }
    if (duplicate) {
      app_.Debug(fmt::format("Ignoring duplicate friend request from {}", display_name));
      return;
    }
    app_.Info(fmt::format("Friend request from {}", display_name));
    app_.Emit("centralParty:friendRequest", request);
  }
  void OnFriendRequestSent(const std::string& to_client_id, const std::string& display_name) override {
    Json request{{"clientId", to_client_id}, {"displayName", display_name}, {"timestamp", Now()}};
    // The same entry is later removed by clientId when the request is accepted, declined or
    // cancelled by this side.
    if (!Update([&](CentralParty& s) { s.outgoing_requests.push_back(request); })) return;
    app_.Info(fmt::format("Friend request sent to {}", display_name));
    app_.Emit("centralParty:friendRequestSent", request);
  }
  void OnFriendRequestAccepted(const std::string& client_id, const std::string& display_name) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.outgoing_requests, "clientId", client_id); })) return;
    app_.Info(fmt::format("{} accepted your friend request", display_name));
    app_.Emit("centralParty:friendRequestAccepted", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnFriendRequestDeclined(const std::string& client_id, const std::string& display_name) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.outgoing_requests, "clientId", client_id); })) return;
    app_.Info(fmt::format("{} declined your friend request", display_name));
    app_.Emit("centralParty:friendRequestDeclined", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnFriendRequestCancelled(const std::string& from_client_id) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.incoming_requests, "clientId", from_client_id); })) return;
    app_.Info("Friend request was cancelled");
    app_.Emit("centralParty:friendRequestCancelled", Json{{"fromClientId", from_client_id}});
  }
  void OnFriendRequestsList(const std::vector<party::FriendRequestInfo>& incoming,
                            const std::vector<party::FriendRequestInfo>& outgoing) override {
    // Entries from the service carry "sentAt", while requests that arrive live carry a local
    // "timestamp".
    auto records = [](const std::vector<party::FriendRequestInfo>& list) {
      std::vector<Json> out;
      for (const auto& r : list) {
        out.push_back(Json{{"clientId", r.client_id}, {"displayName", r.display_name}, {"sentAt", r.sent_at}});
      }
      return out;
    };
    std::vector<Json> in = records(incoming), out = records(outgoing);
    // Both lists are replaced whole by the service's answer.
    if (!Update([&](CentralParty& s) {
          s.incoming_requests = in;
          s.outgoing_requests = out;
        })) {
      return;
    }
    app_.Emit("centralParty:friendRequestsList", Json{{"incoming", ListJson(in)}, {"outgoing", ListJson(out)}});
  }
  void OnPartyInvite(const std::string& from_client_id, const std::string& from_display_name,
                     const std::string& party_code) override {
    Json invite{{"fromClientId", from_client_id},
                {"fromDisplayName", from_display_name},
                {"partyCode", party_code},
                {"timestamp", Now()}};
    std::string duplicate;
    if (!Update([&](CentralParty& s) {
          // A new invite counts as a duplicate when its sender or its party code matches any
          // pending invite. The first match ends the loop. Example: with {fromClientId A,
          // partyCode X} pending, an invite from B for X is dropped as a duplicate for party X.
          for (const auto& pending : s.pending_invites) {
            if (core::JsonString(pending, "fromClientId") == from_client_id) {
              duplicate = fmt::format("Ignoring duplicate invite from {}", from_display_name);
            } else if (core::JsonString(pending, "partyCode") == party_code) {
              duplicate = fmt::format("Ignoring duplicate invite for party {}", party_code);
            }
            // Returning from the lambda skips the push_back, but Update still answers true, so the
            // duplicate branch below handles it.
            if (!duplicate.empty()) return;
          }
          s.pending_invites.push_back(invite);
        })) {
      return;
    }
    if (!duplicate.empty()) {
      app_.Debug(duplicate);
      return;
    }
    app_.Info(fmt::format("Party invite from {}", from_display_name));
    app_.Emit("centralParty:invite", invite);
  }
  void OnInviteAccepted(const std::string& client_id, const std::string& display_name) override {
    // These events change no cached state, so only a shared-lock generation check is made.
    if (!Current()) return;
    app_.Info(fmt::format("{} accepted invite", display_name));
    app_.Emit("centralParty:inviteAccepted", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnInviteDeclined(const std::string& client_id, const std::string& display_name) override {
    if (!Current()) return;
    app_.Info(fmt::format("{} declined invite", display_name));
    app_.Emit("centralParty:inviteDeclined", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnInviteCancelled(const std::string& from_client_id, const std::string& party_code) override {
    // Invites are matched by party code alone; from_client_id is only passed on to the page.
    if (!Update([&](CentralParty& s) { RemoveWhere(s.pending_invites, "partyCode", party_code); })) return;
    app_.Info("Party invite was cancelled");
    app_.Emit("centralParty:inviteCancelled", Json{{"fromClientId", from_client_id}, {"partyCode", party_code}});
  }
  void OnError(const std::string& code, const std::string& message) override {
    if (!Current()) return;
    app_.Error(fmt::format("Party error [{}]: {}", code, message));
    app_.Emit("centralParty:error", Json{{"code", code}, {"message", message}});
  }
  void OnDisconnected() override {
    // Losing the connection drops registration and party state, but the friend, request and invite
    // lists are kept.
    if (!Update([](CentralParty& s) {
          s.connected = false;
          s.registered = false;
          s.LeaveParty();
        })) {
      return;
    }
    app_.Warning("Disconnected from party server");
    app_.Emit("centralParty:disconnected", nullptr);
  }

 private:
  // Applies `change` under the state lock when this handler's client is
  // still the current one; answers whether it was.
  template <typename Change>
  bool Update(Change change) {
    // The lock is exclusive, so the generation check and the change happen together. A connect or
    // disconnect that raises the generation cannot slip between them.
    std::unique_lock lock(app_.state_mutex_);
    if (app_.central_.generation != generation_) return false;
    change(app_.central_);
    return true;
  }
  // Current only checks the generation, for events that change no cached state.
  bool Current() {
    std::shared_lock lock(app_.state_mutex_);
    return app_.central_.generation == generation_;
  }
  std::string Now() const { return core::FormatRFC3339(app_.services_.clock->Now()); }

  App& app_;
  const std::uint64_t generation_;
};

// Only the party fields are reset; the connection flags and the friend, request and invite lists
// are left as they are.
void App::CentralParty::LeaveParty() {
  in_party = false;
  party_code.clear();
  is_host = false;
  members.clear();
}

// central_connect_mutex_ lets only one connect, disconnect or shutdown sequence run at a time. The
// state lock is taken only in short sections, so the page keeps reading state while the handshake
// runs.
core::Status App::ConnectToPartyServer(const std::string& display_name) {
  std::lock_guard connecting(central_connect_mutex_);
  {
    std::shared_lock lock(state_mutex_);
    if (central_.closed) return core::Error(kShuttingDown);
    if (central_.connected) return core::Error("already connected to party server");
  }
  std::optional<config::Config> record;
  // Enables the party settings and fills the server URL and client ID on first use. kKeepInMemory
  // keeps the change in memory when the write fails; that failure is logged below and does not
  // stop the connect.
  auto saved = config_store_.Update(
      [&](config::Config& c) {
        auto& party = c.party_settings;
        party.enabled = true;
        if (party.server_url.empty()) party.server_url = services_.endpoints.central_party_url;
        // The client ID is created once and then saved, so later connects reuse the same ID.
        if (party.client_id.empty()) {
          party.client_id = core::NewUUIDv4();
          Info(fmt::format("Generated party client ID: {}", party.client_id));
        }
        // The name is chosen in this order: the argument, then the saved name, then "Player".
        std::string name =
            !display_name.empty() ? display_name : !party.display_name.empty() ? party.display_name : "Player";
        // For example, a 20-character name is stored as its first 16 code points, and that cut
        // name is what gets saved and sent.
        party.display_name = std::string(core::FirstCodePoints(name, kMaxDisplayName));
        record = c;
        return core::Result<bool>(true);
      },
      ConfigStore::OnWriteFailure::kKeepInMemory);
  // record stays empty only when the update lambda never ran, which is read as no configuration
  // being loaded.
  if (!record) return core::Error("configuration is not loaded");
  if (!saved.ok()) Error(fmt::format("Failed to save party config: {}", saved.error().message()));
  const auto& settings = record->party_settings;

  auto client = party::CentralClient::NewCentralClient(settings.server_url, *this, *services_.clock);
  std::uint64_t generation;
  {
    // closed is checked again here because shutdown may have begun while the configuration was
    // being saved.
    std::unique_lock lock(state_mutex_);
    if (central_.closed) return core::Error(kShuttingDown);
    generation = ++central_.generation;  // callbacks of an earlier client no longer apply
    central_.own_client_id = settings.client_id;
    central_.own_display_name = settings.display_name;
    // dialling is set so that EndCentralDial can close this client while Connect below is still
    // blocking.
    central_.dialling = client;
  }
  // The handler is attached before Connect, so callbacks that arrive during the handshake are
  // already heard.
  client->SetEventHandler(std::make_shared<CentralPartyEvents>(*this, generation));
  Info(fmt::format("Connecting to party server: {}", settings.server_url));
  auto connected = client->Connect(settings.client_id, record->remote_id, settings.display_name);
  if (!connected.ok()) {
    {
      std::unique_lock lock(state_mutex_);
      // On failure the client is dropped from dialling, and its tasks are waited on before the
      // error is returned.
      central_.dialling.reset();
    }
    client->WaitIdle();
    return core::Wrap("failed to connect", connected.error());
  }
  std::shared_ptr<party::CentralClient> replaced;
  {
    std::unique_lock lock(state_mutex_);
    central_.dialling.reset();
    // The new client takes the place of any earlier one. The earlier one is waited on below,
    // outside the state lock.
    replaced = std::exchange(central_.client, client);
    central_.connected = true;
  }
  if (replaced) replaced->WaitIdle();  // an earlier client, lost or disconnected: its tasks end now
  Info("Connected to centralized party server");
  Emit("centralParty:connected", nullptr);
  return core::Status::Ok();
}

// With for_good set, closed makes every later connect refuse. Close runs outside the state lock so
// that it cannot block readers.
void App::EndCentralDial(bool for_good) {
  std::shared_ptr<party::CentralClient> dialling;
  {
    std::unique_lock lock(state_mutex_);
    if (for_good) central_.closed = true;
    dialling = central_.dialling;
  }
  if (dialling) dialling->Close();
}

core::Status App::DisconnectFromPartyServer() {
  // This runs before taking central_connect_mutex_ because a connect that is still dialling holds
  // that mutex. Closing the dial first lets that connect return so this method can go on.
  EndCentralDial(false);  // the user gives up on a connect still dialling
  std::lock_guard connecting(central_connect_mutex_);
  std::shared_ptr<party::CentralClient> client;
  {
    std::unique_lock lock(state_mutex_);
    // A stored client that reports itself not connected is refused and stays stored.
    if (!central_.client || !central_.client->IsConnected()) return core::Error(kNotConnected);
    client = std::move(central_.client);
    central_.client.reset();
    // Raising the generation means the OnDisconnected that this Disconnect may trigger changes
    // nothing and emits nothing. This method logs and emits the disconnect itself.
    ++central_.generation;  // this client's own disconnect reports are not heard again
    central_.connected = false;
    central_.registered = false;
    central_.LeaveParty();
  }
  // A failed Disconnect is only logged. The state is already reset, and the answer is still Ok.
  if (auto closed = client->Disconnect(); !closed.ok()) {
    Error(fmt::format("Error disconnecting: {}", closed.error().message()));
  }
  client->WaitIdle();
  Info("Disconnected from centralized party server");
  Emit("centralParty:disconnected", nullptr);
  return core::Status::Ok();
}

void App::StopCentralParty() {
  // A connect to a service that does not answer would otherwise hold
  // shutdown until its handshake times out.
  EndCentralDial(true);
  // By the time the mutex is taken, closed is set, so no new connect can store a client after this
  // point.
  std::lock_guard connecting(central_connect_mutex_);
  std::shared_ptr<party::CentralClient> client;
  {
    std::unique_lock lock(state_mutex_);
    client = std::move(central_.client);
    central_.client.reset();
    ++central_.generation;
    central_.connected = false;
    central_.registered = false;
    central_.LeaveParty();
  }
  if (client) {
    (void)client->Disconnect();
    client->WaitIdle();
  }
}

// Answers the current client only when the precondition holds. With need_party the client must be
// in a party; otherwise it must be registered. refusal must arrive Ok; on refusal it is set to the
// error and null is returned.
std::shared_ptr<party::CentralClient> App::CentralClientFor(bool need_party, core::Status& refusal) const {
  std::shared_lock lock(state_mutex_);
  if (need_party) {
    if (!central_.client || !central_.in_party) refusal = core::Error(kNotInParty);
  } else if (!central_.client || !central_.registered) {
    refusal = core::Error(kNotConnected);
  }
  return refusal.ok() ? central_.client : nullptr;
}

core::Result<std::string> App::CreateCentralParty() {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal.error();
  {
    std::shared_lock lock(state_mutex_);
    // in_party is checked under a separate lock, so it can change between this check and the
    // request.
    if (central_.in_party) return core::Error("already in a party");
  }
  Info("Creating party...");
  if (auto created = client->CreateParty(); !created.ok()) return created.error();
  // Waits a fixed 500 ms for OnPartyCreated to store the code. If that has not happened by then,
  // the answer is the cached party_code as it stands, which may be empty.
  services_.clock->Sleep(kCreateWait, core::Context::Create());
  std::shared_lock lock(state_mutex_);
  return central_.party_code;
}

core::Status App::JoinCentralParty(const std::string& code) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  {
    std::shared_lock lock(state_mutex_);
    if (central_.in_party) return core::Error("already in a party - leave first");
  }
  Info(fmt::format("Joining party: {}", code));
  return client->JoinParty(code);  // waits for the answer without the state lock
}

core::Status App::LeaveCentralParty() {
  core::Status refusal;
  auto client = CentralClientFor(true, refusal);
  if (!client) return refusal;
  Info("Leaving party...");
  return client->LeaveParty();
}

core::Json App::GetCentralPartyStatus() const {
  // The configuration is read before the state lock is taken, so the two are never held together
  // here.
  const auto current_config = CurrentConfig();
  std::shared_lock lock(state_mutex_);
  std::string server_url, client_id;
  if (current_config) {
    server_url = current_config->party_settings.server_url;
    client_id = current_config->party_settings.client_id;
  }
  return Json{{"connected", central_.connected}, {"registered", central_.registered},
              {"inParty", central_.in_party},    {"partyCode", central_.party_code},
              {"isHost", central_.is_host},      {"memberCount", central_.members.size()},
              {"serverUrl", server_url},         {"clientId", client_id}};
}

core::Json App::GetCentralPartyMembers() const {
  std::shared_lock lock(state_mutex_);
  return ListJson(central_.members);
}

core::Result<core::Json> App::GetFriends() {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal.error();
  // The answer is the friends list cached when the request returns, which OnFriendsList replaces
  // whenever the service sends one.
  if (auto asked = client->GetFriends(); !asked.ok()) return asked.error();
  std::shared_lock lock(state_mutex_);
  return ListJson(central_.friends);
}

core::Status App::AddFriend(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  return client ? client->AddFriend(client_id) : refusal;
}

core::Status App::RemoveFriend(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  return client ? client->RemoveFriend(client_id) : refusal;
}

core::Status App::AcceptFriendRequest(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  Info(fmt::format("Accepting friend request from: {}", Short(client_id)));
  return client->AcceptFriendRequest(client_id);
}

core::Status App::DeclineFriendRequest(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  Info(fmt::format("Declining friend request from: {}", Short(client_id)));
  {
    std::unique_lock lock(state_mutex_);
    // The entry is removed locally before the request is sent, so it is gone even if sending
    // fails.
    RemoveWhere(central_.incoming_requests, "clientId", client_id);
  }
  return client->DeclineFriendRequest(client_id);
}

core::Status App::CancelFriendRequest(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  Info(fmt::format("Cancelling friend request to: {}", Short(client_id)));
  {
    std::unique_lock lock(state_mutex_);
    // The outgoing entry is also removed locally first, whatever the send's result.
    RemoveWhere(central_.outgoing_requests, "clientId", client_id);
  }
  return client->CancelFriendRequest(client_id);
}

core::Status App::GetPendingFriendRequests() {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  return client ? client->GetPendingFriendRequests() : refusal;
}

core::Json App::GetIncomingFriendRequests() const {
  std::shared_lock lock(state_mutex_);
  return ListJson(central_.incoming_requests);
}

core::Json App::GetOutgoingFriendRequests() const {
  std::shared_lock lock(state_mutex_);
  return ListJson(central_.outgoing_requests);
}

core::Status App::InviteFriendToParty(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(true, refusal);
  if (!client) return refusal;
  Info(fmt::format("Inviting friend to party: {}", client_id));
  return client->InviteFriend(client_id);
}

core::Status App::AnswerPartyInvite(const std::string& code, bool accept) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  // Accept and decline both drop the pending invite locally first, then send the raw message type.
  if (accept) Info(fmt::format("Accepting invite to party: {}", code));
  {
    std::unique_lock lock(state_mutex_);
    RemoveWhere(central_.pending_invites, "partyCode", code);
  }
  return client->Send(Json{{"type", accept ? "accept_invite" : "decline_invite"}, {"partyCode", code}});
}

core::Status App::CancelPartyInvite(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(true, refusal);
  if (!client) return refusal;
  Info(fmt::format("Cancelling invite to: {}", Short(client_id)));
  return client->CancelInvite(client_id);
}

core::Json App::GetPendingInvites() const {
  std::shared_lock lock(state_mutex_);
  return ListJson(central_.pending_invites);
}

// Outside a party this answers Ok without sending, so callers can send every position without
// checking first.
core::Status App::SendPositionToParty(const std::string& map, double x, double y, double z, double rotation) {
  std::shared_ptr<party::CentralClient> client;
  {
    std::shared_lock lock(state_mutex_);
    if (!central_.client || !central_.in_party) return core::Status::Ok();
    client = central_.client;
  }
  return client->SendPosition(map, party::Position{x, y, z, rotation});
}

void App::SendProcessedPositionToParty(const position::PositionData& position) {
  auto sent = SendPositionToParty(position.map, position.x, position.y, position.z, position.rotation);
  if (sent.ok()) return;
  bool in_party;
  {
    std::shared_lock lock(state_mutex_);
    in_party = central_.in_party;
  }
  // A failure is logged only while still in a party. A failure caused by leaving between the send
  // and this check stays silent.
  if (in_party) Debug(fmt::format("Failed to send position to party: {}", sent.error().message()));
}

void App::BindCentralPartyMethods(bridge::Registry& r) {
  using bridge::Arg;
  // done maps an Ok status to JSON null and passes errors on as the bridge result.
  auto done = [](const core::Status& status) -> core::Result<Json> {
    if (!status.ok()) return status.error();
    return Json(nullptr);
  };
  // Methods taking one text argument and answering nothing.
  using TextMethod = core::Status (App::*)(const std::string&);
  // Each method in the table takes its one string from argument 0 and answers null on success.
  const std::pair<const char*, TextMethod> text_methods[] = {
      {"ConnectToPartyServer", &App::ConnectToPartyServer}, {"JoinCentralParty", &App::JoinCentralParty},
      {"AddFriend", &App::AddFriend},                       {"RemoveFriend", &App::RemoveFriend},
      {"AcceptFriendRequest", &App::AcceptFriendRequest},   {"DeclineFriendRequest", &App::DeclineFriendRequest},
      {"CancelFriendRequest", &App::CancelFriendRequest},   {"InviteFriendToParty", &App::InviteFriendToParty},
      {"CancelPartyInvite", &App::CancelPartyInvite},
  };
  for (const auto& [name, method] : text_methods) {
    // name and method are copied into each lambda, since the table ends with this method while the
    // bindings outlive it.
    r.Bind(name, [this, done, name = name, method = method](const Json& args) -> core::Result<Json> {
      auto text = Arg<std::string>(args, 0, name);
      if (!text.ok()) return text.error();
      return done((this->*method)(*text));
    });
  }
  for (bool accept : {true, false}) {
    const char* name = accept ? "AcceptPartyInvite" : "DeclinePartyInvite";
    // Both names share AnswerPartyInvite, differing only in the captured accept flag.
    r.Bind(name, [this, done, name, accept](const Json& args) -> core::Result<Json> {
      auto code = Arg<std::string>(args, 0, name);
      if (!code.ok()) return code.error();
      return done(AnswerPartyInvite(*code, accept));
    });
  }
  r.Bind("DisconnectFromPartyServer", [this, done](const Json&) { return done(DisconnectFromPartyServer()); });
  r.Bind("LeaveCentralParty", [this, done](const Json&) { return done(LeaveCentralParty()); });
  r.Bind("GetPendingFriendRequests", [this, done](const Json&) { return done(GetPendingFriendRequests()); });
  r.Bind("CreateCentralParty", [this](const Json&) -> core::Result<Json> {
    auto code = CreateCentralParty();
    if (!code.ok()) return code.error();
    return Json(*code);
  });
  r.Bind("GetFriends", [this](const Json&) { return GetFriends(); });
  r.Bind("GetCentralPartyStatus", [this](const Json&) -> core::Result<Json> { return GetCentralPartyStatus(); });
  r.Bind("GetCentralPartyMembers", [this](const Json&) -> core::Result<Json> { return GetCentralPartyMembers(); });
  r.Bind("GetIncomingFriendRequests",
         [this](const Json&) -> core::Result<Json> { return GetIncomingFriendRequests(); });
  r.Bind("GetOutgoingFriendRequests",
         [this](const Json&) -> core::Result<Json> { return GetOutgoingFriendRequests(); });
  r.Bind("GetPendingInvites", [this](const Json&) -> core::Result<Json> { return GetPendingInvites(); });
  r.Bind("SendPositionToParty", [this, done](const Json& args) -> core::Result<Json> {
    auto map = Arg<std::string>(args, 0, "SendPositionToParty");
    if (!map.ok()) return map.error();
    // Arguments 1 to 4 are x, y, z and rotation in that order. For example, ["m", 1, 2, 3, 90]
    // sends map m at (1, 2, 3) with rotation 90.
    double numbers[4];
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = Arg<double>(args, i + 1, "SendPositionToParty");
      if (!n.ok()) return n.error();
      numbers[i] = *n;
    }
    return done(SendPositionToParty(*map, numbers[0], numbers[1], numbers[2], numbers[3]));
  });
}

}  // namespace skelda::app
