#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>

#include "core/clock.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/task_pool.h"
#include "core/timefmt.h"
#include "fakes/recording_logger.h"

namespace skelda::core {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapChainsContextAndCause) {
  Error e = Wrap("failed to read config file", Wrap("open", Error("no such file")));
  EXPECT_EQ(e.message(), "failed to read config file: open: no such file");
  Result<int> r = Error("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad");
}

TEST(FormatDurationTest, MatchesTheUsualShortForms) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {12ns, "12ns"},
      {1500ns, "1.5µs"},
      {350ms, "350ms"},
      {1250us, "1.25ms"},
      {65250ms, "1m5.25s"},
      {60s, "1m0s"},
      {3723s, "1h2m3s"},
      {2s + 1ns, "2.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeZoneTest, Rfc3339UsesLocalOffsetOrZ) {
  // 2024-05-01T11:45:02.5Z
  Time t = std::chrono::system_clock::from_time_t(1714563902) + 500ms;
  SetZone("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T11:45:02Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T11:45:02.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t - 500ms), "2024-05-01T11:45:02Z");
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T13:45:02+02:00");
  EXPECT_EQ(FormatLocal(t, "%Y-%m-%d-%H%M%S"), "2024-05-01-134502");
  SetZone("<-0330>3:30");
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789ns), "2024-05-01T08:15:02.623456789-03:30");
}

TEST(StringsTest, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(AsciiLower("BigMap-ÄÖ\xff"), "bigmap-ÄÖ\xff");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("BIGMAP", "bigmap"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("Ä", "ä"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("woods", "wood"));
}

TEST(RandomTest, UuidIsVersionFourLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(RandomBelow(36), 36u);
}

TEST(EventTableTest, RunsEveryCallbackAndLogsEscapingFailures) {
  testing::RecordingLogger log;
  EventTable events("screenshot monitor", log);
  std::atomic<int> calls{0};
  events.OnEvent("fileDetected", [&](const std::any& p) { calls += *PayloadAs<int>(p); });
  events.OnEvent("fileDetected", [](const std::any&) { throw std::runtime_error("boom"); });
  events.OnEvent("fileDetected", [&](const std::any& p) { calls += *PayloadAs<int>(p); });
  events.Emit("fileDetected", 5);
  events.Emit("nobody-listens", 1);
  events.WaitIdle();
  EXPECT_EQ(calls.load(), 10);
  EXPECT_TRUE(log.HasLine("error", "Panic in screenshot monitor event handler [fileDetected]: boom"));
  events.Clear();
  events.Emit("fileDetected", 5);
  events.WaitIdle();
  EXPECT_EQ(calls.load(), 10);
}

TEST(EventTableTest, EmitReturnsBeforeSlowCallbacksFinish) {
  testing::RecordingLogger log;
  EventTable events("test", log);
  auto release = Context::Create();
  std::atomic<int> done{0};
  events.OnEvent("e", [&](const std::any&) {
    release->Wait();
    ++done;
  });
  events.OnEvent("e", [&](const std::any&) { ++done; });  // not starved by the blocked one
  events.Emit("e");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 1);
  release->Cancel();
  events.WaitIdle();
  EXPECT_EQ(done.load(), 2);
}

TEST(FakeClockTest, TimersAndSleepsFollowAdvance) {
  FakeClock clock;
  auto start = clock.Now();
  std::atomic<int> fired{0};
  auto first = clock.AfterFunc(10s, [&] { ++fired; });
  auto second = clock.AfterFunc(20s, [&] { fired += 10; });
  EXPECT_EQ(clock.Waiters(), 2u);
  EXPECT_TRUE(second->Stop());
  clock.Advance(30s);
  TaskPool::Shared().WaitIdle();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(first->Stop());
  EXPECT_EQ(clock.Now() - start, 30s);

  auto ctx = Context::Create();
  std::atomic<int> woke{-1};
  std::thread sleeper([&] { woke = clock.Sleep(5s, ctx) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), -1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);

  std::thread cancelled([&] { woke = clock.Sleep(1h, ctx) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ctx->Cancel();
  cancelled.join();
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(SystemClockTest, TimerFiresOnceAndStopPreventsIt) {
  std::atomic<int> fired{0};
  auto t = SystemClock().AfterFunc(5ms, [&] { ++fired; });
  auto stopped = SystemClock().AfterFunc(5ms, [&] { fired += 100; });
  EXPECT_TRUE(stopped->Stop());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 1);
}

TEST(TaskPoolTest, BlockedJobsDoNotStarveOthers) {
  TaskPool pool;
  auto gate = Context::Create();
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) pool.Submit([&] { gate->Wait(); ++done; });
  std::atomic<bool> free_ran{false};
  pool.Submit([&] { free_ran = true; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!free_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(free_ran.load());
  gate->Cancel();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace skelda::core
