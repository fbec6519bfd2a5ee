// PartyLink: one dialled WebSocket connection of a party client, with its
// liveness. The local party client (client.h) and the central party client
// (central_client/central_client.h) each keep their own state, messages and
// texts and hold a link for the connection underneath.
//
// A link is opened by Dial and ended once: by its owner (End), or by the
// keep-alive, which pings every 30 seconds and gives the connection up when
// nothing (not even a pong) has come for 60 seconds (heartbeat.h, on the
// injected clock); the owner's reader then sees its read fail. Ended() is
// cancelled by End, so waits on the link end with it.
//
// Beside it, the two waits around a link: LinkDial, a dial that Disconnect
// may abort, and AnswerWait, a request waiting for the peer's answer.
//
// Thread-safety: PartyLink and AnswerWait may be used from any thread;
// LinkDial is guarded by its owner's lock. The logger and the clock must
// outlive the link's tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/wait_group.h"

namespace skelda::net {
class WebSocketConnection;
struct WebSocketUrl;
}  // namespace skelda::net

namespace skelda::party {

class PartyLink : public std::enable_shared_from_this<PartyLink> {
 public:
  // Opens a connection to `url` (opening handshake bounded to 45 seconds)
  // that accepts inbound messages of up to `max_message_bytes`. `cancel`
  // aborts the dial. Fails with the dial's error.
  static core::Result<std::shared_ptr<PartyLink>> Dial(const net::WebSocketUrl& url, std::size_t max_message_bytes,
                                                       const std::shared_ptr<core::Context>& cancel,
                                                       core::Logger& logger, core::Clock& clock);
  PartyLink(const PartyLink&) = delete;
  PartyLink& operator=(const PartyLink&) = delete;

  // Runs `reader` (which calls ReadMessages) and the keep-alive, each on a
  // pool task that `tasks` counts. Once per link.
  void Start(const std::shared_ptr<core::WaitGroup>& tasks, std::function<void()> reader);

  // For the reader: hands every inbound message (its bytes, and whether it
  // came in binary frames) to `on_message` until the link has ended or a read
  // fails. A read that fails on the peer's close frame is logged as Error
  // "WebSocket error: %v" unless its code is 1001 (going away) or 1006
  // (dropped without a close frame).
  void ReadMessages(const std::function<void(const std::string& bytes, bool binary)>& on_message);

  // Sends one text message; concurrent writers go one at a time.
  core::Status WriteText(std::string_view text);
  // Counts as having heard from the peer now; pongs count by themselves.
  void Seen();
  // Cancels Ended() and closes the connection (code 1000); blocked reads and
  // writes fail. Further calls do nothing.
  void End();
  const std::shared_ptr<core::Context>& Ended() const { return ended_; }

 private:
  PartyLink(std::shared_ptr<net::WebSocketConnection> conn, core::Logger& logger, core::Clock& clock);
  void KeepAlive();

  const std::shared_ptr<net::WebSocketConnection> conn_;
  core::Logger& logger_;
  core::Clock& clock_;
  const std::shared_ptr<core::Context> ended_ = core::Context::Create();
  std::mutex liveness_mutex_;  // guards the two times below
  core::Time last_seen_{};     // the opening, the last pong or Seen
  core::Time last_ping_{};     // the opening or the last ping sent
};

// A dial that a Disconnect may abort. Not locked: the owner calls it under
// the lock that guards its connection state, so that "dialling" and
// "connected" change together.
class LinkDial {
 public:
  bool InProgress() const { return dialing_; }
  // Marks a dial as begun; answers the context that aborts it.
  std::shared_ptr<core::Context> Begin() {
    dialing_ = true;
    return cancel_;
  }
  // Marks the dial begun with `cancel` as over; answers false when it was
  // aborted meanwhile.
  bool Finish(const std::shared_ptr<core::Context>& cancel) {
    dialing_ = false;
    return !cancel->Cancelled();
  }
  // Aborts the dial in progress, if any; the next dial begins afresh.
  void Abort() {
    if (!dialing_) return;
    cancel_->Cancel();
    cancel_ = core::Context::Create();
  }

 private:
  bool dialing_ = false;
  std::shared_ptr<core::Context> cancel_ = core::Context::Create();
};

// One request waiting for the peer's answer: the reader delivers it, the
// requester waits for it. The first answer counts; later ones are dropped.
class AnswerWait {
 public:
  void Deliver(core::Status answer);
  // Blocks until an answer has come, `ended` is cancelled or `timeout` of
  // `clock` has passed.
  void Wait(core::Clock& clock, core::Duration timeout, const std::shared_ptr<core::Context>& ended);
  // The answer delivered so far, if any.
  std::optional<core::Status> Answer() const;

 private:
  mutable std::mutex mutex_;
  std::optional<core::Status> answer_;
  const std::shared_ptr<core::Context> answered_ = core::Context::Create();
};

}  // namespace skelda::party
