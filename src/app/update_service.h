// UpdateService: self-updates for the page — the updater and its background
// checker created at start-up, their events relayed to the page, the release
// notes of offered versions, and the bound methods of the update notice and
// the Settings page (channel and automatic checks saved in the configuration).
//
// Owned by the App. Thread-safe; Stop ends the checker and the updater, and
// callbacks arriving afterwards are dropped at the gate.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "app/app_services.h"
#include "app/config_store.h"
#include "app/relay_gate.h"
#include "bridge/registry.h"
#include "core/json.h"
#include "core/logger.h"

namespace skelda::updater {
class Updater;
class BackgroundChecker;
class ReleaseNotes;
struct UpdateInfo;
}

namespace skelda::app {

class UpdateService {
 public:
  UpdateService(const AppServices& services, const std::string& data_dir, ConfigStore& config, core::Logger& log,
                bridge::EventSink& events, std::shared_ptr<RelayGate> gate);
  ~UpdateService();

  void Start();
  void Stop();

  core::Json GetUpdateStatus() const;
  core::Result<core::Json> CheckForUpdates();
  core::Status DownloadUpdate(const std::string& version);
  core::Status SetUpdateChannel(const std::string& channel);
  core::Result<core::Json> ListBetaVersions();
  core::Status SetAutoUpdateCheck(bool enabled);
  core::Status OpenReleaseURL();
  core::Status RestartApplication();
  core::Result<core::Json> GetSavedReleaseNotes(const std::string& version);
  core::Result<core::Json> RefreshReleaseNotes(const std::string& version);
  core::Status OpenReleaseNotesLink(const std::string& link);

  void Bind(bridge::Registry& registry);

 private:
  bool Started() const;
  std::shared_ptr<updater::Updater> CurrentUpdater() const;
  std::shared_ptr<updater::BackgroundChecker> CurrentChecker() const;
  void RememberOfferedRelease(const updater::UpdateInfo& info);

  const AppServices& services_;
  ConfigStore& config_;
  core::Logger& log_;
  bridge::EventSink& events_;
  const std::shared_ptr<RelayGate> gate_;
  const std::unique_ptr<updater::ReleaseNotes> release_notes_;

  mutable std::shared_mutex mutex_;  // over the fields below only
  bool started_ = false;
  std::shared_ptr<updater::Updater> updater_;
  std::shared_ptr<updater::BackgroundChecker> checker_;
};

}  // namespace skelda::app
