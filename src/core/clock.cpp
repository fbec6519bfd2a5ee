/*
 * Implements the real clock and a test clock on one timer model: each timer is a shared TimerEntry
 * in a multimap ordered by due time, guarded by a mutex that the clock shares with every
 * ScheduledTimer handle, and the entry's done flag settles whether Stop or firing wins.
 * RealClock's detached service thread sleeps until the earliest due time and hands due callbacks
 * to the shared task pool. FakeClock fires nothing by itself: Move advances its readings and
 * collects the due callbacks, and its Sleep waits until Move marks its own entry done.
 */
#include "core/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/task_pool.h"

namespace skelda::core {

namespace {

// A scheduled callback shared by the schedule and the Timer handle.
struct TimerEntry {
  std::function<void()> callback;
  bool done = false;  // fired or stopped; guarded by the owning schedule's mutex
};

class ScheduledTimer final : public Timer {
 public:
  ScheduledTimer(std::shared_ptr<std::mutex> mutex, std::shared_ptr<TimerEntry> entry)
      : mutex_(std::move(mutex)), entry_(std::move(entry)) {}
  // Only the first of Stop and firing finds done false, so exactly one wins; a stopped entry stays
  // scheduled until its due time, where the firing path skips it.
  bool Stop() override {
    std::lock_guard lock(*mutex_);
    if (entry_->done) return false;
    entry_->done = true;
    entry_->callback = nullptr;
    return true;
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<TimerEntry> entry_;
};

// Real clock: one service thread keeps the timer schedule on the steady clock.
class RealClock final : public Clock {
 public:
  RealClock() : mutex_(std::make_shared<std::mutex>()) {
    std::thread([this] { Run(); }).detach();  // lives as long as the process
  }

  Time Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  bool Sleep(Duration duration, const std::shared_ptr<Context>& ctx) override {
    // WaitFor answers true on cancellation, which is the early, false outcome here.
    if (ctx) return !ctx->WaitFor(duration);
    std::this_thread::sleep_for(duration);
    return true;
  }

  std::shared_ptr<Timer> AfterFunc(Duration duration, std::function<void()> callback) override {
    auto entry = std::make_shared<TimerEntry>();
    entry->callback = std::move(callback);
    bool earliest;
    {
      std::lock_guard lock(*mutex_);
      // An equal due time is placed after the entries already there, so such timers fire in
      // creation order, and the new one counts as earliest only when strictly before all others.
      const auto at = schedule_.emplace(std::chrono::steady_clock::now() + duration, entry);
      earliest = at == schedule_.begin();
    }
    // The service thread sleeps until the earliest due time, so only a timer
    // due before all others needs it awake (a screenshot's every write re-arms
    // its debounce, due after the one it replaces).
    if (earliest) cv_.notify_one();
    return std::make_shared<ScheduledTimer>(mutex_, entry);
  }

