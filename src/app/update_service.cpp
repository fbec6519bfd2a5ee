/*
 * Connects the page to the self-updater and to the release notes. Start builds the updater from
 * the endpoints and service hooks, forwards its four progress events to the page, and creates a
 * background checker whose finds trigger an install on a pool task. All three are published
 * together under the shared mutex. Every page method fetches the updater or checker through that
 * mutex and answers an error until Start has run. Callbacks from background tasks pass through the
 * relay gate, so none reaches the service once it is closed. Release notes exist from
 * construction, but refreshing them and opening their links wait for Start.
 */
#include "app/update_service.h"

#include <fmt/format.h>

#include <thread>

#include "config/endpoints.h"
#include "core/context.h"
#include "core/event_table.h"
#include "core/task_pool.h"
#include "updater/background_checker.h"
#include "platform/termination.h"
#include "updater/release_notes.h"
#include "updater/updater.h"

namespace skelda::app {

namespace {

using core::Json;

// The release host's repository owner; the repository is named in the updater.
constexpr const char* kReleaseOwner = "skelda-app";

// Shared by the updater options and the release notes, so both address the same release host.
updater::ReleaseHost ReleaseHostSettings(const config::Endpoints& endpoints) {
  updater::ReleaseHost host;
  host.api_base = endpoints.release_api_url;
  host.web_origin = endpoints.release_web_url;
  host.owner = kReleaseOwner;
  return host;
}

}  // namespace

UpdateService::UpdateService(const AppServices& services, const std::string& data_dir, ConfigStore& config,
                             core::Logger& log, bridge::EventSink& events, std::shared_ptr<RelayGate> gate)
    : services_(services),
      config_(config),
      log_(log),
      events_(events),
      gate_(std::move(gate)),
      release_notes_(std::make_unique<updater::ReleaseNotes>(ReleaseHostSettings(services.endpoints), data_dir,
                                                             config::Version(), *services.clock)) {}

UpdateService::~UpdateService() { Stop(); }

bool UpdateService::Started() const {
  std::shared_lock lock(mutex_);
  return started_;
}

void UpdateService::Start() {
  config::UpdateSettings settings;
  // Without a loaded configuration, the default update settings apply, including the check
  // interval.
  if (auto current = config_.Current()) settings = current->update_settings;
  updater::UpdaterOptions options;
  options.current_version = config::Version();
  options.feed_url = services_.endpoints.update_feed_url;
  options.verification_key = services_.endpoints.update_public_key;
  options.release_host = ReleaseHostSettings(services_.endpoints);
  options.executable_path = services_.executable_path;
  options.restart_arguments = services_.arguments;
  options.replace_executable = services_.replace_executable;
  options.restart = services_.restart;
  options.clock = services_.clock;
  auto created = std::make_shared<updater::Updater>(std::move(options), log_);
  auto gate = gate_;
  // The four events reach the page unchanged; an offer is also remembered for its notes.
  for (const char* name : {updater::kEventAvailable, updater::kEventDownloading, updater::kEventInstalling,
                           updater::kEventReady}) {
    // An UpdateInfo payload is remembered and converted, and a JSON payload passes as is; any
    // other type is dropped without an event.
    created->OnEvent(name, [this, gate, name](const std::any& payload) {
      // The inner lambda runs synchronously inside Run, so its by-reference captures never outlive
      // this call.
      gate->Run([&] {
        if (const auto* info = core::PayloadAs<updater::UpdateInfo>(payload)) {
          RememberOfferedRelease(*info);
          events_.Emit(name, updater::ToJson(*info));
        } else if (const auto* data = core::PayloadAs<Json>(payload)) {
          events_.Emit(name, *data);
        }
      });
    });
  }
  auto checker = std::make_shared<updater::BackgroundChecker>(
      *created, log_, std::chrono::hours(settings.check_interval_hours), *services_.clock);
  // The updater is held weakly, so a pending install task does not keep it alive, and a task that
  // runs after it is gone does nothing.
  checker->OnUpdateFound([this, gate, weak = std::weak_ptr<updater::Updater>(created)](const updater::UpdateInfo& info) {
    log_.Info(fmt::format("Update available: {}", info.version));
    auto current = config_.Current();
    // The auto-check flag is read again from the current configuration, so a find that arrives
    // after the user switched it off installs nothing.
    if (!current || !current->update_settings.enable_auto_check) return;
    // Installs on a task of its own; shutdown waits for it through the relay gate.
    core::TaskPool::Shared().Submit([this, gate, weak, version = info.version] {
      gate->Run([&] {
        auto updater = weak.lock();
        if (!updater) return;
        if (auto installed = updater->DownloadAndInstall(version); !installed.ok()) {
          log_.Error("Automatic Skelda update: " + installed.error().message());
        }
      });
    });
  });
  {
    // An exclusive lock, because the flag and both pointers change together; readers take the
    // shared lock.
    std::unique_lock lock(mutex_);
    started_ = true;
    updater_ = created;
    checker_ = checker;
  }
  if (settings.enable_auto_check) {
    checker->Start();
    log_.Debug("Background update checker started");
  } else {
    // The checker exists even when switched off, so SetAutoUpdateCheck can enable and start it
    // later.
    checker->SetEnabled(false);
    log_.Debug("Background update checker created (disabled)");
  }
}

void UpdateService::Stop() {
  std::shared_ptr<updater::BackgroundChecker> checker;
  std::shared_ptr<updater::Updater> current;
  {
    // Copied under the shared lock and stopped outside it, with the checker halted before the
    // updater it drives shuts down.
    std::shared_lock lock(mutex_);
    checker = checker_;
    current = updater_;
  }
  if (checker) checker->Stop();
  if (current) current->Shutdown();
}

std::shared_ptr<updater::Updater> UpdateService::CurrentUpdater() const {
  std::shared_lock lock(mutex_);
  return updater_;
}

std::shared_ptr<updater::BackgroundChecker> UpdateService::CurrentChecker() const {
  std::shared_lock lock(mutex_);
  return checker_;
}

Json UpdateService::GetUpdateStatus() const {
  auto current = CurrentUpdater();
  if (!current) {
    updater::UpdateStatus status;
    status.current_version = config::Version();
    status.error = "Updater not initialized";
    return updater::ToJson(status);
  }
  return updater::ToJson(current->GetStatus());
}

core::Result<Json> UpdateService::CheckForUpdates() {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  log_.Info("Checking for updates...");
  auto found = current->CheckForUpdates();
  if (!found.ok()) return found.error();
  // No newer release gives JSON null rather than an error.
  if (!found->has_value()) return Json(nullptr);
  return updater::ToJson(**found);
}

core::Status UpdateService::DownloadUpdate(const std::string& version) {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  log_.Info(fmt::format("Downloading update: {}", version));
  return current->DownloadAndInstall(version);
}

core::Status UpdateService::SetUpdateChannel(const std::string& requested) {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  if (!config_.Current()) return core::Error("config not loaded");
  // Any value other than exactly "beta" becomes "stable"; for example, "Beta" or "" both select
  // stable.
  const std::string channel = requested == "beta" ? "beta" : "stable";
  current->SetChannel(channel);
  auto saved = config_.Update([&](config::Config& record) -> core::Result<bool> {
    record.update_settings.update_channel = channel;
    return true;
  });
  if (!saved.ok()) return core::Wrap("failed to persist update channel", saved.error());
  log_.Info(fmt::format("Update channel set to: {}", channel));
  // A check on the new channel runs right away instead of waiting for the next interval.
  if (auto checker = CurrentChecker()) checker->CheckNow();
  return core::Status::Ok();
}

core::Result<Json> UpdateService::ListBetaVersions() {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  auto versions = current->ListBetaVersions(nullptr);
  if (!versions.ok()) return versions.error();
  Json list = Json::array();
  for (const auto& v : *versions) list.push_back(updater::ToJson(v));
  return list;
}

core::Status UpdateService::SetAutoUpdateCheck(bool enabled) {
  auto checker = CurrentChecker();
  if (!checker) return core::Error("update checker not initialized");
  checker->SetEnabled(enabled);
  if (!config_.Current()) return core::Error("config not loaded");
  auto saved = config_.Update([&](config::Config& record) -> core::Result<bool> {
    record.update_settings.enable_auto_check = enabled;
    return true;
  });
  if (!saved.ok()) return saved.error();
  // Switching on starts the loop only if it is not running, as with a checker that Start created
  // disabled. Switching off only disables the checker.
  if (enabled && !checker->IsRunning()) checker->Start();
  log_.Info(fmt::format("Auto-update checking: {}", enabled));
  return core::Status::Ok();
}

core::Status UpdateService::OpenReleaseURL() {
  // The outcome of opening the browser is not returned: a failure goes to the standard log and the
  // page still gets Ok.
  if (auto opened = services_.open_url(services_.endpoints.site_url); !opened.ok()) {
    core::WriteStandardLog(fmt::format("Could not open URL: {}", opened.error().message()));
  }
  log_.Info("Opened GitHub releases page");
  return core::Status::Ok();
}

core::Status UpdateService::RestartApplication() {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  log_.Info("Restarting application to apply update...");
  // A failed restart is returned to the page, and no quit is scheduled.
  if (auto restarted = current->RestartApplication(); !restarted.ok()) {
    log_.Error(fmt::format("Failed to restart application: {}", restarted.error().message()));
    return restarted;
  }
  // Quit after the answer has had time to reach the page.
  auto quit = services_.quit;
  // Detached and holding its own copy of quit, so the thread needs nothing from the service after
  // this method returns. Without a quit hook, it falls back to the platform termination request.
  std::thread([quit] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (quit) {
      quit();
    } else {
      platform::RequestTermination();
    }
  }).detach();
  return core::Status::Ok();
}

