// Automatic screenshots in the App: the controller's life from start-up to
// shutdown, its part in saving the configuration, and its bound methods.
#include "app/app.h"
#include "autoscreenshot/settings_json.h"
#include "platform/input_driver.h"

namespace skelda::app {

namespace {

// The controller's form of saved (already normalised) settings.
core::Result<autoscreenshot::Settings> ControllerSettings(const config::AutoScreenshotSettings& saved) {
  // ParseBinding turns the saved binding into the controller's form. A binding that does not parse
  // fails the whole conversion, so the enabled flag and interval are not applied either.
  auto binding = autoscreenshot::ParseBinding(saved.binding);
  if (!binding.ok()) return binding.error();
  return autoscreenshot::Settings{saved.enabled, saved.interval_seconds, *binding};
}

}  // namespace

// Creates both controllers, publishes them under controllers_mutex_, then configures them from the
// loaded configuration, or from defaults when none is loaded. Configure failures are logged and
// not returned, so start-up goes on with a controller that may be unconfigured.
void App::StartScreenshotControllers() {
  // Under the save lock, so a configuration saved meanwhile reaches the new controllers.
  std::lock_guard save_lock(config_save_mutex_);
  config::Config current;
  {
    std::shared_lock lock(state_mutex_);
    current = config_.value_or(config::CreateDefaultConfig());
  }
  // An input driver given in the services is used first; otherwise the platform's own driver is
  // made.
  auto driver = services_.input_driver ? services_.input_driver : platform::NewInputDriver();
  // The screenshot controller ticks every 250 ms and the cleanup manager every second, both on the
  // shared clock.
  auto controller = autoscreenshot::Controller::Create(
      std::move(driver), core::EveryPeriod(*services_.clock, std::chrono::milliseconds(250)), *services_.clock);
  auto manager = screenshotcleanup::Manager::Create(core::EveryPeriod(*services_.clock, std::chrono::seconds(1)),
                                                    *services_.clock);
  {
    // Published before the first Configure, so a status read meanwhile already sees this
    // controller.
    std::lock_guard lock(controllers_mutex_);
    auto_screenshot_ = controller;
    screenshot_cleanup_ = manager;
  }
  auto settings = ControllerSettings(current.auto_screenshot);
  core::Status configured = settings.ok() ? controller->Configure(*settings) : core::Status(settings.error());
  if (!configured.ok()) Error(configured.error().message());
  if (auto cleanup = manager->Configure(current.screenshot_cleanup_enabled, current.screenshot_dir); !cleanup.ok()) {
    Error(cleanup.error().message());
  }
}

// Copies the pointers under the lock and calls Stop outside it, so a Stop that takes time does not
// hold controllers_mutex_. The pointers stay set, so status reads still reach the stopped
// controller.
void App::StopScreenshotControllers() {
  std::shared_ptr<autoscreenshot::Controller> controller;
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(controllers_mutex_);
    controller = auto_screenshot_;
    manager = screenshot_cleanup_;
  }
  if (controller) controller->Stop();
  if (manager) manager->Stop();
}

// Applies a saved record to whichever controllers exist; before start-up both are null and the
// answer is Ok. The first failure returns at once, so a binding that does not parse also leaves
// the cleanup manager with its old settings.
core::Status App::ApplyScreenshotSettings(const config::Config& record) {
  std::shared_ptr<autoscreenshot::Controller> controller;
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(controllers_mutex_);
    controller = auto_screenshot_;
    manager = screenshot_cleanup_;
  }
  if (controller) {
    auto settings = ControllerSettings(record.auto_screenshot);
    if (!settings.ok()) return settings.error();
    if (auto configured = controller->Configure(*settings); !configured.ok()) return configured;
  }
  if (manager) return manager->Configure(record.screenshot_cleanup_enabled, record.screenshot_dir);
  return core::Status::Ok();
}

// Normalises first, so settings that fail normalisation never reach the saved configuration. A
// copy of config_ is edited outside the lock and handed whole to SaveConfig. The answer is the
// normalised form, which may differ from `given`.
core::Result<autoscreenshot::Settings> App::SetAutoScreenshotSettings(const autoscreenshot::Settings& given) {
  auto normalized = given.Normalized();
  if (!normalized.ok()) return normalized.error();
  config::Config changed;
  {
    std::shared_lock lock(state_mutex_);
    if (!config_) return core::Error("configuration is not loaded");
    changed = *config_;
  }
  changed.auto_screenshot.enabled = normalized->enabled;
  changed.auto_screenshot.interval_seconds = normalized->interval_seconds;
  // An absent binding is saved as JSON null.
  changed.auto_screenshot.binding =
      normalized->binding ? autoscreenshot::ToJson(*normalized->binding) : core::Json(nullptr);
  if (auto saved = SaveConfig(changed); !saved.ok()) return saved.error();
  return normalized;
}

// Before StartScreenshotControllers has run, the answer is a default-constructed Status.
autoscreenshot::Status App::GetAutoScreenshotStatus() const {
  std::shared_ptr<autoscreenshot::Controller> controller;
  {
    std::lock_guard lock(controllers_mutex_);
    controller = auto_screenshot_;
  }
  return controller ? controller->Status() : autoscreenshot::Status{};
}

}  // namespace skelda::app
