/*
 * Runs the local party: hosting a party server on this machine, joining a party through the
 * running integration, and answering status, member and network queries for the page. Server, code
 * and hosting flag, plus the member list learned from relayed events, live under mutex_.
 * hosting_mutex_ serialises start, stop and shutdown, so the server starts and the host joins
 * outside the state lock. Party events reach the page through InstallRelays, which also keeps the
 * member list. The joined party's code is saved through ConfigStore::Update, and with provider
 * "supabase" the status comes from HostedPartyService.
 */
#include "app/local_party_service.h"

#include <fmt/format.h>

#include "core/timefmt.h"
#include "integration/integration.h"
#include "party/client.h"
#include "party/network.h"
#include "party/server.h"

namespace skelda::app {

namespace {

using core::Json;

// Shared by StartPartyServer and JoinParty, so the page sees one message for the disabled case.
constexpr const char* kPartyDisabled = "party features are disabled - enable in Settings first";

// The party client of the local protocol, as the integration sees it: the
// client's records become the JSON the integration relays.
class LocalPartyClient final : public integration::PartyClient {
 public:
  LocalPartyClient(const std::string& server_url, core::Logger& logger, core::Clock& clock)
      : client_(party::Client::NewClient(server_url, logger, clock)) {}

  void SetEventHandler(std::shared_ptr<integration::PartyEventHandler> handler) override {
    // Each handler set is wrapped in an Events adapter, which turns the party client's records
    // into JSON with party::ToJson before the integration sees them.
    client_->SetEventHandler(std::make_shared<Events>(std::move(handler)));
  }
  core::Status Connect() override { return client_->Connect(); }
  core::Status JoinParty(const std::string& party_code, const std::string& remote_id,
                         const std::string& display_name) override {
    return client_->JoinParty(party_code, remote_id, display_name);
  }
  core::Status SendPosition(const std::string& map, double x, double y, double z, double rotation) override {
    // The four numbers are packed into a party::Position in x, y, z, rotation order.
    return client_->SendPosition(map, party::Position{x, y, z, rotation});
  }
  core::Status Disconnect() override { return client_->Disconnect(); }
  bool IsInParty() const override { return client_->IsInParty(); }
  std::string GetPartyCode() const override { return client_->GetPartyCode(); }

 private:
  class Events final : public party::EventHandler {
   public:
    explicit Events(std::shared_ptr<integration::PartyEventHandler> target) : target_(std::move(target)) {}
    void OnDisconnected() override { target_->OnDisconnected(); }
    void OnError(const party::ErrorMessage& m) override { target_->OnError(party::ToJson(m)); }
    void OnMemberJoined(const party::MemberJoinedMessage& m) override { target_->OnMemberJoined(party::ToJson(m)); }
    void OnMemberLeft(const party::MemberLeftMessage& m) override { target_->OnMemberLeft(party::ToJson(m)); }
    void OnPositionUpdate(const party::PositionUpdateMessage& m) override {
      target_->OnPositionUpdate(party::ToJson(m));
    }
    void OnWelcome(const party::WelcomeMessage& m) override { target_->OnWelcome(party::ToJson(m)); }

   private:
    const std::shared_ptr<integration::PartyEventHandler> target_;
  };

