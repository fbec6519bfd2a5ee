// App: the application object that the window shell binds to the page.
//
// It owns the configuration, the in-memory log, the integration and the
// long-lived services, runs start-up and shutdown, and is the only sender of
// named events to the page. Every public method may be called from any
// thread; bound methods run concurrently on the task pool. The state lock
// guards the configuration and the integration; the log has its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/log_buffer.h"
#include "bridge/registry.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "platform/folder_notifier.h"

namespace skelda::integration {
class Integration;
}

namespace skelda::app {

// Operating-system facilities the App uses; tests hand in fakes.
struct AppServices {
  std::function<core::Status(const std::string& url)> open_url;
  core::Clock* clock = nullptr;
  // Addresses of the outside services.
  config::Endpoints endpoints;
  // Where the quest tracker keeps its record of sent quests (the executable's folder).
  std::string quest_storage_folder;
  // The screenshot folder's change notifier; the platform's when empty.
  platform::FolderNotifierFactory notifier_factory;

  static AppServices Default();
};

class App : public core::Logger {
 public:
  App(std::string data_dir, AppServices services);
  ~App() override;

  // Life-cycle callbacks of the window shell. `events` receives the events to
  // the page from now on (events before Startup are dropped).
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

  // Configuration.
  core::Json GetConfig() const;
  std::string GetDataDir() const;
  core::Status SaveConfig(const std::optional<config::Config>& config);

  // Log.
  core::Json GetLogs() const;
  core::Json GetLogStats() const;
  void ClearLogs();
  core::Result<std::string> ExportLogs();
  LogBuffer& Log() { return log_; }

  // Integration.
  core::Status StartIntegration();
  core::Status StopIntegration();
  bool IsRunning() const;
  core::Json GetStatus() const;
  core::Status SetManualMapOverride(const std::string& map);
  core::Status ClearManualMapOverride();
  core::Status InjectPosition(double x, double y, double z, double rotation, const std::string& map);
  core::Status TestConnection();
  // Opens the web map in the browser on the current map, joined to the remote ID.
  core::Status OpenCartographMap();

  // TarkovTracker, with the saved settings.
  core::Status ValidateQuestToken();
  core::Result<core::Json> GetQuestProgress();

  // Links.
  core::Status OpenURL(const std::string& url);
  core::Status OpenCartographBrowser();

  static core::Json GetAvailableMaps();
  static std::string GetVersion();
  static std::string GetPlatform();

 private:
  void Emit(const std::string& event, core::Json data);
  void Record(const char* level, const char* tag, std::string_view message);
  std::string Redact(std::string_view message) const;
  void LoadOrCreateConfig();
  void AutoStartIntegration();
  // The web map site's origin, without a trailing slash.
  std::string WebMapSite() const;
  void InstallRelays(integration::Integration& integration);
  void CloseRelayGate();
  // Makes `config` current; callers hold state_mutex_ for writing.
  void SetCurrentConfig(config::Config config);

  const std::string data_dir_;
  AppServices services_;
  LogBuffer log_;
  std::atomic<bridge::EventSink*> events_{nullptr};

  mutable std::shared_mutex state_mutex_;
  std::optional<config::Config> config_;
  bool is_running_ = false;
  std::shared_ptr<integration::Integration> integration_;

  // Closed at shutdown; relays of integration events run only while it is open.
  struct RelayGate {
    std::shared_mutex mutex;
    bool open = true;
  };
  const std::shared_ptr<RelayGate> relay_gate_ = std::make_shared<RelayGate>();

  std::mutex config_save_mutex_;
  // Mirrors of the configuration that the log reads without the state lock.
  std::atomic<bool> debug_logging_{false};
  mutable std::mutex secret_mutex_;
  std::string tracker_token_;
};

}  // namespace skelda::app
