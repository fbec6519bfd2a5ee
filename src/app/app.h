// App: the application object that the window shell binds to the page.
//
// It owns the configuration, the in-memory log, the integration and the
// long-lived services, runs start-up and shutdown, and is the only sender of
// named events to the page. Every public method may be called from any
// thread; bound methods run concurrently on the task pool. The state lock
// guards the configuration and the integration and is never held across
// network or disk I/O, so status and configuration calls always answer; the
// log has its own lock.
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

#include "app/hosted_party.h"
#include "app/log_buffer.h"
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
class OverlaySink;
}
namespace skelda::overlay {
class Server;
}
namespace skelda::position {
struct PositionData;
}
namespace skelda::updater {
class Updater;
class BackgroundChecker;
class ReleaseNotes;
struct ReleaseHost;
struct UpdateInfo;
}
namespace skelda::notice {
class Fetcher;
}
namespace skelda::party {
class Server;
class CentralClient;
}
namespace skelda::position {
struct PositionData;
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

// Operating-system facilities the App uses; tests hand in fakes.
struct AppServices {
  std::function<core::Status(const std::string& url)> open_url;
  // Opens a folder in the file manager.
  std::function<core::Status(const std::string& folder)> open_folder;
  // The window's dialogs; none in a run without a window, where every dialog answers as cancelled.
  platform::Dialogs* dialogs = nullptr;
  core::Clock* clock = nullptr;
  // Addresses of the outside services.
  config::Endpoints endpoints;
  // Where the quest tracker keeps its record of sent quests (the executable's folder).
  std::string quest_storage_folder;
  // The screenshot folder's change notifier; the platform's when empty.
  platform::FolderNotifierFactory notifier_factory;
  // Updates: the running executable (empty: looked up), the arguments a
  // restart passes on, and seams for replacing and restarting it (empty: the
  // platform's). `quit` ends the window shell after a restart was arranged
  // (empty: SIGTERM to this process).
  std::string executable_path;
  std::vector<std::string> arguments;
  std::function<core::Status(const std::string& path, std::string_view content)> replace_executable;
  std::function<core::Status(const std::string& executable, const std::vector<std::string>& arguments)> restart;
  std::function<void()> quit;
  // Starts the map-window process (empty: the platform's).
  std::function<core::Result<std::shared_ptr<platform::ChildProcess>>(
      const std::string& executable, const std::vector<std::string>& arguments,
      const std::vector<std::string>& environment)>
      start_process;
  // Presses the screenshot key for automatic screenshots; the platform's when null.
  std::shared_ptr<autoscreenshot::Driver> input_driver;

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
  ApplicationStatus Status() const;
  // Status() as the page reads it.
  core::Json GetStatus() const;
  core::Status SetManualMapOverride(const std::string& map);
  core::Status ClearManualMapOverride();
  core::Status InjectPosition(double x, double y, double z, double rotation, const std::string& map);
  core::Status TestConnection();
  // Opens the web map in the browser on the current map, joined to the remote ID.
  core::Status OpenCartographMap();
  // Starts the map window as a child process (at most one), or opens the web
  // map in the browser when it cannot be started.
  core::Status OpenMapWindow();

  // TarkovTracker, with the saved settings.
  core::Status ValidateQuestToken();
  core::Result<core::Json> GetQuestProgress();

  // Automatic screenshots: answers the settings as normalised and saved.
  core::Result<autoscreenshot::Settings> SetAutoScreenshotSettings(const autoscreenshot::Settings& settings);
  autoscreenshot::Status GetAutoScreenshotStatus() const;
  // Screenshot cleanup.
  core::Status SetScreenshotCleanupEnabled(bool enabled);
  screenshotcleanup::Status GetScreenshotCleanupStatus() const;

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

  // Updates.
  core::Json GetUpdateStatus() const;
  core::Result<core::Json> CheckForUpdates();
  core::Status DownloadUpdate(const std::string& version);
  core::Status SetUpdateChannel(const std::string& channel);
  core::Result<core::Json> ListBetaVersions();
  core::Status SetAutoUpdateCheck(bool enabled);
  core::Status OpenReleaseURL();
  core::Status RestartApplication();

  // Release notes.
  core::Result<core::Json> GetSavedReleaseNotes(const std::string& version);
  core::Result<core::Json> RefreshReleaseNotes(const std::string& version);
  core::Status OpenReleaseNotesLink(const std::string& link);

  // Notices.
  core::Json GetActiveNotices() const;
  core::Status DismissNotice(const std::string& id);

  // Overlay (app_overlay.cpp): the server's port (0 while none listens), the
  // hosted party's state from the page, and the answer to a page's waypoint request.
  std::uint16_t OverlayPort() const;
  core::Status ApplyHostedPartyState(const HostedPartyState& state);
  std::optional<HostedPartyState> HostedParty() const;
  core::Status CompleteWaypointAction(const std::string& request_id, const std::string& error);