void UpdateService::RememberOfferedRelease(const updater::UpdateInfo& info) {
  auto result = release_notes_->RememberOffer(info);
  // A note kept for this session but not written to disk stays readable now; only the failed save
  // is logged.
  if (result.note && !result.saved) {
    log_.Warning("Offered release notes are available for this session but could not be saved");
  }
}

core::Result<Json> UpdateService::GetSavedReleaseNotes(const std::string& version) {
  // Works before Start, since the release notes exist from construction.
  if (!release_notes_) return core::Error("release notes are not initialized");
  return updater::ToJson(release_notes_->Read(version));
}

core::Result<Json> UpdateService::RefreshReleaseNotes(const std::string& version) {
  if (!Started()) return core::Error("release notes are not initialized");
  // The request itself gives up after 30 seconds.
  auto result = release_notes_->Refresh(core::Context::Create(), version);
  // A failed lookup is logged but still answered as a normal result, with its lookup field
  // included.
  if (result.lookup == "failed") log_.Warning("Release notes refresh failed");
  return updater::ToJson(result);
}

core::Status UpdateService::OpenReleaseNotesLink(const std::string& link) {
  if (!Started()) return core::Error("application context is unavailable");
  // Only the form checked by updater::ReleaseNotesLink is opened; a rejected link answers its
  // error without opening anything.
  auto checked = updater::ReleaseNotesLink(link);
  if (!checked.ok()) return checked.error();
  if (auto opened = services_.open_url(*checked); !opened.ok()) {
    core::WriteStandardLog(fmt::format("Could not open URL: {}", opened.error().message()));
  }
  return core::Status::Ok();
}

