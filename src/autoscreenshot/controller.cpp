#include "autoscreenshot/controller.h"

#include <chrono>
#include <mutex>

#include "core/task_pool.h"
#include "core/timefmt.h"

namespace skelda::autoscreenshot {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(250);

}  // namespace

std::shared_ptr<Controller> Controller::NewController(std::shared_ptr<Driver> driver) {
  return Create(std::move(driver), core::EveryPeriod(core::SystemClock(), kTickPeriod), core::SystemClock());
}

std::shared_ptr<Controller> Controller::Create(std::shared_ptr<Driver> driver, core::TickSource ticks,
                                               core::Clock& clock) {
  std::shared_ptr<Controller> controller(new Controller(std::move(driver), clock));
  controller->Start(std::move(ticks));
  return controller;
}

Controller::Controller(std::shared_ptr<Driver> driver, core::Clock& clock)
    : driver_(std::move(driver)), clock_(clock) {}

Controller::~Controller() { Stop(); }

void Controller::Start(core::TickSource ticks) {
  core::TaskPool::Shared().Submit(
      [this, ticks = std::move(ticks), scope = std::make_shared<core::WaitGroup::Scope>(loop_)] {
        core::LoopMailbox<Settings>::Run(
            mailbox_, ticks, [this](core::Time now) { OnTick(now); },
            [this](Settings settings) { Apply(settings); });
      });
}

void Controller::Stop() {
  stop_->Cancel();
  mailbox_->Close();
  loop_->Wait();
}

core::Status Controller::Configure(const Settings& settings) {
  auto normalized = settings.Normalized();
  if (!normalized.ok()) return normalized.error();
  if (stop_->Cancelled() || !mailbox_->Send(*normalized)) return core::Error(kStoppedText);
  return core::Status::Ok();
}

autoscreenshot::Status Controller::Status() const {
  std::shared_lock lock(mutex_);
  autoscreenshot::Status status = status_;
  status.seconds_until_next = 0;
  if (settings_.enabled && next_) {
    auto left = *next_ - clock_.Monotonic();
    if (left > core::Duration::zero()) status.seconds_until_next = std::chrono::ceil<std::chrono::seconds>(left).count();
  }
  return status;
}

void Controller::Apply(const Settings& settings) {
  std::unique_lock lock(mutex_);
  if (settings == settings_) return;  // saving the same settings keeps the countdown
  settings_ = settings;
  next_.reset();
  focused_ = false;
  status_.enabled = settings.enabled;
  status_.error.clear();
  status_.state = settings.enabled ? kStateWaitingForGame : kStateOff;
}

void Controller::OnTick(core::Time now) {
  std::unique_lock lock(mutex_);
  if (!settings_.enabled) return;
  if (!driver_->Focused()) {
    focused_ = false;
    next_.reset();
    status_.state = kStateWaitingForGame;
    return;
  }
  const auto interval = std::chrono::seconds(settings_.interval_seconds);
  const core::MonoTime elapsed_now = clock_.Monotonic();  // a wall-clock change moves no press
  if (!focused_ || !next_) {
    focused_ = true;
    next_ = elapsed_now + interval;  // the first press comes one full interval after the game became active
    status_.state = kStateCountdown;
    return;
  }
  if (elapsed_now < *next_ || stop_->Cancelled()) return;

  core::Status pressed = driver_->Press(stop_, *settings_.binding);
  next_ = elapsed_now + interval;
  status_.error.clear();
  if (pressed.ok()) {
    status_.state = kStateCountdown;
    status_.last_pressed_at = core::FormatRFC3339UTC(now);
  } else if (pressed.error().message() == kNotActiveText) {
    focused_ = false;
    next_.reset();
    status_.state = kStateWaitingForGame;
  } else if (pressed.error().message() == kHeldInputText) {
    status_.state = kStateWaitingForRelease;
  } else {
    status_.state = kStateError;
    status_.error = pressed.error().message();
  }
}

}  // namespace skelda::autoscreenshot
