// Integration: wires the screenshot pipeline, the game log watcher, the quest
// tracker, the web map's remote-control link, the local party client and the
// overlay together.
//
// A game screenshot becomes a position (position detector); the position gets
// a map from the game's logs, else from the file name, else from the user's
// manual choice; it goes to the web map, the local party and the overlay;
// the screenshot file is deleted. A screenshot is deleted only once its
// position was used or deliberately throttled: one that yields no position,
// or no map, is reported and kept for the user. Map changes seen in the logs
// move the web map; quest changes go to the quest tracker. The application creates one
// integration per start, relays its events to the user interface and
// discards it after Shutdown; an integration is not started twice.
//
// Events (owner words "integration"): the kEvent constants below, each with
// its payload; the party client's callbacks become "party:welcome",
// "party:memberJoined", "party:memberLeft", "party:positionReceived",
// "party:error" (core::Json: the party message) and "party:disconnected".
// Callbacks run on pool tasks; those registered on one strand receive the
// events in the order the integration emitted them.
//
// The work is split in pieces with headers of their own: ChooseMap
// (map_choice.h), the map and position state (map_state.h), the screenshot
// pipeline (screenshot_pipeline.h), the party relay (party_relay.h) and the
// status record (status.h).
//
// Thread-safety: shared-pointer owned; every member may be called from any
// thread. No lock is held while a peer is dialled, sent to or waited on, so
// Status always answers. Shutdown may run while Initialize is still dialling
// and ends it early; it stops every component and waits for the handlers the
// integration installed on them; afterwards none of them runs. The logger
// and the clock must outlive the integration and its event callbacks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "maps/catalogue.h"
#include "integration/collaborators.h"
#include "integration/map_state.h"
#include "integration/party_relay.h"
#include "integration/screenshot_pipeline.h"
#include "integration/status.h"
#include "monitor/screenshot_monitor.h"
#include "platform/file_system.h"
#include "platform/folder_notifier.h"
#include "position/detector.h"

namespace skelda::game {
class Watcher;
}
namespace skelda::tracker {
class QuestTracker;
}
namespace skelda::websocket {
class Client;
}

namespace skelda::integration {

inline constexpr char kEventInitialized[] = "initialized";                        // none
inline constexpr char kEventConnected[] = "connected";                            // none
inline constexpr char kEventDisconnected[] = "disconnected";                      // none
inline constexpr char kEventError[] = "error";                                    // core::Error
inline constexpr char kEventMonitorReady[] = "monitorReady";                      // none
inline constexpr char kEventExistingFilesProcessed[] = "existingFilesProcessed";  // int
inline constexpr char kEventScreenshotProcessed[] = "screenshotProcessed";        // ScreenshotResult
inline constexpr char kEventMapDetected[] = "mapDetected";                        // std::string: normalized map
inline constexpr char kEventRaidStarted[] = "raidStarted";                        // game::RaidEvent
inline constexpr char kEventRaidEnded[] = "raidEnded";                            // game::RaidEvent
inline constexpr char kEventRaidExited[] = "raidExited";                          // game::RaidInfo
inline constexpr char kEventQuestStatusChanged[] = "questStatusChanged";          // game::QuestEvent
inline constexpr char kEventMapRequested[] = "mapRequested";                      // core::Json: the map or null
inline constexpr char kEventShutdown[] = "shutdown";                              // none

// What the integration is handed besides the configuration.
struct Collaborators {
  // Where the quest tracker keeps processed_quests.json (the executable's
  // folder in the application; the working folder when empty).
  std::string quest_storage_folder;
  // Makes local party clients; without it joining a local party fails.
  PartyClientFactory party_client_factory;
  // Makes the screenshot folder's change notifier.
  platform::FolderNotifierFactory notifier_factory = platform::NewFolderNotifier;
  // Where screenshots are deleted.
  platform::FileSystem* files = &platform::DefaultFileSystem();
};

class Integration : public std::enable_shared_from_this<Integration> {
 public:
  // Nothing is started. `remote_control_url` is the web map's remote-control
  // endpoint (config::Endpoints::Get().webmap_remote_url in the application).
  static std::shared_ptr<Integration> New(config::Config config, core::Logger& logger, core::Clock& clock,
                                          std::string remote_control_url, Collaborators collaborators = {});
  ~Integration();
  Integration(const Integration&) = delete;
  Integration& operator=(const Integration&) = delete;