  const std::shared_ptr<party::Client> client_;
};

// One entry of the member list.
Json MemberRecord(const std::string& remote_id, const std::string& display_name, bool connected,
                  const std::string& current_map, core::Time last_update) {
  // lastUpdate is RFC 3339 text, the same form the position relay writes, so every member entry
  // has one shape.
  return Json{{"remoteId", remote_id},
              {"displayName", display_name},
              {"connected", connected},
              {"currentMap", current_map},
              {"lastUpdate", core::FormatRFC3339(last_update)}};
}

Json PositionRecord(double x, double y, double z, double rotation) {
  return Json{{"x", x}, {"y", y}, {"z", z}, {"rotation", rotation}};
}

}  // namespace

LocalPartyService::LocalPartyService(const AppServices& services, ConfigStore& config, core::Logger& log,
                                     bridge::EventSink& page, const HostedPartyService& hosted,
                                     RunningIntegration running)
    : services_(services), config_(config), log_(log), page_(page), hosted_(hosted), running_(std::move(running)) {}

// Stopping sets closed_, so a StartPartyServer that runs after destruction has begun is refused.
LocalPartyService::~LocalPartyService() { Stop(); }

integration::PartyClientFactory LocalPartyService::ClientFactory() const {
  core::Clock& clock = *services_.clock;
  // The clock is captured by reference, so the clock in services_ must outlive every client this
  // factory makes.
  return [&clock](const std::string& server_url, core::Logger& logger) -> std::shared_ptr<integration::PartyClient> {
    return std::make_shared<LocalPartyClient>(server_url, logger, clock);
  };
}

core::Result<std::string> LocalPartyService::StartPartyServer() {
  // The record is read once, so the settings that are checked are the ones the server is started
  // with.
  const auto current_config = config_.Current();
  // Hosting changes are serialised here; the state lock is held only to read
  // and publish, never while the server starts or the host joins.
  std::lock_guard hosting(hosting_mutex_);
  log_.Info("🎮 StartPartyServer() called");
  config::PartySettings settings;
  std::string remote_id;
  bool hosting_already = false;
  std::string hosted_code;
  {
    std::lock_guard lock(mutex_);
    if (current_config) {
      settings = current_config->party_settings;
      remote_id = current_config->remote_id;
    } else {
      // Before Load there is no record, which counts as party features being disabled.
      settings.enabled = false;
    }
    // The hosting flag is read here and set later, both under hosting_mutex_, so two concurrent
    // starts cannot both pass the "not hosting" check.
    hosting_already = hosting_;
    hosted_code = hosted_code_;
  }
  if (!settings.enabled) {
    log_.Error("❌ Cannot start party: Party features are disabled in settings");
    log_.Info("💡 Enable party features in Settings → Party Settings first");
    return core::Error(kPartyDisabled);
  }
  log_.Info("✓ Party features enabled check passed");
  if (hosting_already) {
    log_.Warning("⚠️ Already hosting a party with code: " + hosted_code);
    return core::Error("already hosting a party");
  }
  log_.Info("✓ Not currently hosting a party");
  // closed_ is set by Stop under hosting_mutex_ and read here under the same lock. A start that
  // comes after Stop therefore never leaves a server that nothing stops.
  if (closed_) return core::Error("the application is shutting down");
  // The port is checked before the narrowing cast, so a value such as 70000 fails here instead of
  // being truncated. 0 passes.
  if (settings.server_port < 0 || settings.server_port > 65535) {
    return core::Error(fmt::format("invalid party server port {}", settings.server_port));
  }

  auto server = party::Server::NewServer(static_cast<int>(settings.server_port), log_, *services_.clock);
  if (auto started = server->Start(); !started.ok()) {
    log_.Error(fmt::format("Failed to start party server: {}", started.error().message()));
    return started.error();
  }
  // An empty display name becomes "Host", both in the party and for the host's own join.
  const std::string host_name = settings.display_name.empty() ? "Host" : settings.display_name;
  auto code = server->CreateParty(remote_id, host_name);
  if (!code.ok()) {
    (void)server->Stop();
    log_.Error(fmt::format("Failed to create party: {}", code.error().message()));
    return code.error();
  }
  {
    // State is published only once the party exists, so status never shows hosting without a code.
    std::lock_guard lock(mutex_);
    server_ = server;
    hosting_ = true;
    hosted_code_ = *code;
  }
  log_.Info(fmt::format("🎮 Party server started with code: {}", *code));
  log_.Info("Connecting host to their own party server...");
  // With no running integration the host simply does not join. A failed join is only logged.
  // Either way the server keeps running and the code is answered.
  if (auto running = running_()) {
    // The host joins at the port the server reports, which differs from the setting when 0 was
    // asked for.
    const std::string own_url = fmt::format("ws://localhost:{}/party", server->Port());
    if (auto joined = running->ConnectToParty(own_url, *code, host_name); !joined.ok()) {
      log_.Error(fmt::format("Failed to connect host to own party: {}", joined.error().message()));
    } else {
      log_.Info("✅ Host connected to own party server");
    }
  }
  page_.Emit("party:serverStarted", Json{{"partyCode", *code}});
  return *code;
}

core::Status LocalPartyService::StopPartyServer() {
  std::lock_guard hosting(hosting_mutex_);
  std::shared_ptr<party::Server> server;
  {
    std::lock_guard lock(mutex_);
    // Only a server that is hosting is stopped. Otherwise the answer is "not hosting a party".
    if (hosting_) server = server_;
  }
  if (!server) return core::Error("not hosting a party");
  log_.Info("Stopping party server...");
  // The host's own client leaves first. A failure to leave is only a warning, and the server is
  // still stopped.
  if (auto running = running_()) {
    if (auto left = running->DisconnectFromParty(); !left.ok()) {
      log_.Warning(fmt::format("Failed to disconnect from party: {}", left.error().message()));
    }
  }
  if (auto stopped = server->Stop(); !stopped.ok()) {
    log_.Error(fmt::format("Failed to stop party server: {}", stopped.error().message()));
    // A failed stop keeps server_, hosting_ and the code, so status still shows hosting and the
    // stop can be tried again.
    return stopped;
  }
  {
    std::lock_guard lock(mutex_);
    server_.reset();
    hosting_ = false;
    hosted_code_.clear();
  }
  page_.Emit("party:serverStopped", nullptr);
  log_.Info("✅ Party server stopped");
  return core::Status::Ok();
}

void LocalPartyService::Stop() {
  std::lock_guard hosting(hosting_mutex_);
  // A second call, such as the destructor after an explicit Stop, finds server_ empty and stops
  // nothing.
  closed_ = true;
  std::shared_ptr<party::Server> server;
  {
    std::lock_guard lock(mutex_);
    server = std::move(server_);
    server_.reset();
    hosting_ = false;
    hosted_code_.clear();
  }
  // The server is stopped outside mutex_, so status queries do not wait on it. Its error is only
  // logged, because shutdown goes on.
  if (server) {
    if (auto stopped = server->Stop(); !stopped.ok()) {
      log_.Error(fmt::format("Failed to stop party server: {}", stopped.error().message()));
    }
  }
}

core::Status LocalPartyService::JoinParty(const std::string& server_url, const std::string& party_code) {
  // Unlike hosting, joining takes no hosting lock. Only the settings read is done under mutex_.
  const auto current_config = config_.Current();
  log_.Info(fmt::format("🎮 JoinParty() called - Server: {}, Code: {}", server_url, party_code));
  bool enabled = false;
  std::string display_name;
  {
    std::lock_guard lock(mutex_);
    if (current_config) {
      enabled = current_config->party_settings.enabled;
      display_name = current_config->party_settings.display_name;
    }
  }
  if (!enabled) {
    log_.Error("❌ Cannot join party: Party features are disabled in settings");
    log_.Info("💡 Enable party features in Settings → Party Settings first");
    return core::Error(kPartyDisabled);
  }
  log_.Info("✓ Party features enabled check passed");
  auto running = running_();
  if (!running) {
    log_.Error("❌ Cannot join party: Integration service is not running");
    log_.Info("💡 Start the Integration service on the Dashboard before joining a party");
    return core::Error("integration service must be running - start it on Dashboard first");
  }
  log_.Info("✓ Integration service running check passed");
  // A joining player without a name is "Player", while a host without one is "Host".
  if (display_name.empty()) display_name = "Player";
  log_.Info(fmt::format("Using display name: {}", display_name));

  // The code is saved only after the connection succeeds. A failed save is only a warning, so the
  // join still answers success.
  if (auto joined = running->ConnectToParty(server_url, party_code, display_name); !joined.ok()) {
    log_.Error(fmt::format("Failed to join party: {}", joined.error().message()));
    return joined;
  }
  // kKeepInMemory makes the new code current in memory even when config.json cannot be written.
  if (auto saved = SaveParty([&](config::Config& c) { c.party_settings.party_code = party_code; });
      !saved.ok()) {
    log_.Warning(fmt::format("Failed to save party code to config: {}", saved.error().message()));
  }
  log_.Info(fmt::format("🎮 Joined party: {}", party_code));
  page_.Emit("party:joined", Json{{"partyCode", party_code}});
  return core::Status::Ok();
}

core::Status LocalPartyService::LeaveParty() {
  auto running = running_();
  if (!running) return core::Error("integration is not running");
  if (auto left = running->DisconnectFromParty(); !left.ok()) {
    log_.Error(fmt::format("Failed to leave party: {}", left.error().message()));
    return left;
  }
  {
    // The members of the party just left are not shown as the current ones.
    std::lock_guard lock(mutex_);
    // The list is cleared only after a successful disconnect. A failed leave returns early and
    // keeps it.
    members_.clear();
  }
  if (auto saved = SaveParty([](config::Config& c) { c.party_settings.party_code.clear(); });
      !saved.ok()) {
    log_.Warning(fmt::format("Failed to clear party code from config: {}", saved.error().message()));
  }
  log_.Info("👋 Left party");
  page_.Emit("party:left", nullptr);
  return core::Status::Ok();
}

core::Json LocalPartyService::GetPartyStatus() const {
  const auto current_config = config_.Current();
  bool enabled = false;
  bool hosting = false;
  std::string hosted_code;
  std::shared_ptr<party::Server> server;
  std::size_t known_members = 0;
  std::optional<HostedPartyState> hosted;
  // With provider "supabase" the hosted state answers, once the page has handed one over. Until
  // then the local checks below answer.
  if (current_config && current_config->party_settings.provider == "supabase") hosted = hosted_.Current();
  {
    std::lock_guard lock(mutex_);
    enabled = current_config && current_config->party_settings.enabled;
    hosting = hosting_;
    hosted_code = hosted_code_;
    server = server_;
    known_members = members_.size();
  }
  if (hosted) {
    return Json{{"active", hosted->active},
                {"isHost", hosted->is_host},
                {"partyCode", hosted->party_code},
                {"memberCount", hosted->members.size()},
                {"enabled", enabled}};
  }
  Json status{{"active", false}, {"isHost", false}, {"partyCode", ""}, {"memberCount", 0}, {"enabled", enabled}};
  // Hosting comes before membership, so the host's status always reports isHost and the server's
  // count.
  if (hosting && server) {
    // The host's own client is one of the members: the server's count covers everyone.
    auto party = server->GetPartyStatus(hosted_code);
    status["active"] = true;
    status["isHost"] = true;
    status["partyCode"] = hosted_code;
    // A code the server no longer knows still answers active, with 0 members.
    status["memberCount"] = party ? party->GetMemberCount() : 0;
    return status;
  }
  if (auto running = running_(); running && running->IsInParty()) {
    status["active"] = true;
    status["partyCode"] = running->GetPartyCode();
    // Outside hosting, the count is members_ as kept by the relays. For example, a welcome listing
    // 3 members followed by one memberLeft gives 2.
    status["memberCount"] = known_members;
  }
  return status;
}

core::Json LocalPartyService::GetPartyMembers() const {
  std::shared_ptr<party::Server> server;
  std::string hosted_code;
  Json members = Json::array();
  {
    std::lock_guard lock(mutex_);
    // When hosting, the members come from the server, which is queried outside mutex_. Otherwise a
    // copy of members_ is answered.
    if (hosting_) {
      server = server_;
      hosted_code = hosted_code_;
    } else {
      for (const auto& member : members_) members.push_back(member);
    }
  }
  if (!server) return members;
  if (auto party = server->GetPartyStatus(hosted_code)) {
    for (const auto& m : party->GetMembers()) {
      Json record = MemberRecord(m.remote_id, m.display_name, m.connected, m.current_map, m.last_update);
      if (m.last_position) {
        const auto& p = *m.last_position;
        record["lastPosition"] = PositionRecord(p.x, p.y, p.z, p.rotation);
      }
      members.push_back(std::move(record));
    }
  }
  return members;
}

core::Json LocalPartyService::GetPartyServerInfo() {
  const auto current_config = config_.Current();
  bool hosting = false;
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    hosting = hosting_;
    // Before Load the port stays 0.
    if (current_config) port = static_cast<int>(current_config->party_settings.server_port);
    // A server asked for port 0 listens where the system put it: that is the port friends need.
    if (hosting && server_) port = server_->Port();
  }
  Json info{{"isHosting", hosting},  {"port", port},          {"ips", Json::array()},
            {"urls", Json::array()}, {"preferredIP", ""},     {"preferredURL", ""},
            {"portAvailable", true}, {"firewallWarning", false}};
  auto ips = party::GetLocalIPAddresses();
  // On each failure the answer keeps the defaults built above: empty lists, portAvailable true and
  // no firewall warning.
  if (!ips.ok()) {
    log_.Error(fmt::format("Failed to get local IP addresses: {}", ips.error().message()));
    return info;
  }
  info["ips"] = *ips;
  auto urls = party::GetWebSocketURLs(port);
  if (!urls.ok()) {
    log_.Error(fmt::format("Failed to generate WebSocket URLs: {}", urls.error().message()));
    return info;
  }
  info["urls"] = *urls;
  if (std::string preferred = party::PreferredIP(*ips); !preferred.empty()) {
    info["preferredIP"] = preferred;
    info["preferredURL"] = party::PartyURL(preferred, port);
  }
  // The port is probed only when not hosting. While hosting, portAvailable stays true and no
  // warning is set.
  if (!hosting) {
    bool available = party::IsPortAvailable(port);
    info["portAvailable"] = available;
    if (!available) info["firewallWarning"] = true;
  }
  return info;
}

