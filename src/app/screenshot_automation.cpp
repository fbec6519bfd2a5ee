/*
 * Drives automatic screenshots and the timed clean-up of the screenshot folder from the
 * configuration. Start builds the controller, which ticks every 250 ms, and the cleanup manager,
 * which ticks every second. It then publishes and configures both from the current record inside
 * ReadSerialised. After that, the check and applier hooks registered in the constructor keep them
 * in step with every save. The setters only write the configuration and rely on those hooks, and
 * the getters answer default statuses until Start has run.
 */
#include "app/screenshot_automation.h"

#include "autoscreenshot/settings_json.h"
#include "platform/input_driver.h"
#include "screenshotcleanup/cleanup.h"

namespace skelda::app {

namespace {

using core::Json;
using core::Result;

// The controller's form of saved (already normalised) settings.
Result<autoscreenshot::Settings> ControllerSettings(const config::AutoScreenshotSettings& saved) {
  // The saved binding is JSON; a binding that does not parse fails the whole conversion.
  auto binding = autoscreenshot::ParseBinding(saved.binding);
  if (!binding.ok()) return binding.error();
  return autoscreenshot::Settings{saved.enabled, saved.interval_seconds, *binding};
}

}  // namespace

ScreenshotAutomation::ScreenshotAutomation(const AppServices& services, ConfigStore& config, core::Logger& log)
    : services_(services), config_(config), log_(log) {
  config_.AddCheck([this](const config::Config& record) { return CheckCleanupFolder(record); });
  config_.AddApplier([this](const config::Config& record) { return Apply(record); });
}

ScreenshotAutomation::~ScreenshotAutomation() { Stop(); }

void ScreenshotAutomation::Start() {
  // A driver supplied through the services is used as is; otherwise the platform's own driver is
  // created.
  auto driver = services_.input_driver ? services_.input_driver : platform::NewInputDriver();
  auto controller = autoscreenshot::Controller::Create(
      std::move(driver), core::EveryPeriod(*services_.clock, std::chrono::milliseconds(250)), *services_.clock);
  auto manager = screenshotcleanup::Manager::Create(core::EveryPeriod(*services_.clock, std::chrono::seconds(1)),
                                                    *services_.clock);
  // Serialised with saves, so a configuration saved meanwhile reaches both.
  config_.ReadSerialised([&](const config::Config& current) {
    {
      // Published before configuring, so an applier that runs right after this block finds both
      // objects.
      std::lock_guard lock(mutex_);
      controller_ = controller;
      cleanup_ = manager;
    }
    auto settings = ControllerSettings(current.auto_screenshot);
    // A failed conversion or configure is only logged. Start goes on and still configures the
    // cleanup.
    core::Status configured = settings.ok() ? controller->Configure(*settings) : core::Status(settings.error());
    if (!configured.ok()) log_.Error(configured.error().message());
    if (auto cleanup = manager->Configure(current.screenshot_cleanup_enabled, current.screenshot_dir); !cleanup.ok()) {
      log_.Error(cleanup.error().message());
    }
  });
}

void ScreenshotAutomation::Stop() {
  std::shared_ptr<autoscreenshot::Controller> controller;
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(mutex_);
    controller = controller_;
    manager = cleanup_;
  }
  // The pointers are not cleared, so the status getters keep answering from the stopped objects.
  if (controller) controller->Stop();
  if (manager) manager->Stop();
}

core::Status ScreenshotAutomation::CheckCleanupFolder(const config::Config& record) {
  // With cleanup off the folder is not checked at all, so even a missing folder is accepted.
  if (!record.screenshot_cleanup_enabled) return core::Status::Ok();
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = cleanup_;
  }
  if (manager) return manager->Check(record.screenshot_dir);  // the status shows a refusal too
  // Before Start there is no manager, so the folder is only opened once as a test and then
  // released.
  auto folder = screenshotcleanup::OpenDirectory(record.screenshot_dir);
  if (!folder.ok()) return folder.error();
  return core::Status::Ok();
}

