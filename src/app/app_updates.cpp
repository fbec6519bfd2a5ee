// The App's update methods: the updater and its background checker, created
// at start-up, their events relayed to the page, and the bound methods of
// the update notice and the Settings page.
#include <fmt/format.h>

#include <thread>

#include "app/app.h"
#include "updater/background_checker.h"
#include "core/task_pool.h"
#include "platform/termination.h"
#include "updater/release_notes.h"
#include "updater/updater.h"

namespace skelda::app {

namespace {

using core::Json;

// The release host's repository owner; the repository is named in the updater.
constexpr const char* kReleaseOwner = "skelda-app";

}  // namespace

// The owner is fixed here, while the API base and web origin come from the service endpoints.
updater::ReleaseHost App::ReleaseHostSettings() const {
  updater::ReleaseHost host;
  host.api_base = services_.endpoints.release_api_url;
  host.web_origin = services_.endpoints.release_web_url;
  host.owner = kReleaseOwner;
  return host;
}

// Copies the update settings under the shared state lock, so the rest of start-up runs without
// holding it; with no configuration loaded, default UpdateSettings apply.
void App::StartUpdates() {
  config::UpdateSettings settings;
  {
    std::shared_lock lock(state_mutex_);
    if (config_) settings = config_->update_settings;
  }
  updater::UpdaterOptions options;
  options.current_version = GetVersion();
  options.feed_url = services_.endpoints.update_feed_url;
  options.verification_key = services_.endpoints.update_public_key;
  options.release_host = ReleaseHostSettings();
  options.executable_path = services_.executable_path;
  options.restart_arguments = services_.arguments;
  options.replace_executable = services_.replace_executable;
  options.restart = services_.restart;
  options.clock = services_.clock;
  // The options are moved into the updater, so `options` must not be read after this line.
  auto created = std::make_shared<updater::Updater>(std::move(options), *this);
  // Copied into each handler below, so each one holds the gate by shared ownership and checks it
  // under the gate's own mutex before touching the App.
  auto gate = relay_gate_;
  // The four events reach the page unchanged; an offer is also remembered for its notes.
  for (const char* name : {updater::kEventAvailable, updater::kEventDownloading, updater::kEventInstalling,
                           updater::kEventReady}) {
    // Each relay holds the gate's mutex shared while it emits and drops the event once the gate is
    // closed, so nothing reaches the page after the gate shuts.
    created->OnEvent(name, [this, gate, name](const std::any& payload) {
      std::shared_lock open(gate->mutex);
      if (!gate->open) return;
      // Payload types are tried in order. An UpdateInfo is remembered for its notes and converted
      // before emitting, ready-made Json is forwarded as it is, and any other payload type emits
      // nothing.
      if (const auto* info = core::PayloadAs<updater::UpdateInfo>(payload)) {
        RememberOfferedRelease(*info);
        Emit(name, updater::ToJson(*info));
      } else if (const auto* data = core::PayloadAs<Json>(payload)) {
        Emit(name, *data);
      }
    });
  }
  // The interval comes from the settings copied at the start of this method and is converted from
  // whole hours.
  auto checker = std::make_shared<updater::BackgroundChecker>(
      *created, *this, std::chrono::hours(settings.check_interval_hours), *services_.clock);
  // The updater is captured weakly, so this callback does not by itself keep the updater alive.
  checker->OnUpdateFound([this, gate, weak = std::weak_ptr<updater::Updater>(created)](const updater::UpdateInfo& info) {
    Info(fmt::format("Update available: {}", info.version));
    // Whether to install is decided from the configuration current when the update is found, not
    // from the settings copy taken at start-up.
    bool automatic = false;
    {
      std::shared_lock lock(state_mutex_);
      automatic = config_ && config_->update_settings.enable_auto_check;
    }
    if (!automatic) return;
    // Installs on a task of its own; shutdown waits for it through the relay gate.
    core::TaskPool::Shared().Submit([this, gate, weak, version = info.version] {
      std::shared_lock open(gate->mutex);
      auto updater = weak.lock();
      if (!gate->open || !updater) return;
      if (auto installed = updater->DownloadAndInstall(version); !installed.ok()) {
        Error("Automatic Skelda update: " + installed.error().message());
      }
    });
  });
  {
    // Both objects are published under the exclusive updates lock only after every handler is
    // attached, so CurrentUpdater never hands out an updater without its relays.
    std::unique_lock lock(updates_mutex_);
    updater_ = created;
    update_checker_ = checker;
  }
  // A disabled checker is still created and stored, so SetAutoUpdateCheck can later enable and
  // start it.
  if (settings.enable_auto_check) {
    checker->Start();
    Debug("Background update checker started");
  } else {
    checker->SetEnabled(false);
    Debug("Background update checker created (disabled)");
  }
}

// Copies both pointers under the shared lock and releases it before stopping, so Stop and Shutdown
// run without holding updates_mutex_. The checker is stopped before the updater is shut down.
void App::StopUpdates() {
  std::shared_ptr<updater::BackgroundChecker> checker;
  std::shared_ptr<updater::Updater> current;
  {
    std::shared_lock lock(updates_mutex_);
    checker = update_checker_;
    current = updater_;
  }
  if (checker) checker->Stop();
  if (current) current->Shutdown();
}

std::shared_ptr<updater::Updater> App::CurrentUpdater() const {
  std::shared_lock lock(updates_mutex_);
  return updater_;
}

// Without an updater, this answers a status built here from the version and an error text instead
// of failing, so the page can still show the current version.
Json App::GetUpdateStatus() const {
  auto current = CurrentUpdater();
  if (!current) {
    updater::UpdateStatus status;
    status.current_version = GetVersion();
    status.error = "Updater not initialized";
    return updater::ToJson(status);
  }
  return updater::ToJson(current->GetStatus());
}

core::Result<Json> App::CheckForUpdates() {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  Info("Checking for updates...");
  auto found = current->CheckForUpdates();
  if (!found.ok()) return found.error();
  // When no update is found the answer is Json null; otherwise it is the found update's converted
  // info.
  if (!found->has_value()) return Json(nullptr);
  return updater::ToJson(**found);
}

core::Status App::DownloadUpdate(const std::string& version) {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  Info(fmt::format("Downloading update: {}", version));
  return current->DownloadAndInstall(version);
}

core::Status App::SetUpdateChannel(const std::string& requested) {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  // Works on a copy of the configuration taken under the shared lock; the edited copy is handed to
  // SaveConfig, and config_ itself is not written here.
  std::optional<config::Config> record;
  {
    std::shared_lock lock(state_mutex_);
    record = config_;
  }
  if (!record) return core::Error("config not loaded");
  // Any request other than exactly "beta" selects "stable"; for example, "Beta" or an empty string
  // both give stable.
  const std::string channel = requested == "beta" ? "beta" : "stable";
  // The updater switches channel before the save is attempted, so the switch holds for this
  // session whether or not the save succeeds.
  current->SetChannel(channel);
  record->update_settings.update_channel = channel;
  if (auto saved = SaveConfig(*record); !saved.ok()) {
    return core::Wrap("failed to persist update channel", saved.error());
  }
  Info(fmt::format("Update channel set to: {}", channel));
  std::shared_ptr<updater::BackgroundChecker> checker;
  {
    std::shared_lock lock(updates_mutex_);
    checker = update_checker_;
  }
  // A check is requested right away so an offer from the new channel can arrive without waiting
  // for the interval; this is skipped when no checker exists.
  if (checker) checker->CheckNow();
  return core::Status::Ok();
}

core::Result<Json> App::ListBetaVersions() {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  auto versions = current->ListBetaVersions(nullptr);
  if (!versions.ok()) return versions.error();
  Json list = Json::array();
  for (const auto& v : *versions) list.push_back(updater::ToJson(v));
  return list;
}

// The checker is toggled before the configuration is saved, so a failed save returns its error
// with the checker already changed.
core::Status App::SetAutoUpdateCheck(bool enabled) {
  std::shared_ptr<updater::BackgroundChecker> checker;
  {
    std::shared_lock lock(updates_mutex_);
    checker = update_checker_;
  }
  if (!checker) return core::Error("update checker not initialized");
  checker->SetEnabled(enabled);
  std::optional<config::Config> record;
  {
    std::shared_lock lock(state_mutex_);
    record = config_;
  }
  if (!record) return core::Error("config not loaded");
  record->update_settings.enable_auto_check = enabled;
  if (auto saved = SaveConfig(*record); !saved.ok()) return saved;
  // Start is called only when enabling a checker that is not yet running, because StartUpdates
  // creates a disabled checker without starting it.
  if (enabled && !checker->IsRunning()) checker->Start();
  Info(fmt::format("Auto-update checking: {}", enabled));
  return core::Status::Ok();
}

// A failed open is written only to the standard log; the method still reports success and logs the
// page as opened.
core::Status App::OpenReleaseURL() {
  if (auto opened = services_.open_url(services_.endpoints.site_url); !opened.ok()) {
    core::WriteStandardLog(fmt::format("Could not open URL: {}", opened.error().message()));
  }
  Info("Opened GitHub releases page");
  return core::Status::Ok();
}

core::Status App::RestartApplication() {
  auto current = CurrentUpdater();
  if (!current) return core::Error("updater not initialized");
  Info("Restarting application to apply update...");
  if (auto restarted = current->RestartApplication(); !restarted.ok()) {
    Error(fmt::format("Failed to restart application: {}", restarted.error().message()));
    return restarted;
  }
  // Quit after the answer has had time to reach the page.
  auto quit = services_.quit;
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

// The note stays available for the session even when saving it fails; only that case is logged, as
// a warning.
void App::RememberOfferedRelease(const updater::UpdateInfo& info) {
  auto result = release_notes_->RememberOffer(info);
  if (result.note && !result.saved) {
    Warning("Offered release notes are available for this session but could not be saved");
  }
}

core::Result<Json> App::GetSavedReleaseNotes(const std::string& version) {
  if (!release_notes_) return core::Error("release notes are not initialized");
  return updater::ToJson(release_notes_->Read(version));
}

core::Result<Json> App::RefreshReleaseNotes(const std::string& version) {
  // Unlike GetSavedReleaseNotes, this also requires events_ to be set before refreshing.
  if (events_.load() == nullptr || !release_notes_) return core::Error("release notes are not initialized");
  // The request itself gives up after 30 seconds.
  auto result = release_notes_->Refresh(core::Context::Create(), version);
  // A failed lookup is only logged; the result still goes back to the page as Json rather than as
  // an error.
  if (result.lookup == "failed") Warning("Release notes refresh failed");
  return updater::ToJson(result);
}

core::Status App::OpenReleaseNotesLink(const std::string& link) {
  if (events_.load() == nullptr) return core::Error("application context is unavailable");
  // The link is checked by ReleaseNotesLink first, and a rejected link returns that error without
  // being opened.
  auto checked = updater::ReleaseNotesLink(link);
  if (!checked.ok()) return checked.error();
  if (auto opened = services_.open_url(*checked); !opened.ok()) {
    core::WriteStandardLog(fmt::format("Could not open URL: {}", opened.error().message()));
  }
  return core::Status::Ok();
}

void App::BindUpdateMethods(bridge::Registry& r) {
  using bridge::Arg;
  // Turns a Status into a page reply: its error on failure, or Json null on success.
  auto done = [](const core::Status& status) -> core::Result<Json> {
    if (!status.ok()) return status.error();
    return Json(nullptr);
  };
  r.Bind("GetUpdateStatus", [this](const Json&) -> core::Result<Json> { return GetUpdateStatus(); });
  r.Bind("CheckForUpdates", [this](const Json&) { return CheckForUpdates(); });
  r.Bind("DownloadUpdate", [this, done](const Json& args) -> core::Result<Json> {
    auto version = Arg<std::string>(args, 0, "DownloadUpdate");
    if (!version.ok()) return version.error();
    return done(DownloadUpdate(*version));
  });
  r.Bind("SetUpdateChannel", [this, done](const Json& args) -> core::Result<Json> {
    auto channel = Arg<std::string>(args, 0, "SetUpdateChannel");
    if (!channel.ok()) return channel.error();
    return done(SetUpdateChannel(*channel));
  });
  r.Bind("ListBetaVersions", [this](const Json&) { return ListBetaVersions(); });
  r.Bind("SetAutoUpdateCheck", [this, done](const Json& args) -> core::Result<Json> {
    auto enabled = Arg<bool>(args, 0, "SetAutoUpdateCheck");
    if (!enabled.ok()) return enabled.error();
    return done(SetAutoUpdateCheck(*enabled));
  });
  r.Bind("OpenReleaseURL", [this, done](const Json&) { return done(OpenReleaseURL()); });
  r.Bind("RestartApplication", [this, done](const Json&) { return done(RestartApplication()); });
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
  r.Bind("OpenReleaseNotesLink", [this, done](const Json& args) -> core::Result<Json> {
    auto link = Arg<std::string>(args, 0, "OpenReleaseNotesLink");
    if (!link.ok()) return link.error();
    return done(OpenReleaseNotesLink(*link));
  });
}

}  // namespace skelda::app