core::Result<std::string> LocalPartyService::GetPublicIP() const { return party::GetPublicIP(services_.endpoints.public_ip_url); }

void LocalPartyService::InstallRelays(const RelayInstaller& relay) {
  // A welcome replaces members_ with its list. Each entry gets an empty map and the current time,
  // entries that are not objects are skipped, and connected is true only for a JSON true. A
  // welcome without a list leaves members_ unchanged.
  relay("party:welcome", [this](const std::any& payload) {
    log_.Info("Joined party successfully");
    const auto* welcome = core::PayloadAs<Json>(payload);
    const Json* list = welcome ? core::JsonMember(*welcome, "members") : nullptr;
    if (list != nullptr && list->is_array()) {
      const core::Time now = services_.clock->Now();
      std::vector<Json> members;
      for (const auto& member : *list) {
        if (!member.is_object()) continue;
        const Json* connected = core::JsonMember(member, "connected");
        members.push_back(MemberRecord(core::JsonString(member, "remoteId"), core::JsonString(member, "displayName"),
                                       connected && connected->is_boolean() && connected->get<bool>(), "", now));
      }
      std::lock_guard lock(mutex_);
      members_ = std::move(members);
    }
    // Each relay forwards its event to the page even when the payload is not JSON, in which case
    // null is sent.
    page_.Emit("party:welcome", welcome ? *welcome : Json(nullptr));
  });
  relay("party:memberJoined", [this](const std::any& payload) {
    log_.Info("Party member joined");
    const auto* message = core::PayloadAs<Json>(payload);
    const Json* member = message ? core::JsonMember(*message, "member") : nullptr;
    if (member != nullptr && member->is_object()) {
      // A joining member whose remote ID is already listed is not added again, so a repeated event
      // keeps a single entry.
      const std::string id = core::JsonString(*member, "remoteId");
      Json record = MemberRecord(id, core::JsonString(*member, "displayName"), true, "", services_.clock->Now());
      std::lock_guard lock(mutex_);
      bool known = false;
      for (const auto& m : members_) known = known || core::JsonString(m, "remoteId") == id;
      if (!known) members_.push_back(std::move(record));
    }
    page_.Emit("party:memberJoined", message ? *message : Json(nullptr));
  });
  relay("party:memberLeft", [this](const std::any& payload) {
    log_.Info("Party member left");
    const auto* message = core::PayloadAs<Json>(payload);
    if (message != nullptr) {
      const std::string id = core::JsonString(*message, "remoteId");
      std::lock_guard lock(mutex_);
      // Every entry with that remote ID is removed, so duplicates from earlier events go too.
      std::erase_if(members_, [&](const Json& m) { return core::JsonString(m, "remoteId") == id; });
    }
    page_.Emit("party:memberLeft", message ? *message : Json(nullptr));
  });
  relay("party:positionReceived", [this](const std::any& payload) {
    const auto* update = core::PayloadAs<Json>(payload);
    const Json* position = update ? core::JsonMember(*update, "position") : nullptr;
    if (position != nullptr && position->is_object()) {
      // Only the first entry with this ID is updated. A position for an unknown ID changes
      // nothing, but it is still forwarded. Missing coordinates become 0.
      const std::string id = core::JsonString(*update, "remoteId");
      Json last = PositionRecord(core::JsonNumber(*position, "x").value_or(0), core::JsonNumber(*position, "y").value_or(0),
                                 core::JsonNumber(*position, "z").value_or(0),
                                 core::JsonNumber(*position, "rotation").value_or(0));
      const std::string now = core::FormatRFC3339(services_.clock->Now());
      std::lock_guard lock(mutex_);
      for (auto& m : members_) {
        if (core::JsonString(m, "remoteId") != id) continue;
        m["currentMap"] = core::JsonString(*update, "map");
        m["lastUpdate"] = now;
        m["lastPosition"] = std::move(last);
        break;
      }
    }
    page_.Emit("party:positionReceived", update ? *update : Json(nullptr));
  });
  relay("party:error", [this](const std::any& payload) {
    log_.Error("Party error occurred");
    const auto* message = core::PayloadAs<Json>(payload);
    page_.Emit("party:error", message ? *message : Json(nullptr));
  });
  relay("party:disconnected", [this](const std::any&) {
    log_.Warning("Disconnected from party");
    page_.Emit("party:disconnected", nullptr);
  });
}

