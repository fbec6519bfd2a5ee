#include "integration/integration.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/timefmt.h"
#include "game/log_parser.h"
#include "game/quest_notification.h"
#include "game/raid_info.h"
#include "game/watcher.h"
#include "tracker/quest_tracker.h"
#include "websocket/client.h"

namespace skelda::integration {

namespace {

// The last element of a path, with either separator.
std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JsonText(const core::Json& value) {
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::string StringField(const core::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> NumberField(const core::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

core::Json ToJson(const ScreenshotResult& result) {
  core::Json json = {{"fileInfo", monitor::ToJson(result.file_info)}, {"success", result.success}};
  if (result.success && result.position_data) {
    json["positionData"] = position::ToJson(*result.position_data);
  } else {
    json["reason"] = result.reason;
  }
  return json;
}

// Hands the party client's callbacks to the integration while it lives.
class Integration::PartyEvents final : public PartyEventHandler {
 public:
  explicit PartyEvents(std::weak_ptr<Integration> integration) : integration_(std::move(integration)) {}
  void OnDisconnected() override {
    if (auto self = integration_.lock()) self->OnPartyDisconnected();
  }
  void OnError(const core::Json& error) override {
    if (auto self = integration_.lock()) self->OnPartyError(error);
  }
  void OnMemberJoined(const core::Json& message) override {
    if (auto self = integration_.lock()) self->OnPartyMemberJoined(message);
  }
  void OnMemberLeft(const core::Json& message) override {
    if (auto self = integration_.lock()) self->OnPartyMemberLeft(message);
  }
  void OnPositionUpdate(const core::Json& message) override {
    if (auto self = integration_.lock()) self->OnPartyPositionUpdate(message);
  }
  void OnWelcome(const core::Json& message) override {
    if (auto self = integration_.lock()) self->OnPartyWelcome(message);
  }

 private:
  std::weak_ptr<Integration> integration_;
};

std::shared_ptr<Integration> Integration::New(config::Config config, core::Logger& logger, core::Clock& clock,
                                              std::string remote_control_url, Collaborators collaborators) {
  return std::shared_ptr<Integration>(
      new Integration(std::move(config), logger, clock, std::move(remote_control_url), std::move(collaborators)));
}

Integration::Integration(config::Config config, core::Logger& logger, core::Clock& clock,
                         std::string remote_control_url, Collaborators collaborators)
    : config_(std::move(config)),
      logger_(logger),
      clock_(clock),
      remote_control_url_(std::move(remote_control_url)),
      collaborators_(std::move(collaborators)),
      detector_(clock),
      event_handlers_(std::make_shared<core::EventTable>("integration", logger)) {}

Integration::~Integration() = default;

void Integration::SetOverlayServer(std::shared_ptr<OverlaySink> overlay) {
  std::lock_guard lock(parts_mutex_);
  parts_.overlay = std::move(overlay);
}

std::shared_ptr<OverlaySink> Integration::GetOverlayServer() const {
  std::lock_guard lock(parts_mutex_);
  return parts_.overlay;
}

Integration::Components Integration::Parts() const {
  std::lock_guard lock(parts_mutex_);
  return parts_;
}

void Integration::OnEvent(const std::string& name, core::EventCallback callback) {
  std::shared_lock lock(handler_mutex_);
  event_handlers_->OnEvent(name, std::move(callback));
}

void Integration::ClearEventHandlers() {
  std::unique_lock lock(handler_mutex_);
  event_handlers_ = std::make_shared<core::EventTable>("integration", logger_);
}

void Integration::Emit(const std::string& name, std::any payload) {
  std::shared_ptr<core::EventTable> table;
  {
    std::shared_lock lock(handler_mutex_);
    table = event_handlers_;
  }
  table->Emit(name, std::move(payload));
}

core::EventCallback Integration::Guarded(std::function<void(Integration&, const std::any&)> handler) {
  return [weak = weak_from_this(), handler = std::move(handler)](const std::any& payload) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<core::WaitGroup::Scope> running;
    {
      std::lock_guard lock(self->admission_mutex_);
      if (!self->admitting_handlers_) return;
      running.emplace(self->running_handlers_);
    }
    handler(*self, payload);
  };
}

core::Status Integration::Initialize() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (ctx_->Cancelled()) return core::Error("integration has been shut down");
  {
    std::shared_lock lock(state_mutex_);
    if (is_initialized_) {
      logger_.Debug("Integration already initialized");
      return core::Status::Ok();
    }
  }
  logger_.Info("🚀 Initializing Cartograph integration...");
  logger_.Info(fmt::format("📁 Screenshot directory: {}", config_.screenshot_dir));
  std::string shown_id = config_.remote_id.size() > 8 ? config_.remote_id.substr(0, 8) : config_.remote_id;
  logger_.Info(fmt::format("🔗 Remote ID: {}...", shown_id));

  Components parts = Parts();
  parts.ws_client = websocket::Client::NewClient(
      remote_control_url_, config_.remote_id,
      std::chrono::milliseconds(config_.reconnect_options.reconnect_interval_ms),
      config_.reconnect_options.max_reconnect_attempts, logger_, clock_);
  parts.monitor = monitor::NewScreenshotMonitor(config_.screenshot_dir,
                                                std::chrono::milliseconds(config_.monitor_options.debounce_time_ms),
                                                logger_, clock_, collaborators_.notifier_factory);
  parts.watcher = game::NewWatcher(logger_, clock_);
  if (!config_.logs_dir.empty()) parts.watcher->SetLogsPath(config_.logs_dir);
  parts.tracker = tracker::NewQuestTracker(config_.tarkov_tracker_url, config_.tarkov_tracker_token,
                                           config_.enable_quest_tracking, collaborators_.quest_storage_folder,
                                           logger_, clock_);
  {
    std::lock_guard lock(parts_mutex_);
    parts_.ws_client = parts.ws_client;
    parts_.monitor = parts.monitor;
    parts_.watcher = parts.watcher;
    parts_.tracker = parts.tracker;
  }

  InstallHandlers(parts);

  if (auto status = parts.watcher->Start(); !status.ok()) {
    StopStarted(parts);
    return core::Wrap("failed to start game watcher", status.error());
  }

  if (parts.tracker->IsEnabled()) {
    if (auto status = parts.tracker->ValidateToken(); !status.ok()) {
      logger_.Warning(fmt::format("⚠️  Quest tracking validation failed: {}", status.error().message()));
      logger_.Warning("Quest tracking will be disabled for this session");
      parts.tracker->Disable();
    } else {
      logger_.Info("✅ Quest tracking initialized and validated");
    }
  }

  if (auto status = parts.monitor->StartMonitoring(); !status.ok()) {
    StopStarted(parts);
    return core::Wrap("failed to start screenshot monitoring", status.error());
  }

  if (config_.auto_process_existing) {
    if (auto status = parts.monitor->ProcessExistingFiles(); !status.ok()) {
      logger_.Warning(fmt::format("Failed to process existing files: {}", status.error().message()));
    }
  }

  logger_.Info("🌐 Connecting to Cartograph WebSocket...");
  if (auto status = parts.ws_client->Connect(); !status.ok()) {
    logger_.Warning(fmt::format("⚠️  Failed to connect to WebSocket: {}", status.error().message()));
    logger_.Warning("   WebSocket will attempt to reconnect automatically");
    Emit("error", core::Wrap("WebSocket connection failed", status.error()));
    parts.ws_client->StartReconnectLoop();
  }

  {
    std::unique_lock lock(state_mutex_);
    is_initialized_ = true;
  }
  logger_.Info("✅ Integration initialized successfully");
  Emit("initialized");
  return core::Status::Ok();
}

void Integration::StopStarted(const Components& parts) {
  parts.monitor->StopMonitoring();
  parts.ws_client->Disconnect();
  parts.watcher->Stop();
  parts.tracker->Close();
}

void Integration::InstallHandlers(const Components& parts) {
  auto& ws = *parts.ws_client;
  ws.OnEvent("connected", Guarded([](Integration& self, const std::any&) {
               self.logger_.Info("✅ Connected to Cartograph remote control");
               self.SendCurrentMapToCartograph();
               self.Emit("connected");
             }));
  ws.OnEvent("disconnected", Guarded([](Integration& self, const std::any&) {
               self.logger_.Warning("❌ Disconnected from Cartograph");
               self.Emit("disconnected");
             }));
  ws.OnEvent("message", Guarded([](Integration& self, const std::any& payload) {
               if (const auto* message = core::PayloadAs<core::Json>(payload)) self.HandleRemoteMessage(*message);
             }));

  auto& monitor = *parts.monitor;
  monitor.OnEvent("ready", Guarded([](Integration& self, const std::any&) {
                    self.logger_.Debug("📁 Screenshot monitor ready");
                    self.Emit("monitorReady");
                  }));
  monitor.OnEvent("eftScreenshot", Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* file = core::PayloadAs<monitor::FileInfo>(payload)) self.HandleNewScreenshot(*file);
                  }));
  monitor.OnEvent("error", Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* error = core::PayloadAs<core::Error>(payload)) {
                      self.logger_.Error(fmt::format("📁 Screenshot monitor error: {}", error->message()));
                    }
                    self.Emit("error", payload);
                  }));
  monitor.OnEvent("existingFilesProcessed", Guarded([](Integration& self, const std::any& payload) {
                    const int* count = core::PayloadAs<int>(payload);
                    self.logger_.Debug(fmt::format("📷 Processed {} existing screenshots", count ? *count : 0));
                    self.Emit("existingFilesProcessed", payload);
                  }));

  auto& watcher = *parts.watcher;
  watcher.OnEvent(game::kEventMapLoaded,
                  Guarded([](Integration& self, const std::any& payload) { self.HandleMapLoaded(payload); }));
  watcher.OnEvent(game::kEventRaidStarted, Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* raid = core::PayloadAs<game::RaidEvent>(payload)) {
                      self.logger_.Info(fmt::format("🎮 Raid started on {}", raid->raid_info.map));
                    }
                    self.Emit("raidStarted", payload);
                  }));
  watcher.OnEvent(game::kEventRaidEnded, Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* raid = core::PayloadAs<game::RaidEvent>(payload)) {
                      self.logger_.Info(fmt::format("🏁 Raid ended on {}", raid->raid_info.map));
                    }
                    {
                      std::unique_lock lock(self.state_mutex_);
                      self.current_map_.clear();
                      self.current_normalized_map_.clear();
                    }
                    self.Emit("raidEnded", payload);
                  }));
  watcher.OnEvent(game::kEventRaidExited, Guarded([](Integration& self, const std::any& payload) {
                    self.logger_.Info("🚪 Raid exited via UserMatchOver");
                    {
                      std::unique_lock lock(self.state_mutex_);
                      self.current_map_.clear();
                      self.current_normalized_map_.clear();
                    }
                    self.Emit("raidExited", payload);
                  }));
  watcher.OnEvent("error", Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* error = core::PayloadAs<core::Error>(payload)) {
                      self.logger_.Error(fmt::format("📋 Game watcher error: {}", error->message()));
                    }
                    self.Emit("error", payload);
                  }));
  watcher.OnEvent(game::kEventQuestStatusChanged,
                  Guarded([](Integration& self, const std::any& payload) { self.HandleQuestEvent(payload); }));
}

