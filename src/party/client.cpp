/*
 * Connects this program to a party server over one WebSocket link and turns the server's messages
 * into EventHandler calls. Connect dials and starts a reader task running ReadLoop, which parses
 * each frame and passes it to HandleMessage. JoinParty sends a join request and blocks until
 * HandleMessage answers it through the shared join_wait_, the link ends, or the clock runs out.
 * One reader-writer lock guards the link, flags, ids and party code, and network writes happen
 * outside it on a copied link pointer. Disconnect always reports OnDisconnected itself, while the
 * reader reports it only for a connection that ended on its own.
 */
#include "party/client.h"

#include <fmt/format.h>

#include "net/ws_client.h"

namespace skelda::party {

namespace {

// The server's largest message, a welcome with five members, is a few KiB.
constexpr std::size_t kMaxIncomingMessageBytes = 64 * 1024;

}  // namespace

// The constructor is private, so a client only ever exists behind a shared_ptr, which the
// shared_from_this call in Connect requires.
std::shared_ptr<Client> Client::NewClient(std::string server_url, core::Logger& logger, core::Clock& clock) {
  return std::shared_ptr<Client>(new Client(std::move(server_url), logger, clock));
}

Client::Client(std::string server_url, core::Logger& logger, core::Clock& clock)
    : server_url_(std::move(server_url)), logger_(logger), clock_(clock) {}

void Client::SetEventHandler(std::shared_ptr<EventHandler> handler) {
  std::unique_lock lock(mutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<EventHandler> Client::Handler() const {
  std::shared_lock lock(mutex_);
  return handler_;
}

bool Client::IsConnected() const {
  std::shared_lock lock(mutex_);
  return connected_;
}

bool Client::IsInParty() const {
  std::shared_lock lock(mutex_);
  return connected_ && !party_code_.empty();
}

std::string Client::GetPartyCode() const {
  std::shared_lock lock(mutex_);
  return party_code_;
}

// connect_mutex_ keeps two Connect calls from dialling at once. The state lock is held only around
// the check and Begin, never across the dial, so Disconnect can abort the dial through dial_
// meanwhile.
core::Status Client::Connect() {
  std::lock_guard connecting(connect_mutex_);
  std::shared_ptr<core::Context> dial_cancel;
  {
    std::unique_lock lock(mutex_);
    if (connected_) {
      lock.unlock();
      logger_.Warning("Already connected to party server");
      return core::Error("already connected");
    }
    dial_cancel = dial_.Begin();
  }
  // Each early failure after Begin calls this to pair it with a Finish; its result is ignored on
  // those paths.
  auto finish_dial = [&] {
    std::unique_lock lock(mutex_);
    return dial_.Finish(dial_cancel);
  };

  auto url = net::ParseWebSocketUrl(server_url_);
  if (!url.ok()) {
    finish_dial();
    logger_.Error(fmt::format("❌ Invalid party server URL '{}': {}", server_url_, url.error().message()));
    return core::Wrap("invalid server URL", url.error());
  }
  logger_.Info(fmt::format("📡 Connecting to party server: {}", server_url_));
  auto dialled = PartyLink::Dial(*url, kMaxIncomingMessageBytes, dial_cancel, logger_, clock_);
  if (!dialled.ok()) {
    finish_dial();
    logger_.Error(fmt::format("❌ Failed to connect to party server at {}: {}", server_url_, dialled.error().message()));
    logger_.Error("💡 Make sure the server URL is correct and the host is reachable on your network");
    return core::Wrap("failed to connect to party server", dialled.error());
  }
  std::shared_ptr<PartyLink> link = *dialled;
  {
    std::unique_lock lock(mutex_);
    if (!dial_.Finish(dial_cancel)) {  // Disconnect came during the dial
      lock.unlock();
      link->End();
      return core::Wrap("failed to connect to party server", core::Error("connection attempt cancelled"));
    }
    // Only from here on do IsConnected, Send and JoinParty see the connection.
    link_ = link;
    connected_ = true;
  }
  logger_.Info(fmt::format("✅ Connected to party server at {}", server_url_));
  // The reader task holds a shared_ptr to the client, which keeps the client alive while ReadLoop
  // runs; tasks_ lets Disconnect wait for the task.
  link->Start(tasks_, [self = shared_from_this(), link] { self->ReadLoop(link); });
  return core::Status::Ok();
}

// Copies the link under the shared lock and writes after releasing it, so a slow write never
// blocks the getters or the reader's state updates.
core::Status Client::Send(std::string_view type, const core::Json& data) {
  std::shared_ptr<PartyLink> link;
  {
    std::shared_lock lock(mutex_);
    link = link_;
  }
  if (!link) return core::Error("not connected");
  return link->WriteText(Encode(type, data));
}

core::Status Client::JoinParty(const std::string& party_code, const std::string& remote_id,
                               const std::string& display_name) {
  // Each call gets a fresh wait. HandleMessage answers whichever wait is currently in join_wait_.
  auto wait = std::make_shared<AnswerWait>();
  std::shared_ptr<PartyLink> link;
  {
    std::unique_lock lock(mutex_);
    if (!connected_) {
      lock.unlock();
      logger_.Error("❌ Cannot join party: Not connected to party server");
      return core::Error("not connected to party server");
    }
    // remote_id_ and display_name_ are stored before the send and stay set even if the join fails;
    // SendPosition, LeaveParty and Disconnect read remote_id_.
    join_wait_ = wait;
    remote_id_ = remote_id;
    display_name_ = display_name;
    link = link_;
  }
  // Removes the wait only if a later JoinParty has not replaced it, and reads the answer under the
  // same lock, so DeliverJoinOutcome cannot reach this wait afterwards.
  auto forget_wait = [&] {
    std::unique_lock lock(mutex_);
    if (join_wait_ == wait) join_wait_.reset();
    return wait->Answer();
  };

  logger_.Info(fmt::format("🎮 Attempting to join party: Code={}, DisplayName='{}', RemoteID={}, Server={}",
                           party_code, display_name, remote_id, server_url_));
  if (auto sent = Send(kTypeJoin, ToJson(JoinMessage{party_code, remote_id, display_name})); !sent.ok()) {
    forget_wait();
    logger_.Error(fmt::format("❌ Failed to send join message: {}", sent.error().message()));
    return core::Wrap("failed to send join request", sent.error());
  }
  logger_.Info("📤 Join request sent, waiting for server response...");

  // The wait ends early on the server's answer or when the connection ends.
  wait->Wait(clock_, kJoinTimeout, link->Ended());
  // Empty when nothing was delivered; that case splits below into a lost link or a timeout.
  std::optional<core::Status> outcome = forget_wait();

  if (outcome && !outcome->ok()) {
    logger_.Error(fmt::format("❌ Join rejected by server: {}", outcome->error().message()));
    return *outcome;
  }
  if (outcome) {
    {
      std::unique_lock lock(mutex_);
      // If the link was replaced during the wait (Disconnect, then Connect), the code is not
      // recorded on the new connection.
      if (link_ == link) party_code_ = party_code;
    }
    logger_.Info(fmt::format("✅ Successfully joined party {}", party_code));
    return core::Status::Ok();
  }
  // Checked only after the answer, so an answer that arrived before the link ended still counts as
  // success or rejection.
  if (link->Ended()->Cancelled()) {
    logger_.Error("❌ Join failed: the connection to the party server ended");
    return core::Error("connection to party server lost");
  }
  logger_.Error("❌ Join request timed out after 10 seconds - server did not respond");
  return core::Error("join request timed out - no response from server");
}

core::Status Client::SendPosition(const std::string& map, const std::optional<Position>& position) {
  std::string remote_id;
  {
    std::shared_lock lock(mutex_);
    if (!connected_ || party_code_.empty()) return core::Error("not connected to a party");
    remote_id = remote_id_;
  }
  return Send(kTypePosition, ToJson(PositionMessage{remote_id, map, position}));
}

core::Status Client::LeaveParty() {
  std::string remote_id;
  {
    std::unique_lock lock(mutex_);
    if (!connected_ || party_code_.empty()) return core::Error("not in a party");
    // Cleared before the send, so a failed write still leaves the client outside the party.
    party_code_.clear();
    remote_id = remote_id_;
  }
  logger_.Info("Leaving party...");
  return Send(kTypeLeave, ToJson(LeaveMessage{remote_id}));
}

core::Status Client::Disconnect() {
  std::shared_ptr<PartyLink> link;
  bool in_party = false;
  std::string remote_id;
  {
    std::unique_lock lock(mutex_);
    if (!connected_) {
      dial_.Abort();  // a dial in progress; the next Connect dials afresh
      return core::Status::Ok();
    }
    logger_.Info("Disconnecting from party server...");
    // Moving link_ out means the ending reader finds a different link_ and skips its own
    // OnDisconnected.
    link = std::move(link_);
    in_party = !party_code_.empty();
    remote_id = remote_id_;
    connected_ = false;
    party_code_.clear();
  }
  // The leave message is best-effort: its write result is discarded and the link is ended
  // regardless.
  if (in_party) (void)link->WriteText(Encode(kTypeLeave, ToJson(LeaveMessage{remote_id})));
  link->End();
  logger_.Info("Disconnected from party server");
  if (auto handler = Handler()) handler->OnDisconnected();
  // On the reader's own thread, that is from inside a callback, waiting would wait on itself, so
  // Disconnect returns there without waiting.
  if (reader_thread_.load() != std::this_thread::get_id()) tasks_->Wait();
  return core::Status::Ok();
}

void Client::ReadLoop(const std::shared_ptr<PartyLink>& link) {
  // Recorded so that Disconnect can tell whether it is running inside a callback.
  reader_thread_.store(std::this_thread::get_id());
  // The binary flag is ignored. A frame that fails ParseEnvelope is logged and skipped without
  // ending the loop.
  link->ReadMessages([this](const std::string& text, bool /*binary*/) {
    auto message = ParseEnvelope(text);
    if (!message.ok()) {
      logger_.Error(fmt::format("Failed to parse message: {}", message.error().message()));
      return;
    }
    HandleMessage(*message);
  });
  reader_thread_.store(std::thread::id());

  // A connection that ended by itself (not through Disconnect) is reported here.
  bool lost = false;
  {
    std::unique_lock lock(mutex_);
    // Equality means no Disconnect has taken this link since the reader started, so the loss is
    // reported here. party_code_ is left as it is; IsInParty turns false through connected_.
    if (link_ == link) {
      lost = true;
      link_.reset();
      connected_ = false;
    }
  }
  link->End();
  if (lost) {
    if (auto handler = Handler()) handler->OnDisconnected();
  }
}

void Client::DeliverJoinOutcome(core::Status outcome) {
  // Under the lock, so that a JoinParty that has stopped waiting gets none.
  std::shared_lock lock(mutex_);
  // Any server error, whether about the join or not, ends a pending JoinParty with that error's
  // message.
  if (join_wait_) join_wait_->Deliver(std::move(outcome));
}

// Each known type is decoded first. A decode failure drops the message before any logging or
// callback, and unknown types are ignored. For error and welcome, the pending join is answered
// before the handler runs.
void Client::HandleMessage(const Message& message) {
  auto handler = Handler();
  if (message.type == kTypeError) {
    auto error = DecodeError(message.data);
    if (!error.ok()) return;
    logger_.Error(fmt::format("❌ Server error: [{}] {}", error->code, error->message));
    DeliverJoinOutcome(core::Error(error->message));
    if (handler) handler->OnError(*error);
  } else if (message.type == kTypeWelcome) {
    auto welcome = DecodeWelcome(message.data);
    if (!welcome.ok()) return;
    logger_.Info(fmt::format("✅ Received welcome message for party: {}", welcome->party_code));
    DeliverJoinOutcome(core::Status::Ok());
    if (handler) handler->OnWelcome(*welcome);
  } else if (message.type == kTypeMemberLeft) {
    auto left = DecodeMemberLeft(message.data);
    if (!left.ok()) return;
    logger_.Info(fmt::format("Member left: {}", left->remote_id));
    if (handler) handler->OnMemberLeft(*left);
  } else if (message.type == kTypeMemberJoined) {
    auto joined = DecodeMemberJoined(message.data);
    if (!joined.ok()) return;
    logger_.Info(fmt::format("Member joined: {}", joined->member.display_name));
    if (handler) handler->OnMemberJoined(*joined);
  } else if (message.type == kTypePositionUpdate) {
    auto update = DecodePositionUpdate(message.data);
    if (!update.ok()) return;
    if (handler) handler->OnPositionUpdate(*update);
  }
}

}  // namespace skelda::party
