// The waits around a party link: the abortable dial and the answer wait.
// The link's connection, liveness and read loop are exercised through both
// party clients' suites.
#include "party/link.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace skelda::party {
namespace {

using namespace std::chrono_literals;

TEST(LinkDialTest, AnAbortReachesOnlyTheDialInProgress) {
  LinkDial dial;
  dial.Abort();  // no dial yet: nothing to abort, and nothing left over for the next one
  auto first = dial.Begin();
  EXPECT_TRUE(dial.InProgress());
  EXPECT_FALSE(first->Cancelled());

  dial.Abort();
  EXPECT_TRUE(first->Cancelled());
  EXPECT_TRUE(dial.InProgress());  // until the dialler sees it
  EXPECT_FALSE(dial.Finish(first));
  EXPECT_FALSE(dial.InProgress());

  auto second = dial.Begin();
  EXPECT_FALSE(second->Cancelled());
  EXPECT_TRUE(dial.Finish(second));
  dial.Abort();  // the dial is over: a connection it made stays
  EXPECT_FALSE(second->Cancelled());
}

TEST(AnswerWaitTest, TheFirstAnswerCounts) {
  core::FakeClock clock;
  AnswerWait wait;
  wait.Deliver(core::Error("Party not found"));
  wait.Deliver(core::Status::Ok());
  wait.Wait(clock, 10s, core::Context::Create());  // answered already: returns at once
  auto answer = wait.Answer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message(), "Party not found");
}

TEST(AnswerWaitTest, AWaitEndsOnTheAnswerWhenTheLinkEndsOrAtTheTimeout) {
  struct Case {
    const char* name;
    bool ended_before;  // the link had ended before the wait began
    std::function<void(AnswerWait&, core::Context& ended, core::FakeClock&)> during;
    bool answered;
  };
  const Case cases[] = {
      {"answer", false, [](AnswerWait& w, core::Context&, core::FakeClock&) { w.Deliver(core::Status::Ok()); }, true},
      {"link ends", false, [](AnswerWait&, core::Context& ended, core::FakeClock&) { ended.Cancel(); }, false},
      {"link ended before", true, nullptr, false},
      {"timeout", false, [](AnswerWait&, core::Context&, core::FakeClock& clock) { clock.Advance(1ms); }, false},
  };
  for (const auto& c : cases) {
    core::FakeClock clock;
    AnswerWait wait;
    auto ended = core::Context::Create();
    if (c.ended_before) ended->Cancel();
    auto waiting = std::async(std::launch::async, [&] { wait.Wait(clock, 10s, ended); });
    if (c.during) {
      ASSERT_TRUE(clock.WaitForWaiters(1)) << c.name;
      clock.Advance(10s - 1ms);
      EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << c.name;
      c.during(wait, *ended, clock);
    }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(wait.Answer().has_value(), c.answered) << c.name;
  }
}

}  // namespace
}  // namespace skelda::party
