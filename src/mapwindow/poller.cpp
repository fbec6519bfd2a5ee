/*
 * Runs the Poller's loop as a task on the shared task pool. The loop reads the window rectangle
 * whenever the interval timer fires; when a usable reading changes, it keeps the reading as
 * pending and arms a debounce timer whose firing writes it. Timer callbacks only set flags in the
 * shared Signals under its mutex and wake the loop through the condition variable, and tokens turn
 * a superseded timer's callback into a no-op. Start waits until the loop has taken its first
 * reading; Stop sets the stop flag and waits on the wait group.
 */
#include "mapwindow/poller.h"

#include <optional>

#include "core/task_pool.h"

namespace skelda::mapwindow {

namespace {

// Failed and minimised readings, zero rectangles, and x or y at -32000 or below all count as
// unusable.
std::optional<Rect> Usable(const core::Result<WindowReading>& reading) {
  if (!reading.ok() || reading->minimised) return std::nullopt;
  const Rect& r = reading->rect;
  if (r.Zero() || r.x < -31999 || r.y < -31999) return std::nullopt;
  return r;
}

}  // namespace

Poller::Poller(ReadFunc read, WriteFunc write, PollerOptions options)
    : read_(std::move(read)), write_(std::move(write)), options_(options) {}

Poller::~Poller() { Stop(); }

void Poller::Start() {
  std::call_once(start_once_, [this] {
    {
      std::lock_guard lock(signals_->mutex);
      // After Stop has run, Start returns without submitting a loop or waiting for ready.
      if (signals_->stop) return;
    }
    // Add comes before Submit so that Stop's Wait covers the task even if it has not begun.
    loop_->Add();
    core::TaskPool::Shared().Submit([this, loop = loop_] {
      Loop();
      loop->Done();
    });
    std::unique_lock lock(signals_->mutex);
    // ready is set by Loop only after its first read and after the interval timer is armed.
    signals_->cv.wait(lock, [this] { return signals_->ready; });
  });
}

void Poller::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(signals_->mutex);
      signals_->stop = true;
    }
    signals_->cv.notify_all();
    loop_->Wait();
  });
}

void Poller::ArmInterval() {
  std::uint64_t token;
  {
    std::lock_guard lock(signals_->mutex);
    token = ++signals_->interval_token;
  }
  // The callback captures Signals by shared_ptr, so it may run after the poller is gone; a token
  // that no longer matches leaves the flag unset.
  interval_timer_ = options_.clock->AfterFunc(options_.interval, [signals = signals_, token] {
    {
      std::lock_guard lock(signals->mutex);
      if (signals->interval_token != token) return;
      signals->interval_fired = true;
    }
    signals->cv.notify_all();
  });
}

void Poller::ArmDebounce(core::Duration after) {
  CancelDebounce();
  std::uint64_t token;
  {
    std::lock_guard lock(signals_->mutex);
    // The token is read, not incremented: CancelDebounce has just bumped it, so this timer carries
    // the current value.
    token = signals_->debounce_token;
  }
  debounce_timer_ = options_.clock->AfterFunc(after, [signals = signals_, token] {
    {
      std::lock_guard lock(signals->mutex);
      if (signals->debounce_token != token) return;
      signals->debounce_fired = true;
    }
    signals->cv.notify_all();
  });
}

void Poller::CancelDebounce() {
  if (debounce_timer_) debounce_timer_->Stop();
  debounce_timer_.reset();
  std::lock_guard lock(signals_->mutex);
  ++signals_->debounce_token;  // a callback already on its way no longer counts
  signals_->debounce_fired = false;
}

void Poller::Loop() {
  // The first reading is only a baseline and is never written.
  std::optional<Rect> last = Usable(read_());
  std::optional<Rect> pending;
  ArmInterval();
  {
    std::lock_guard lock(signals_->mutex);
    signals_->ready = true;
  }
  signals_->cv.notify_all();

  for (;;) {
    bool interval = false, debounce = false;
    {
      std::unique_lock lock(signals_->mutex);
      signals_->cv.wait(lock, [this] {
        return signals_->stop || signals_->interval_fired || signals_->debounce_fired;
      });
      if (signals_->stop) break;
      interval = std::exchange(signals_->interval_fired, false);
      debounce = std::exchange(signals_->debounce_fired, false);
    }
    if (debounce && pending) {  // the debounce was due first
      if (write_(*pending).ok()) {
        pending.reset();
        CancelDebounce();
      } else {
        // A failed write keeps the pending rectangle and retries one interval later.
        ArmDebounce(options_.interval);
      }
    }
    if (interval) {
      std::optional<Rect> reading = Usable(read_());
      // When there was no usable baseline, the first usable reading becomes the baseline without
      // being written.
      if (reading && !last) {
        last = reading;
      } else if (reading && *reading != *last) {
        last = reading;
        pending = reading;
        // Each change re-arms the debounce. With the defaults, a rectangle read at t = 1 s is
        // written at t = 1.5 s, before the next reading at t = 2 s.
        ArmDebounce(options_.debounce);
      }
      ArmInterval();
    }
  }

  // After the loop, both timers are stopped and a still-pending rectangle is written once; the
  // result of that write is ignored.
  if (interval_timer_) interval_timer_->Stop();
  CancelDebounce();
  if (pending) (void)write_(*pending);
}

}  // namespace skelda::mapwindow
