/*
 * Checks the autoscreenshot Controller against a fake clock, hand-fired ticks and a fake Driver,
 * reading its Status after each step to see the state, the seconds left, the error text and the
 * last press time. Each fixture test configures settings, focuses the game through the driver,
 * then moves the clock and fires a tick. The controller checks focus and presses the binding only
 * when a tick arrives; Status alone reads the clock without a tick. The last test instead builds a
 * periodic tick source over the fake clock and waits for the ticker to re-arm before every
 * advance.
 */
#include "autoscreenshot/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/timefmt.h"
#include "fakes/manual_ticks.h"

namespace skelda::autoscreenshot {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A driver whose focus the test switches and whose presses answer queued results.
class FakeDriver final : public Driver {
 public:
  // Locked because the stop test fires a tick from its own thread while the test thread flips
  // focus and reads counts.
  bool Focused() override {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  // The binding is recorded before any outcome is chosen, so Presses() counts every attempt,
  // failed or blocked; the stop test spins on that count to know a press has begun.
  core::Status Press(const std::shared_ptr<core::Context>& stop, const Binding& binding) override {
    std::unique_lock lock(mutex_);
    presses_.push_back(binding);
    if (block_until_stopped_) {
      // The lock is released before waiting so the test thread can still read Presses() while this
      // press sits until Stop cancels the context.
      lock.unlock();
      stop->Wait();
      return core::Error(kStoppedText);
    }
    // With nothing queued every press succeeds; queued results are used once each, oldest first.
    if (results_.empty()) return core::Status::Ok();
    core::Status result = results_.front();
    results_.pop_front();
    return result;
  }

  void SetFocused(bool focused) {
    std::lock_guard lock(mutex_);
    focused_ = focused;
  }
  void QueueResult(core::Status result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
  }
  void BlockUntilStopped() {
    std::lock_guard lock(mutex_);
    block_until_stopped_ = true;
  }
  std::size_t Presses() const {
    std::lock_guard lock(mutex_);
    return presses_.size();
  }
  // Call only after Presses() is at least 1.
  Binding LastPressed() const {
    std::lock_guard lock(mutex_);
    return presses_.back();
  }

 private:
  // Mutable so the const accessors can lock it too.
  mutable std::mutex mutex_;
  bool focused_ = false;
  bool block_until_stopped_ = false;
  std::deque<core::Status> results_;
  std::vector<Binding> presses_;
};

Binding CtrlF12() {
  Binding b;
  b.kind = kKindKeyboard;
  b.code = "F12";
  b.ctrl = true;
  return b;
}

// Fields in order are enabled, interval in seconds and binding; the default of 30 s is what a zero
// interval normalises to in a later test.
Settings Enabled(std::int64_t interval = 30) { return Settings{true, interval, CtrlF12()}; }

// 2024-05-01 12:00:00 UTC.
const core::Time kStart = core::Time(seconds(1714564800));

class ControllerTest : public ::testing::Test {
 protected:
  // Runs after every test, including the one that has already stopped the controller itself.
  void TearDown() override { controller_->Stop(); }

  // Moves the clock to `at` (after the start) and ticks there.
  void TickAt(core::Duration at) {
    // Moves by the difference so `at` is measured from kStart: with the clock at 0.5 s,
    // TickAt(30.25 s) advances 29.75 s. `at` must not lie before the current time.
    clock_.Advance(kStart + at - clock_.Now());
    ticks_.Tick(clock_.Now());
  }
  // Focuses the game and ticks at `at`: the countdown starts there.
  void FocusAt(core::Duration at) {
    driver_->SetFocused(true);
    TickAt(at);
    ASSERT_EQ(controller_->Status().state, kStateCountdown);
  }

