/*
 * Implements the application object. The constructor wires every service around one clock, one
 * event sink and one configuration store. Startup and Shutdown start and stop those services in a
 * fixed sequence. The other methods report integration status and open links. The state lock is
 * held only to copy the running integration pointer, and status is read from that copy afterwards.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "app/data_dir.h"
#include "config/endpoints.h"
#include "core/strings.h"
#include "core/task_pool.h"
#include "maps/catalogue.h"
#include "integration/integration.h"
#include "core/timefmt.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "platform/opener.h"

namespace skelda::app {

namespace {

AppServices WithClock(AppServices services) {
  if (services.clock == nullptr) services.clock = &core::SystemClock();
  return services;
}

}  // namespace

// Production wiring: browser and folder openers from the platform layer, the system clock and the
// configured endpoints.
AppServices AppServices::Default() {
  AppServices services;
  services.open_url = [](const std::string& url) { return platform::OpenBrowserURL(url); };
  services.open_folder = [](const std::string& folder) { return platform::OpenFolder(folder); };
  services.clock = &core::SystemClock();
  services.endpoints = config::Endpoints::Get();
  auto exe = platform::ExecutablePath();
  // When the executable path cannot be read, the quest storage folder and the executable path both
  // keep their defaults.
  if (exe.ok()) {
    services.quest_storage_folder = platform::Utf8Path(platform::NativePath(*exe).parent_path());
    services.executable_path = *exe;  // known now, before an update replaces the file
  }
  return services;
}

// Members initialise in declaration order, which this list follows: services_ must exist before
// log_ dereferences its clock, and hosted_party_ (built from overlay_ by its default initialiser)
// before local_party_ takes it; the lambda reads the running integration only when called.
App::App(std::string data_dir, AppServices services)
    : data_dir_(std::move(data_dir)),
      services_(WithClock(std::move(services))),
      log_(data_dir_, *services_.clock, events_),
      config_store_(ConfigFilePath(data_dir_), log_),
      notices_(services_.endpoints.notices_url, config_store_, log_, events_, *services_.clock),
      updates_(services_, data_dir_, config_store_, log_, events_, relay_gate_),
      screenshots_(services_, config_store_, log_),
      map_window_(services_, *this, log_),
      overlay_(services_, config_store_, log_, log_.Buffer(), events_),
      local_party_(services_, config_store_, log_, events_, hosted_party_, [this] { return RunningIntegration(); }),
      central_party_(services_, config_store_, log_, events_, overlay_) {
  log_.Follow(config_store_);
}

// Runs the tail of Shutdown's sequence (parties, overlay, map window, relay gate), so these end on
// destruction whether or not Shutdown was called.
App::~App() {
  local_party_.Stop();
  central_party_.Stop();
  overlay_.Stop();
  map_window_.Stop();
  relay_gate_->Close();
}

// ---- logging ---------------------------------------------------------------

void App::Debug(std::string_view message) { log_.Debug(message); }
void App::Info(std::string_view message) { log_.Info(message); }
bool App::DebugEnabled() const { return log_.DebugEnabled(); }
void App::Warning(std::string_view message) { log_.Warning(message); }
void App::Error(std::string_view message) { log_.Error(message); }

void App::Emit(const std::string& event, core::Json data) { events_.Emit(event, data); }

// ---- life cycle --------------------------------------------------------------

void App::Startup(bridge::EventSink* events) {
  // The sink is stored first so the start-up log lines below already reach the page; events
  // emitted before this were dropped.
  events_.sink.store(events);
  Info("Application started");
  if (!data_dir_.empty()) Info(fmt::format("Data directory: {}", data_dir_));
  // Leftover atomic-write files are removed from the data directory before the configuration file
  // there is loaded.
  if (!data_dir_.empty()) (void)platform::RemoveStaleAtomicWriteFiles(platform::DefaultFileSystem(), data_dir_);
  config_store_.Load();
  updates_.Start();
  notices_.Start();
  screenshots_.Start();
  overlay_.Start();
  // The integration may wait on the network for a long time: the page's
  // configuration and status calls answer meanwhile.
  core::TaskPool::Shared().Submit(
      [this, running = std::make_shared<core::WaitGroup::Scope>(background_)] { AutoStartIntegration(); });
}

void App::Shutdown() {
  Info("Application shutting down");
  screenshots_.Stop();
  notices_.Stop();
  bool active;
  {
    // Setting closing_ and reading whether an integration runs or is still starting happen in one
    // locked step; StopIntegration is then called with the lock released.
    std::unique_lock lock(state_mutex_);
    closing_ = true;
    active = is_running_ || starting_;
  }
  if (active) (void)StopIntegration();
  // Blocks until the background auto-start task, which holds a scope of background_, has finished,
  // before the services it may use are stopped.
  background_->Wait();
  updates_.Stop();
  local_party_.Stop();
  central_party_.Stop();
  overlay_.Stop();
  map_window_.Stop();
  relay_gate_->Close();
  log_.Flush();
}

// ---- configuration -----------------------------------------------------------

std::string App::GetDataDir() const { return data_dir_.empty() ? "." : data_dir_; }

// ---- integration -----------------------------------------------------------

bool App::IsRunning() const {
  std::shared_lock lock(state_mutex_);
  return is_running_;
}

core::Json ToJson(const ApplicationStatus& status) {
  core::Json json{{"isRunning", status.is_running},
                  {"isConfigured", status.is_configured},
                  {"hasScreenshotDir", status.has_screenshot_dir},
                  {"hasLogsDir", status.has_logs_dir}};
  // The integration's own fields are merged into the same JSON object as the four application
  // flags.
  integration::AppendJson(status.integration, json);
  return json;
}

ApplicationStatus App::Status() const {
  auto current = CurrentConfig();
  // Until the configuration is loaded, a default-constructed record is used, so the flags below
  // still have fields to read.
  static const config::Config kNone;
  const config::Config& c = current ? *current : kNone;
  std::shared_ptr<integration::Integration> running;
  {
    std::shared_lock lock(state_mutex_);
    // Only the pointer is copied under the shared lock; running->Status() is called after the lock
    // is released.
    if (is_running_) running = integration_;
  }
  ApplicationStatus status;
  status.is_running = running != nullptr;
  status.is_configured = config::IsRemoteIdSet(c.remote_id);
  status.has_screenshot_dir = !c.screenshot_dir.empty();
  status.has_logs_dir = !c.logs_dir.empty();
  status.integration = running ? running->Status() : integration::IntegrationStatus::Stopped(c);
  return status;
}

core::Json App::GetStatus() const { return ToJson(Status()); }

core::Status App::TestConnection() {
  // Checks run in order: configured remote ID, then a running integration, then a connected
  // socket; the first that fails gives the error.
  if (auto current = CurrentConfig(); !current || !config::IsRemoteIdSet(current->remote_id)) {
    return core::Error("remote ID not configured");
  }
  Info("Testing connection...");
  if (!IsRunning()) return core::Error("integration is not running - start the integration to test connection");
  if (!Status().integration.connected) return core::Error("WebSocket is not connected");
  Info("Connection test successful - WebSocket is connected");
  return core::Status::Ok();
}

// ---- links -------------------------------------------------------------------

core::Status App::OpenURL(const std::string& url) {
  if (url.empty()) return core::Error("url is required");
  // A failed open is only written to the standard log and the caller still gets Ok; only an empty
  // URL is an error.
  if (auto opened = services_.open_url(url); !opened.ok()) {
    core::WriteStandardLog(fmt::format("Could not open URL: {}", opened.error().message()));
  }
  return core::Status::Ok();
}

std::string App::WebMapSite() const {
  std::string site = services_.endpoints.webmap_site_url;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

core::Status App::OpenCartographBrowser() {
  if (auto opened = services_.open_url(WebMapSite() + "/"); !opened.ok()) {
    core::WriteStandardLog(fmt::format("Could not open URL: {}", opened.error().message()));
  }
  Info("Opened Cartograph in browser");
  return core::Status::Ok();
}

core::Json App::GetAvailableMaps() {
  core::Json maps = core::Json::array();
  // Each selectable map becomes an object with its normalized name as id and its display name, in
  // the catalogue's order.
  for (const auto& map : maps::GameCatalogue().GetSelectableMaps()) {
    maps.push_back(core::Json{{"id", map.normalized_name}, {"displayName", map.display_name}});
  }
  return maps;
}

std::string App::GetVersion() { return config::Version(); }

std::string App::GetPlatform() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace skelda::app
