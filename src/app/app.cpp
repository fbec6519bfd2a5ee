#include "app/app.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "app/data_dir.h"
#include "config/endpoints.h"
#include "core/strings.h"
#include "core/random.h"
#include "maps/catalogue.h"
#include "integration/integration.h"
#include "core/timefmt.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "platform/opener.h"
#include "updater/release_notes.h"
#include "updater/updater.h"
#include "updater/background_checker.h"
#include "notice/notice.h"
#include "overlay/server.h"

namespace skelda::app {

namespace {

constexpr std::size_t kMaxLogEntries = 500;
constexpr const char* kRemoteIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool FileExists(const std::string& path) {
  auto exists = platform::DefaultFileSystem().Exists(path);
  return exists.ok() && *exists;
}

// Four symbols drawn uniformly from the alphabet with the secure random source.
std::string GenerateRemoteID() {
  std::string id;
  for (int i = 0; i < 4; ++i) id += kRemoteIdAlphabet[core::RandomBelow(36)];
  return id;
}

}  // namespace

AppServices AppServices::Default() {
  AppServices services;
  services.open_url = [](const std::string& url) { return platform::OpenBrowserURL(url); };
  services.open_folder = [](const std::string& folder) { return platform::OpenFolder(folder); };
  services.clock = &core::SystemClock();
  services.endpoints = config::Endpoints::Get();
  auto exe = platform::ExecutablePath();
  if (exe.ok()) {
    services.quest_storage_folder = std::filesystem::path(*exe).parent_path().string();
    services.executable_path = *exe;  // known now, before an update replaces the file
  }
  return services;
}

App::App(std::string data_dir, AppServices services)
    : data_dir_(std::move(data_dir)),
      services_(std::move(services)),
      log_(kMaxLogEntries, services_.clock ? *services_.clock : core::SystemClock()),
      release_notes_(std::make_unique<updater::ReleaseNotes>(ReleaseHostSettings(), data_dir_, GetVersion(),
                                                             services_.clock ? *services_.clock : core::SystemClock())) {
  if (services_.clock == nullptr) services_.clock = &core::SystemClock();
}

App::~App() {
  StopPartyServerAtShutdown();
  StopCentralParty();
  StopOverlay();
  StopMapWindow();
  CloseRelayGate();
}

void App::CloseRelayGate() {
  std::unique_lock lock(relay_gate_->mutex);  // waits for relays still running
  relay_gate_->open = false;
}

// ---- logging ---------------------------------------------------------------

std::string App::Redact(std::string_view message) const {
  std::lock_guard lock(secret_mutex_);
  return core::RedactSecret(message, tracker_token_);
}

void App::Record(const char* level, const char* tag, std::string_view message) {
  std::string text = Redact(message);
  LogEntry entry = log_.Add(level, text);
  core::WriteStandardLog(fmt::format("[{}] {}", tag, text));
  Emit("log:added", ToJson(entry));
}

void App::Debug(std::string_view message) {
  if (debug_logging_.load()) Record("debug", "DEBUG", message);
}
void App::Info(std::string_view message) { Record("info", "INFO", message); }
void App::Warning(std::string_view message) { Record("warning", "WARNING", message); }
void App::Error(std::string_view message) { Record("error", "ERROR", message); }

void App::Emit(const std::string& event, core::Json data) {
  if (auto* sink = events_.load()) sink->Emit(event, data);
}

// ---- life cycle --------------------------------------------------------------

void App::Startup(bridge::EventSink* events) {
  events_.store(events);
  Info("Application started");
  if (!data_dir_.empty()) Info(fmt::format("Data directory: {}", data_dir_));
  LoadOrCreateConfig();
  StartUpdates();
  StartNotices();
  StartScreenshotControllers();
  StartOverlay();
  AutoStartIntegration();
}

void App::LoadOrCreateConfig() {
  const std::string path = ConfigFilePath(data_dir_);
  auto loaded = config::LoadConfig(path);
  config::Config current;
  bool may_write = true;  // false while an unreadable file could not be kept aside
  if (loaded.ok()) {
    Info("Configuration loaded successfully");
    current = std::move(loaded).value();
  } else {
    Error(fmt::format("Failed to load configuration: {}", loaded.error().message()));
    // A file that exists but cannot be used is kept aside, never overwritten.
    if (FileExists(path) && !config::ReadConfigFile(path).ok()) {
      auto moved = config::MoveBrokenConfigAside(path);
      if (moved.ok()) {
        Warning(fmt::format("⚠️  The unreadable configuration was kept as {}", *moved));
      } else {
        Error(fmt::format("Failed to keep the unreadable configuration aside: {}", moved.error().message()));
        may_write = false;
      }
    }
    current = config::CreateDefaultConfig();
  }
  {
    std::unique_lock lock(state_mutex_);
    SetCurrentConfig(current);
  }
  if (!config::IsRemoteIdSet(current.remote_id)) {
    current.remote_id = GenerateRemoteID();
    Info(fmt::format("Generated Remote ID: {}", current.remote_id));
    auto saved = may_write ? SaveConfig(current) : core::Status(core::Error("the unreadable config file is in the way"));
    if (!saved.ok()) {
      Error(fmt::format("Failed to save generated Remote ID: {}", saved.error().message()));
      std::unique_lock lock(state_mutex_);
      SetCurrentConfig(current);
    }
  }
}

void App::Shutdown() {
  Info("Application shutting down");
  StopScreenshotControllers();
  StopNotices();
  bool active;
  {
    std::shared_lock lock(state_mutex_);
    active = is_running_ || starting_;
  }
  if (active) (void)StopIntegration();
  StopUpdates();
  StopPartyServerAtShutdown();
  StopCentralParty();
  StopOverlay();
  StopMapWindow();
  CloseRelayGate();
}

void App::SetCurrentConfig(config::Config config) {
  debug_logging_.store(config.debug_logging);
  {
    std::lock_guard lock(secret_mutex_);
    tracker_token_ = config.tarkov_tracker_token;
  }
  config_ = std::move(config);
}

// ---- configuration -----------------------------------------------------------

core::Json App::GetConfig() const {
  std::shared_lock lock(state_mutex_);
  if (!config_) return nullptr;
  return config::ToJson(*config_);
}

std::string App::GetDataDir() const { return data_dir_.empty() ? "." : data_dir_; }

core::Status App::SaveConfig(const std::optional<config::Config>& given) {
  std::lock_guard save_lock(config_save_mutex_);
  if (!given) return core::Error("configuration is required");
  config::Config record = *given;
  if (auto normalized = config::NormalizeAutoScreenshot(record.auto_screenshot); !normalized.ok()) {
    return normalized;
  }
  if (auto folder = CheckCleanupFolder(record); !folder.ok()) return folder;
  auto serialized = config::Serialize(record);
  if (!serialized.ok()) {
    Error(fmt::format("Failed to marshal configuration: {}", serialized.error().message()));
    return serialized.error();
  }
  if (auto written = config::WriteConfigFile(ConfigFilePath(data_dir_), *serialized); !written.ok()) {
    Error(fmt::format("Failed to write config file: {}", written.error().message()));
    return written;
  }
  {
    std::unique_lock lock(state_mutex_);
    SetCurrentConfig(record);
  }
  if (auto server = Overlay(); server && config::IsRemoteIdSet(record.remote_id)) {
    server->SetSelfRemoteID(record.remote_id);
  }
  if (auto applied = ApplyScreenshotSettings(record); !applied.ok()) return applied;
  Info("Configuration saved successfully");
  return core::Status::Ok();
}

// ---- log -----------------------------------------------------------------------

core::Json App::GetLogs() const {
  core::Json list = core::Json::array();
  for (const auto& entry : log_.GetAll()) list.push_back(ToJson(entry));
  return list;
}

core::Json App::GetLogStats() const {
  std::int64_t info = 0, warning = 0, error = 0, debug = 0, total = 0;
  for (const auto& entry : log_.GetAll()) {
    std::string level = core::AsciiLower(entry.level);
    if (level == "info") ++info;
    if (level == "warning") ++warning;
    if (level == "error") ++error;
    if (level == "debug") ++debug;
    ++total;
  }
  return core::Json{{"info", info}, {"warning", warning}, {"error", error}, {"debug", debug}, {"total", total}};
}

void App::ClearLogs() {
  log_.Clear();
  Info("Logs cleared");
}

core::Result<std::string> App::ExportLogs() {
  auto entries = log_.GetAll();
  const std::string dir = data_dir_.empty() ? "logs" : data_dir_ + "/logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  const std::string path =
      dir + "/morvane-" + core::FormatLocal(services_.clock->Now(), "%Y-%m-%d-%H%M%S") + ".log";
  std::string content;
  for (const auto& e : entries) content += fmt::format("[{}] [{}] {}\n", e.timestamp, e.level, e.message);
  if (auto written = platform::AtomicWrite(path, content, 0644); !written.ok()) return written.error();
  Info(fmt::format("Logs exported to: {}", path));
  return path;
}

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
  integration::AppendJson(status.integration, json);
  return json;
}

ApplicationStatus App::Status() const {
  config::Config c;
  std::shared_ptr<integration::Integration> running;
  {
    std::shared_lock lock(state_mutex_);
    c = config_.value_or(config::Config{});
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
  {
    std::shared_lock lock(state_mutex_);
    if (!config_ || !config::IsRemoteIdSet(config_->remote_id)) return core::Error("remote ID not configured");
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