void Integration::HandleMapLoaded(const std::any& payload) {
  const auto* event = core::PayloadAs<game::RaidEvent>(payload);
  if (event == nullptr) return;
  const auto& raid = event->raid_info;
  logger_.Info(fmt::format("🗺️  Game logs detected map: {} -> {}", raid.map, raid.normalized_map));
  {
    std::unique_lock lock(state_mutex_);
    current_map_ = raid.map;
    current_normalized_map_ = raid.normalized_map;
    if (!manual_map_override_.empty()) {
      logger_.Debug("    Clearing manual map override (logs now available)");
      manual_map_override_.clear();
    }
  }
  auto ws = Parts().ws_client;
  if (ws && ws->IsConnected() && !raid.normalized_map.empty()) {
    logger_.Info(fmt::format("🌐 Navigating Cartograph to map: {}", raid.normalized_map));
    if (auto status = ws->SendMapChange(raid.normalized_map); !status.ok()) {
      logger_.Error(fmt::format("Failed to send map change: {}", status.error().message()));
    }
  }
  Emit("mapDetected", raid.normalized_map);
}

void Integration::HandleQuestEvent(const std::any& payload) {
  const auto* event = core::PayloadAs<game::QuestEvent>(payload);
  if (event == nullptr) return;
  logger_.Info(fmt::format("🎯 Quest status changed: {}", event->Summary()));
  auto tracker = Parts().tracker;
  if (tracker && tracker->IsEnabled()) {
    if (auto status = tracker->HandleQuestEvent(*event); !status.ok()) {
      logger_.Warning(fmt::format("⚠️  Failed to send quest update to TarkovTracker: {}", status.error().message()));
    }
  }
  Emit("questStatusChanged", *event);
}

