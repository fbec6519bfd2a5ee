/*
 * Builds the integration's components in Initialize, subscribes guarded handlers to their events
 * on per-component strands, and routes what they report. Screenshots go through the pipeline,
 * whose positions come back through UpdatePosition to the web map link, the party client and the
 * overlay; log events update MapState and move the web map; quest events go to the tracker.
 * Components live in parts_ under parts_mutex_, and readers copy the set out with Parts() before
 * calling into it, so no lock is held during network or file work. Shutdown cancels ctx_, stops
 * the components, closes handler admission and waits on running_handlers_ before it drops the
 * event table.
 */
#include "integration/integration.h"

#include <fmt/format.h>

#include "core/timefmt.h"
#include "game/log_parser.h"
#include "game/quest_notification.h"
#include "game/raid_info.h"
#include "game/watcher.h"
#include "tracker/quest_tracker.h"
#include "websocket/client.h"

namespace skelda::integration {

namespace {

// Compact one-line dump; with the replace error handler, invalid UTF-8 in a received message is
// substituted instead of throwing, so logging a malformed message cannot abort the handler.
std::string JsonText(const core::Json& value) {
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace

// Hands the party client's callbacks to the integration while it lives.
class Integration::PartyEvents final : public PartyEventHandler {
 public:
  // Holds only a weak pointer, so a party client that keeps this handler does not extend the
  // integration's life; once the integration is gone every callback below does nothing.
  explicit PartyEvents(std::weak_ptr<Integration> integration) : integration_(std::move(integration)) {}
  void OnDisconnected() override {
    if (auto self = integration_.lock()) self->party_relay_.OnDisconnected();
  }
  void OnError(const core::Json& error) override {
    if (auto self = integration_.lock()) self->party_relay_.OnError(error);
  }
  void OnMemberJoined(const core::Json& message) override {
    if (auto self = integration_.lock()) self->party_relay_.OnMemberJoined(message);
  }
  void OnMemberLeft(const core::Json& message) override {
    if (auto self = integration_.lock()) self->party_relay_.OnMemberLeft(message);
  }
  void OnPositionUpdate(const core::Json& message) override {
    if (auto self = integration_.lock()) self->party_relay_.OnPositionUpdate(message);
  }
  void OnWelcome(const core::Json& message) override {
    if (auto self = integration_.lock()) self->party_relay_.OnWelcome(message);
  }

 private:
  std::weak_ptr<Integration> integration_;
};

// The constructor is private, so std::make_shared cannot reach it; the object must still be owned
// by a shared_ptr because Guarded and ConnectToParty rely on weak_from_this.
std::shared_ptr<Integration> Integration::New(config::Config config, core::Logger& logger, core::Clock& clock,
                                              std::string remote_control_url, Collaborators collaborators) {
  return std::shared_ptr<Integration>(
      new Integration(std::move(config), logger, clock, std::move(remote_control_url), std::move(collaborators)));
}

// pipeline_ and party_relay_ take references to detector_, map_resolver_ and map_state_, which the
// header declares before them, so those are built first. Both callbacks capture raw this; they are
// members and die with the integration. The relay reads the overlay through GetOverlayServer on
// each use, so an overlay set later by SetOverlayServer is still reached.
Integration::Integration(config::Config config, core::Logger& logger, core::Clock& clock,
                         std::string remote_control_url, Collaborators collaborators)
    : config_(std::move(config)),
      logger_(logger),
      clock_(clock),
      remote_control_url_(std::move(remote_control_url)),
      collaborators_(std::move(collaborators)),
      detector_(clock),
      event_handlers_(std::make_shared<core::EventTable>("integration", logger)),
      pipeline_({detector_, map_resolver_, map_state_, logger_, clock_, *collaborators_.files},
                std::chrono::milliseconds(config_.position_update_throttle_ms), config_.position_update_throttle_ms,
                [this](const position::PositionData& position) { return UpdatePosition(position); }),
      party_relay_(
          logger_, map_resolver_, [this] { return GetOverlayServer(); },
          [this](const std::string& event, std::any payload) { Emit(event, std::move(payload)); }) {}

Integration::~Integration() = default;

// May be called at any time; UpdatePosition and the party relay pick up the new sink on their next
// send.
void Integration::SetOverlayServer(std::shared_ptr<OverlaySink> overlay) {
  std::lock_guard lock(parts_mutex_);
  parts_.overlay = std::move(overlay);
}

std::shared_ptr<OverlaySink> Integration::GetOverlayServer() const {
  std::lock_guard lock(parts_mutex_);
  return parts_.overlay;
}

// Returns a copy so callers can use the components after the lock is released, and a concurrent
// swap of a slot does not affect a copy already taken.
Integration::Components Integration::Parts() const {
  std::lock_guard lock(parts_mutex_);
  return parts_;
}

// A shared lock suffices because handler_mutex_ guards only the pointer; registration itself goes
// to the table. A registration racing ClearEventHandlers lands in either the old table, where it
// is lost, or the new one.
void Integration::OnEvent(const std::string& name, core::EventCallback callback,
                          std::shared_ptr<core::Strand> strand) {
  std::shared_lock lock(handler_mutex_);
  event_handlers_->OnEvent(name, std::move(callback), std::move(strand));
}

// Swaps in a fresh table instead of clearing the old one, so an Emit that already copied the old
// pointer finishes on it undisturbed.
void Integration::ClearEventHandlers() {
  std::unique_lock lock(handler_mutex_);
  event_handlers_ = std::make_shared<core::EventTable>("integration", logger_);
}

// The pointer is copied under the lock and the table is used outside it, so a slow emission never
// holds up ClearEventHandlers.
void Integration::Emit(const std::string& name, std::any payload) {
  std::shared_ptr<core::EventTable> table;
  {
    std::shared_lock lock(handler_mutex_);
    table = event_handlers_;
  }
  table->Emit(name, std::move(payload));
}

// The admission check and the WaitGroup scope are taken under admission_mutex_, the same mutex
// Shutdown uses to clear admitting_handlers_. Any handler that got past the check is therefore
// counted before Shutdown calls Wait, and any later one returns without running. The scope is held
// until the handler returns.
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

// Cancellation is checked first, so a call after Shutdown is refused even if an earlier start
// succeeded; a second call after success returns Ok without rebuilding anything.
core::Status Integration::Initialize() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (ctx_->Cancelled()) return core::Error("integration has been shut down");
  if (is_initialized_) {
    logger_.Debug("Integration already initialized");
    return core::Status::Ok();
  }
  logger_.Info("🚀 Initializing Cartograph integration...");
  logger_.Info(fmt::format("📁 Screenshot directory: {}", config_.screenshot_dir));
  // Only a prefix of the id is logged: a 12-character id shows as its first 8 characters then
  // "...", while an id of 8 or fewer is shown whole, still followed by "...".
  std::string shown_id = config_.remote_id.size() > 8 ? config_.remote_id.substr(0, 8) : config_.remote_id;
  logger_.Info(fmt::format("🔗 Remote ID: {}...", shown_id));

  // Starts from a copy of the current set so the overlay and party client are kept, then builds
  // all four components before any of them is published.
  Components parts = Parts();
  parts.ws_client = websocket::Client::NewClient(
      remote_control_url_, config_.remote_id,
      std::chrono::milliseconds(config_.reconnect_options.reconnect_interval_ms),
      config_.reconnect_options.max_reconnect_attempts, logger_, clock_);
  parts.monitor = monitor::NewScreenshotMonitor(config_.screenshot_dir,
                                                std::chrono::milliseconds(config_.monitor_options.debounce_time_ms),
                                                logger_, clock_, collaborators_.notifier_factory);
  parts.watcher = game::NewWatcher(logger_, clock_, *collaborators_.files);
  if (!config_.logs_dir.empty()) parts.watcher->SetLogsPath(config_.logs_dir);
  parts.tracker = tracker::NewQuestTracker(config_.tarkov_tracker_url, config_.tarkov_tracker_token,
                                           config_.enable_quest_tracking, collaborators_.quest_storage_folder,
                                           logger_, clock_);
  {
    // Published field by field rather than as a whole, so an overlay or party client set meanwhile
    // by another thread is not overwritten with the stale copy.
    std::lock_guard lock(parts_mutex_);
    parts_.ws_client = parts.ws_client;
    parts_.monitor = parts.monitor;
    parts_.watcher = parts.watcher;
    parts_.tracker = parts.tracker;
  }
  // Shutdown may run meanwhile (it does not wait for a start in progress): it
  // cancels ctx_ and then stops the published parts. A start that finds ctx_
  // cancelled stops what it has started and gives up.
  auto abandoned = [&]() -> bool {
    if (!ctx_->Cancelled()) return false;
    StopStarted(parts);
    return true;
  };
  const core::Error kShutDown("integration has been shut down");
  // The components are already published here, so a Shutdown that cancels before this check has
  // also been able to stop them through Parts().
  if (abandoned()) return kShutDown;

  // Handlers are installed before any component starts, so events emitted during Start,
  // StartMonitoring or Connect reach them.
  InstallHandlers(parts);

  // On failure StopStarted stops all four components, so nothing started before this point stays
  // running.
  if (auto status = parts.watcher->Start(); !status.ok()) {
    StopStarted(parts);
    return core::Wrap("failed to start game watcher", status.error());
  }

  // A token that fails validation is not fatal: the tracker is disabled for the session and the
  // start continues.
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

  // Processing existing files and connecting can both take long, hence a cancellation check before
  // each.
  if (abandoned()) return kShutDown;
  if (config_.auto_process_existing) {
    if (auto status = parts.monitor->ProcessExistingFiles(); !status.ok()) {
      logger_.Warning(fmt::format("Failed to process existing files: {}", status.error().message()));
    }
  }

  if (abandoned()) return kShutDown;
  logger_.Info("🌐 Connecting to Cartograph WebSocket...");
  // Cancellation is tested before the connect result, so a start abandoned while dialling returns
  // kShutDown even if the connection succeeded, and it never starts the reconnect loop.
  if (auto status = parts.ws_client->Connect(); abandoned()) {
    return kShutDown;
  } else if (!status.ok()) {
    logger_.Warning(fmt::format("⚠️  Failed to connect to WebSocket: {}", status.error().message()));
    logger_.Warning("   WebSocket will attempt to reconnect automatically");
    Emit(kEventError, core::Wrap("WebSocket connection failed", status.error()));
    // A failed first connection only warns and emits kEventError; the reconnect loop keeps trying
    // and the start still succeeds.
    parts.ws_client->StartReconnectLoop();
  }

  // Set under lifecycle_mutex_, which Shutdown also holds when it clears the flag.
  is_initialized_ = true;
  logger_.Info("✅ Integration initialized successfully");
  Emit(kEventInitialized);
  return core::Status::Ok();
}

// Expects all four pointers set, as Initialize creates each before any call here; the party client
// and overlay, which Initialize does not create, are left alone.
void Integration::StopStarted(const Components& parts) {
  parts.monitor->StopMonitoring();
  parts.ws_client->Disconnect();
  parts.watcher->Stop();
  parts.tracker->Close();
}

void Integration::InstallHandlers(const Components& parts) {
  // One strand per component keeps each component's events in their order
  // (a map load before the raid end that follows it); quest updates wait on
  // TarkovTracker's rate limit, so they have a strand of their own. The
  // monitor's events come on the strand it announces files from, so a
  // screenshot is handled on the thread that found it.
  const auto link = core::Strand::Create(), game_logs = core::Strand::Create(), quests = core::Strand::Create();
  const auto& screenshots = parts.monitor->AnnouncementStrand();
  auto& ws = *parts.ws_client;
  // Replays the map currently shown, so the web map shows it again after every reconnect, not only
  // the first connection.
  ws.OnEvent(websocket::kEventConnected, Guarded([](Integration& self, const std::any&) {
               self.logger_.Info("✅ Connected to Cartograph remote control");
               self.SendCurrentMapToCartograph();
               self.Emit(kEventConnected);
             }), link);
  ws.OnEvent(websocket::kEventDisconnected, Guarded([](Integration& self, const std::any&) {
               self.logger_.Warning("❌ Disconnected from Cartograph");
               self.Emit(kEventDisconnected);
             }), link);
  ws.OnEvent(websocket::kEventMessage, Guarded([](Integration& self, const std::any& payload) {
               if (const auto* message = core::PayloadAs<core::Json>(payload)) {
                 self.logger_.Debugf("📨 Received message from Cartograph: {}", JsonText(*message));
               }
             }), link);
  // A payload that is not JSON is forwarded as JSON null rather than dropped.
  ws.OnEvent(websocket::kEventMapRequest, Guarded([](Integration& self, const std::any& payload) {
               const auto* map = core::PayloadAs<core::Json>(payload);
               self.Emit(kEventMapRequested, map ? *map : core::Json(nullptr));
             }), link);
  // Resends the last known position; nothing is sent if none is recorded yet, and the send result
  // is ignored.
  ws.OnEvent(websocket::kEventPositionRequest, Guarded([](Integration& self, const std::any&) {
               if (auto last = self.map_state_.LastPosition()) (void)self.UpdatePosition(*last);
             }), link);

  auto& monitor = *parts.monitor;
  monitor.OnEvent(monitor::kEventReady, Guarded([](Integration& self, const std::any&) {
                    self.logger_.Debug("📁 Screenshot monitor ready");
                    self.Emit(kEventMonitorReady);
                  }), screenshots);
  // Both screenshot events share the monitor's announcement strand, so Prepare for a path runs in
  // the monitor's order relative to the screenshot events that follow.
  monitor.OnEvent(monitor::kEventEftScreenshotSeen, Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* path = core::PayloadAs<std::string>(payload)) self.pipeline_.Prepare(*path);
                  }), screenshots);
  monitor.OnEvent(monitor::kEventEftScreenshot, Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* file = core::PayloadAs<monitor::FileInfo>(payload)) self.HandleNewScreenshot(*file);
                  }), screenshots);
  monitor.OnEvent(monitor::kEventError, Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* error = core::PayloadAs<core::Error>(payload)) {
                      self.logger_.Error(fmt::format("📁 Screenshot monitor error: {}", error->message()));
                    }
                    // The payload is forwarded unchanged even when it is not a core::Error; only
                    // the log line depends on its type.
                    self.Emit(kEventError, payload);
                  }), screenshots);
  monitor.OnEvent(monitor::kEventExistingFilesProcessed, Guarded([](Integration& self, const std::any& payload) {
                    const int* count = core::PayloadAs<int>(payload);
                    // Logs 0 when the payload is not an int, but still forwards the original
                    // payload.
                    self.logger_.Debugf("📷 Processed {} existing screenshots", count ? *count : 0);
                    self.Emit(kEventExistingFilesProcessed, payload);
                  }), screenshots);

  auto& watcher = *parts.watcher;
  watcher.OnEvent(game::kEventMapLoaded,
                  Guarded([](Integration& self, const std::any& payload) { self.HandleMapLoaded(payload); }), game_logs);
  watcher.OnEvent(game::kEventRaidStarted, Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* raid = core::PayloadAs<game::RaidEvent>(payload)) {
                      self.logger_.Info(fmt::format("🎮 Raid started on {}", raid->raid_info.map));
                    }
                    self.Emit(kEventRaidStarted, payload);
                  }), game_logs);
  watcher.OnEvent(game::kEventRaidEnded, Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* raid = core::PayloadAs<game::RaidEvent>(payload)) {
                      self.logger_.Info(fmt::format("🏁 Raid ended on {}", raid->raid_info.map));
                    }
                    // Raid-ended and raid-exited both clear the raid in MapState, so whichever
                    // arrives marks the raid as over.
                    self.map_state_.RaidOver();
                    self.Emit(kEventRaidEnded, payload);
                  }), game_logs);
  watcher.OnEvent(game::kEventRaidExited, Guarded([](Integration& self, const std::any& payload) {
                    self.logger_.Info("🚪 Raid exited via UserMatchOver");
                    self.map_state_.RaidOver();
                    self.Emit(kEventRaidExited, payload);
                  }), game_logs);
  watcher.OnEvent("error", Guarded([](Integration& self, const std::any& payload) {
                    if (const auto* error = core::PayloadAs<core::Error>(payload)) {
                      self.logger_.Error(fmt::format("📋 Game watcher error: {}", error->message()));
                    }
                    self.Emit(kEventError, payload);
                  }), game_logs);
  // Quest events use their own strand, so a quest update waiting on the tracker does not delay map
  // or raid events on game_logs.
  watcher.OnEvent(game::kEventQuestStatusChanged,
                  Guarded([](Integration& self, const std::any& payload) { self.HandleQuestEvent(payload); }), quests);
}

