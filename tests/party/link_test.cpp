// The party link's liveness on pongs, and the waits around a link: the
// abortable dial and the answer wait. The rest of the link (reading, data as
// liveness, giving a silent connection up) is exercised through both party
// clients' suites.
#include "party/link.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "fakes/recording_logger.h"
#include "net/http_server.h"
#include "net/ws_client.h"

namespace skelda::party {
namespace {

using namespace std::chrono_literals;

TEST(PartyLinkTest, APongKeepsTheLinkAlivePastTheSilenceLimit) {
  // An echo server; its WebSocket answers pings by itself.
  auto http = net::HttpServer::Create();
  net::WebSocketHandlers handlers;
  handlers.on_message = [](const std::shared_ptr<net::ServerWebSocket>& socket, const std::string& text) {
    socket->Send(text);
  };
  http->HandleWebSocket("/party", std::move(handlers));
  ASSERT_TRUE(http->Listen("127.0.0.1", 0).ok());
  auto url = net::ParseWebSocketUrl("ws://127.0.0.1:" + std::to_string(http->Port()) + "/party");
  ASSERT_TRUE(url.ok());

  skelda::testing::RecordingLogger logger;
  core::FakeClock clock;
  auto dialled = PartyLink::Dial(*url, 64 * 1024, core::Context::Create(), logger, clock);
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto link = *dialled;
  auto tasks = std::make_shared<core::WaitGroup>();
  std::promise<void> echoed;
  std::promise<void> reader_ended;
  link->Start(tasks, [&] {
    link->ReadMessages([&](const std::string& text, bool) {
      if (text == "probe") echoed.set_value();
    });
    reader_ended.set_value();
  });

  ASSERT_TRUE(clock.WaitForWaiters(1));  // the keep-alive tick
  clock.Advance(30s);                    // a ping goes out
  ASSERT_TRUE(clock.WaitForWaiters(1));  // ... before the keep-alive sleeps again
  // The server answers the ping before it reads the probe, so the pong has
  // been seen once the probe's echo is read.
  ASSERT_TRUE(link->WriteText("probe").ok());
  ASSERT_EQ(echoed.get_future().wait_for(10s), std::future_status::ready);

  clock.Advance(35s);  // 65 s after opening, 35 s after the pong
  ASSERT_TRUE(clock.WaitForWaiters(1));  // the keep-alive looked and goes on
  auto ended = reader_ended.get_future();
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);

  link->End();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  tasks->Wait();
  EXPECT_FALSE(logger.Contains("WebSocket error"));
  http->Stop();
}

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
