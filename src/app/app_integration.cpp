// Starting, stopping and steering the integration, and relaying its events to the page.
#include <fmt/format.h>

#include "app/app.h"
#include "game/quest_notification.h"
#include "integration/integration.h"
#include "position/detector.h"

namespace skelda::app {

namespace {

// Shared error text for every call that needs a running integration, StopIntegration included.
const char* kNotRunning = "integration is not running";

}  // namespace

// lifecycle_mutex_ is held through Initialize, so a second start waits for the first to finish and
// then fails on is_running_.
core::Status App::StartIntegration() {
  // Starts are serialised; the state lock is held only to check and publish,
  // never while the integration dials, checks the token or reads the folder.
  std::lock_guard lifecycle(lifecycle_mutex_);
  // The configuration is copied before the state lock is taken, so the checks below run on one
  // snapshot even if a save lands meanwhile.
  const auto current_config = CurrentConfig();
  std::shared_ptr<integration::Integration> created;
  {
    std::unique_lock lock(state_mutex_);
    if (closing_) return core::Error("application is shutting down");
    if (is_running_) return core::Error("integration is already running");
    // Checked in this order, so with no configuration loaded the error is about the remote ID, not
    // the folder.
    if (!current_config || !config::IsRemoteIdSet(current_config->remote_id)) return core::Error("remote ID not configured");
    if (current_config->screenshot_dir.empty()) return core::Error("screenshot directory not configured");

    integration::Collaborators collaborators;
    collaborators.quest_storage_folder = services_.quest_storage_folder;
    if (services_.notifier_factory) collaborators.notifier_factory = services_.notifier_factory;
    // The local party supplies the factory its clients are made with, so its party traffic runs
    // through this integration.
    collaborators.party_client_factory = local_party_.ClientFactory();
    created = integration::Integration::New(*current_config, *this, *services_.clock, services_.endpoints.webmap_remote_url,
                                            collaborators);
    created->SetOverlayServer(overlay_.Sink());
    // Publishing the half-started integration in starting_ is what lets StopIntegration find and
    // abandon it while Initialize is still running.
    starting_ = created;
  }
  Info("Starting integration...");
  // Relays are installed before Initialize, so any event raised while it starts already reaches
  // the page.
  InstallRelays(*created);
  auto initialized = created->Initialize();
  {
    std::unique_lock lock(state_mutex_);
    // The integration is only adopted if starting_ still points at it; a failed Initialize clears
    // starting_ but leaves is_running_ false.
    if (starting_ == created) {
      starting_.reset();
      if (initialized.ok()) {
        integration_ = created;
        is_running_ = true;
      }
    } else {
      initialized = core::Error("integration start was cancelled");  // StopIntegration took it over
    }
  }
  if (!initialized.ok()) {
    Error(fmt::format("Failed to initialize integration: {}", initialized.error().message()));
    return initialized;
  }
  Info("Integration started successfully");
  Emit("integration:started", nullptr);
  return core::Status::Ok();
}

// The pending path runs without lifecycle_mutex_, which StartIntegration holds for the whole of
// Initialize; taking it first would make the stop wait for the start it means to cancel.
core::Status App::StopIntegration() {
  std::shared_ptr<integration::Integration> pending;
  {
    std::unique_lock lock(state_mutex_);
    pending = std::move(starting_);
    starting_.reset();
  }
  if (pending) {
    // A start in progress is abandoned: shutting its integration down ends
    // the dial, the token check and the folder walk it is waiting on.
    Info("Stopping integration...");
    (void)pending->Shutdown();
    Info("Integration stopped");
    Emit("integration:stopped", nullptr);
    return core::Status::Ok();
  }
  // Serialised with starts so a stop cannot interleave with a start's publication of integration_.
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::shared_ptr<integration::Integration> running;
  {
    std::unique_lock lock(state_mutex_);
    if (!is_running_) return core::Error(kNotRunning);
    running = std::move(integration_);
    // The state is cleared under the lock while Shutdown runs outside it, so status readers are
    // not blocked by a slow shutdown.
    integration_.reset();
    is_running_ = false;
  }
  Info("Stopping integration...");
  // A shutdown error is only logged; the stop still reports success and the page still hears
  // integration:stopped.
  if (running) {
    if (auto stopped = running->Shutdown(); !stopped.ok()) {
      Error(fmt::format("Error during shutdown: {}", stopped.error().message()));
    }
  }
  Info("Integration stopped");
  Emit("integration:stopped", nullptr);
  return core::Status::Ok();
}

std::shared_ptr<integration::Integration> App::RunningIntegration() const {
  std::shared_lock lock(state_mutex_);
  // Null during a start in progress too, since integration_ is set only after Initialize succeeds.
  return is_running_ ? integration_ : nullptr;
}

core::Status App::SetManualMapOverride(const std::string& map) {
  auto running = RunningIntegration();
  if (!running) return core::Error(kNotRunning);
  running->SetManualMapOverride(map);
  // Read back from the integration, so the log, overlay and event carry the value it actually
  // kept; an empty result leaves the overlay's map unchanged.
  std::string now = running->GetManualMapOverride();
  if (!now.empty()) overlay_.SetCurrentMap(now);
  Info(fmt::format("Manual map override set to: {}", now));
  Emit("map:manualOverride", core::Json{{"map", now}});
  return core::Status::Ok();
}

core::Status App::ClearManualMapOverride() {
  auto running = RunningIntegration();
  if (!running) return core::Error(kNotRunning);
  // Clearing is an empty override; the overlay keeps whatever map it last showed.
  running->SetManualMapOverride("");
  Debug("Manual map override cleared");
  Emit("map:manualOverride", core::Json{{"map", ""}});
  return core::Status::Ok();
}

core::Status App::InjectPosition(double x, double y, double z, double rotation, const std::string& map) {
  auto running = RunningIntegration();
  if (!running) return core::Error(kNotRunning);
  Info(fmt::format("💉 Injecting position: {:.2f}, {:.2f}, {:.2f} on {}", x, y, z, map));
  position::PositionData position;
  position.x = x;
  position.y = y;
  position.z = z;
  position.rotation = rotation;
  position.map = map;
  (void)central_party_.SendPositionToParty(map, x, y, z, rotation);
  return running->InjectPosition(position);
}

// With remote ID "abc" and current map "customs" the URL is site + "/map/customs?connection=abc";
// with no map, site + "/?connection=abc"; with no remote ID, site + "/". A failure to open is only
// written to the standard log and the call still succeeds.
core::Status App::OpenCartographMap() {
  const auto current_config = CurrentConfig();
  const std::string site = WebMapSite();
  std::string remote_id;
  if (current_config) remote_id = current_config->remote_id;
  std::string url = site + "/";
  if (config::IsRemoteIdSet(remote_id)) {
    const std::string map = CurrentMapForLinks();
    url = (map.empty() ? site + "/" : site + "/map/" + map) + "?connection=" + remote_id;
  }
  if (auto opened = services_.open_url(url); !opened.ok()) {
    core::WriteStandardLog(fmt::format("Could not open URL: {}", opened.error().message()));
  }
  return core::Status::Ok();
}

// A failed auto-start is logged and not returned, so start-up continues without the integration.
void App::AutoStartIntegration() {
  const auto current_config = CurrentConfig();
  bool should_start = false;
  should_start = current_config && current_config->ShouldAutoStart();
  if (!should_start) return;
  Info("Auto-connect enabled, starting integration...");
  if (auto started = StartIntegration(); !started.ok()) {
    Error(fmt::format("Failed to auto-start integration: {}", started.error().message()));
  }
}

void App::InstallRelays(integration::Integration& integration) {
  // Relays run on tasks of their own and may still be queued when the
  // integration stops; the gate keeps them off an App that has shut down.
  // One strand for every relay: the page hears the integration's events in
  // the order they happened.
  RelayInstaller relay = [&integration, gate = relay_gate_, strand = core::Strand::Create()](const std::string& event,
                                                                                    core::EventCallback callback) {
    integration.OnEvent(
        event,
        [gate, callback = std::move(callback)](const std::any& payload) { gate->Run([&] { callback(payload); }); },
        strand);
  };
  relay(integration::kEventConnected, [this](const std::any&) {
    Info("WebSocket connected");
    Emit("integration:connected", nullptr);
  });
  relay(integration::kEventDisconnected, [this](const std::any&) {
    Info("WebSocket disconnected");
    Emit("integration:disconnected", nullptr);
  });
  // A payload that is not a string still produces the event, carrying null, but leaves the
  // overlay's map untouched.
  relay(integration::kEventMapDetected, [this](const std::any& payload) {
    const auto* map = core::PayloadAs<std::string>(payload);
    if (map != nullptr) {
      Info(fmt::format("Map detected: {}", *map));
      overlay_.SetCurrentMap(*map);
    }
    Emit("integration:mapDetected", map ? core::Json(*map) : core::Json(nullptr));
  });
  relay(integration::kEventScreenshotProcessed, [this](const std::any& payload) {
    const auto* result = core::PayloadAs<integration::ScreenshotResult>(payload);
    // An unreadable payload emits nothing; a failed result is still emitted, but only a success
    // with position data moves the overlay marker.
    if (result == nullptr) return;
    if (result->success && result->position_data) {
      const auto& p = *result->position_data;
      Debugf("Screenshot processed: {:.2f}, {:.2f}, {:.2f} on {}", p.x, p.y, p.z, p.map);
      overlay_.SetSelfPosition(p);
    }
    Emit("integration:screenshotProcessed", integration::ToJson(*result));
  });
  relay(integration::kEventQuestStatusChanged, [this](const std::any& payload) {
    Info("Quest status changed");
    const auto* event = core::PayloadAs<game::QuestEvent>(payload);
    Emit("integration:questStatusChanged", event ? game::ToJson(*event) : core::Json(nullptr));
  });
  relay(integration::kEventError, [this](const std::any& payload) {
    std::string text;
    // A string payload is logged as it is; a core::Error gets the "Integration error:" prefix, and
    // any other payload becomes "unknown error".
    if (const auto* s = core::PayloadAs<std::string>(payload)) {
      text = *s;
      Error(text);
    } else {
      const auto* e = core::PayloadAs<core::Error>(payload);
      text = e ? e->message() : "unknown error";
      Error(fmt::format("Integration error: {}", text));
    }
    Emit("integration:error", text);
  });
  local_party_.InstallRelays(relay);
  // Every position the integration processed also goes to the central party.
  relay(integration::kEventScreenshotProcessed, [this](const std::any& payload) {
    const auto* result = core::PayloadAs<integration::ScreenshotResult>(payload);
    if (result != nullptr && result->success && result->position_data) {
      central_party_.SendProcessedPositionToParty(*result->position_data);
    }
  });
}

}  // namespace skelda::app