// A payload that is not a RaidEvent is ignored without emitting anything.
void Integration::HandleMapLoaded(const std::any& payload) {
  const auto* event = core::PayloadAs<game::RaidEvent>(payload);
  if (event == nullptr) return;
  const auto& raid = event->raid_info;
  logger_.Info(fmt::format("🗺️  Game logs detected map: {} -> {}", raid.map, raid.normalized_map));
  // MapLoaded returning true is logged as the manual override being cleared now that the logs name
  // a map.
  if (map_state_.MapLoaded(raid.map, raid.normalized_map)) {
    logger_.Debug("    Clearing manual map override (logs now available)");
  }
  auto ws = Parts().ws_client;
  // An empty normalized map is never sent to the web map, yet kEventMapDetected is still emitted
  // with the empty string.
  if (ws && ws->IsConnected() && !raid.normalized_map.empty()) SendMapChange(ws, raid.normalized_map);
  Emit(kEventMapDetected, raid.normalized_map);
}

// Failures are only logged; callers go on regardless.
void Integration::SendMapChange(const std::shared_ptr<websocket::Client>& link, const std::string& map) {
  logger_.Info(fmt::format("🌐 Navigating Cartograph to map: {}", map));
  if (auto status = link->SendMapChange(map); !status.ok()) {
    logger_.Error(fmt::format("Failed to send map change: {}", status.error().message()));
  }
}

