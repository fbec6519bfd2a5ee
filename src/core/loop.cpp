/*
 * Drives ticks from a Clock through a chain of one-shot timers: Arm schedules the next timer, Fire
 * delivers a tick and re-arms, and Stop cancels and waits. The stop function that EveryPeriod
 * returns is the Ticker's only owner.
 */
#include "core/loop.h"

namespace skelda::core {

namespace {

// One ticker: an AfterFunc chain that re-arms itself after each delivery.
struct Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(Clock& c, Duration p, TickFunction f) : clock(c), period(p), on_tick(std::move(f)) {}

  void Arm(Time due) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    Time now = clock.Now();
    if (due < now) due = now;
    next_due = due;
    // The timer captures a weak pointer, so a timer that fires after the owner is gone does
    // nothing.
    timer = clock.AfterFunc(due - now, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
  }

  void Fire() {
    Time due;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      delivering = true;
      due = next_due + period;
    }
    Time now = clock.Now();
    on_tick(now);
    {
      std::lock_guard lock(mutex);
      delivering = false;
      idle.notify_all();
    }
    // Keeps the period grid. A timer that fired more than a period late restarts the grid from
    // now, and Arm runs a due time that is already past at once.
    Arm(due < now ? now + period : due);
  }

  void Stop() {
    std::unique_lock lock(mutex);
    stopped = true;
    if (timer) timer->Stop();
    idle.wait(lock, [&] { return !delivering; });
  }

  Clock& clock;
  const Duration period;
  const TickFunction on_tick;
  std::mutex mutex;
  std::condition_variable idle;
  bool stopped = false;
  bool delivering = false;
  Time next_due{};
  std::shared_ptr<Timer> timer;
};

}  // namespace

TickSource EveryPeriod(Clock& clock, Duration period) {
  return [&clock, period](TickFunction on_tick) -> std::function<void()> {
    auto ticker = std::make_shared<Ticker>(clock, period, std::move(on_tick));
    ticker->Arm(clock.Now() + period);
    return [ticker] { ticker->Stop(); };
  };
}

}  // namespace skelda::core
