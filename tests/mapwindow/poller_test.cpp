/*
 * Tests the poller, which reads a window's rectangle on a fixed interval and, after a debounce,
 * saves a changed rectangle through a write callback. The fixture gives the poller a reader and a
 * writer that share test-owned state under one mutex. It also gives it a CountingClock, whose
 * count of armed timers tells the test when a tick has been handled. Each test moves time with
 * Step and checks exactly how many timers and write attempts that move produced. Writes are
 * recorded in milliseconds since the fixture was built, so the expected vectors read as a
 * timeline.
 */
#include "mapwindow/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/eventually.h"

namespace skelda::mapwindow {
namespace {

using namespace std::chrono_literals;

// A fake clock that also counts the timers armed on it, so a test knows when
// the poller has finished handling a tick.
class CountingClock final : public core::Clock {
 public:
  core::Time Now() const override { return fake_.Now(); }
  bool Sleep(core::Duration d, const std::shared_ptr<core::Context>& ctx) override { return fake_.Sleep(d, ctx); }
  std::shared_ptr<core::Timer> AfterFunc(core::Duration d, std::function<void()> callback) override {
    // Counted before forwarding, so the count has already risen when the timer exists; it is
    // atomic because Step polls armed() while the poller may be arming timers.
    ++armed_;
    return fake_.AfterFunc(d, std::move(callback));
  }
  void Advance(core::Duration d) { fake_.Advance(d); }
  int armed() const { return armed_; }

 private:
  core::FakeClock fake_;
  std::atomic<int> armed_{0};
};

struct Write {
  std::int64_t at_ms;
  Rect rect;
  bool operator==(const Write&) const = default;
};

class PollerTest : public ::testing::Test {
 protected:
  // clock_ is declared before start_, so it is already constructed when start_ reads it; every
  // write time is measured from this instant.
  PollerTest() : start_(clock_.Now()) {}

  // The reader counts every call and returns the current reading or an error. The writer logs each
  // attempt with its time before deciding whether to fail, so failed writes also appear in
  // Attempts. The tests show a 1s interval between readings and 500ms between a changed reading
  // and its write.
  std::unique_ptr<Poller> MakePoller() {
    return std::make_unique<Poller>(
        [this]() -> core::Result<WindowReading> {
          std::lock_guard lock(mutex_);
          ++reads_;
          if (read_fails_) return core::Error("no window");
          return reading_;
        },
        [this](const Rect& rect) -> core::Status {
          std::lock_guard lock(mutex_);
          const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_).count();
          attempts_.push_back(Write{at, rect});
          if (fail_writes_) return core::Error("disk full");
          return core::Status::Ok();
        },
        PollerOptions{1s, 500ms, &clock_});
  }

  void Show(Rect rect, bool minimised = false, bool fails = false) {
    std::lock_guard lock(mutex_);
    reading_ = WindowReading{rect, minimised};
    read_fails_ = fails;
  }
  void FailWrites(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
  }
  std::vector<Write> Attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  int Reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

  // Moves the clock on by `step` and waits until the poller has armed `timers`
  // more timers and attempted `writes` more writes.
  void Step(core::Duration step, int timers, std::size_t writes) {
    // The counts are taken before advancing, so only this step's work is measured. Waiting for at
    // least the expected counts and then asserting equality catches an advance that arms or writes
    // more than expected.
    const int armed = clock_.armed();
    const std::size_t attempts = Attempts().size();
    clock_.Advance(step);
    ASSERT_TRUE(testing::Eventually([&] { return clock_.armed() >= armed + timers && Attempts().size() >= attempts + writes; }));
    ASSERT_EQ(clock_.armed(), armed + timers);
    ASSERT_EQ(Attempts().size(), attempts + writes);
  }