  // Local-network party (app_party.cpp): hosting a party server on this
  // machine, joining one through the integration's party client, and queries.
  core::Result<std::string> StartPartyServer();
  core::Status StopPartyServer();
  core::Status JoinParty(const std::string& server_url, const std::string& party_code);
  core::Status LeaveParty();
  core::Json GetPartyStatus() const;
  core::Json GetPartyMembers() const;
  core::Json GetPartyServerInfo();
  core::Result<std::string> GetPublicIP() const;

  // Central party service (app_central.cpp): friends, parties, invitations
  // and positions, with a cached picture of them for the page.
  core::Status ConnectToPartyServer(const std::string& display_name);
  core::Status DisconnectFromPartyServer();
  core::Result<std::string> CreateCentralParty();
  core::Status JoinCentralParty(const std::string& code);
  core::Status LeaveCentralParty();
  core::Json GetCentralPartyStatus() const;
  core::Json GetCentralPartyMembers() const;
  core::Result<core::Json> GetFriends();
  core::Status AddFriend(const std::string& client_id);
  core::Status RemoveFriend(const std::string& client_id);
  core::Status AcceptFriendRequest(const std::string& client_id);
  core::Status DeclineFriendRequest(const std::string& client_id);
  core::Status CancelFriendRequest(const std::string& client_id);
  core::Status GetPendingFriendRequests();
  core::Json GetIncomingFriendRequests() const;
  core::Json GetOutgoingFriendRequests() const;
  core::Status InviteFriendToParty(const std::string& client_id);
  core::Status CancelPartyInvite(const std::string& client_id);
  core::Json GetPendingInvites() const;
  core::Status SendPositionToParty(const std::string& map, double x, double y, double z, double rotation);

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
  // Registers one relay of an integration event (see InstallRelays).
  using RelayInstaller = std::function<void(const std::string& event, core::EventCallback callback)>;
  void CloseRelayGate();
  void BindSetupMethods(bridge::Registry& registry);
  // The configured folder of a kind ("" when none), read under the state lock.
  std::string ConfiguredFolder(bool logs) const;
  // The map that links to the web map open: the detected one, else the manual choice ("" for none).
  std::string CurrentMapForLinks() const;
  // Kills the map-window child and waits for its watcher; no child starts afterwards.
  void StopMapWindow();
  // Creates the automatic-screenshot controller and the cleanup manager and
  // configures them from the current configuration; StopScreenshotControllers
  // stops both and waits for their loops.
  void StartScreenshotControllers();
  void StopScreenshotControllers();
  // Before a configuration is written: with cleanup switched on, its folder must open.
  core::Status CheckCleanupFolder(const config::Config& record);
  // After it is written: hands its settings to both controllers.
  core::Status ApplyScreenshotSettings(const config::Config& record);
  // Makes `config` current; callers hold state_mutex_ for writing.
  void SetCurrentConfig(config::Config config);
  // Applies `change` to the current configuration and answers the result
  // (none before a configuration is loaded); SaveChangedConfig also saves it.
  std::optional<config::Config> ChangeConfig(const std::function<void(config::Config&)>& change);
  core::Status SaveChangedConfig(const std::function<void(config::Config&)>& change);

  // Local party (app_party.cpp).
  integration::PartyClientFactory MakePartyClientFactory();
  void InstallPartyRelays(const RelayInstaller& relay);
  void BindPartyMethods(bridge::Registry& registry);
  void StopPartyServerAtShutdown();

  // Central party (app_central.cpp).
  class CentralPartyEvents;
  void BindCentralPartyMethods(bridge::Registry& registry);
  // The client when the precondition holds (registered, or in a party), else
  // nullptr with `refusal` set.
  std::shared_ptr<party::CentralClient> CentralClientFor(bool need_party, core::Status& refusal) const;
  core::Status AnswerPartyInvite(const std::string& code, bool accept);
  // SendPositionToParty for a processed screenshot; failures in a party are logged.
  void SendProcessedPositionToParty(const position::PositionData& position);
  // Disconnects the central client and waits for its tasks; none connects afterwards.
  void StopCentralParty();
  // Ends a central connect still dialling; `for_good` also refuses every later connect.
  void EndCentralDial(bool for_good);