core::Status ScreenshotAutomation::Apply(const config::Config& record) {
  std::shared_ptr<autoscreenshot::Controller> controller;
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(mutex_);
    controller = controller_;
    manager = cleanup_;
  }
  if (controller) {
    auto settings = ControllerSettings(record.auto_screenshot);
    if (!settings.ok()) return settings.error();
    // A controller error returns here, leaving the manager without this record's settings.
    if (auto configured = controller->Configure(*settings); !configured.ok()) return configured;
  }
  // Before Start both pointers are null, and the record is accepted without being applied
  // anywhere.
  if (manager) return manager->Configure(record.screenshot_cleanup_enabled, record.screenshot_dir);
  return core::Status::Ok();
}

Result<autoscreenshot::Settings> ScreenshotAutomation::SetAutoScreenshotSettings(const autoscreenshot::Settings& given) {
  // Normalised first, so what is saved and answered is the normalised form, not what the page
  // sent.
  auto normalized = given.Normalized();
  if (!normalized.ok()) return normalized.error();
  auto saved = config_.Update([&](config::Config& record) -> Result<bool> {
    record.auto_screenshot.enabled = normalized->enabled;
    record.auto_screenshot.interval_seconds = normalized->interval_seconds;
    // A settings value without a binding is saved as JSON null.
    record.auto_screenshot.binding =
        normalized->binding ? autoscreenshot::ToJson(*normalized->binding) : Json(nullptr);
    return true;
  });
  if (!saved.ok()) return saved.error();
  return normalized;
}

autoscreenshot::Status ScreenshotAutomation::GetAutoScreenshotStatus() const {
  std::shared_ptr<autoscreenshot::Controller> controller;
  {
    std::lock_guard lock(mutex_);
    controller = controller_;
  }
  return controller ? controller->Status() : autoscreenshot::Status{};
}

core::Status ScreenshotAutomation::SetScreenshotCleanupEnabled(bool enabled) {
  auto saved = config_.Update([&](config::Config& record) -> Result<bool> {
    // Only the flag is written; the folder stays whatever the record already holds.
    record.screenshot_cleanup_enabled = enabled;
    return true;
  });
  if (!saved.ok()) return saved.error();
  return core::Status::Ok();
}

screenshotcleanup::Status ScreenshotAutomation::GetScreenshotCleanupStatus() const {
  std::shared_ptr<screenshotcleanup::Manager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = cleanup_;
  }
  return manager ? manager->Status() : screenshotcleanup::Status{};
}

void ScreenshotAutomation::Bind(bridge::Registry& r) {
  r.Bind("SetAutoScreenshotSettings", [this](const Json& args) -> Result<Json> {
    // With no arguments, JSON null goes to ParseSettings, which decides whether that is
    // acceptable.
    auto settings = autoscreenshot::ParseSettings(args.empty() ? Json(nullptr) : args[0]);
    if (!settings.ok()) return core::Wrap("invalid automatic screenshot settings", settings.error());
    auto saved = SetAutoScreenshotSettings(*settings);
    if (!saved.ok()) return saved.error();
    // The reply is the normalised, saved settings, so the page can show what was actually stored.
    return autoscreenshot::ToJson(*saved);
  });
  r.Bind("GetAutoScreenshotStatus", [this](const Json&) -> Result<Json> {
    return autoscreenshot::ToJson(GetAutoScreenshotStatus());
  });
  r.Bind("SetScreenshotCleanupEnabled", [this](const Json& args) -> Result<Json> {
    auto enabled = bridge::Arg<bool>(args, 0, "SetScreenshotCleanupEnabled");
    if (!enabled.ok()) return enabled.error();
    return bridge::Reply(SetScreenshotCleanupEnabled(*enabled));
  });
  r.Bind("GetScreenshotCleanupStatus", [this](const Json&) -> Result<Json> {
    return screenshotcleanup::ToJson(GetScreenshotCleanupStatus());
  });
}

}  // namespace skelda::app