  // Declared before controller_ because its initializer passes clock_, ticks_ and driver_ to
  // Create, and members initialise in declaration order.
  core::FakeClock clock_{kStart};
  testing::ManualTicks ticks_;
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  std::shared_ptr<Controller> controller_ = Controller::Create(driver_, ticks_.Source(), clock_);
};

TEST_F(ControllerTest, StartsOffAndPressesOneIntervalAfterTheGameIsActive) {
  // Before any Configure the status equals a default Status.
  EXPECT_EQ(controller_->Status(), Status{});
  ASSERT_TRUE(controller_->Configure(Enabled()).ok());
  EXPECT_EQ(controller_->Status().state, kStateWaitingForGame);
  EXPECT_TRUE(controller_->Status().enabled);

  TickAt(milliseconds(250));  // game not active
  EXPECT_EQ(controller_->Status().state, kStateWaitingForGame);
  // While waiting for the game no countdown runs, so zero seconds are shown.
  EXPECT_EQ(controller_->Status().seconds_until_next, 0);

  FocusAt(milliseconds(500));
  EXPECT_EQ(controller_->Status().seconds_until_next, 30);
  // Status reads the clock directly, so this shows time passing without a tick.
  clock_.Advance(milliseconds(400));
  EXPECT_EQ(controller_->Status().seconds_until_next, 30);  // 29.6 s rounds up

  // The countdown began at 0.5 s, so the press is due at 30.5 s; at 30.25 s a quarter second is
  // left, shown rounded up as 1.
  TickAt(milliseconds(30250));
  EXPECT_EQ(driver_->Presses(), 0u);
  EXPECT_EQ(controller_->Status().seconds_until_next, 1);
  TickAt(milliseconds(30500));
  ASSERT_EQ(driver_->Presses(), 1u);
  EXPECT_EQ(driver_->LastPressed(), CtrlF12());
  Status status = controller_->Status();
  EXPECT_EQ(status.state, kStateCountdown);
  // The press happened at 30.5 s; the recorded time keeps whole seconds only.
  EXPECT_EQ(status.last_pressed_at, "2024-05-01T12:00:30Z");
  EXPECT_EQ(status.seconds_until_next, 30);

  // The next press is due one interval after the last one: 30.5 + 30 = 60.5 s.
  TickAt(milliseconds(60500));
  EXPECT_EQ(driver_->Presses(), 2u);
}

// The countdown starts at 1 s and would end at 31 s; focus is lost at 20 s and regained at 21 s,
// so the next press is due at 21 + 30 = 51 s.
TEST_F(ControllerTest, AltTabRestartsTheFullInterval) {
  ASSERT_TRUE(controller_->Configure(Enabled()).ok());
  FocusAt(seconds(1));
  driver_->SetFocused(false);
  TickAt(seconds(20));
  EXPECT_EQ(controller_->Status().state, kStateWaitingForGame);
  driver_->SetFocused(true);
  TickAt(seconds(21));
  EXPECT_EQ(controller_->Status().state, kStateCountdown);
  TickAt(seconds(31));  // due under the first countdown, not any more
  TickAt(seconds(50));
  EXPECT_EQ(driver_->Presses(), 0u);
  TickAt(seconds(51));
  EXPECT_EQ(driver_->Presses(), 1u);
}

TEST_F(ControllerTest, PressOutcomesBecomeStatesAndTheNextAttemptIsOneIntervalLater) {
  struct Case {
    const char* name;
    core::Status result;
    const char* state;
    const char* error;
  };
  const Case cases[] = {
      {"held keys", core::Error(kHeldInputText), kStateWaitingForRelease, ""},
      {"blocked input", core::Error(kInputBlockedText), kStateError, kInputBlockedText},
      {"success", core::Status::Ok(), kStateCountdown, ""},
  };
  ASSERT_TRUE(controller_->Configure(Enabled(10)).ok());
  FocusAt(seconds(0));
  // Absolute time of the next attempt: 10, 20 and then 30 s, because each outcome, failed or not,
  // schedules the next try one 10 s interval later.
  core::Duration due = seconds(10);
  std::size_t presses = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->QueueResult(c.result);
    TickAt(due);
    ASSERT_EQ(driver_->Presses(), ++presses);
    Status status = controller_->Status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.seconds_until_next, 10);
    // One second before the next due time nothing more is pressed, so a failure does not bring the
    // retry forward.
    TickAt(due + seconds(9));
    EXPECT_EQ(driver_->Presses(), presses);
    due += seconds(10);
  }
  // Only the success recorded a press time.
  EXPECT_EQ(controller_->Status().last_pressed_at, "2024-05-01T12:00:30Z");
}

// A press that reports the game as not active returns to waiting with no countdown; the tick at 11
// s starts a new one, so the next press comes at 21 s, not at 20 s.
TEST_F(ControllerTest, GameLostDuringThePressWaitsForItAgain) {
  ASSERT_TRUE(controller_->Configure(Enabled(10)).ok());
  FocusAt(seconds(0));
  driver_->QueueResult(core::Error(kNotActiveText));
  TickAt(seconds(10));
  EXPECT_EQ(controller_->Status().state, kStateWaitingForGame);
  EXPECT_EQ(controller_->Status().seconds_until_next, 0);
  TickAt(seconds(11));  // still focused as far as the fake knows: a new countdown
  EXPECT_EQ(controller_->Status().state, kStateCountdown);
  TickAt(seconds(20));
  EXPECT_EQ(driver_->Presses(), 1u);
  TickAt(seconds(21));
  EXPECT_EQ(driver_->Presses(), 2u);
}