// The event is emitted to listeners whether the tracker is disabled, missing or failed to accept
// it.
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
  Emit(kEventQuestStatusChanged, *event);
}

// The pipeline's result is optional; kEventScreenshotProcessed is emitted only when it returns
// one.
void Integration::HandleNewScreenshot(const monitor::FileInfo& file) {
  if (auto result = pipeline_.Handle(file)) Emit(kEventScreenshotProcessed, std::move(*result));
}

// The returned status reflects only the web map link: it is "WebSocket not connected" when the
// link is absent or down, even if the party and overlay sends went out. Party errors are logged at
// debug level and the overlay broadcast has no status.
core::Status Integration::UpdatePosition(const position::PositionData& position) {
  Components parts = Parts();
  core::Status result = core::Error("WebSocket not connected");
  if (parts.ws_client && parts.ws_client->IsConnected()) {
    result = parts.ws_client->SendPositionUpdate(position.x, position.y, position.z, position.rotation, position.map);
  }
  if (parts.party_client && parts.party_client->IsInParty()) {
    auto status =
        parts.party_client->SendPosition(position.map, position.x, position.y, position.z, position.rotation);
    if (!status.ok()) logger_.Debugf("Failed to send position to party: {}", status.error().message());
  }
  if (parts.overlay) {
    // Sent as {"type":"position","data":{...}}, with the map passed through OverlayMap against the
    // catalogue instead of raw.
    parts.overlay->Broadcast({{"type", "position"},
                              {"data",
                               {{"x", position.x},
                                {"y", position.y},
                                {"z", position.z},
                                {"rotation", position.rotation},
                                {"map", OverlayMap(map_resolver_, position.map)}}}});
  }
  return result;
}