  CountingClock clock_;
  core::Time start_;
  std::mutex mutex_;
  WindowReading reading_{Rect{100, 100, 500, 500}, false};
  bool read_fails_ = false;
  bool fail_writes_ = false;
  int reads_ = 0;
  std::vector<Write> attempts_;
};

// Start reads at 0. The reading at 1000 sees x=110 and arms the debounce and the next tick; the
// write lands at 1500. The ticks at 2000 and 3000 do the same for x=120 and x=130, written at 2500
// and 3500. The ticks at 4000 and 5000 arm only the next tick.
TEST_F(PollerTest, MovingWindowSavesOncePerSecondHalfASecondAfterTheReading) {
  auto poller = MakePoller();
  poller->Start();
  EXPECT_EQ(Reads(), 1) << "Start returns after the first reading";
  for (int k = 1; k <= 3; ++k) {
    Show(Rect{100 + 10 * k, 100, 500, 500});
    Step(k == 1 ? core::Duration(1s) : core::Duration(500ms), 2, 0);  // reading sees the move: debounce and next interval armed
    Step(500ms, 0, 1);
  }
  Step(500ms, 1, 0);  // the window stays still
  Step(500ms, 0, 0);
  Step(500ms, 1, 0);
  poller->Stop();
  EXPECT_EQ(Attempts(), (std::vector<Write>{{1500, {110, 100, 500, 500}},
                                            {2500, {120, 100, 500, 500}},
                                            {3500, {130, 100, 500, 500}}}));
}

// Each unusable reading only arms the next tick. The final reading equals the one Start took, so
// it counts as unchanged and nothing is ever written.
TEST_F(PollerTest, UnusableReadingsSaveNothing) {
  auto poller = MakePoller();
  poller->Start();
  const std::vector<std::pair<const char*, WindowReading>> unusable = {
      {"minimised", {Rect{300, 300, 500, 500}, true}},
      {"parked where minimised windows go", {Rect{-32000, -32000, 160, 28}, false}},
      {"zero size", {Rect{300, 300, 0, 500}, false}},
  };
  for (const auto& [name, reading] : unusable) {
    SCOPED_TRACE(name);
    Show(reading.rect, reading.minimised);
    Step(1s, 1, 0);
  }
  Show(Rect{}, false, /*fails=*/true);
  Step(1s, 1, 0);
  Show(Rect{100, 100, 500, 500});  // restored where it was: no change
  Step(1s, 1, 0);
  Step(1s, 1, 0);
  poller->Stop();
  EXPECT_TRUE(Attempts().empty());
}

// Start's reading is minimised, so no rectangle is known. The first usable reading, at 1000, is
// stored without a write; only the width change at 3000 is debounced and written, at 3500.
TEST_F(PollerTest, FirstUsableReadingIsOnlyRemembered) {
  Show(Rect{100, 100, 500, 500}, /*minimised=*/true);
  auto poller = MakePoller();
  poller->Start();
  Show(Rect{200, 200, 500, 500});
  Step(1s, 1, 0);  // becomes the last known rectangle, nothing saved
  Step(1s, 1, 0);
  Show(Rect{200, 200, 600, 500});
  Step(1s, 2, 0);
  Step(500ms, 0, 1);
  poller->Stop();
  EXPECT_EQ(Attempts(), (std::vector<Write>{{3500, {200, 200, 600, 500}}}));
}

// The write at 1500 fails and arms a retry. The tick at 2000 sees no change. The retry at 2500
// (1500 plus the 1s interval) succeeds, so the same rectangle appears twice.
TEST_F(PollerTest, FailedWriteIsRetriedAfterTheInterval) {
  auto poller = MakePoller();
  poller->Start();
  FailWrites(true);
  Show(Rect{150, 100, 500, 500});
  Step(1s, 2, 0);
  Step(500ms, 1, 1);  // fails; retry armed
  Step(500ms, 1, 0);  // interval: unchanged, nothing written
  FailWrites(false);
  Step(500ms, 0, 1);  // the retry, a full interval after the failure
  Step(500ms, 1, 0);
  poller->Stop();
  const Rect moved{150, 100, 500, 500};
  EXPECT_EQ(Attempts(), (std::vector<Write>{{1500, moved}, {2500, moved}}));
}

// At 1000 the change is seen and its debounce armed but not yet due; Stop writes it at once, so
// the attempt is stamped 1000, not 1500.
TEST_F(PollerTest, StopWritesThePendingRectangleOnce) {
  auto poller = MakePoller();
  poller->Start();
  Show(Rect{100, 100, 700, 500});
  Step(1s, 2, 0);
  FailWrites(true);  // the final write's error is ignored
  poller->Stop();
  EXPECT_EQ(Attempts(), (std::vector<Write>{{1000, {100, 100, 700, 500}}}));
  clock_.Advance(5s);  // no timer of the stopped poller fires a write
  poller.reset();
  EXPECT_EQ(Attempts().size(), 1u);
}

// A Stop before any Start makes a later Start do nothing, and a second Start or Stop adds nothing;
// Reads counts the reading that Start takes.
TEST_F(PollerTest, StartAndStopActOnce) {
  auto never_started = MakePoller();
  never_started->Stop();
  never_started->Start();  // after Stop: nothing
  EXPECT_EQ(Reads(), 0);

  auto poller = MakePoller();
  poller->Start();
  poller->Start();
  EXPECT_EQ(Reads(), 1);
  poller->Stop();
  poller->Stop();
}

}  // namespace
}  // namespace skelda::mapwindow
