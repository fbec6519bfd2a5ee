// ScreenshotAutomation: automatic screenshots and the scheduled cleanup of
// the screenshot folder — the controller and the manager created at start-up
// and configured from the configuration, their part in every save (the
// cleanup folder is checked before a switch-on is written; both take the
// saved settings after), and their bound methods.
//
// Owned by the App. Thread-safe; Stop stops both and waits for their loops.
#pragma once

#include <memory>
#include <mutex>

#include "app/app_services.h"
#include "app/config_store.h"
#include "autoscreenshot/controller.h"
#include "bridge/registry.h"
#include "core/logger.h"
#include "screenshotcleanup/manager.h"

namespace skelda::app {

class ScreenshotAutomation {
 public:
  // Registers the cleanup folder check and the settings hand-over with `config`.
  ScreenshotAutomation(const AppServices& services, ConfigStore& config, core::Logger& log);
  ~ScreenshotAutomation();

  void Start();
  void Stop();

  // Answers the settings as normalised and saved.
  core::Result<autoscreenshot::Settings> SetAutoScreenshotSettings(const autoscreenshot::Settings& settings);
  autoscreenshot::Status GetAutoScreenshotStatus() const;
  core::Status SetScreenshotCleanupEnabled(bool enabled);
  screenshotcleanup::Status GetScreenshotCleanupStatus() const;

  void Bind(bridge::Registry& registry);

 private:
  // Before a record is written: with cleanup switched on, its folder must open.
  core::Status CheckCleanupFolder(const config::Config& record);
  // After it is written: hands its settings to both.
  core::Status Apply(const config::Config& record);

  const AppServices& services_;
  ConfigStore& config_;
  core::Logger& log_;

  mutable std::mutex mutex_;  // over the two pointers only
  std::shared_ptr<autoscreenshot::Controller> controller_;
  std::shared_ptr<screenshotcleanup::Manager> cleanup_;
};

}  // namespace skelda::app