void Integration::HandleNewScreenshot(const monitor::FileInfo& file) {
  const std::string name = BaseName(file.filepath);
  logger_.Debug(fmt::format("🎯 Analyzing screenshot: {}", name));
  auto analysed = detector_.AnalyzeScreenshot(file.filepath);
  if (!analysed.ok()) {
    std::string current_map;
    {
      std::shared_lock lock(state_mutex_);
      current_map = current_map_;
    }
    logger_.Warning(fmt::format("⚠️  No position data found in {}", name));
    logger_.Debug(fmt::format("    Current map from logs: {}", current_map));
    DeleteScreenshot(file.filepath, "no_position_data");
    Emit("screenshotProcessed", ScreenshotResult{file, false, std::nullopt, "no_position_data"});
    return;
  }
  position::PositionData position = std::move(*analysed);
  logger_.Debug(fmt::format("📍 Position detected: x={:.2f}, y={:.2f}, z={:.2f}, rotation={:.1f}, confidence={:.2f}",
                            position.x, position.y, position.z, position.rotation, position.confidence));

  const core::Time now = clock_.Now();
  const auto throttle = std::chrono::milliseconds(config_.position_update_throttle_ms);
  std::string current_map, normalized_map, manual_override;
  {
    std::shared_lock lock(state_mutex_);
    if (last_position_update_ && now - *last_position_update_ < throttle) {
      lock.unlock();
      logger_.Debug(fmt::format("⏳ Position update throttled ({}ms)", config_.position_update_throttle_ms));
      DeleteScreenshot(file.filepath, "throttled");
      return;
    }
    current_map = current_map_;
    normalized_map = current_normalized_map_;
    manual_override = manual_map_override_;
  }

  std::string chosen;
  std::string source;
  if (!normalized_map.empty()) {
    chosen = normalized_map;
    source = "logs";
  } else if (auto from_name = map_resolver_.FindByNameID(position.map);
             !position.map.empty() && from_name && !from_name->normalized_name.empty()) {
    chosen = from_name->normalized_name;
    source = "filename";
    logger_.Debug(fmt::format("📍 Using map from filename: {} -> {} (logs not available)", position.map, chosen));
  } else if (!manual_override.empty()) {
    chosen = manual_override;
    source = "manual";
    logger_.Debug(fmt::format("📍 Using manual map override: {} (logs and filename not available)", chosen));
  }

  if (chosen.empty()) {
    logger_.Warning("⚠️  No map available - set manual map override in Dashboard or enable logs");
    logger_.Warning(fmt::format("    Current map: {}, Normalized: {}, Filename: {}, Manual: {}", current_map,
                                normalized_map, position.map, manual_override));
    DeleteScreenshot(file.filepath, "no_map_detected");
    Emit("screenshotProcessed", ScreenshotResult{file, false, std::nullopt, "no_map_detected"});
    return;
  }

  position.map = chosen;
  if (source != "logs") logger_.Debug(fmt::format("    Map source: {}", source));
  if (auto status = UpdatePosition(position); !status.ok()) {
    logger_.Error(fmt::format("Failed to update position: {}", status.error().message()));
  }
  {
    std::unique_lock lock(state_mutex_);
    last_position_ = position;
    last_position_update_ = now;
  }
  DeleteScreenshot(file.filepath, "processed");
  Emit("screenshotProcessed", ScreenshotResult{file, true, std::move(position), {}});
}