  // Updates (app_updates.cpp) and notices (app_notices.cpp).
  void StartUpdates();
  void StopUpdates();
  updater::ReleaseHost ReleaseHostSettings() const;
  std::shared_ptr<updater::Updater> CurrentUpdater() const;
  void BindUpdateMethods(bridge::Registry& registry);
  void RememberOfferedRelease(const updater::UpdateInfo& info);
  // Overlay (app_overlay.cpp).
  void StartOverlay();
  void StopOverlay();
  std::shared_ptr<overlay::Server> Overlay() const;
  // The integration's view of the overlay, or nullptr; callers hold state_mutex_.
  std::shared_ptr<integration::OverlaySink> OverlaySinkLocked() const;
  void OnRemoteIDCaptured(const std::string& id);
  void TellOverlayMap(const std::string& map);
  void TellOverlaySelfPosition(const position::PositionData& position);
  void BindOverlayMethods(bridge::Registry& registry);
  void StartNotices();
  void StopNotices();
  void EmitNoticesIfChanged();
  void BindNoticeMethods(bridge::Registry& registry);

  const std::string data_dir_;
  AppServices services_;
  LogBuffer log_;
  std::atomic<bridge::EventSink*> events_{nullptr};

  // The integration that runs, or nullptr.
  std::shared_ptr<integration::Integration> RunningIntegration() const;

  // Serialises StartIntegration and StopIntegration of a running integration;
  // never taken by status or configuration calls.
  std::mutex lifecycle_mutex_;
  // Held only to read or publish; never across I/O.
  mutable std::shared_mutex state_mutex_;
  std::optional<config::Config> config_;
  bool is_running_ = false;
  std::shared_ptr<integration::Integration> integration_;
  // The integration being initialised, until it is published or abandoned.
  std::shared_ptr<integration::Integration> starting_;

  // Closed at shutdown; relays of integration events run only while it is open.
  struct RelayGate {
    std::shared_mutex mutex;
    bool open = true;
  };
  const std::shared_ptr<RelayGate> relay_gate_ = std::make_shared<RelayGate>();

  mutable std::mutex controllers_mutex_;  // over the two pointers only
  std::shared_ptr<autoscreenshot::Controller> auto_screenshot_;
  std::shared_ptr<screenshotcleanup::Manager> screenshot_cleanup_;

  std::mutex config_save_mutex_;
  // Mirrors of the configuration that the log reads without the state lock.
  std::atomic<bool> debug_logging_{false};
  mutable std::mutex secret_mutex_;
  std::string tracker_token_;

  const std::unique_ptr<updater::ReleaseNotes> release_notes_;
  mutable std::shared_mutex updates_mutex_;
  std::shared_ptr<updater::Updater> updater_;
  std::shared_ptr<updater::BackgroundChecker> update_checker_;

  mutable std::mutex notices_mutex_;
  std::shared_ptr<notice::Fetcher> notice_fetcher_;
  core::Json last_notices_;  // the list last sent as notice:updated
  std::mutex dismiss_mutex_;

  // Under state_mutex_: the overlay server while it runs, and the last hosted-party state kept.
  std::shared_ptr<overlay::Server> overlay_;
  std::optional<HostedPartyState> hosted_party_;
  // Serialises ApplyHostedPartyState from the swap to its last overlay message.
  std::mutex hosted_party_apply_mutex_;

  // Local party. Hosting changes are serialised by party_server_mutex_ (never
  // taken by status calls); the fields after it are guarded by state_mutex_.
  std::mutex party_server_mutex_;
  bool party_server_closed_ = false;  // set at shutdown, under party_server_mutex_
  std::shared_ptr<party::Server> party_server_;
  bool is_hosting_party_ = false;
  std::string current_party_code_;
  // Members of the joined party, kept by the party relays.
  std::vector<core::Json> party_members_;

  // Central party: connects and disconnects are serialised by
  // central_connect_mutex_ (never taken by status calls); central_ is
  // guarded by state_mutex_.
  struct CentralParty {
    std::shared_ptr<party::CentralClient> client;
    // The client of a connect still dialling, for a disconnect or shutdown to abort.
    std::shared_ptr<party::CentralClient> dialling;
    bool closed = false;  // at shutdown: no connect begins afterwards
    // Moves on with every new client and every disconnect: callbacks of
    // another generation's client change nothing.
    std::uint64_t generation = 0;
    std::string own_client_id, own_display_name;  // as registered
    bool connected = false;
    bool registered = false;
    bool in_party = false;
    std::string party_code;
    bool is_host = false;
    std::vector<core::Json> members, friends, pending_invites, incoming_requests, outgoing_requests;
    // Clears the party part (code, leadership, members).
    void LeaveParty();
  };
  std::mutex central_connect_mutex_;
  CentralParty central_;

  // The map-window child while it runs; guards nothing else.
  std::mutex map_window_mutex_;
  std::shared_ptr<platform::ChildProcess> map_window_;
  bool map_window_closed_ = false;  // set at shutdown
  // The tasks that wait for a child to end.
  const std::shared_ptr<core::WaitGroup> map_window_watchers_ = std::make_shared<core::WaitGroup>();
};

}  // namespace skelda::app