 private:
  // Every wake, notified or spurious, rechecks the earliest entry, so a timer added ahead of the
  // awaited one shortens the wait.
  void Run() {
    std::unique_lock lock(*mutex_);
    for (;;) {
      if (schedule_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = schedule_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto entry = schedule_.begin()->second;
      schedule_.erase(schedule_.begin());
      if (entry->done) continue;
      entry->done = true;
      // Callbacks run on the pool, not on this thread, so a slow one cannot delay the next timer.
      TaskPool::Shared().Submit(std::move(entry->callback));
      entry->callback = nullptr;
    }
  }

  std::shared_ptr<std::mutex> mutex_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<TimerEntry>> schedule_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: its thread outlives main
  return *clock;
}

struct FakeClock::State {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::condition_variable_any cv;  // signalled on every change of the schedule
  Time now;
  MonoTime monotonic;  // starts at an arbitrary point, moves only with Advance
  // Keyed by the monotonic reading, so SetWallTime moves no timer.
  std::multimap<MonoTime, std::shared_ptr<TimerEntry>> schedule;
};

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->monotonic = MonoTime(std::chrono::hours(1));
}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lock(*state_->mutex);
  return state_->now;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(*state_->mutex);
  return state_->monotonic;
}

void FakeClock::SetWallTime(Time now) {
  std::lock_guard lock(*state_->mutex);
  state_->now = now;
}

// A sleep is a scheduled entry with a no-op callback, so Waiters counts it and Move ends it:
// sleeping 5s at monotonic T schedules T+5s, Advance(3s) leaves it waiting, and a further
// Advance(2s) marks it done and wakes this thread, which answers true.
bool FakeClock::Sleep(Duration duration, const std::shared_ptr<Context>& ctx) {
  if (ctx && ctx->Cancelled()) return false;
  if (duration <= Duration::zero()) return true;
  auto state = state_;
  auto entry = std::make_shared<TimerEntry>();
  auto woke = std::make_shared<bool>(false);
  entry->callback = [] {};
  int handle = 0;
  {
    std::lock_guard lock(*state->mutex);
    state->schedule.emplace(state->monotonic + duration, entry);
  }
  state->cv.notify_all();
  if (ctx) {
    // Notifying under the state mutex means a sleeper that has just found itself not cancelled is
    // already waiting, so the wake cannot be missed.
    handle = ctx->OnCancel([state] {
      std::lock_guard lock(*state->mutex);
      state->cv.notify_all();
    });
  }
  bool cancelled = false;
  {
    std::unique_lock lock(*state->mutex);
    state->cv.wait(lock, [&] {
      cancelled = ctx && ctx->Cancelled();
      return entry->done || cancelled;
    });
    // Woken by cancellation, the entry is still scheduled, so it is marked done and found by a
    // linear search, the map being keyed by time.
    if (!entry->done) {
      entry->done = true;
      for (auto it = state->schedule.begin(); it != state->schedule.end(); ++it) {
        if (it->second == entry) {
          state->schedule.erase(it);
          break;
        }
      }
    }
  }
  if (ctx) ctx->RemoveOnCancel(handle);
  return !cancelled;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration duration, std::function<void()> callback) {
  auto entry = std::make_shared<TimerEntry>();
  entry->callback = std::move(callback);
  {
    std::lock_guard lock(*state_->mutex);
    state_->schedule.emplace(state_->monotonic + duration, entry);
  }
  state_->cv.notify_all();
  return std::make_shared<ScheduledTimer>(state_->mutex, entry);
}

// Every live entry due at or before the new monotonic reading is taken in due order; callbacks are
// returned rather than run, so none executes under this non-recursive mutex and each may call
// AfterFunc or Now.
std::vector<std::function<void()>> FakeClock::Move(Duration duration) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(*state_->mutex);
    state_->now += duration;
    state_->monotonic += duration;
    while (!state_->schedule.empty() && state_->schedule.begin()->first <= state_->monotonic) {
      auto entry = state_->schedule.begin()->second;
      state_->schedule.erase(state_->schedule.begin());
      if (entry->done) continue;
      entry->done = true;
      due.push_back(std::move(entry->callback));
    }
  }
  state_->cv.notify_all();
  return due;
}

void FakeClock::Advance(Duration duration) {
  for (auto& callback : Move(duration)) TaskPool::Shared().Submit(std::move(callback));
}

void FakeClock::AdvanceAndRun(Duration duration) {
  for (auto& callback : Move(duration)) callback();
}

// Stopped timers stay scheduled until due, so only entries not yet done count.
std::size_t FakeClock::Waiters() const {
  std::lock_guard lock(*state_->mutex);
  std::size_t count = 0;
  for (const auto& [when, entry] : state_->schedule) count += entry->done ? 0 : 1;
  return count;
}

bool FakeClock::WaitForWaiters(std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(*state_->mutex);
  auto enough = [&] {
    std::size_t n = 0;
    for (const auto& [when, entry] : state_->schedule) n += entry->done ? 0 : 1;
    return n >= count;
  };
  return state_->cv.wait_until(lock, deadline, enough);
}

Time LatestTime() {
  return Time(std::chrono::floor<std::chrono::seconds>(Time::max().time_since_epoch()));
}

Time AddSaturating(Time t, std::chrono::seconds seconds) {
  const Time latest = LatestTime();
  if (t >= latest) return latest;
  // Checking t >= latest first keeps latest - t from going negative; the room is floored to whole
  // seconds, so with 10.7s left, 9 gives t + 9s and 10 gives latest.
  if (seconds >= std::chrono::floor<std::chrono::seconds>(latest - t)) return latest;
  return t + seconds;
}

Time FromUnixSeconds(std::int64_t seconds) {
  const auto latest = std::chrono::floor<std::chrono::seconds>(LatestTime().time_since_epoch()).count();
  // Latest is floored and earliest ceiled to whole seconds, so every clamped count converts
  // without overflow.
  const auto earliest = std::chrono::ceil<std::chrono::seconds>(Time::min().time_since_epoch()).count();
  return Time(std::chrono::seconds(std::clamp<std::int64_t>(seconds, earliest, latest)));
}

}  // namespace skelda::core