// Recorded in MapState before sending, so later position requests and Status report the injected
// position even if the send fails.
core::Status Integration::InjectPosition(const position::PositionData& position) {
  map_state_.PositionSent(position, clock_.Now(), clock_.Monotonic());
  return UpdatePosition(position);
}

// Returns quietly when the link is down or MapState has no map to show; a failed send is logged at
// debug level only.
void Integration::SendCurrentMapToCartograph() {
  auto ws = Parts().ws_client;
  if (!ws || !ws->IsConnected()) return;
  const std::string map = map_state_.MapToShow();
  if (map.empty()) return;
  if (auto status = ws->SendMapChange(map); !status.ok()) {
    logger_.Debugf("Could not replay current map after reconnect: {}", status.error().message());
    return;
  }
  logger_.Info(fmt::format("🌐 Restored Cartograph map after reconnect: {}", map));
}

// An unknown name, or one whose catalogue entry has an empty normalized name, returns before
// MapState is touched. A known name is stored as its normalized name and sent at once only if the
// link is connected.
void Integration::SetManualMapOverride(const std::string& name) {
  std::string normalized;
  if (!name.empty()) {
    auto found = map_resolver_.FindByNameID(name);
    if (!found || found->normalized_name.empty()) {
      logger_.Warning(fmt::format("⚠️  Invalid map name for manual override: {}", name));
      return;
    }
    normalized = found->normalized_name;
  }
  map_state_.SetManualOverride(normalized);
  if (normalized.empty()) {
    logger_.Debug("🗺️  Manual map override cleared");
    return;
  }
  logger_.Info(fmt::format("🗺️  Manual map override set to: {}", normalized));
  auto ws = Parts().ws_client;
  if (ws && ws->IsConnected()) SendMapChange(ws, normalized);
}