// At 10 s of a 30 s countdown, 20 s remain; resaving equivalent settings leaves that untouched.
TEST_F(ControllerTest, SavingTheSameSettingsKeepsTheCountdownAndNewOnesRestartIt) {
  ASSERT_TRUE(controller_->Configure(Enabled()).ok());
  FocusAt(seconds(0));
  TickAt(seconds(10));
  ASSERT_TRUE(controller_->Configure(Settings{true, 0, CtrlF12()}).ok());  // 0 normalises to the same 30
  EXPECT_EQ(controller_->Status().state, kStateCountdown);
  EXPECT_EQ(controller_->Status().seconds_until_next, 20);

  driver_->QueueResult(core::Error("boom"));
  TickAt(seconds(30));
  EXPECT_EQ(controller_->Status().error, "boom");
  // A changed interval drops the countdown and the error; the tick at 31 s starts a 20 s countdown
  // due at 51 s.
  ASSERT_TRUE(controller_->Configure(Enabled(20)).ok());
  Status status = controller_->Status();
  EXPECT_EQ(status.state, kStateWaitingForGame);
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.seconds_until_next, 0);
  TickAt(seconds(31));  // the countdown starts over with the new interval
  TickAt(seconds(50));
  EXPECT_EQ(driver_->Presses(), 1u);
  TickAt(seconds(51));
  EXPECT_EQ(driver_->Presses(), 2u);

  // Disabled settings switch to off, and no tick presses afterwards.
  ASSERT_TRUE(controller_->Configure(Settings{false, 20, CtrlF12()}).ok());
  EXPECT_EQ(controller_->Status().state, kStateOff);
  TickAt(seconds(200));
  EXPECT_EQ(driver_->Presses(), 2u);
}

// An interval of 5 s falls outside 10 to 60, so Configure fails, the status stays equal to before,
// and the old 30 s countdown still presses at 30 s.
TEST_F(ControllerTest, RefusedSettingsChangeNothing) {
  ASSERT_TRUE(controller_->Configure(Enabled()).ok());
  FocusAt(seconds(0));
  Status before = controller_->Status();
  auto refused = controller_->Configure(Settings{true, 5, CtrlF12()});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "screenshot interval must be between 10 and 60 seconds");
  EXPECT_EQ(controller_->Status(), before);
  TickAt(seconds(30));
  EXPECT_EQ(driver_->Presses(), 1u);
}

// The countdown follows elapsed time, not wall time: moving the wall clock an hour back still lets
// the press come 10 s later, while last_pressed_at uses the moved wall time.
TEST_F(ControllerTest, SettingTheWallClockBackDelaysNoPress) {
  ASSERT_TRUE(controller_->Configure(Enabled(10)).ok());
  FocusAt(seconds(0));
  clock_.SetWallTime(kStart - std::chrono::hours(1));
  clock_.Advance(seconds(10));
  ticks_.Tick(clock_.Now());
  EXPECT_EQ(driver_->Presses(), 1u);
  EXPECT_EQ(controller_->Status().last_pressed_at, "2024-05-01T11:00:10Z");
}

// The press blocks inside the driver until Stop cancels its context; the ticking thread then
// returns, and any Configure after Stop fails with kStoppedText.
TEST_F(ControllerTest, StopEndsAPressInProgressAndLaterConfigureFails) {
  ASSERT_TRUE(controller_->Configure(Enabled(10)).ok());
  FocusAt(seconds(0));
  driver_->BlockUntilStopped();
  clock_.Advance(seconds(10));
  std::thread ticking([&] { ticks_.Tick(clock_.Now()); });
  while (driver_->Presses() == 0) std::this_thread::yield();
  controller_->Stop();
  ticking.join();
  auto late = controller_->Configure(Enabled());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), kStoppedText);
}

TEST(ControllerClockTest, TicksEveryQuarterSecondOfTheClock) {
  core::FakeClock clock(kStart);
  auto driver = std::make_shared<FakeDriver>();
  driver->SetFocused(true);
  // The tick source fires every 250 ms of this clock, so only clock advances drive it.
  auto controller = Controller::Create(driver, core::EveryPeriod(clock, milliseconds(250)), clock);
  ASSERT_TRUE(controller->Configure(Enabled(10)).ok());
  // The first tick (at 0.25 s) starts the countdown; the press is due at 10.25 s, the 41st tick.
  for (int tick = 1; tick <= 41; ++tick) {
    ASSERT_TRUE(clock.WaitForWaiters(1));  // the ticker has re-armed after the previous tick
    EXPECT_EQ(driver->Presses(), 0u) << "tick " << tick;
    // 41 advances of 250 ms reach 10.25 s; the press is due 10 s after the first tick at 0.25 s
    // and falls on the 41st, shown with whole seconds as :10.
    clock.Advance(milliseconds(250));
  }
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(driver->Presses(), 1u);
  EXPECT_EQ(controller->Status().last_pressed_at, "2024-05-01T12:00:10Z");
  controller->Stop();
}

}  // namespace
}  // namespace skelda::autoscreenshot