core::Status LocalPartyService::SaveParty(const std::function<void(config::Config&)>& change) {
  // A void change is wrapped so that it always reports a change, so the record is always written
  // and published.
  auto saved = config_.Update(
      [&](config::Config& record) -> core::Result<bool> {
        change(record);
        return true;
      },
      ConfigStore::OnWriteFailure::kKeepInMemory);
  if (!saved.ok()) return saved.error();
  return core::Status::Ok();
}

void LocalPartyService::Bind(bridge::Registry& r) {
  using bridge::Arg;
  using bridge::Reply;
  r.Bind("StartPartyServer", [this](const Json&) -> core::Result<Json> {
    return Reply(StartPartyServer());
  });
  r.Bind("StopPartyServer", [this](const Json&) { return Reply(StopPartyServer()); });
  r.Bind("JoinParty", [this](const Json& args) -> core::Result<Json> {
    // Both arguments are checked before joining. A missing or wrongly typed one fails the call
    // with its error.
    auto url = Arg<std::string>(args, 0, "JoinParty");
    if (!url.ok()) return url.error();
    auto code = Arg<std::string>(args, 1, "JoinParty");
    if (!code.ok()) return code.error();
    return Reply(JoinParty(*url, *code));
  });
  r.Bind("LeaveParty", [this](const Json&) { return Reply(LeaveParty()); });
  r.Bind("GetPartyStatus", [this](const Json&) -> core::Result<Json> { return GetPartyStatus(); });
  r.Bind("GetPartyMembers", [this](const Json&) -> core::Result<Json> { return GetPartyMembers(); });
  r.Bind("GetPartyServerInfo", [this](const Json&) -> core::Result<Json> { return GetPartyServerInfo(); });
  r.Bind("GetPublicIP", [this](const Json&) -> core::Result<Json> {
    return Reply(GetPublicIP());
  });
}

}  // namespace skelda::app
