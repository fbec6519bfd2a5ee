/*
 * Keeps the app's cached view of a single connection to the central party server: the connection
 * and registration flags, the party code and members, friends, friend requests and pending
 * invites. It also relays the client's callbacks to the page as centralParty events.
 * ConnectToPartyServer completes and saves the party settings, creates a client, and gives it an
 * Events handler tagged with a new generation number. Connect, disconnect and stop each increase
 * the generation, so callbacks from an earlier client change nothing. The state in central_ is
 * guarded by mutex_, while central_connect_mutex_ stops connect, disconnect and stop from
 * overlapping. Page requests take the current client under the shared lock through
 * CentralClientFor and then call it with no lock held.
 */
#include <fmt/format.h>

#include <chrono>

#include "app/central_party_service.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "party/central_client/central_client.h"
#include "position/detector.h"

namespace skelda::app {

// Stores references only, so each referenced object must outlive this service.
CentralPartyService::CentralPartyService(const AppServices& services, ConfigStore& config, core::Logger& log,
                                         bridge::EventSink& page, OverlayService& overlay)
    : services_(services), config_(config), log_(log), page_(page), overlay_(overlay) {}

// Destruction runs Stop, which closes any dial in progress, disconnects the current client and
// waits for it through WaitIdle before the members are destroyed.
CentralPartyService::~CentralPartyService() { Stop(); }

namespace {

using core::Json;

constexpr const char* kNotConnected = "not connected to party server";
constexpr const char* kNotInParty = "not in a party";
constexpr const char* kShuttingDown = "the application is shutting down";
// Display names are cut to this many code points, not bytes, in ConnectToPartyServer.
constexpr std::size_t kMaxDisplayName = 16;
// How long CreateCentralParty waits for the service to name the new party.
constexpr auto kCreateWait = std::chrono::milliseconds(500);

// Client IDs are long; log lines show their start.
std::string Short(const std::string& client_id) { return client_id.substr(0, 8); }

// This is the page's form of a position, with rotation beside x, y and z; the overlay message
// built in OnPositionUpdate puts only x, y and z under "position".
Json PositionJson(const party::Position& p) {
  return Json{{"x", p.x}, {"y", p.y}, {"z", p.z}, {"rotation", p.rotation}};
}

// Removes every entry whose `key` is `value`.
void RemoveWhere(std::vector<Json>& list, const char* key, const std::string& value) {
  std::erase_if(list, [&](const Json& entry) { return core::JsonString(entry, key) == value; });
}

// Returns a pointer into `list` that is valid only until the vector is resized, which is why
// callers use it inside the same Update change.
Json* FindWhere(std::vector<Json>& list, const char* key, const std::string& value) {
  for (auto& entry : list) {
    if (core::JsonString(entry, key) == value) return &entry;
  }
  return nullptr;
}

Json ListJson(const std::vector<Json>& list) { return Json(list); }

}  // namespace

// Turns the central client's callbacks into updates of the cached picture
// and events to the page. Callbacks of a client that is no longer the service's
// current one (replaced, disconnected by the user, or stopped at shutdown)
// change nothing.
class CentralPartyService::Events final : public party::CentralEventHandler {
 public:
  // The generation is fixed at construction; the handler counts as current only while
  // central_.generation still equals it.
  Events(CentralPartyService& service, std::uint64_t generation) : service_(service), generation_(generation) {}