void Integration::DeleteScreenshot(const std::string& path, const std::string& reason) {
  std::error_code ec;
  bool removed = std::filesystem::remove(path, ec);
  if (!removed || ec) {
    std::string cause = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    logger_.Warning(fmt::format("⚠️  Could not delete screenshot {}: {}", path, cause));
    return;
  }
  logger_.Debug(fmt::format("🗑️  Deleted screenshot: {} ({})", path, reason));
}

std::string Integration::OverlayMap(const std::string& map) const {
  std::string normalized = map_resolver_.GetNormalizedName(map);
  return normalized.empty() ? map : normalized;
}

core::Status Integration::UpdatePosition(const position::PositionData& position) {
  Components parts = Parts();
  core::Status result = core::Error("WebSocket not connected");
  if (parts.ws_client && parts.ws_client->IsConnected()) {
    result = parts.ws_client->SendPositionUpdate(position.x, position.y, position.z, position.rotation, position.map);
  }
  if (parts.party_client && parts.party_client->IsInParty()) {
    auto status =
        parts.party_client->SendPosition(position.map, position.x, position.y, position.z, position.rotation);
    if (!status.ok()) logger_.Debug(fmt::format("Failed to send position to party: {}", status.error().message()));
  }
  if (parts.overlay) {
    parts.overlay->Broadcast({{"type", "position"},
                              {"data",
                               {{"x", position.x},
                                {"y", position.y},
                                {"z", position.z},
                                {"rotation", position.rotation},
                                {"map", OverlayMap(position.map)}}}});
  }
  return result;
}