  void SetOverlayServer(std::shared_ptr<OverlaySink> overlay);
  std::shared_ptr<OverlaySink> GetOverlayServer() const;
  const maps::MapCatalogue& GetMapResolver() const { return map_resolver_; }

  // Creates and starts the components. Fails with "failed to start game
  // watcher: ..." or "failed to start screenshot monitoring: ..."; what it
  // had started is stopped again. A failed first connection of the web map
  // link does not fail it: the link keeps trying. After Shutdown it fails
  // with "integration has been shut down".
  core::Status Initialize();
  // Stops everything; always succeeds.
  core::Status Shutdown();

  // Sends a position by hand; its map is used unchanged.
  core::Status InjectPosition(const position::PositionData& position);

  // A map name id or normalized name; empty clears the override. A name the
  // catalogue does not know is refused with a warning and changes nothing.
  void SetManualMapOverride(const std::string& name);
  std::string GetManualMapOverride() const;

  // The web map link: "WebSocket client not initialized" before Initialize.
  core::Status Connect();
  void Disconnect();

  // Local party.
  core::Status ConnectToParty(const std::string& server_url, const std::string& party_code,
                              const std::string& display_name);
  core::Status DisconnectFromParty();
  bool IsInParty() const;
  std::string GetPartyCode() const;

  IntegrationStatus Status() const;
  // Status() as the page reads it.
  core::Json GetStatus() const;

  // Callbacks registered on one strand receive their events in emission order.
  void OnEvent(const std::string& name, core::EventCallback callback, std::shared_ptr<core::Strand> strand = nullptr);
  // Replaces the handler table by an empty one.
  void ClearEventHandlers();

 private:
  class PartyEvents;
  struct Components {
    std::shared_ptr<websocket::Client> ws_client;
    std::shared_ptr<monitor::ScreenshotMonitor> monitor;
    std::shared_ptr<game::Watcher> watcher;
    std::shared_ptr<tracker::QuestTracker> tracker;
    std::shared_ptr<PartyClient> party_client;
    std::shared_ptr<OverlaySink> overlay;
  };

  Integration(config::Config config, core::Logger& logger, core::Clock& clock, std::string remote_control_url,
              Collaborators collaborators);

  Components Parts() const;
  // Wraps a handler so that it runs only while the integration lives and has
  // not been shut down, and so that Shutdown can wait for it.
  core::EventCallback Guarded(std::function<void(Integration&, const std::any&)> handler);
  void InstallHandlers(const Components& parts);
  void StopStarted(const Components& parts);

  void HandleNewScreenshot(const monitor::FileInfo& file);
  core::Status UpdatePosition(const position::PositionData& position);
  void SendCurrentMapToCartograph();
  void SendMapChange(const std::shared_ptr<websocket::Client>& link, const std::string& map);
  void HandleMapLoaded(const std::any& payload);
  void HandleQuestEvent(const std::any& payload);
  void Emit(const std::string& name, std::any payload = {});

  const config::Config config_;
  core::Logger& logger_;
  core::Clock& clock_;
  const std::string remote_control_url_;
  const Collaborators collaborators_;
  const maps::MapCatalogue& map_resolver_ = maps::GameCatalogue();
  const position::Detector detector_;
  // Cancelled by Shutdown.
  const std::shared_ptr<core::Context> ctx_ = core::Context::Create();

  mutable std::shared_mutex handler_mutex_;  // guards the pointer, not the table
  std::shared_ptr<core::EventTable> event_handlers_;

  mutable std::mutex parts_mutex_;  // guards parts_
  Components parts_;
  std::mutex party_op_mutex_;  // one party join or leave at a time

  MapState map_state_;
  ScreenshotPipeline pipeline_;
  PartyRelay party_relay_;
  std::atomic<bool> is_initialized_{false};

  std::mutex lifecycle_mutex_;  // serialises Initialize and Shutdown

  // The handlers installed on the components that are running; Shutdown
  // stops admitting new ones, then waits for these.
  const std::shared_ptr<core::WaitGroup> running_handlers_ = std::make_shared<core::WaitGroup>();
  std::mutex admission_mutex_;  // guards the flag below
  bool admitting_handlers_ = true;
};

}  // namespace skelda::integration