std::string Integration::GetManualMapOverride() const { return map_state_.ManualOverride(); }

// Connects the existing link; it does not create one, so before Initialize it fails.
core::Status Integration::Connect() {
  auto ws = Parts().ws_client;
  if (!ws) return core::Error("WebSocket client not initialized");
  return ws->Connect();
}

void Integration::Disconnect() {
  if (auto ws = Parts().ws_client) ws->Disconnect();
}

// party_op_mutex_ keeps two joins or a join and a leave from interleaving. The previous client is
// detached from parts_ under the lock, so other threads stop using it at once, and is disconnected
// outside the lock; its disconnect result is ignored.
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
  // The handler is attached before Connect, so callbacks raised while connecting or joining
  // already reach the relay.
  client->SetEventHandler(std::make_shared<PartyEvents>(weak_from_this()));
  {
    std::lock_guard lock(parts_mutex_);
    // Published before Connect, so UpdatePosition and IsInParty see the client while it connects.
    parts_.party_client = client;
  }
  // Clears the slot only if it still holds this client, so any other client in the slot is left in
  // place.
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

// No client counts as success. The client stays in parts_ after disconnecting; IsInParty and
// GetPartyCode then answer from that client.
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

// The first pass runs without lifecycle_mutex_, which a start in progress may hold; the second
// pass under the lock stops anything published after the first copy was taken. ctx_ is never
// reset, so Initialize refuses to run after this.
core::Status Integration::Shutdown() {
  logger_.Info("🛑 Shutting down integration...");
  // A start in progress holds the life-cycle lock while it dials and checks
  // the token: cancel first and stop what it has published, so it ends soon.
  ctx_->Cancel();
  {
    Components started = Parts();
    if (started.ws_client) started.ws_client->Disconnect();
    if (started.tracker) started.tracker->Close();
    if (started.monitor) started.monitor->StopMonitoring();
  }
  std::lock_guard lifecycle(lifecycle_mutex_);
  Components parts = Parts();
  if (parts.monitor) parts.monitor->StopMonitoring();
  if (parts.ws_client) parts.ws_client->Disconnect();
  if (parts.watcher) parts.watcher->Stop();
  if (parts.tracker) parts.tracker->Close();
  if (parts.party_client) (void)parts.party_client->Disconnect();
  {
    std::lock_guard lock(admission_mutex_);
    // From here Guarded handlers return without running; those already admitted are awaited by the
    // Wait below.
    admitting_handlers_ = false;
  }
  running_handlers_->Wait();
  is_initialized_ = false;
  logger_.Info("✅ Shutdown complete");
  // Emitted before the table is replaced, so listeners registered up to now still receive
  // kEventShutdown.
  Emit(kEventShutdown);
  ClearEventHandlers();
  return core::Status::Ok();
}