core::Status Integration::InjectPosition(const position::PositionData& position) {
  std::unique_lock lock(state_mutex_);
  last_position_ = position;
  last_position_update_ = clock_.Now();
  return UpdatePosition(position);
}

void Integration::SendCurrentMapToCartograph() {
  auto ws = Parts().ws_client;
  if (!ws || !ws->IsConnected()) return;
  std::string map;
  {
    std::shared_lock lock(state_mutex_);
    map = current_normalized_map_.empty() ? manual_map_override_ : current_normalized_map_;
  }
  if (map.empty()) return;
  if (auto status = ws->SendMapChange(map); !status.ok()) {
    logger_.Debug(fmt::format("Could not replay current map after reconnect: {}", status.error().message()));
    return;
  }
  logger_.Info(fmt::format("🌐 Restored Cartograph map after reconnect: {}", map));
}

void Integration::HandleRemoteMessage(const core::Json& message) {
  logger_.Debug(fmt::format("📨 Received message from Cartograph: {}", JsonText(message)));
  std::string type = StringField(message, "type");
  if (type == "map_request") {
    auto map = message.find("map");
    Emit("mapRequested", map == message.end() ? core::Json(nullptr) : *map);
  } else if (type == "position_request") {
    std::optional<position::PositionData> last;
    {
      std::shared_lock lock(state_mutex_);
      last = last_position_;
    }
    if (last) (void)UpdatePosition(*last);
  }
}

void Integration::SetManualMapOverride(const std::string& name) {
  std::unique_lock lock(state_mutex_);
  std::string normalized;
  if (!name.empty()) {
    auto found = map_resolver_.FindByNameID(name);
    if (!found || found->normalized_name.empty()) {
      logger_.Warning(fmt::format("⚠️  Invalid map name for manual override: {}", name));
      return;
    }
    normalized = found->normalized_name;
  }
  manual_map_override_ = normalized;
  if (normalized.empty()) {
    logger_.Debug("🗺️  Manual map override cleared");
    return;
  }
  logger_.Info(fmt::format("🗺️  Manual map override set to: {}", normalized));
  auto ws = Parts().ws_client;
  if (ws && ws->IsConnected()) {
    logger_.Info(fmt::format("🌐 Navigating Cartograph to map: {}", normalized));
    if (auto status = ws->SendMapChange(normalized); !status.ok()) {
      logger_.Error(fmt::format("Failed to send map change: {}", status.error().message()));
    }
  }
}