  // Each callback follows the same pattern: apply the change through Update, then log and emit
  // only if the handler was still current.
  void OnRegistered(const std::string& client_id) override {
    if (!Update([](CentralParty& s) { s.registered = true; })) return;
    service_.log_.Info(fmt::format("Registered with party server (ID: {})", Short(client_id)));
    service_.page_.Emit("centralParty:registered", Json{{"clientId", client_id}});
  }
  void OnPartyCreated(const std::string& code) override {
    if (!Update([&](CentralParty& s) {
          s.in_party = true;
          s.party_code = code;
          s.is_host = true;
          // The member list is reset to this client alone, built from the own id and name stored
          // at connect time.
          s.members = {Json{{"clientId", s.own_client_id}, {"displayName", s.own_display_name}, {"isHost", true}}};
        })) {
      return;
    }
    service_.log_.Info(fmt::format("Party created: {}", code));
    service_.page_.Emit("centralParty:created", Json{{"partyCode", code}});
  }
  void OnPartyJoined(const std::string& code, const std::vector<party::CentralMemberInfo>& members) override {
    // Filled inside the locked change, so the emitted event carries exactly the members stored in
    // the cache.
    Json list = Json::array();
    if (!Update([&](CentralParty& s) {
          s.in_party = true;
          s.party_code = code;
          // Joining removes any pending invite for the same party code, so an invite for a party
          // already joined does not stay in the list.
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
            // is_host starts false for a join and becomes true only when the server marks this
            // client's own entry as the host.
            if (m.is_host && m.client_id == s.own_client_id) s.is_host = true;
            s.members.push_back(std::move(member));
          }
          list = ListJson(s.members);
        })) {
      return;
    }
    service_.log_.Info(fmt::format("Joined party: {} ({} members)", code, members.size()));
    service_.page_.Emit("centralParty:joined", Json{{"partyCode", code}, {"members", list}});
  }
  void OnPartyLeft() override {
    if (!Update([](CentralParty& s) { s.LeaveParty(); })) return;
    service_.log_.Info("Left party");
    service_.page_.Emit("centralParty:left", nullptr);
  }
  void OnMemberJoined(const std::string& client_id, const std::string& remote_id,
                      const std::string& display_name) override {
    Json member{{"clientId", client_id}, {"remoteId", remote_id}, {"displayName", display_name}, {"isHost", false}};
    // A new member is stored without a map or position; those fields are filled by its position
    // updates.
    if (!Update([&](CentralParty& s) { s.members.push_back(member); })) return;
    service_.log_.Info(fmt::format("Member joined: {}", display_name));
    service_.page_.Emit("centralParty:memberJoined", member);
  }
  void OnMemberLeft(const std::string& client_id) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.members, "clientId", client_id); })) return;
    service_.log_.Info(fmt::format("Member left: {}", Short(client_id)));
    service_.page_.Emit("centralParty:memberLeft", Json{{"clientId", client_id}});
  }
  void OnPositionUpdate(const std::string& client_id, const std::string& remote_id, const std::string& display_name,
                        const std::string& map, const party::Position& position) override {
    // The timestamp is taken before Update, so the clock is read outside mutex_.
    const std::string now = core::FormatRFC3339(service_.services_.clock->Now());
    if (!Update([&](CentralParty& s) {
          // A position for a clientId missing from the member list leaves the cache unchanged, but
          // it is still broadcast to the overlay and emitted to the page.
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
    service_.overlay_.Broadcast({{"type", "partyPosition"},
                             {"data",
                              {{"remoteId", remote_id},
                               {"displayName", display_name},
                               {"position", {{"x", position.x}, {"y", position.y}, {"z", position.z}}},
                               {"rotation", position.rotation},
                               {"map", map}}}});
    service_.page_.Emit("centralParty:positionUpdate", Json{{"clientId", client_id},
                                                  {"remoteId", remote_id},
                                                  {"displayName", display_name},
                                                  {"map", map},
                                                  {"position", PositionJson(position)}});
  }
  void OnFriendsList(const std::vector<party::FriendStatus>& friends) override {
    Json list = Json::array();
    if (!Update([&](CentralParty& s) {
          // The friends list from the server replaces the cached one completely.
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
    service_.page_.Emit("centralParty:friendsList", list);
  }
  void OnFriendOnline(const std::string& client_id, const std::string& display_name) override {
    if (!Update([&](CentralParty& s) {
          // For an unknown friend id the cache is unchanged, but the event is still logged and
          // emitted.
          if (Json* f = FindWhere(s.friends, "clientId", client_id)) {
            (*f)["online"] = true;
            (*f)["displayName"] = display_name;
          }
        })) {
      return;
    }
    service_.log_.Info(fmt::format("Friend online: {}", display_name));
    service_.page_.Emit("centralParty:friendOnline", Json{{"clientId", client_id}, {"displayName", display_name}});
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
    service_.page_.Emit("centralParty:friendOffline", Json{{"clientId", client_id}});
  }
  void OnFriendAdded(const std::string& client_id, const std::string& display_name) override {
    Json added{{"clientId", client_id}, {"displayName", display_name}, {"online", true}, {"inParty", false}};
    if (!Update([&](CentralParty& s) { s.friends.push_back(added); })) return;
    service_.log_.Info(fmt::format("Friend added: {}", display_name));
    service_.page_.Emit("centralParty:friendAdded", added);
  }
  void OnFriendRemoved(const std::string& client_id) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.friends, "clientId", client_id); })) return;
    service_.page_.Emit("centralParty:friendRemoved", Json{{"clientId", client_id}});
  }
  void OnFriendRequest(const std::string& from_client_id, const std::string& display_name) override {
    // The timestamp is the local time of receipt in RFC 3339 form, whereas entries from
    // OnFriendRequestsList carry the server's sentAt instead.
    Json request{{"clientId", from_client_id}, {"displayName", display_name}, {"timestamp", Now()}};
    bool duplicate = false;
    // A second request from a client id already cached is neither stored nor emitted; only a Debug
    // line records it.
    if (!Update([&](CentralParty& s) {
          duplicate = FindWhere(s.incoming_requests, "clientId", from_client_id) != nullptr;
          if (!duplicate) s.incoming_requests.push_back(request);
        })) {
      return;
    }
    if (duplicate) {
      service_.log_.Debug(fmt::format("Ignoring duplicate friend request from {}", display_name));
      return;
    }
    service_.log_.Info(fmt::format("Friend request from {}", display_name));
    service_.page_.Emit("centralParty:friendRequest", request);
  }
  void OnFriendRequestSent(const std::string& to_client_id, const std::string& display_name) override {
    Json request{{"clientId", to_client_id}, {"displayName", display_name}, {"timestamp", Now()}};
    if (!Update([&](CentralParty& s) { s.outgoing_requests.push_back(request); })) return;
    service_.log_.Info(fmt::format("Friend request sent to {}", display_name));
    service_.page_.Emit("centralParty:friendRequestSent", request);
  }
  void OnFriendRequestAccepted(const std::string& client_id, const std::string& display_name) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.outgoing_requests, "clientId", client_id); })) return;
    service_.log_.Info(fmt::format("{} accepted your friend request", display_name));
    service_.page_.Emit("centralParty:friendRequestAccepted", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnFriendRequestDeclined(const std::string& client_id, const std::string& display_name) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.outgoing_requests, "clientId", client_id); })) return;
    service_.log_.Info(fmt::format("{} declined your friend request", display_name));
    service_.page_.Emit("centralParty:friendRequestDeclined", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnFriendRequestCancelled(const std::string& from_client_id) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.incoming_requests, "clientId", from_client_id); })) return;
    service_.log_.Info("Friend request was cancelled");
    service_.page_.Emit("centralParty:friendRequestCancelled", Json{{"fromClientId", from_client_id}});
  }
  void OnFriendRequestsList(const std::vector<party::FriendRequestInfo>& incoming,
                            const std::vector<party::FriendRequestInfo>& outgoing) override {
    auto records = [](const std::vector<party::FriendRequestInfo>& list) {
      std::vector<Json> out;
      for (const auto& r : list) {
        out.push_back(Json{{"clientId", r.client_id}, {"displayName", r.display_name}, {"sentAt", r.sent_at}});
      }
      return out;
    };
    std::vector<Json> in = records(incoming), out = records(outgoing);
    if (!Update([&](CentralParty& s) {
          s.incoming_requests = in;
          s.outgoing_requests = out;
        })) {
      return;
    }
    service_.page_.Emit("centralParty:friendRequestsList", Json{{"incoming", ListJson(in)}, {"outgoing", ListJson(out)}});
  }
  void OnPartyInvite(const std::string& from_client_id, const std::string& from_display_name,
                     const std::string& party_code) override {
    Json invite{{"fromClientId", from_client_id},
                {"fromDisplayName", from_display_name},
                {"partyCode", party_code},
                {"timestamp", Now()}};
    std::string duplicate;
    if (!Update([&](CentralParty& s) {
          // An invite counts as a duplicate when either its sender or its party code matches a
          // pending one; for example, a second friend inviting to the same party code is dropped.
          // The loop stops at the first match, and `duplicate` records which rule applied.
          for (const auto& pending : s.pending_invites) {
            if (core::JsonString(pending, "fromClientId") == from_client_id) {
              duplicate = fmt::format("Ignoring duplicate invite from {}", from_display_name);
            } else if (core::JsonString(pending, "partyCode") == party_code) {
              duplicate = fmt::format("Ignoring duplicate invite for party {}", party_code);
            }
            // Returning here skips the push_back, but Update still reports the handler as current,
            // so the caller goes on to log the duplicate.
            if (!duplicate.empty()) return;
          }
          s.pending_invites.push_back(invite);
        })) {
      return;
    }
    if (!duplicate.empty()) {
      service_.log_.Debug(duplicate);
      return;
    }
    service_.log_.Info(fmt::format("Party invite from {}", from_display_name));
    service_.page_.Emit("centralParty:invite", invite);
  }
  // Invite answers change no cached state, so only the generation is checked, under the shared
  // lock.
  void OnInviteAccepted(const std::string& client_id, const std::string& display_name) override {
    if (!Current()) return;
    service_.log_.Info(fmt::format("{} accepted invite", display_name));
    service_.page_.Emit("centralParty:inviteAccepted", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnInviteDeclined(const std::string& client_id, const std::string& display_name) override {
    if (!Current()) return;
    service_.log_.Info(fmt::format("{} declined invite", display_name));
    service_.page_.Emit("centralParty:inviteDeclined", Json{{"clientId", client_id}, {"displayName", display_name}});
  }
  void OnInviteCancelled(const std::string& from_client_id, const std::string& party_code) override {
    if (!Update([&](CentralParty& s) { RemoveWhere(s.pending_invites, "partyCode", party_code); })) return;
    service_.log_.Info("Party invite was cancelled");
    service_.page_.Emit("centralParty:inviteCancelled", Json{{"fromClientId", from_client_id}, {"partyCode", party_code}});
  }
  void OnError(const std::string& code, const std::string& message) override {
    if (!Current()) return;
    service_.log_.Error(fmt::format("Party error [{}]: {}", code, message));
    service_.page_.Emit("centralParty:error", Json{{"code", code}, {"message", message}});
  }
  void OnDisconnected() override {
    // A dropped connection clears the connection, registration and party fields, but friends,
    // requests and invites stay cached.
    if (!Update([](CentralParty& s) {
          s.connected = false;
          s.registered = false;
          s.LeaveParty();
        })) {
      return;
    }
    service_.log_.Warning("Disconnected from party server");
    service_.page_.Emit("centralParty:disconnected", nullptr);
  }

 private:
  // Applies `change` under the state lock when this handler's client is
  // still the current one; answers whether it was.
  template <typename Change>
  bool Update(Change change) {
    // The lock is exclusive because `change` writes central_; comparing the generation under the
    // same lock keeps a connect or disconnect from slipping in between the check and the change.
    std::unique_lock lock(service_.mutex_);
    if (service_.central_.generation != generation_) return false;
    change(service_.central_);
    return true;
  }
  bool Current() {
    std::shared_lock lock(service_.mutex_);
    return service_.central_.generation == generation_;
  }
  std::string Now() const { return core::FormatRFC3339(service_.services_.clock->Now()); }

  CentralPartyService& service_;
  const std::uint64_t generation_;
};

// Clears only the party fields; friends, requests and invites are handled by their own callbacks.
void CentralPartyService::CentralParty::LeaveParty() {
  in_party = false;
  party_code.clear();
  is_host = false;
  members.clear();
}

core::Status CentralPartyService::ConnectToPartyServer(const std::string& display_name) {
  // Held for the whole connect, including the handshake, so connects, DisconnectFromPartyServer
  // and Stop run one at a time.
  std::lock_guard connecting(central_connect_mutex_);
  {
    std::shared_lock lock(mutex_);
    // closed means Stop has already run; a connected flag set by an earlier connect refuses a
    // second one.
    if (central_.closed) return core::Error(kShuttingDown);
    if (central_.connected) return core::Error("already connected to party server");
  }
  std::optional<config::Config> record;
  // Fills in the party settings through the config store. kKeepInMemory keeps the change even when
  // writing fails, so a failed save is only logged below and the connect continues.
  auto saved = config_.Update(
      [&](config::Config& c) {
        auto& party = c.party_settings;
        party.enabled = true;
        if (party.server_url.empty()) party.server_url = services_.endpoints.central_party_url;
        if (party.client_id.empty()) {
          party.client_id = core::NewUUIDv4();
          log_.Info(fmt::format("Generated party client ID: {}", party.client_id));
        }
        // The name is chosen in this order: the argument, then the saved name, then "Player". The
        // result is cut to kMaxDisplayName code points and saved back.
        std::string name =
            !display_name.empty() ? display_name : !party.display_name.empty() ? party.display_name : "Player";
        party.display_name = std::string(core::FirstCodePoints(name, kMaxDisplayName));
        record = c;
        return core::Result<bool>(true);
      },
      ConfigStore::OnWriteFailure::kKeepInMemory);
  // record is set only inside the update lambda, so an empty record means no configuration was
  // loaded.
  if (!record) return core::Error("configuration is not loaded");
  if (!saved.ok()) log_.Error(fmt::format("Failed to save party config: {}", saved.error().message()));
  const auto& settings = record->party_settings;

  auto client = party::CentralClient::NewCentralClient(settings.server_url, log_, *services_.clock);
  std::uint64_t generation;
  {
    std::unique_lock lock(mutex_);
    // closed is checked again under the exclusive lock because Stop may have set it while the
    // configuration was being saved.
    if (central_.closed) return core::Error(kShuttingDown);
    generation = ++central_.generation;  // callbacks of an earlier client no longer apply
    central_.own_client_id = settings.client_id;
    central_.own_display_name = settings.display_name;
    // Stored as dialling so EndCentralDial can close this client while Connect below is still
    // waiting.
    central_.dialling = client;
  }
  // The handler is attached before Connect, so callbacks that arrive during the handshake are
  // already handled.
  client->SetEventHandler(std::make_shared<Events>(*this, generation));
  log_.Info(fmt::format("Connecting to party server: {}", settings.server_url));
  auto connected = client->Connect(settings.client_id, record->remote_id, settings.display_name);
  if (!connected.ok()) {
    {
      std::unique_lock lock(mutex_);
      central_.dialling.reset();
    }
    client->WaitIdle();
    return core::Wrap("failed to connect", connected.error());
  }
  std::shared_ptr<party::CentralClient> replaced;
  {
    std::unique_lock lock(mutex_);
    central_.dialling.reset();
    // The new client takes the place of any earlier one still held in central_.client, such as one
    // whose connection dropped: OnDisconnected clears the flags but not the client pointer.
    replaced = std::exchange(central_.client, client);
    central_.connected = true;
  }
  if (replaced) replaced->WaitIdle();  // an earlier client, lost or disconnected: its tasks end now
  log_.Info("Connected to centralized party server");
  page_.Emit("centralParty:connected", nullptr);
  return core::Status::Ok();
}

// for_good marks the service closed so later connects are refused. In both cases a client still
// dialling is closed outside the lock.
void CentralPartyService::EndCentralDial(bool for_good) {
  std::shared_ptr<party::CentralClient> dialling;
  {
    std::unique_lock lock(mutex_);
    if (for_good) central_.closed = true;
    dialling = central_.dialling;
  }
  if (dialling) dialling->Close();
}

core::Status CentralPartyService::DisconnectFromPartyServer() {
  // Closing the dial first lets this call take central_connect_mutex_ without waiting for the
  // handshake of a connect in progress to finish.
  EndCentralDial(false);  // the user gives up on a connect still dialling
  std::lock_guard connecting(central_connect_mutex_);
  std::shared_ptr<party::CentralClient> client;
  {
    std::unique_lock lock(mutex_);
    // A client that exists but reports itself as not connected is refused here and left in place.
    if (!central_.client || !central_.client->IsConnected()) return core::Error(kNotConnected);
    client = std::move(central_.client);
    central_.client.reset();
    ++central_.generation;  // this client's own disconnect reports are not heard again
    central_.connected = false;
    central_.registered = false;
    central_.LeaveParty();
  }
  // A Disconnect error is only logged, because the state has already been cleared; the call still
  // reports success.
  if (auto closed = client->Disconnect(); !closed.ok()) {
    log_.Error(fmt::format("Error disconnecting: {}", closed.error().message()));
  }
  // WaitIdle runs outside mutex_, so callbacks still finishing can take the lock; their generation
  // no longer matches, so they change nothing.
  client->WaitIdle();
  log_.Info("Disconnected from centralized party server");
  page_.Emit("centralParty:disconnected", nullptr);
  return core::Status::Ok();
}

void CentralPartyService::Stop() {
  // A connect to a service that does not answer would otherwise hold
  // shutdown until its handshake times out.
  EndCentralDial(true);
  std::lock_guard connecting(central_connect_mutex_);
  std::shared_ptr<party::CentralClient> client;
  {
    std::unique_lock lock(mutex_);
    // Unlike DisconnectFromPartyServer, this clears the state whether or not a client exists, and
    // it ignores the Disconnect result.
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

// With need_party set, the client must be in a party; otherwise it must be registered. On refusal
// the reason is written into `refusal` and nullptr is returned. On success the caller gets a
// shared copy of the client that stays usable after the lock is released. `refusal` must start out
// OK, because any error already in it also yields nullptr.
std::shared_ptr<party::CentralClient> CentralPartyService::CentralClientFor(bool need_party, core::Status& refusal) const {
  std::shared_lock lock(mutex_);
  if (need_party) {
    if (!central_.client || !central_.in_party) refusal = core::Error(kNotInParty);
  } else if (!central_.client || !central_.registered) {
    refusal = core::Error(kNotConnected);
  }
  return refusal.ok() ? central_.client : nullptr;
}

core::Result<std::string> CentralPartyService::CreateCentralParty() {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal.error();
  {
    std::shared_lock lock(mutex_);
    if (central_.in_party) return core::Error("already in a party");
  }
  log_.Info("Creating party...");
  if (auto created = client->CreateParty(); !created.ok()) return created.error();
  // Waits a fixed kCreateWait for OnPartyCreated to store the code. If it has not arrived by then,
  // the answer is whatever party_code holds, possibly empty.
  services_.clock->Sleep(kCreateWait, core::Context::Create());
  std::shared_lock lock(mutex_);
  return central_.party_code;
}

core::Status CentralPartyService::JoinCentralParty(const std::string& code) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  {
    std::shared_lock lock(mutex_);
    if (central_.in_party) return core::Error("already in a party - leave first");
  }
  log_.Info(fmt::format("Joining party: {}", code));
  return client->JoinParty(code);  // waits for the answer without the state lock
}

core::Status CentralPartyService::LeaveCentralParty() {
  core::Status refusal;
  auto client = CentralClientFor(true, refusal);
  if (!client) return refusal;
  log_.Info("Leaving party...");
  return client->LeaveParty();
}

core::Json CentralPartyService::GetCentralPartyStatus() const {
  const auto current_config = config_.Current();
  std::shared_lock lock(mutex_);
  std::string server_url, client_id;
  if (current_config) {
    server_url = current_config->party_settings.server_url;
    client_id = current_config->party_settings.client_id;
  }
  // The server URL and client id come from the current configuration, and the rest from the cached
  // state; memberCount is the number of cached member entries.
  return Json{{"connected", central_.connected}, {"registered", central_.registered},
              {"inParty", central_.in_party},    {"partyCode", central_.party_code},
              {"isHost", central_.is_host},      {"memberCount", central_.members.size()},
              {"serverUrl", server_url},         {"clientId", client_id}};
}

core::Json CentralPartyService::GetCentralPartyMembers() const {
  std::shared_lock lock(mutex_);
  return ListJson(central_.members);
}

core::Result<core::Json> CentralPartyService::GetFriends() {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal.error();
  // The request is sent and the cached friends are returned at once, so the reply can be older
  // than the list the server later sends through OnFriendsList.
  if (auto asked = client->GetFriends(); !asked.ok()) return asked.error();
  std::shared_lock lock(mutex_);
  return ListJson(central_.friends);
}

core::Status CentralPartyService::AddFriend(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  return client ? client->AddFriend(client_id) : refusal;
}

core::Status CentralPartyService::RemoveFriend(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  return client ? client->RemoveFriend(client_id) : refusal;
}

core::Status CentralPartyService::AcceptFriendRequest(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  log_.Info(fmt::format("Accepting friend request from: {}", Short(client_id)));
  return client->AcceptFriendRequest(client_id);
}

core::Status CentralPartyService::DeclineFriendRequest(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  log_.Info(fmt::format("Declining friend request from: {}", Short(client_id)));
  {
    // The request is removed from the cache before the decline is sent, so it leaves the page's
    // list even if sending fails.
    std::unique_lock lock(mutex_);
    RemoveWhere(central_.incoming_requests, "clientId", client_id);
  }
  return client->DeclineFriendRequest(client_id);
}

core::Status CentralPartyService::CancelFriendRequest(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  log_.Info(fmt::format("Cancelling friend request to: {}", Short(client_id)));
  {
    std::unique_lock lock(mutex_);
    // The request is removed from the cache before the cancel is sent, so it is gone even if
    // sending fails.
    RemoveWhere(central_.outgoing_requests, "clientId", client_id);
  }
  return client->CancelFriendRequest(client_id);
}

core::Status CentralPartyService::GetPendingFriendRequests() {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  return client ? client->GetPendingFriendRequests() : refusal;
}

core::Json CentralPartyService::GetIncomingFriendRequests() const {
  std::shared_lock lock(mutex_);
  return ListJson(central_.incoming_requests);
}

core::Json CentralPartyService::GetOutgoingFriendRequests() const {
  std::shared_lock lock(mutex_);
  return ListJson(central_.outgoing_requests);
}

core::Status CentralPartyService::InviteFriendToParty(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(true, refusal);
  if (!client) return refusal;
  log_.Info(fmt::format("Inviting friend to party: {}", client_id));
  return client->InviteFriend(client_id);
}

core::Status CentralPartyService::AnswerPartyInvite(const std::string& code, bool accept) {
  core::Status refusal;
  auto client = CentralClientFor(false, refusal);
  if (!client) return refusal;
  if (accept) log_.Info(fmt::format("Accepting invite to party: {}", code));
  {
    std::unique_lock lock(mutex_);
    // The invite leaves the cache before the answer is sent. Accept and decline are both sent as a
    // plain message carrying the party code.
    RemoveWhere(central_.pending_invites, "partyCode", code);
  }
  return client->Send(Json{{"type", accept ? "accept_invite" : "decline_invite"}, {"partyCode", code}});
}

core::Status CentralPartyService::CancelPartyInvite(const std::string& client_id) {
  core::Status refusal;
  auto client = CentralClientFor(true, refusal);
  if (!client) return refusal;
  log_.Info(fmt::format("Cancelling invite to: {}", Short(client_id)));
  return client->CancelInvite(client_id);
}

core::Json CentralPartyService::GetPendingInvites() const {
  std::shared_lock lock(mutex_);
  return ListJson(central_.pending_invites);
}

core::Status CentralPartyService::SendPositionToParty(const std::string& map, double x, double y, double z, double rotation) {
  std::shared_ptr<party::CentralClient> client;
  {
    std::shared_lock lock(mutex_);
    // Not being in a party is not an error; the position is simply not sent.
    if (!central_.client || !central_.in_party) return core::Status::Ok();
    client = central_.client;
  }
  return client->SendPosition(map, party::Position{x, y, z, rotation});
}

void CentralPartyService::SendProcessedPositionToParty(const position::PositionData& position) {
  auto sent = SendPositionToParty(position.map, position.x, position.y, position.z, position.rotation);
  if (sent.ok()) return;
  bool in_party;
  {
    std::shared_lock lock(mutex_);
    in_party = central_.in_party;
  }
  // A send failure is logged only if still in a party, so a party left just before this check
  // produces no log line.
  if (in_party) log_.Debug(fmt::format("Failed to send position to party: {}", sent.error().message()));
}

void CentralPartyService::Bind(bridge::Registry& r) {
  using bridge::Arg;
  using bridge::Reply;
  // Methods taking one text argument and answering nothing.
  using TextMethod = core::Status (CentralPartyService::*)(const std::string&);
  // One table binds the nine methods that take a single text argument; each reads argument 0 as
  // text and calls its method through the member pointer.
  const std::pair<const char*, TextMethod> text_methods[] = {
      {"ConnectToPartyServer", &CentralPartyService::ConnectToPartyServer}, {"JoinCentralParty", &CentralPartyService::JoinCentralParty},
      {"AddFriend", &CentralPartyService::AddFriend},                       {"RemoveFriend", &CentralPartyService::RemoveFriend},
      {"AcceptFriendRequest", &CentralPartyService::AcceptFriendRequest},   {"DeclineFriendRequest", &CentralPartyService::DeclineFriendRequest},
      {"CancelFriendRequest", &CentralPartyService::CancelFriendRequest},   {"InviteFriendToParty", &CentralPartyService::InviteFriendToParty},
      {"CancelPartyInvite", &CentralPartyService::CancelPartyInvite},
  };
  for (const auto& [name, method] : text_methods) {
    // name and method are copied into the capture, so each lambda keeps its own pair after the
    // loop ends.
    r.Bind(name, [this, name = name, method = method](const Json& args) -> core::Result<Json> {
      auto text = Arg<std::string>(args, 0, name);
      if (!text.ok()) return text.error();
      return Reply((this->*method)(*text));
    });
  }
  // Accept and decline share one lambda body and are told apart by the captured flag.
  for (bool accept : {true, false}) {
    const char* name = accept ? "AcceptPartyInvite" : "DeclinePartyInvite";
    r.Bind(name, [this, name, accept](const Json& args) -> core::Result<Json> {
      auto code = Arg<std::string>(args, 0, name);
      if (!code.ok()) return code.error();
      return Reply(AnswerPartyInvite(*code, accept));
    });
  }
  r.Bind("DisconnectFromPartyServer", [this](const Json&) { return Reply(DisconnectFromPartyServer()); });
  r.Bind("LeaveCentralParty", [this](const Json&) { return Reply(LeaveCentralParty()); });
  r.Bind("GetPendingFriendRequests", [this](const Json&) { return Reply(GetPendingFriendRequests()); });
  r.Bind("CreateCentralParty", [this](const Json&) -> core::Result<Json> {
    return Reply(CreateCentralParty());
  });
  r.Bind("GetFriends", [this](const Json&) { return GetFriends(); });
  r.Bind("GetCentralPartyStatus", [this](const Json&) -> core::Result<Json> { return GetCentralPartyStatus(); });
  r.Bind("GetCentralPartyMembers", [this](const Json&) -> core::Result<Json> { return GetCentralPartyMembers(); });
  r.Bind("GetIncomingFriendRequests",
         [this](const Json&) -> core::Result<Json> { return GetIncomingFriendRequests(); });
  r.Bind("GetOutgoingFriendRequests",
         [this](const Json&) -> core::Result<Json> { return GetOutgoingFriendRequests(); });
  r.Bind("GetPendingInvites", [this](const Json&) -> core::Result<Json> { return GetPendingInvites(); });
  // Argument 0 is the map, and arguments 1 to 4 are x, y, z and rotation in that order.
  r.Bind("SendPositionToParty", [this](const Json& args) -> core::Result<Json> {
    auto map = Arg<std::string>(args, 0, "SendPositionToParty");
    if (!map.ok()) return map.error();
    double numbers[4];
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = Arg<double>(args, i + 1, "SendPositionToParty");
      if (!n.ok()) return n.error();
      numbers[i] = *n;
    }
    return Reply(SendPositionToParty(*map, numbers[0], numbers[1], numbers[2], numbers[3]));
  });
}

}  // namespace skelda::app