// Reads without lifecycle_mutex_, so it answers during a start or a shutdown; running is set to
// true on every call.
IntegrationStatus Integration::Status() const {
  Components parts = Parts();
  const MapState::Snapshot maps = map_state_.Get();
  IntegrationStatus status;
  status.running = true;
  status.initialized = is_initialized_;
  status.connected = parts.ws_client ? parts.ws_client->IsConnected() : false;
  status.monitoring = parts.monitor ? parts.monitor->IsMonitoring() : false;
  status.current_map = maps.current_map;
  status.current_normalized_map = maps.current_normalized_map;
  status.manual_map_override = maps.manual_override;
  // Rebuilt from the catalogue on every call.
  for (const auto& row : map_resolver_.GetAllMaps()) status.available_maps.push_back({row.normalized_name, row.display_name});
  status.last_position = maps.last_position;
  status.last_update = maps.last_update;
  status.screenshot = parts.monitor ? parts.monitor->GetStatus() : core::Json(nullptr);
  status.websocket = parts.ws_client ? parts.ws_client->GetConnectionStats() : core::Json(nullptr);
  status.quest_tracking = parts.tracker ? parts.tracker->GetStats() : core::Json(nullptr);
  // Reports whether a remote id is configured, not the id itself.
  status.config = {config_.screenshot_dir, !config_.remote_id.empty(), config_.enable_quest_tracking,
                   config_.IsQuestTrackingConfigured()};
  return status;
}

// Starts from an empty JSON object and lets AppendJson fill it from the status record.
core::Json Integration::GetStatus() const {
  core::Json json = core::Json::object();
  AppendJson(Status(), json);
  return json;
}

}  // namespace skelda::integration
