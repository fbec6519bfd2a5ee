/*
 * Unit tests for the core library: error wrapping and results, duration and RFC 3339 formatting
 * and parsing, ASCII string helpers and secret redaction, lenient and strict JSON readers, UUID
 * and bounded random values, the event table, strands, critical-path deferral, fake and system
 * clocks, the task pool and UTF-8 truncation. Most tests are table-driven or compare a recorded
 * order with an expected vector. Tests with background work synchronise in three ways: through
 * Context objects used as one-shot gates (Wait blocks until Cancel), through WaitIdle, or through
 * testing::Eventually polling, so that each assertion runs only after the work it checks has
 * happened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/critical_path.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/json.h"
#include "core/random.h"
#include "core/strand.h"
#include "core/strings.h"
#include "core/task_pool.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "common/eventually.h"
#include "fakes/recording_logger.h"

namespace skelda::core {
namespace {

using namespace std::chrono_literals;

// Wrap puts each context in front of its cause, joined by ": ", so the nested calls read outermost
// first and the innermost cause ends the message.
TEST(ErrorTest, WrapChainsContextAndCause) {
  Error e = Wrap("failed to read config file", Wrap("open", Error("no such file")));
  EXPECT_EQ(e.message(), "failed to read config file: open: no such file");
  // A Result built straight from an Error reports not ok and hands back that same error.
  Result<int> r = Error("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad");
}

// The cases pin down the chosen unit: zero prints as "0s", not "0ns". Sub-second values use the
// largest unit that keeps an integer part, with trailing zeros dropped (1500ns becomes 1.5µs). A
// minute or more switches to h/m/s with zero parts kept ("1m0s"). A fraction keeps all nine digits
// when needed, and the sign is printed only once in front.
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
  // Streaming the expected text names the failing row, since the rows are otherwise
  // indistinguishable in the output.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// POSIX TZ rules (transition dates, <-0330> names) are read by the C library of Linux only.
#ifndef _WIN32
class TimeZoneTest : public ::testing::Test {
 protected:
  // tzset is needed after setenv so the C library rereads TZ; without it local conversions could
  // keep the previous zone.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Unsetting TZ after each test keeps a zone set here from leaking into later tests that format
  // local time.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// t carries half a second. FormatRFC3339 drops the fraction, and the Nano form keeps only its
// significant digits and omits the dot when the fraction is zero. Under the CET rule the date is
// in summer time, so local time is 13:45 with +02:00, while the UTC variants still end in Z.
TEST_F(TimeZoneTest, Rfc3339UsesLocalOffsetOrZ) {
  // 2024-05-01T11:45:02.5Z
  Time t = std::chrono::system_clock::from_time_t(1714563902) + 500ms;
  SetZone("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T11:45:02Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T11:45:02.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t - 500ms), "2024-05-01T11:45:02Z");
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T13:45:02+02:00");
  EXPECT_EQ(FormatRFC3339UTC(t), "2024-05-01T11:45:02Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2024-05-01T11:45:02.5Z");
  // 500ms plus 123456789ns gives the fraction .623456789, printed in full.
  EXPECT_EQ(FormatRFC3339NanoUTC(t + 123456789ns), "2024-05-01T11:45:02.623456789Z");
  EXPECT_EQ(FormatLocal(t, "%Y-%m-%d-%H%M%S"), "2024-05-01-134502");
  SetZone("<-0330>3:30");
  // The zone is three and a half hours behind UTC: 11:45 minus 3:30 gives 08:15, with the offset
  // written as -03:30.
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789ns), "2024-05-01T08:15:02.623456789-03:30");
}
#endif  // _WIN32

TEST(StringsTest, OnlyAsciiLettersChangeCase) {
  // Only A-Z change case; multi-byte letters and a lone high byte pass through unchanged.
  EXPECT_EQ(AsciiLower("BigMap-ÄÖ\xff"), "bigmap-ÄÖ\xff");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("BIGMAP", "bigmap"));
  // Non-ASCII letters that differ only in case still compare unequal, and a common prefix is not
  // enough when the lengths differ.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("Ä", "ä"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("woods", "wood"));
}

// In these cases the secret is replaced wherever it occurs, in one left-to-right pass whose output
// is not scanned again. Secrets of three or fewer characters are replaced only where they stand
// alone between spaces, '=' or ','. Next to '-', '.' or letters they stay. The six-character
// secret goes even inside a word, and an empty secret leaves the text as it is.
TEST(StringsTest, RedactSecretScansOnceAndSparesWordsForShortSecrets) {
  struct Case {
    const char* text;
    const char* secret;
    const char* want;
  } cases[] = {
      {"Bearer tok-SECRET-123 sent", "tok-SECRET-123", "Bearer [redacted] sent"},
      {"abcdabcd", "abcd", "[redacted][redacted]"},
      // The secret is found inside "[redacted]": the replacement is not scanned again.
      {"token e set", "e", "token [redacted] set"},
      {"red", "red", "[redacted]"},
      {"token=ed, again ed", "ed", "token=[redacted], again [redacted]"},
      // Short secrets inside longer words stay; long ones go wherever they are.
      {"Configuration saved successfully", "e", "Configuration saved successfully"},
      {"id-abc abc.x xabc abc", "abc", "id-abc abc.x xabc [redacted]"},
      {"prefixSECRETsuffix", "SECRET", "prefix[redacted]suffix"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSecret(c.text, c.secret), c.want) << c.text << " / " << c.secret;
  }
}

TEST(StringsTest, PercentEncodingAndTrimming) {
  // Unreserved characters pass through as they are; every other byte becomes %XX with upper-case
  // hex, including a byte that is not valid UTF-8.
  EXPECT_EQ(PercentEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(PercentEncode("a b/?#%\xff"), "a%20b%2F%3F%23%25%FF");
  // SpaceAs::kPlus writes a space as '+' but still encodes '&', as form encoding needs.
  EXPECT_EQ(PercentEncode("a b&c", SpaceAs::kPlus), "a+b%26c");
  // TrimSpace strips spaces, tabs, CR and LF from both ends only; all-whitespace input yields an
  // empty string.
  EXPECT_EQ(TrimSpace(" \t value \r\n"), "value");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
  EXPECT_EQ(TrimSpace("in ner"), "in ner");
}

// The lenient readers never fail. JsonString gives "" when the member is not a string or the value
// is not an object, JsonNumber gives an empty optional for non-numbers, and JsonMember gives
// nullptr for an absent key.
TEST(JsonTest, LenientReadersAndTheStrictFieldReader) {
  const Json message = Json::parse(R"({"name":"Kappa","count":3,"flag":true,"big":1e30,"none":null})");
  EXPECT_EQ(JsonString(message, "name"), "Kappa");
  EXPECT_EQ(JsonString(message, "count"), "");
  EXPECT_EQ(JsonString(Json::array(), "name"), "");
  EXPECT_EQ(JsonNumber(message, "count"), 3.0);
  EXPECT_FALSE(JsonNumber(message, "name"));
  EXPECT_EQ(JsonMember(message, "absent"), nullptr);

  // The targets start with sentinel values so the test can show that ReadField leaves them
  // untouched on null or absent members.
  std::string text = "kept";
  int number = 7;
  bool flag = false;
  EXPECT_TRUE(ReadField(message, "none", &text).ok());
  EXPECT_TRUE(ReadField(message, "absent", &number).ok());
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(number, 7);
  EXPECT_TRUE(ReadField(message, "flag", &flag).ok());
  EXPECT_TRUE(flag);
  // A type mismatch yields an error naming the field. 1e30 is a number but does not fit an int, so
  // it is reported as not an integer.
  EXPECT_EQ(ReadField(message, "count", &text).error().message(), "count is not a string");
  EXPECT_EQ(ReadField(message, "name", &flag).error().message(), "name is not a boolean");
  EXPECT_EQ(ReadField(message, "big", &number).error().message(), "big is not an integer");
}

TEST(TimeParseTest, Rfc3339RoundTripsAndRefusesWhatIsNotRfc3339) {
  // The expected instant is built from calendar parts, not by parsing, so the parser is checked
  // against an independent value.
  const Time t = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 11h + 45min + 2s + 500ms;
  EXPECT_EQ(ParseRFC3339("2024-05-01T11:45:02.5Z"), t);
  // The parser accepts a lower-case 't' and any numeric offset, and converts to the same UTC
  // instant.
  EXPECT_EQ(ParseRFC3339("2024-05-01t13:45:02.500000000+02:00"), t);
  EXPECT_EQ(ParseRFC3339("2024-05-01T08:15:02.5-03:30"), t);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t);
  // The rejected inputs: no time, no zone, month 13, a dot with no digits, an offset without a
  // colon, trailing text, and offset hours of 24 or minutes of 60.
  for (const char* bad : {"", "yesterday", "2024-05-01", "2024-05-01T11:45:02", "2024-13-01T11:45:02Z",
                          "2024-05-01T11:45:02.Z", "2024-05-01T11:45:02+0200", "2024-05-01T11:45:02Zjunk",
                          "2024-05-01T11:45:02+24:00", "2024-05-01T11:45:02+02:60"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(RandomTest, UuidIsVersionFourLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u);
    // Version 4 puts '4' at index 14, and the variant nibble at index 19 must be one of 8, 9, a or
    // b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  // All 50 IDs are distinct, so none of them repeated within the loop.
  EXPECT_EQ(seen.size(), 50u);
  // RandomBelow(n) stays in the range 0 to n-1.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(RandomBelow(36), 36u);
}

// Three subscribers to one event: the throwing middle one does not stop the others, so 5 + 5 gives
// 10. The exception is logged with the table's name and the event name.
TEST(EventTableTest, RunsEveryCallbackAndLogsEscapingFailures) {
  testing::RecordingLogger log;
  EventTable events("screenshot monitor", log);
  std::atomic<int> calls{0};
  events.OnEvent("fileDetected", [&](const std::any& p) { calls += *PayloadAs<int>(p); });
  events.OnEvent("fileDetected", [](const std::any&) { throw std::runtime_error("boom"); });
  events.OnEvent("fileDetected", [&](const std::any& p) { calls += *PayloadAs<int>(p); });
  events.Emit("fileDetected", 5);
  // Emitting an event nobody subscribed to is a no-op and must not throw.
  events.Emit("nobody-listens", 1);
  // Callbacks run off this thread, so WaitIdle must come before reading the counter.
  events.WaitIdle();
  EXPECT_EQ(calls.load(), 10);
  EXPECT_TRUE(log.HasLine("error", "Panic in screenshot monitor event handler [fileDetected]: boom"));
  // Clear drops every subscriber, so the second emit leaves the count at 10.
  events.Clear();
  events.Emit("fileDetected", 5);
  events.WaitIdle();
  EXPECT_EQ(calls.load(), 10);
}

// Emit hands callbacks to other threads and returns at once. A subscriber blocked on the gate does
// not keep the other subscriber of the same event from running.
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
  ASSERT_TRUE(testing::Eventually([&] { return done.load() >= 1; }));
  // Checked after Eventually to show the blocked callback has still not finished.
  EXPECT_EQ(done.load(), 1);
  release->Cancel();
  events.WaitIdle();
  EXPECT_EQ(done.load(), 2);
}

// Subscribers given the same strand get every event in emission order, across event names. A
// subscriber on its own strand is held up only by its own backlog: the 200 shared-strand entries
// arrive while it is blocked, then its 100 mapLoaded entries follow in order.
TEST(EventTableTest, EachSubscriberHearsABurstInEmissionOrder) {
  testing::RecordingLogger log;
  EventTable events("game log watcher", log);
  std::mutex mutex;
  std::vector<std::string> shared_strand, own_strand;
  // One subscriber takes both events on one strand; another takes one event on its own.
  auto strand = Strand::Create();
  // name is captured by value because the loop variable changes on each pass.
  for (const char* name : {"mapLoaded", "raidEnded"}) {
    events.OnEvent(
        name,
        [&, name](const std::any& p) {
          std::lock_guard lock(mutex);
          shared_strand.push_back(std::string(name) + std::to_string(*PayloadAs<int>(p)));
        },
        strand);
  }
  auto release = Context::Create();
  events.OnEvent("mapLoaded", [&](const std::any& p) {
    release->Wait();  // a slow subscriber holds up only itself
    std::lock_guard lock(mutex);
    own_strand.push_back("mapLoaded" + std::to_string(*PayloadAs<int>(p)));
  });
  std::vector<std::string> emitted, emitted_loads;
  for (int i = 0; i < 200; ++i) {
    // Even i are mapLoaded and odd i are raidEnded, so each name gets 100 of the 200 emissions.
    const char* name = i % 2 == 0 ? "mapLoaded" : "raidEnded";
    events.Emit(name, i);
    emitted.push_back(name + std::to_string(i));
    if (i % 2 == 0) emitted_loads.push_back(name + std::to_string(i));
  }
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mutex);
    return shared_strand.size() == emitted.size();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(shared_strand, emitted);
    // Still empty: the own-strand subscriber is blocked on its first job.
    EXPECT_TRUE(own_strand.empty());
  }
  release->Cancel();
  events.WaitIdle();
  EXPECT_EQ(own_strand, emitted_loads);
}

// inside rises above 1 only if two jobs overlap. Job 50 throws, yet jobs 51 to 99 still run in
// order. order is a plain vector, which only the strand's one-at-a-time rule keeps consistent.
TEST(StrandTest, JobsRunOneAtATimeInPostingOrderAndAThrowEndsOnlyItself) {
  auto strand = Strand::Create();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  auto done = Context::Create();
  for (int i = 0; i < 100; ++i) {
    strand->Post([&, i] {
      if (++inside > 1) overlapped = true;
      order.push_back(i);
      --inside;
      if (i == 50) throw std::runtime_error("one bad job");
      if (i == 99) done->Cancel();
    });
  }
  done->Wait();
  EXPECT_FALSE(overlapped.load());
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

// While the strand is idle, Dispatch runs the job inline. A job that job posts also drains on the
// caller's thread before Dispatch returns. While another job runs, Dispatch only queues.
TEST(StrandTest, DispatchRunsOnTheCallerWhenIdleAndQueuesBehindARunningJob) {
  auto strand = Strand::Create();
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> order;
  std::thread::id ran_on, follower_ran_on;
  // Idle: the job runs before Dispatch returns, on this thread, and a job it
  // posts follows on the same thread before Dispatch returns.
  strand->Dispatch([&] {
    ran_on = std::this_thread::get_id();
    order.push_back("dispatched");
    strand->Post([&] {
      follower_ran_on = std::this_thread::get_id();
      order.push_back("posted from it");
    });
  });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(follower_ran_on, caller);
  EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "posted from it"}));

  // Busy: Dispatch only queues; the job runs after the running one, in order.
  auto started = Context::Create(), release = Context::Create(), done = Context::Create();
  // The started gate makes sure this job holds the strand before Dispatch is called; without it
  // Dispatch could find the strand idle and run inline.
  strand->Post([&] {
    started->Cancel();
    release->Wait();
    order.push_back("running");
  });
  started->Wait();
  strand->Dispatch([&] {
    order.push_back("queued");
    done->Cancel();
  });
  // Still two entries: the dispatched job neither ran inline nor overtook the blocked one.
  EXPECT_EQ(order.size(), 2u);  // neither ran on this thread
  release->Cancel();
  done->Wait();
  EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "posted from it", "running", "queued"}));
}

// With no path open, AfterCriticalPath runs the job at once. Inside nested paths, jobs wait until
// the outermost path ends and then run in the order given. The throwing job is dropped without
// stopping the flush, and work handed in during the flush runs at once.
TEST(CriticalPathTest, HeldWorkRunsInOrderWhenTheOutermostPathEnds) {
  std::vector<std::string> order;
  AfterCriticalPath([&] { order.push_back("off the path"); });
  EXPECT_EQ(order, (std::vector<std::string>{"off the path"}));
  {
    CriticalPath outer;
    AfterCriticalPath([&] { order.push_back("first"); });
    {
      CriticalPath inner;
      AfterCriticalPath([&] {
        order.push_back("second");
        // The path is over by now: this runs at once, not on a later path.
        AfterCriticalPath([&] { order.push_back("handed in by the second"); });
      });
      AfterCriticalPath([] { throw std::runtime_error("dropped"); });
    }
    // Only the entry from before the paths: the inner path's end flushed nothing.
    EXPECT_EQ(order.size(), 1u);  // the inner path's end is not the end
    order.push_back("path ends");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"off the path", "path ends", "first", "second",
                                             "handed in by the second"}));
  // Another thread's path holds nothing of this one's.
  std::thread([&] {
    // Paths are per thread: a job handed in on a thread with no path of its own runs immediately,
    // even while this thread holds one.
    CriticalPath other;
    std::thread([&] { AfterCriticalPath([&] { order.push_back("elsewhere"); }); }).join();
    EXPECT_EQ(order.back(), "elsewhere");
  }).join();
}

// Setting the wall clock back changes only Now. The monotonic reading and the 10s timer are
// untouched, so Advance(10s) still fires the timer and moves both readings by 10s.
TEST(FakeClockTest, SettingTheWallClockBackMovesNeitherTheMonotonicReadingNorTimers) {
  FakeClock clock;
  const auto wall = clock.Now();
  const auto mono = clock.Monotonic();
  std::atomic<bool> fired{false};
  clock.AfterFunc(10s, [&] { fired = true; });
  clock.SetWallTime(wall - 1h);
  EXPECT_EQ(clock.Now(), wall - 1h);
  EXPECT_EQ(clock.Monotonic(), mono);
  clock.Advance(10s);
  EXPECT_EQ(clock.Monotonic(), mono + 10s);
  EXPECT_EQ(clock.Now(), wall - 1h + 10s);
  // Advance fires the timer asynchronously, hence the polling.
  EXPECT_TRUE(testing::Eventually([&] { return fired.load(); }));
}

// AdvanceAndRun runs every due timer on the calling thread before it returns, in order of due time
// rather than arming order. The stopped 1.5s timer never runs, and the 3s timer stays pending as
// the one waiter.
TEST(FakeClockTest, AdvanceAndRunRunsDueTimersInDueOrderBeforeReturning) {
  FakeClock clock;
  std::vector<int> fired;  // touched only by this thread
  clock.AfterFunc(2s, [&] { fired.push_back(2); });
  clock.AfterFunc(1s, [&] { fired.push_back(1); });
  auto stopped = clock.AfterFunc(1500ms, [&] { fired.push_back(0); });
  clock.AfterFunc(3s, [&] { fired.push_back(3); });
  // Stop returns true only for a timer that had not fired yet.
  EXPECT_TRUE(stopped->Stop());
  clock.AdvanceAndRun(2s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Waiters(), 1u);
}

TEST(FakeClockTest, TimersAndSleepsFollowAdvance) {
  FakeClock clock;
  auto start = clock.Now();
  std::atomic<int> fired{0};
  auto first = clock.AfterFunc(10s, [&] { ++fired; });
  auto second = clock.AfterFunc(20s, [&] { fired += 10; });
  // Waiters counts pending timers and sleeping callers alike.
  EXPECT_EQ(clock.Waiters(), 2u);
  EXPECT_TRUE(second->Stop());
  clock.Advance(30s);
  // Timers fired by Advance run on the shared pool, so this waits for them before reading the
  // count.
  TaskPool::Shared().WaitIdle();
  EXPECT_EQ(fired.load(), 1);
  // After a timer has fired, Stop returns false.
  EXPECT_FALSE(first->Stop());
  EXPECT_EQ(clock.Now() - start, 30s);

  auto ctx = Context::Create();
  std::atomic<int> woke{-1};
  std::thread sleeper([&] { woke = clock.Sleep(5s, ctx) ? 1 : 0; });
  // Waiting until the sleeper is registered keeps Advance from running before Sleep starts, which
  // would make the sleep end at a later clock time.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.Waiters(), 1u);  // the sleeper is not due: it is still waiting
  EXPECT_EQ(woke.load(), -1);
  clock.Advance(1s);
  sleeper.join();
  // Sleep returns true when the clock reached its due time.
  EXPECT_EQ(woke.load(), 1);

  std::thread cancelled([&] { woke = clock.Sleep(1h, ctx) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ctx->Cancel();
  cancelled.join();
  // Cancelling the context ends the sleep with false and removes it from the waiters.
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(clock.Waiters(), 0u);
}

// With the real clock, the stopped timer must not fire; the later sentinel timer proves enough
// time has passed to be sure.
TEST(SystemClockTest, TimerFiresOnceAndStopPreventsIt) {
  std::atomic<int> fired{0};
  auto t = SystemClock().AfterFunc(5ms, [&] { ++fired; });
  auto stopped = SystemClock().AfterFunc(5ms, [&] { fired += 100; });
  EXPECT_TRUE(stopped->Stop());
  ASSERT_TRUE(testing::Eventually([&] { return fired.load() != 0; }));
  // The stopped timer left the schedule; a later timer is the sentinel for
  // anything due before it.
  std::atomic<bool> sentinel{false};
  SystemClock().AfterFunc(10ms, [&] { sentinel = true; });
  ASSERT_TRUE(testing::Eventually([&] { return sentinel.load(); }));
  EXPECT_EQ(fired.load(), 1);
}

TEST(SystemClockTest, ATimerDueBeforeThoseWaitingFiresOnItsOwnTime) {
  // The clock's thread sleeps until the earliest due time: a timer armed later
  // but due sooner must wake it, while one due after the earliest need not.
  std::atomic<int> fired{0};
  auto far = SystemClock().AfterFunc(1h, [&] { fired += 100; });
  auto later = SystemClock().AfterFunc(30min, [&] { fired += 100; });
  SystemClock().AfterFunc(5ms, [&] { ++fired; });
  EXPECT_TRUE(testing::Eventually([&] { return fired.load() == 1; }));
  SystemClock().AfterFunc(10ms, [&] { ++fired; });  // due first again once the 5 ms one is gone
  EXPECT_TRUE(testing::Eventually([&] { return fired.load() == 2; }));
  // Stopping the far timers keeps them from ever touching fired after this test's locals are gone.
  EXPECT_TRUE(far->Stop());
  EXPECT_TRUE(later->Stop());
}

// Eight jobs block on the gate, yet the ninth still runs, so the pool does not stop at eight busy
// workers.
TEST(TaskPoolTest, BlockedJobsDoNotStarveOthers) {
  TaskPool pool;
  auto gate = Context::Create();
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) pool.Submit([&] { gate->Wait(); ++done; });
  std::atomic<bool> free_ran{false};
  pool.Submit([&] { free_ran = true; });
  EXPECT_TRUE(testing::Eventually([&] { return free_ran.load(); }));
  gate->Cancel();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 8);
}

// FirstCodePoints counts code points, not bytes. A stray byte and the lead byte of a cut-short
// sequence each count as one. A count larger than the text returns the whole text, and empty input
// stays empty.
TEST(Utf8Test, FirstCodePointsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string want;
  } cases[] = {
      {"Nikolai Vasilyevich", 16, "Nikolai Vasilyev"},
      {"Zoë", 16, "Zoë"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF" "ab", 2, "\xFF" "a"},   // a stray byte counts as one
      {"\xE2\x82", 1, "\xE2"},    // so does the lead of a cut-short sequence
      {"", 16, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstCodePoints(c.text, c.count), c.want) << c.text;
}

}  // namespace
}  // namespace skelda::core