std::string Integration::GetManualMapOverride() const {
  std::shared_lock lock(state_mutex_);
  return manual_map_override_;
}

core::Status Integration::Connect() {
  auto ws = Parts().ws_client;
  if (!ws) return core::Error("WebSocket client not initialized");
  return ws->Connect();
}

void Integration::Disconnect() {
  if (auto ws = Parts().ws_client) ws->Disconnect();
}

core::Status Integration::ConnectToParty(const std::string& server_url, const std::string& party_code,
                                         const std::string& display_name) {
  std::lock_guard op(party_op_mutex_);
  std::shared_ptr<PartyClient> previous;
  {
    std::lock_guard lock(parts_mutex_);
    previous = std::move(parts_.party_client);
    parts_.party_client.reset();
  }
  if (previous) {
    logger_.Info("Disconnecting from previous party before joining new one...");
    (void)previous->Disconnect();
  }
  if (!collaborators_.party_client_factory) {
    return core::Wrap("failed to connect to party server", core::Error("local party client is not available"));
  }
  logger_.Info(fmt::format("Creating party client for server: {}", server_url));
  auto client = collaborators_.party_client_factory(server_url, logger_);
  client->SetEventHandler(std::make_shared<PartyEvents>(weak_from_this()));
  {
    std::lock_guard lock(parts_mutex_);
    parts_.party_client = client;
  }
  auto forget = [&] {
    std::lock_guard lock(parts_mutex_);
    if (parts_.party_client == client) parts_.party_client.reset();
  };
  logger_.Info("Connecting to party server...");
  if (auto status = client->Connect(); !status.ok()) {
    forget();
    return core::Wrap("failed to connect to party server", status.error());
  }
  logger_.Info(fmt::format("Sending join request for party: {}", party_code));
  if (auto status = client->JoinParty(party_code, config_.remote_id, display_name); !status.ok()) {
    (void)client->Disconnect();
    forget();
    return core::Wrap("failed to join party", status.error());
  }
  logger_.Info(fmt::format("✅ Successfully joined party: {}", party_code));
  return core::Status::Ok();
}

core::Status Integration::DisconnectFromParty() {
  std::lock_guard op(party_op_mutex_);
  auto client = Parts().party_client;
  if (!client) return core::Status::Ok();
  if (auto status = client->Disconnect(); !status.ok()) {
    return core::Wrap("failed to disconnect from party", status.error());
  }
  logger_.Info("👋 Disconnected from party");
  return core::Status::Ok();
}

bool Integration::IsInParty() const {
  auto client = Parts().party_client;
  return client && client->IsInParty();
}

std::string Integration::GetPartyCode() const {
  auto client = Parts().party_client;
  return client ? client->GetPartyCode() : std::string();
}

void Integration::OnPartyWelcome(const core::Json& message) {
  std::size_t members = 0;
  if (message.is_object()) {
    auto it = message.find("members");
    if (it != message.end() && it->is_array()) members = it->size();
  }
  logger_.Info(fmt::format("🎉 Joined party: {} with {} members", StringField(message, "partyCode"), members));
  Emit("party:welcome", message);
}

void Integration::OnPartyMemberJoined(const core::Json& message) {
  std::string display_name;
  if (message.is_object() && message.contains("member")) display_name = StringField(message["member"], "displayName");
  logger_.Info(fmt::format("👥 {} joined the party", display_name));
  Emit("party:memberJoined", message);
}

void Integration::OnPartyMemberLeft(const core::Json& message) {
  std::string remote_id = StringField(message, "remoteId");
  logger_.Info(fmt::format("👋 Member {} left the party", remote_id));
  if (auto overlay = GetOverlayServer()) {
    overlay->Broadcast({{"type", "partyMemberLeft"}, {"data", {{"remoteId", remote_id}}}});
  }
  Emit("party:memberLeft", message);
}

