/*
 * Carries the party link at run time. Dial opens the WebSocket and routes its pongs into Seen.
 * Start puts the owner's reader and KeepAlive on pool tasks counted by the owner's WaitGroup, and
 * End cancels ended_ and closes with code 1000. KeepAlive and the pong handler share last_seen_
 * and last_ping_ under liveness_mutex_. When NextHeartbeat gives up, KeepAlive closes with 1001,
 * so the reader's blocked Read fails and its owner ends the link. AnswerWait pairs a first-wins
 * answer with a context that wakes the waiter.
 */
#include "party/link.h"

#include <fmt/format.h>

#include <utility>

#include "core/task_pool.h"
#include "net/ws_client.h"
#include "party/heartbeat.h"

namespace skelda::party {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(45);

// The closure holds the WaitGroup::Scope, so the job counts in `tasks` for as long as the closure
// lives, which covers its whole run; waiting on `tasks` waits for both the reader and the
// keep-alive.
void RunCounted(const std::shared_ptr<core::WaitGroup>& tasks, std::function<void()> job) {
  core::TaskPool::Shared().Submit(
      [scope = std::make_shared<core::WaitGroup::Scope>(tasks), job = std::move(job)] { job(); });
}

}  // namespace

core::Result<std::shared_ptr<PartyLink>> PartyLink::Dial(const net::WebSocketUrl& url, std::size_t max_message_bytes,
                                                         const std::shared_ptr<core::Context>& cancel,
                                                         core::Logger& logger, core::Clock& clock) {
  net::WebSocketDialOptions options;
  options.handshake_timeout = kHandshakeTimeout;
  options.max_message_bytes = max_message_bytes;
  net::DialFailure failure;
  // On failure conn is null and `failure` holds the dial's error, which is returned as it is.
  auto conn = net::DialWebSocket(url, options, cancel, failure);
  if (!conn) return failure.error;

  auto link = std::shared_ptr<PartyLink>(new PartyLink(conn, logger, clock));
  // The handler holds only a weak pointer, because the link owns conn_ and conn_ owns the handler;
  // a pong that comes after the link is gone does nothing.
  std::weak_ptr<PartyLink> weak_link = link;
  conn->SetPongHandler([weak_link] {
    // Runs on the connection's I/O thread while the reader reads.
    if (auto l = weak_link.lock()) l->Seen();
  });
  return link;
}

PartyLink::PartyLink(std::shared_ptr<net::WebSocketConnection> conn, core::Logger& logger, core::Clock& clock)
    : conn_(std::move(conn)), logger_(logger), clock_(clock) {
  // Both times start at the opening. With exact 5-second ticks, the first ping goes out at 30 s,
  // and a peer that never answers is given up at 65 s, the first tick where the gap is over 60.
  last_seen_ = last_ping_ = clock_.Now();
}

void PartyLink::Start(const std::shared_ptr<core::WaitGroup>& tasks, std::function<void()> reader) {
  RunCounted(tasks, std::move(reader));
  RunCounted(tasks, [self = shared_from_this()] { self->KeepAlive(); });
}

void PartyLink::ReadMessages(const std::function<void(const std::string& bytes, bool binary)>& on_message) {
  // ended_ is checked only between reads; a read already blocked when End runs returns through the
  // close instead.
  while (!ended_->Cancelled()) {
    auto text = conn_->Read();
    if (!text.ok()) {
      // The connection decides whether its ending was an error; other endings return without
      // logging.
      if (conn_->EndedInError()) {
        logger_.Error(fmt::format("WebSocket error: {}", text.error().message()));
      }
      return;
    }
    on_message(*text, conn_->LastReadWasBinary());
  }
}

core::Status PartyLink::WriteText(std::string_view text) { return conn_->WriteText(text); }

void PartyLink::Seen() {
  std::lock_guard liveness(liveness_mutex_);
  last_seen_ = clock_.Now();
}

void PartyLink::End() {
  ended_->Cancel();
  conn_->Close(1000);
}

void PartyLink::KeepAlive() {
  while (clock_.Sleep(kHeartbeatTick, ended_)) {
    HeartbeatAction action;
    {
      std::lock_guard liveness(liveness_mutex_);
      const core::Time now = clock_.Now();
      action = NextHeartbeat(now, last_seen_, last_ping_);
      // The ping time is recorded in the same critical section as the decision, before the ping is
      // sent, so the next ping falls 30 s later.
      if (action == HeartbeatAction::kPing) last_ping_ = now;
    }
    if (action == HeartbeatAction::kGiveUp) {
      // The reader's read fails and its owner ends the link.
      conn_->Close(1001);
      return;
    }
    // The ping is written outside liveness_mutex_, so Seen on the pong path never waits behind a
    // network write.
    if (action == HeartbeatAction::kPing) conn_->Ping();
  }
}

void AnswerWait::Deliver(core::Status answer) {
  {
    std::lock_guard lock(mutex_);
    // Only the first answer is stored and cancels answered_; later answers return here unchanged.
    if (answer_) return;
    answer_ = std::move(answer);
  }
  // Cancelled after the answer is stored, so a woken waiter that calls Answer finds it.
  answered_->Cancel();
}

void AnswerWait::Wait(core::Clock& clock, core::Duration timeout, const std::shared_ptr<core::Context>& ended) {
  // Ending the link also cancels answered_, so the sleep ends on an answer, on the link's end or
  // on the timeout. The hook is removed afterwards, so a later end does not touch this wait.
  int on_end = ended->OnCancel([answered = answered_] { answered->Cancel(); });
  clock.Sleep(timeout, answered_);
  ended->RemoveOnCancel(on_end);
}

std::optional<core::Status> AnswerWait::Answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

}  // namespace skelda::party
