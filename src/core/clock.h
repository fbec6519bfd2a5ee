// Clock: the injectable source of "now", sleeps and timers.
//
// Every component with tickers, debounce or time-outs takes a Clock& so tests
// can drive 30-minute schedules with a FakeClock instead of sleeping.
// SystemClock() is the real one. Timer callbacks run as jobs on
// TaskPool::Shared(). All members are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/context.h"

namespace skelda::core {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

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
  bool Sleep(Duration duration, const std::shared_ptr<Context>& ctx) override;
  std::shared_ptr<Timer> AfterFunc(Duration duration, std::function<void()> callback) override;

  // Moves time forward, firing every timer and waking every sleeper that is due.
  void Advance(Duration duration);
  // Sleepers plus pending timers.
  std::size_t Waiters() const;
  // Blocks (in real time, up to `timeout`) until at least `count` waiters exist.
  bool WaitForWaiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace skelda::core