void Integration::OnPartyPositionUpdate(const core::Json& message) {
  std::string display_name = StringField(message, "displayName");
  std::string map = StringField(message, "map");
  const core::Json* position = nullptr;
  if (message.is_object()) {
    auto it = message.find("position");
    if (it != message.end() && it->is_object()) position = &*it;
  }
  auto x = position ? NumberField(*position, "x") : std::nullopt;
  auto y = position ? NumberField(*position, "y") : std::nullopt;
  auto z = position ? NumberField(*position, "z") : std::nullopt;
  if (!x || !y || !z) {
    // Nothing to draw: neither the overlay nor the application hears of it.
    logger_.Debug(fmt::format("📍 Received position update from {} on {} without a position", display_name, map));
    return;
  }
  double rotation = NumberField(*position, "rotation").value_or(0);
  logger_.Info(fmt::format("📍 Received position update from {} on {} at ({:.2f}, {:.2f}, {:.2f})", display_name,
                           map, *x, *y, *z));
  if (auto overlay = GetOverlayServer()) {
    std::string overlay_map = OverlayMap(map);
    logger_.Debug(fmt::format("Broadcasting position to overlay: {} on {} (norm: {})", display_name, map, overlay_map));
    overlay->Broadcast({{"type", "partyPosition"},
                        {"data",
                         {{"remoteId", StringField(message, "remoteId")},
                          {"displayName", display_name},
                          {"position", {{"x", *x}, {"y", *y}, {"z", *z}}},
                          {"rotation", rotation},
                          {"map", overlay_map}}}});
  }
  Emit("party:positionReceived", message);
}

void Integration::OnPartyError(const core::Json& message) {
  logger_.Error(fmt::format("❌ Party error [{}]: {}", StringField(message, "code"), StringField(message, "message")));
  Emit("party:error", message);
}

void Integration::OnPartyDisconnected() {
  logger_.Warning("⚠️  Disconnected from party server");
  Emit("party:disconnected");
}

core::Status Integration::Shutdown() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  logger_.Info("🛑 Shutting down integration...");
  Components parts = Parts();
  if (parts.monitor) parts.monitor->StopMonitoring();
  if (parts.ws_client) parts.ws_client->Disconnect();
  if (parts.watcher) parts.watcher->Stop();
  if (parts.tracker) parts.tracker->Close();
  if (parts.party_client) (void)parts.party_client->Disconnect();
  ctx_->Cancel();
  {
    std::lock_guard lock(admission_mutex_);
    admitting_handlers_ = false;
  }
  running_handlers_->Wait();
  {
    std::unique_lock lock(state_mutex_);
    is_initialized_ = false;
  }
  logger_.Info("✅ Shutdown complete");
  Emit("shutdown");
  ClearEventHandlers();
  return core::Status::Ok();
}

core::Json Integration::GetStatus() const {
  Components parts = Parts();
  std::shared_lock lock(state_mutex_);
  core::Json maps = core::Json::array();
  for (const auto& row : map_resolver_.GetAllMaps()) {
    maps.push_back({{"id", row.normalized_name}, {"displayName", row.display_name}});
  }
  core::Json status;
  status["initialized"] = is_initialized_;
  status["connected"] = parts.ws_client ? parts.ws_client->IsConnected() : false;
  status["monitoring"] = parts.monitor ? parts.monitor->IsMonitoring() : false;
  status["currentMap"] = current_map_;
  status["currentNormalizedMap"] = current_normalized_map_;
  status["manualMapOverride"] = manual_map_override_;
  status["availableMaps"] = std::move(maps);
  status["lastPosition"] = last_position_ ? position::ToJson(*last_position_) : core::Json(nullptr);
  status["lastUpdate"] = last_position_update_ ? core::FormatRFC3339(*last_position_update_) : "Never";
  status["screenshot"] = parts.monitor ? parts.monitor->GetStatus() : core::Json(nullptr);
  status["websocket"] = parts.ws_client ? parts.ws_client->GetConnectionStats() : core::Json(nullptr);
  status["questTracking"] = parts.tracker ? parts.tracker->GetStats() : core::Json(nullptr);
  status["config"] = {{"screenshotDir", config_.screenshot_dir},
                      {"remoteIdPresent", !config_.remote_id.empty()},
                      {"questTrackingEnabled", config_.enable_quest_tracking},
                      {"questTrackingConfigured", config_.IsQuestTrackingConfigured()}};
  return status;
}

}  // namespace skelda::integration
