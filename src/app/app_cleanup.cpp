// Screenshot cleanup in the App: the folder check before a switch-on is saved
// and the bound methods. The manager is created and stopped together with the
// automatic-screenshot controller (app_autoscreenshot.cpp).
#include "app/app.h"
#include "screenshotcleanup/cleanup.h"

namespace skelda::app {

core::Status App::CheckCleanupFolder(const config::Config& record) {
  if (!record.screenshot_cleanup_enabled) return core::Status::Ok();
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(controllers_mutex_);
    manager = screenshot_cleanup_;
  }
  if (manager) return manager->Check(record.screenshot_dir);  // the status shows a refusal too
  auto folder = screenshotcleanup::OpenDirectory(record.screenshot_dir);
  if (!folder.ok()) return folder.error();
  return core::Status::Ok();
}

core::Status App::SetScreenshotCleanupEnabled(bool enabled) {
  config::Config changed;
  {
    std::shared_lock lock(state_mutex_);
    if (!config_) return core::Error("configuration is not loaded");
    changed = *config_;
  }
  changed.screenshot_cleanup_enabled = enabled;
  return SaveConfig(changed);
}

screenshotcleanup::Status App::GetScreenshotCleanupStatus() const {
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(controllers_mutex_);
    manager = screenshot_cleanup_;
  }
  return manager ? manager->Status() : screenshotcleanup::Status{};
}

}  // namespace skelda::app
