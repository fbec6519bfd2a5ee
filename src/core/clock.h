// Clock: the injectable source of "now", sleeps and timers.
//
// Every component with tickers, debounce or time-outs takes a Clock& so tests
// can drive 30-minute schedules with a FakeClock instead of sleeping.
// SystemClock() is the real one. Timer callbacks run as jobs on
// TaskPool::Shared(). All members are thread-safe.
//
// Now() is the wall clock: for what is shown or stored. Elapsed time
// (throttles, ages, time-outs) comes from Monotonic(), which never goes back
// when the wall clock is set back (time sync, resume from sleep).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/context.h"

namespace skelda::core {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// Times taken from outside answers (a retry after many years, a reset in
// year 9999) can lie beyond what Time's count of nanoseconds holds; these
// hold them at the latest whole second it can represent instead of
// overflowing (and landing in the past).
Time LatestTime();
// `t` + `seconds` (not negative), or LatestTime() when that lies beyond it.
Time AddSaturating(Time t, std::chrono::seconds seconds);
// The time `seconds` after the Unix epoch, held within Time's range.
Time FromUnixSeconds(std::int64_t seconds);

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running; true when it had not fired yet.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // The steady clock unless a clock keeps its own time (FakeClock does).
  virtual MonoTime Monotonic() const { return std::chrono::steady_clock::now(); }
  // Blocks for `duration` of this clock's time. Answers false (early) when
  // `ctx` is given and gets cancelled.
  virtual bool Sleep(Duration duration, const std::shared_ptr<Context>& ctx) = 0;
  // Runs `callback` on a task once `duration` has passed, unless stopped.
  virtual std::shared_ptr<Timer> AfterFunc(Duration duration, std::function<void()> callback) = 0;
};

Clock& SystemClock();

// A clock that only moves when told to, for tests.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = std::chrono::system_clock::now());
  ~FakeClock() override;

  Time Now() const override;
  MonoTime Monotonic() const override;
  bool Sleep(Duration duration, const std::shared_ptr<Context>& ctx) override;
  std::shared_ptr<Timer> AfterFunc(Duration duration, std::function<void()> callback) override;

  // Moves time forward (both readings), firing every timer and waking every
  // sleeper that is due.
  void Advance(Duration duration);
  // Advance, but the due timer callbacks run on the calling thread, in the
  // order they fall due, before it returns: a test then knows that they ran.
  // (Sleepers still wake on their own threads.)
  void AdvanceAndRun(Duration duration);
  // Sets the wall clock alone, as a time sync would; timers and the
  // monotonic reading are not affected.
  void SetWallTime(Time now);
  // Sleepers plus pending timers.
  std::size_t Waiters() const;
  // Blocks (in real time, up to `timeout`) until at least `count` waiters exist.
  bool WaitForWaiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  // Moves time and answers the due timer callbacks, in due order.
  std::vector<std::function<void()>> Move(Duration duration);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace skelda::core