void UpdateService::Bind(bridge::Registry& r) {
  using bridge::Arg;
  using bridge::Reply;
  r.Bind("GetUpdateStatus", [this](const Json&) -> core::Result<Json> { return GetUpdateStatus(); });
  // The result, including JSON null when there is no update, is returned as is.
  r.Bind("CheckForUpdates", [this](const Json&) { return CheckForUpdates(); });
  r.Bind("DownloadUpdate", [this](const Json& args) -> core::Result<Json> {
    auto version = Arg<std::string>(args, 0, "DownloadUpdate");
    if (!version.ok()) return version.error();
    return Reply(DownloadUpdate(*version));
  });
  r.Bind("SetUpdateChannel", [this](const Json& args) -> core::Result<Json> {
    auto channel = Arg<std::string>(args, 0, "SetUpdateChannel");
    if (!channel.ok()) return channel.error();
    return Reply(SetUpdateChannel(*channel));
  });
  r.Bind("ListBetaVersions", [this](const Json&) { return ListBetaVersions(); });
  r.Bind("SetAutoUpdateCheck", [this](const Json& args) -> core::Result<Json> {
    auto enabled = Arg<bool>(args, 0, "SetAutoUpdateCheck");
    if (!enabled.ok()) return enabled.error();
    return Reply(SetAutoUpdateCheck(*enabled));
  });
  r.Bind("OpenReleaseURL", [this](const Json&) { return Reply(OpenReleaseURL()); });
  r.Bind("RestartApplication", [this](const Json&) { return Reply(RestartApplication()); });
  r.Bind("GetSavedReleaseNotes", [this](const Json& args) -> core::Result<Json> {
    auto version = Arg<std::string>(args, 0, "GetSavedReleaseNotes");
    if (!version.ok()) return version.error();
    return GetSavedReleaseNotes(*version);
  });
  r.Bind("RefreshReleaseNotes", [this](const Json& args) -> core::Result<Json> {
    auto version = Arg<std::string>(args, 0, "RefreshReleaseNotes");
    if (!version.ok()) return version.error();
    return RefreshReleaseNotes(*version);
  });
  r.Bind("OpenReleaseNotesLink", [this](const Json& args) -> core::Result<Json> {
    auto link = Arg<std::string>(args, 0, "OpenReleaseNotesLink");
    if (!link.ok()) return link.error();
    return Reply(OpenReleaseNotesLink(*link));
  });
}

}  // namespace skelda::app
