// App: the application object that the window shell binds to the page.
//
// It composes the services by area — the configuration store, the log,
// notices, updates, screenshot automation, the overlay, the hosted, local and
// central parties — which own their state, locks and bound methods, and keeps
// the start-up and shutdown order; the integration and the map window are
// still its own. It is the sender of named events to the page; its logger is
// the application log. Every public method may be called from any thread;
// bound methods run concurrently on the task pool. The state lock guards the
// integration and is never held across network or disk I/O, so status and
// configuration calls always answer; the log has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_log.h"
#include "app/app_services.h"
#include "app/central_party_service.h"
#include "app/config_store.h"
#include "app/hosted_party.h"
#include "app/hosted_party_service.h"
#include "app/local_party_service.h"
#include "app/log_buffer.h"
#include "app/map_window_launcher.h"
#include "app/notice_service.h"
#include "app/overlay_service.h"
#include "app/relay_gate.h"
#include "app/screenshot_automation.h"
#include "app/update_service.h"
#include "autoscreenshot/controller.h"
#include "bridge/registry.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "platform/dialogs.h"
#include "platform/folder_notifier.h"
#include "platform/process.h"
#include "screenshotcleanup/manager.h"

#include "integration/collaborators.h"
#include "integration/status.h"

namespace skelda::integration {
class Integration;
}

namespace skelda::app {

// What GetStatus reports: the application's own facts and the integration's
// record (IntegrationStatus::Stopped while none runs).
struct ApplicationStatus {
  bool is_running = false;
  bool is_configured = false;
  bool has_screenshot_dir = false;
  bool has_logs_dir = false;
  integration::IntegrationStatus integration;
};
core::Json ToJson(const ApplicationStatus& status);

class App : public core::Logger, private MapWindowLinks {
 public:
  App(std::string data_dir, AppServices services);
  ~App() override;

  // Life-cycle callbacks of the window shell. `events` receives the events to
  // the page from now on (events before Startup are dropped). Startup returns
  // once the configuration is loaded and the services run; an automatic start
  // of the integration (which may wait on the network) goes on in the
  // background, and Shutdown ends it.
  void Startup(bridge::EventSink* events);
  void Shutdown();
  void DomReady() {}
  bool BeforeClose() { return false; }

  // Binds every exported method to `registry`.
  void BindMethods(bridge::Registry& registry);

  // core::Logger: the application log (memory, standard error, the page).
  void Debug(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  bool DebugEnabled() const override;

  // Configuration: the one store every change goes through.
  ConfigStore& Configuration() { return config_store_; }
  std::string GetDataDir() const;

  // The memory log, and a barrier: every line so far is on standard error and sent to the page.
  LogBuffer& Log() { return log_.Buffer(); }
  void FlushLog() { log_.Flush(); }

  // Integration.
  core::Status StartIntegration();
  core::Status StopIntegration();
  bool IsRunning() const;
  ApplicationStatus Status() const;
  // Status() as the page reads it.
  core::Json GetStatus() const;
  core::Status SetManualMapOverride(const std::string& map);
  core::Status ClearManualMapOverride();
  core::Status InjectPosition(double x, double y, double z, double rotation, const std::string& map);
  core::Status TestConnection();
  // Opens the web map in the browser on the current map, joined to the remote ID.
  core::Status OpenCartographMap() override;

  // TarkovTracker, with the saved settings.
  core::Status ValidateQuestToken();
  core::Result<core::Json> GetQuestProgress();

  // Links.
  core::Status OpenURL(const std::string& url);
  core::Status OpenCartographBrowser();

  // Setup assistance: finding, choosing, inspecting and opening the game's folders.
  core::Result<std::string> GetDefaultScreenshotDir() const;
  core::Result<std::string> GetDefaultLogsDir() const;
  core::Result<std::string> SelectScreenshotDirectory();
  core::Result<std::string> SelectLogsDirectory();
  core::Result<std::string> SelectScreenshotFileDirectory();
  core::Result<core::Json> InspectSetupDirectory(const std::string& path, const std::string& kind) const;
  core::Status OpenSetupDirectory(const std::string& kind);
  core::Status OpenSetupDocuments();

  // The overlay server's port (0 while none listens).
  std::uint16_t OverlayPort() const override { return overlay_.Port(); }
  // The hosted party's state as the page handed it over last.
  std::optional<HostedPartyState> HostedParty() const { return hosted_party_.Current(); }

  static core::Json GetAvailableMaps();
  static std::string GetVersion();
  static std::string GetPlatform();

 private:
  void Emit(const std::string& event, core::Json data);
  void AutoStartIntegration();
  // The web map site's origin, without a trailing slash.
  std::string WebMapSite() const;
  void InstallRelays(integration::Integration& integration);
  void BindSetupMethods(bridge::Registry& registry);
  // The configured folder of a kind ("" when none), read under the state lock.
  std::string ConfiguredFolder(bool logs) const;
  // MapWindowLinks.
  std::string RemoteIdForLinks() const override;
  std::string CurrentMapForLinks() const override;
  // The current configuration record (null before start-up loaded it).
  ConfigStore::Snapshot CurrentConfig() const { return config_store_.Current(); }

  const std::string data_dir_;
  AppServices services_;
  // The page's events, through the sink that Startup was given.
  class PageEvents final : public bridge::EventSink {
   public:
    void Emit(const std::string& event, const core::Json& data) override {
      if (auto* target = sink.load()) target->Emit(event, data);
    }
    std::atomic<bridge::EventSink*> sink{nullptr};
  };
  PageEvents events_;
  AppLog log_;
  const std::shared_ptr<RelayGate> relay_gate_ = RelayGate::Create();
  ConfigStore config_store_;
  NoticeService notices_;
  UpdateService updates_;
  ScreenshotAutomation screenshots_;
  MapWindowLauncher map_window_;
  OverlayService overlay_;
  HostedPartyService hosted_party_{overlay_};
  LocalPartyService local_party_;
  CentralPartyService central_party_;

  // The integration that runs, or nullptr.
  std::shared_ptr<integration::Integration> RunningIntegration() const;

  // Serialises StartIntegration and StopIntegration of a running integration;
  // never taken by status or configuration calls.
  std::mutex lifecycle_mutex_;
  // Held only to read or publish; never across I/O.
  mutable std::shared_mutex state_mutex_;
  bool is_running_ = false;
  std::shared_ptr<integration::Integration> integration_;
  // The integration being initialised, until it is published or abandoned.
  std::shared_ptr<integration::Integration> starting_;
  // Set at shutdown: no integration starts afterwards.
  bool closing_ = false;
  // The background start of the integration at start-up.
  const std::shared_ptr<core::WaitGroup> background_ = std::make_shared<core::WaitGroup>();


};

}  // namespace skelda::app
