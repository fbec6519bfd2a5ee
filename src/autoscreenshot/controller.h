// Controller: presses the player's in-game screenshot binding at a fixed
// interval while the game is the active window.
//
// One loop task owns the state; it wakes on a tick (every 250 ms), on new
// settings, or on Stop. The application object creates one at start-up,
// hands it every saved configuration and stops it at shutdown; the Settings
// page polls Status. Every public method may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "autoscreenshot/binding.h"
#include "autoscreenshot/driver.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/loop.h"
#include "core/wait_group.h"

namespace skelda::autoscreenshot {

inline constexpr const char* kStateOff = "off";
inline constexpr const char* kStateWaitingForGame = "waiting-for-game";
inline constexpr const char* kStateCountdown = "countdown";
inline constexpr const char* kStateWaitingForRelease = "waiting-for-release";
inline constexpr const char* kStateError = "error";

struct Status {
  bool enabled = false;
  std::string state = kStateOff;
  std::int64_t seconds_until_next = 0;
  std::string last_pressed_at;  // UTC, RFC 3339 to the second; empty before the first press
  std::string error;            // the last failed press while in state "error"

  bool operator==(const Status&) const = default;
};

class Controller {
 public:
  // Ticks every 250 ms on the system clock.
  static std::shared_ptr<Controller> NewController(std::shared_ptr<Driver> driver);
  // Ticks from `ticks`; the countdown runs on `clock`'s monotonic reading.
  static std::shared_ptr<Controller> Create(std::shared_ptr<Driver> driver, core::TickSource ticks,
                                            core::Clock& clock);
  // Stops the loop if Stop has not.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Normalises `settings` (an error changes nothing), hands them to the loop
  // and returns once they are applied.
  core::Status Configure(const Settings& settings);
  // A copy of the status, with the seconds until the next press as of now.
  autoscreenshot::Status Status() const;
  // Ends the loop and waits for it; later calls of Configure fail.
  void Stop();

 private:
  Controller(std::shared_ptr<Driver> driver, core::Clock& clock);
  void Start(core::TickSource ticks);
  void Apply(const Settings& settings);
  void OnTick(core::Time now);

  const std::shared_ptr<Driver> driver_;
  core::Clock& clock_;
  const std::shared_ptr<core::Context> stop_ = core::Context::Create();
  const std::shared_ptr<core::LoopMailbox<Settings>> mailbox_ = std::make_shared<core::LoopMailbox<Settings>>();
  const std::shared_ptr<core::WaitGroup> loop_ = std::make_shared<core::WaitGroup>();

  mutable std::shared_mutex mutex_;  // over the fields below; held for writing through a whole tick
  Settings settings_;
  autoscreenshot::Status status_;
  std::optional<core::MonoTime> next_;  // on the clock's monotonic reading
  bool focused_ = false;
};

}  // namespace skelda::autoscreenshot
