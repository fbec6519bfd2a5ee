// Poller: watches the map window's rectangle and saves it after the user moved
// or resized the window.
//
// It reads the rectangle once per interval on its own task; a reading that
// differs from the last one is written a debounce later (so at most once per
// interval while the window keeps moving); a failed write is retried after the
// interval; minimised windows and failed readings are ignored. Stop writes a
// still-pending rectangle once more. Time comes from the injected Clock.
// Start and Stop are thread-safe and each acts once; the destructor stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/error.h"
#include "core/wait_group.h"
#include "mapwindow/geometry.h"

namespace skelda::mapwindow {

struct WindowReading {
  Rect rect;
  bool minimised = false;
};

struct PollerOptions {
  core::Duration interval = std::chrono::seconds(1);
  core::Duration debounce = std::chrono::milliseconds(500);
  core::Clock* clock = &core::SystemClock();  // the current time and one-shot timers
};

class Poller {
 public:
  using ReadFunc = std::function<core::Result<WindowReading>()>;
  using WriteFunc = std::function<core::Status(const Rect&)>;

  Poller(ReadFunc read, WriteFunc write, PollerOptions options);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the loop and returns once it has taken its first reading.
  void Start();
  // Ends the loop (after its final write); waits for it when it was started.
  void Stop();

 private:
  // Shared with the timer callbacks, which may fire after the poller is gone.
  struct Signals {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t interval_token = 0;  // which armed interval timer counts
    std::uint64_t debounce_token = 0;
    bool interval_fired = false;
    bool debounce_fired = false;
    bool stop = false;
    bool ready = false;
  };

  void Loop();
  void ArmInterval();
  void ArmDebounce(core::Duration after);
  void CancelDebounce();

  ReadFunc read_;
  WriteFunc write_;
  PollerOptions options_;
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  std::shared_ptr<core::WaitGroup> loop_ = std::make_shared<core::WaitGroup>();
  std::once_flag start_once_;
  std::once_flag stop_once_;
  std::shared_ptr<core::Timer> interval_timer_;  // loop task only
  std::shared_ptr<core::Timer> debounce_timer_;  // loop task only
};

}  // namespace skelda::mapwindow
