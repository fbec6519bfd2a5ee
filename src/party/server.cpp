/*
 * Runs the local party server over WebSockets. Start registers the /party and /health handlers,
 * listens, and launches the cleanup and heartbeat loops. Stop cancels ctx_, aborts every
 * connection, stops HTTP and waits for the loops. Each open socket has an entry in clients_, keyed
 * by its pointer; a successful join binds it to a remote ID and party code through ClientInfo.
 * OnMessage dispatches to the Handle methods, which update the registry and Broadcast to the
 * party's other bound connections. Three rate limits apply: per remote ID for bound traffic, per
 * address for unknown party codes, and per connection for error answers before a join.
 */
#include "party/server.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/task_pool.h"
#include "core/timefmt.h"
#include "net/http_server.h"
#include "party/heartbeat.h"
#include "party/network.h"

namespace skelda::party {

namespace {

using core::Json;

constexpr auto kCleanupInterval = std::chrono::hours(1);
constexpr int kRateBurst = 10;
constexpr auto kRateRefill = std::chrono::seconds(1);
constexpr int kIoThreads = 2;
// Join attempts that name unknown party codes, counted per remote address: a burst of 10, then one
// per second. CleanupLoop empties these buckets hourly.
constexpr int kCodeGuessBurst = 10;
constexpr auto kCodeGuessRefill = std::chrono::seconds(1);
// Error answers sent to connections that have not joined, counted per connection.
constexpr int kUnboundErrorBurst = 20;
constexpr auto kUnboundErrorRefill = std::chrono::seconds(1);

}  // namespace

// Start uses weak_from_this and shared_from_this, which need the server owned by a shared_ptr;
// this factory guarantees that.
std::shared_ptr<Server> Server::NewServer(int port, core::Logger& logger, core::Clock& clock) {
  return std::shared_ptr<Server>(new Server(port, logger, clock));
}

Server::Server(int port, core::Logger& logger, core::Clock& clock)
    : port_(port),
      logger_(logger),
      clock_(clock),
      registry_(clock),
      bound_port_(port),
      message_burst_(kRateBurst),
      message_refill_(kRateRefill) {}

// Only limiters created later use the new values. Entries already in limiters_ keep the limits
// they were built with.
void Server::SetMessageLimit(int burst, core::Duration refill) {
  std::unique_lock lock(limiters_mutex_);
  message_burst_ = burst;
  message_refill_ = refill;
}

// Stop returns early when already stopped, so its result can be ignored here.
Server::~Server() { (void)Stop(); }

// Holds the configured port until Start succeeds, then the port the HTTP server reports.
int Server::Port() const {
  std::lock_guard lock(lifecycle_mutex_);
  return bound_port_;
}

std::size_t Server::ConnectionCount() const {
  std::shared_lock lock(clients_mutex_);
  return clients_.size();
}

core::Status Server::Start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  // A server starts at most once; after Stop, even without a start, Start fails.
  if (started_ || stopped_) return core::Error("party server has already been started");
  // Checked up front to give a readable message; Listen below can still fail.
  if (!IsPortAvailable(port_)) {
    return core::Error(fmt::format(
        "port {} is already in use - please close the application using it or change the party server port in "
        "settings",
        port_));
  }

  auto http = net::HttpServer::Create();
  // The handlers hold only a weak pointer, so the HTTP server does not keep the Server alive;
  // callbacks arriving after its destruction do nothing.
  std::weak_ptr<Server> weak = weak_from_this();
  net::WebSocketHandlers handlers;
  handlers.max_message_bytes = kMaxInboundMessageBytes;
  handlers.on_open = [weak](const std::shared_ptr<net::ServerWebSocket>& socket) {
    if (auto self = weak.lock()) self->OnOpen(socket);
  };
  handlers.on_message = [weak](const std::shared_ptr<net::ServerWebSocket>& socket, const std::string& text) {
    if (auto self = weak.lock()) self->OnMessage(socket, text);
  };
  handlers.on_pong = [weak](const std::shared_ptr<net::ServerWebSocket>& socket) {
    if (auto self = weak.lock()) self->OnPong(socket);
  };
  handlers.on_close = [weak](const std::shared_ptr<net::ServerWebSocket>& socket) {
    if (auto self = weak.lock()) self->OnClose(socket);
  };
  http->HandleWebSocket("/party", std::move(handlers));
  // A plain request to the WebSocket path.
  http->Handle("/party", [weak](const net::HttpRequest& request) {
    if (auto self = weak.lock()) {
      self->logger_.Error(fmt::format("❌ Failed to upgrade WebSocket connection from {}:{}: {}",
                                      request.remote_address, request.remote_port,
                                      "the request is not a WebSocket upgrade"));
    }
    return net::HttpResponse::Text(400, "Failed to upgrade to WebSocket\n");
  });
  http->Handle("/health", [](const net::HttpRequest&) { return net::HttpResponse::Text(200, "OK"); });

  // Listens on every interface so other machines on the local network can connect.
  if (auto listening = http->Listen("0.0.0.0", static_cast<std::uint16_t>(port_), kIoThreads); !listening.ok()) {
    logger_.Error(fmt::format("❌ Party server error: {}", listening.error().message()));
    return listening;
  }
  http_ = std::move(http);
  bound_port_ = http_->Port();
  started_ = true;

  // Each loop holds a shared_ptr to the server until ctx_ is cancelled in Stop and its Sleep
  // returns false.
  RunTask([self = shared_from_this()] { self->CleanupLoop(); });
  RunTask([self = shared_from_this()] { self->HeartbeatLoop(); });

  // Failing to find a preferred IP only skips logging the URL.
  auto preferred = GetPreferredIP();
  logger_.Info(fmt::format("🎮 Party server starting on port {}", bound_port_));
  if (preferred.ok()) logger_.Info(fmt::format("📡 Local network URL: {}", PartyURL(*preferred, bound_port_)));
  return core::Status::Ok();
}

core::Status Server::Stop() {
  std::shared_ptr<net::HttpServer> http;
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    // stopped_ is set even for a server that never started, so a later Start is refused.
    if (stopped_) return core::Status::Ok();
    stopped_ = true;
    if (!started_) return core::Status::Ok();
    http = http_;
  }
  logger_.Info("Stopping party server...");
  // Cancel first, so OnOpen turns away new sockets and both loops wake and exit.
  ctx_->Cancel();
  std::map<ConnectionKey, Connection> clients;
  {
    std::unique_lock lock(clients_mutex_);
    // The swap empties clients_ under the lock, and sockets are aborted outside it. Their OnClose
    // then finds no entry, so no member_left messages are sent and party members stay in the
    // registry.
    clients.swap(clients_);
  }
  for (auto& [key, connection] : clients) connection.socket->Abort();
  http->Stop();
  // Waits for the loops submitted through RunTask.
  tasks_->Wait();
  return core::Status::Ok();
}

core::Result<std::string> Server::CreateParty(const std::string& host_remote_id,
                                              const std::string& host_display_name) {
  auto party = registry_.CreateParty(host_remote_id, host_display_name);
  if (!party.ok()) return party.error();
  const std::string code = (*party)->Code();
  logger_.Info(fmt::format("🎮 Party created with code: {} (Host: {})", code, host_display_name));
  return code;
}

std::shared_ptr<Party> Server::GetPartyStatus(const std::string& code) const { return registry_.GetParty(code); }

// The scope is captured by the task and released when the task's lambda is destroyed, so
// tasks_->Wait in Stop covers the whole job.
void Server::RunTask(std::function<void()> job) {
  auto scope = std::make_shared<core::WaitGroup::Scope>(tasks_);
  core::TaskPool::Shared().Submit([scope = std::move(scope), job = std::move(job)] { job(); });
}

// ---- connections ---------------------------------------------------------------

std::string Server::PeerAddress(const net::ServerWebSocket& socket) const {
  // IPv6 addresses get brackets: "::1" with port 5000 gives "[::1]:5000".
  const auto& request = socket.Request();
  if (request.remote_address.empty()) return "unknown";
  if (request.remote_address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", request.remote_address, request.remote_port);
  }
  return fmt::format("{}:{}", request.remote_address, request.remote_port);
}

void Server::OnOpen(const std::shared_ptr<net::ServerWebSocket>& socket) {
  const std::string address = PeerAddress(*socket);
  {
    std::unique_lock lock(clients_mutex_);
    // Checked under the same lock Stop uses for its swap. A connection is either added before the
    // swap, and so aborted by Stop, or it sees the cancellation here.
    if (ctx_->Cancelled()) {
      lock.unlock();
      socket->Abort();
      return;
    }
    core::Time now = clock_.Now();
    // last_seen and last_ping both start at the open time, so the heartbeat counts from there. The
    // binding stays empty until a join, and each connection gets its own error-answer bucket.
    clients_[socket.get()] = Connection{socket, address, std::nullopt, now, now,
                                        std::make_shared<RateLimiter>(kUnboundErrorBurst, kUnboundErrorRefill, now)};
  }
  logger_.Info(fmt::format("✅ New WebSocket connection established from {}", address));
}

void Server::OnPong(const std::shared_ptr<net::ServerWebSocket>& socket) {
  std::unique_lock lock(clients_mutex_);
  auto it = clients_.find(socket.get());
  // A pong refreshes last_seen, which NextHeartbeat reads to decide between pinging and giving up.
  if (it != clients_.end()) it->second.last_seen = clock_.Now();
}

void Server::OnClose(const std::shared_ptr<net::ServerWebSocket>& socket) {
  std::optional<ClientInfo> info;
  {
    std::unique_lock lock(clients_mutex_);
    auto it = clients_.find(socket.get());
    if (it == clients_.end()) return;
    // The binding is taken and the entry erased under the lock. RemoveFromParty runs afterwards
    // because its Broadcast takes clients_mutex_ again.
    info = std::move(it->second.info);
    clients_.erase(it);
  }
  if (info) RemoveFromParty(*info);
}

std::optional<Server::ClientInfo> Server::BoundInfo(const net::ServerWebSocket& socket) const {
  std::shared_lock lock(clients_mutex_);
  auto it = clients_.find(&socket);
  if (it == clients_.end()) return std::nullopt;
  return it->second.info;
}

// Bound connections always get error answers. Unbound ones get 20 at once, then one per second,
// and an unknown socket gets none.
bool Server::AllowErrorAnswer(const net::ServerWebSocket& socket) {
  std::shared_lock lock(clients_mutex_);
  auto it = clients_.find(&socket);
  if (it == clients_.end()) return false;
  return it->second.info.has_value() || it->second.unbound_errors->Allow(clock_.Now());
}

void Server::SendError(const std::shared_ptr<net::ServerWebSocket>& socket, std::string_view code,
                       std::string_view message) {
  if (!AllowErrorAnswer(*socket)) return;
  socket->Send(Encode(kTypeError, ToJson(ErrorMessage{std::string(code), std::string(message)})));
}

// Fast path under a shared lock. The slow path re-checks the slot under the unique lock, since
// another thread may have created it meanwhile. One limiter serves every connection using the same
// remote ID.
bool Server::AllowMessage(const std::string& remote_id) {
  std::shared_ptr<RateLimiter> limiter;
  {
    std::shared_lock lock(limiters_mutex_);
    auto it = limiters_.find(remote_id);
    if (it != limiters_.end()) limiter = it->second;
  }
  if (!limiter) {
    std::unique_lock lock(limiters_mutex_);
    auto& slot = limiters_[remote_id];
    if (!slot) slot = std::make_shared<RateLimiter>(message_burst_, message_refill_, clock_.Now());
    limiter = slot;
  }
  // Runs outside limiters_mutex_; the limiter has its own mutex.
  return limiter->Allow(clock_.Now());
}

// Keyed by address without port, so all connections from one host share a bucket.
std::shared_ptr<RateLimiter> Server::CodeGuesses(const std::string& address) {
  std::unique_lock lock(limiters_mutex_);
  auto& slot = code_guesses_[address];
  if (!slot) slot = std::make_shared<RateLimiter>(kCodeGuessBurst, kCodeGuessRefill, clock_.Now());
  return slot;
}

void Server::OnMessage(const std::shared_ptr<net::ServerWebSocket>& socket, const std::string& text) {
  auto message = ParseEnvelope(text);
  if (!message.ok()) return SendError(socket, kCodeInvalidMessage, kTextInvalidFormat);
  // Only bound connections count against the per-remote-ID limit. Unbound traffic is not counted,
  // though its error answers are limited.
  if (auto info = BoundInfo(*socket); info && !AllowMessage(info->remote_id)) {
    return SendError(socket, kCodeRateLimit, kTextRateLimit);
  }
  if (message->type == kTypeJoin) return HandleJoin(socket, message->data);
  if (message->type == kTypePosition) return HandlePosition(socket, message->data);
  if (message->type == kTypeLeave) return HandleLeave(socket);
  SendError(socket, kCodeInvalidMessage, kTextUnknownType);
}

void Server::HandleJoin(const std::shared_ptr<net::ServerWebSocket>& socket, const Json& data) {
  const std::string address = PeerAddress(*socket);
  auto join = DecodeJoin(data);
  if (!join.ok()) {
    logger_.Error(fmt::format("❌ Join attempt failed from {}: Invalid message format - {}", address,
                              join.error().message()));
    return SendError(socket, kCodeInvalidMessage, kTextInvalidJoin);
  }
  const core::Time now = clock_.Now();
  logger_.Info(fmt::format("🔔 Join attempt: PartyCode={}, RemoteID={}, DisplayName='{}', IP={}, Time={}",
                           join->party_code, join->remote_id, join->display_name, address,
                           core::FormatLocal(now, "%H:%M:%S")));

  // A token is checked here but spent only when the code is unknown, so valid joins cost nothing.
  // Ten wrong codes within a second empty the bucket; an eleventh attempt, even with the right
  // code, is refused until a token is refilled.
  auto guesses = CodeGuesses(socket->Request().remote_address);
  if (!guesses->HasToken(clock_.Now())) {
    logger_.Error(fmt::format("❌ Join refused: too many unknown party codes from {}", address));
    return SendError(socket, kCodeRateLimit, kTextRateLimit);
  }
  auto party = registry_.GetParty(join->party_code);
  if (!party) {
    (void)guesses->Allow(clock_.Now());
    logger_.Error(fmt::format("❌ Join failed: Party '{}' not found (requested by {} from {})", join->party_code,
                              join->display_name, address));
    return SendError(socket, kCodeInvalidParty, kTextPartyNotFound);
  }
  // The party from GetParty may have been closed by a concurrent DeletePartyIfEmpty; AddMember
  // then reports "Party not found".
  if (auto added = party->AddMember(join->remote_id, join->display_name); !added.ok()) {
    const std::string& why = added.error().message();
    if (why == kTextPartyFull) {
      logger_.Error(fmt::format("❌ Join failed: Party '{}' is full - {} from {} denied", join->party_code,
                                join->display_name, address));
      return SendError(socket, kCodePartyFull, why);
    }
    if (why == kTextPartyNotFound) {
      logger_.Error(fmt::format("❌ Join failed: Party '{}' not found (requested by {} from {})",
                                join->party_code, join->display_name, address));
      return SendError(socket, kCodeInvalidParty, kTextPartyNotFound);
    }
    logger_.Error(fmt::format("❌ Join failed: {} from {} - {}", join->display_name, address, why));
    // Every remaining failure is the duplicate member.
    return SendError(socket, kCodeAlreadyInParty, why);
  }

  // Bind the connection; a connection that was in a party moves to this one.
  ClientInfo info{join->remote_id, join->party_code, join->display_name};
  std::optional<ClientInfo> previous;
  bool open = false;
  {
    std::unique_lock lock(clients_mutex_);
    auto it = clients_.find(socket.get());
    if (it != clients_.end()) {
      open = true;
      // The exchange returns any binding left by an earlier join on this connection. That old
      // member is removed from its party below.
      previous = std::exchange(it->second.info, info);
    }
  }
  // The member was added but no connection carries it any more, so the addition is undone.
  if (!open) {  // ended (or the server stopped) while joining
    RemoveFromParty(info);
    return;
  }
  if (previous) RemoveFromParty(*previous);
  logger_.Info(fmt::format("✅ SUCCESS: {} (RemoteID: {}) joined party {} from {}", join->display_name,
                           join->remote_id, join->party_code, address));

  WelcomeMessage welcome;
  welcome.party_code = join->party_code;
  welcome.is_host = party->IsHost(join->remote_id);
  // The member list includes the joiner.
  for (const auto& member : party->GetMembers()) welcome.members.push_back(member.Info());
  welcome.joined_at = clock_.Now();
  socket->Send(Encode(kTypeWelcome, ToJson(welcome)));

  MemberJoinedMessage joined;
  // If the member vanished between AddMember and this lookup, the message carries an empty
  // MemberInfo.
  if (auto member = party->GetMember(join->remote_id)) joined.member = member->Info();
  // The joiner is excluded; it learns of itself through the welcome.
  Broadcast(join->party_code, join->remote_id, Encode(kTypeMemberJoined, ToJson(joined)));
}

void Server::HandlePosition(const std::shared_ptr<net::ServerWebSocket>& socket, const Json& data) {
  auto info = BoundInfo(*socket);
  if (!info) return SendError(socket, kCodeNotInParty, kTextNotInParty);
  auto position = DecodePosition(data);
  if (!position.ok()) return SendError(socket, kCodeInvalidMessage, kTextInvalidPosition);
  // The party can be gone while the connection is still bound, for example after CleanupInactive.
  auto party = registry_.GetParty(info->party_code);
  if (!party) return SendError(socket, kCodeInvalidParty, kTextPartyNotFound);
  if (auto updated = party->UpdateMemberPosition(info->remote_id, position->position, position->map);
      !updated.ok()) {
    // Reached when the member was removed from the party but the connection is still bound.
    return SendError(socket, kCodeInternalError, updated.error().message());
  }
  PositionUpdateMessage update{info->remote_id, info->display_name, position->map, position->position,
                               clock_.Now()};
  Broadcast(info->party_code, info->remote_id, Encode(kTypePositionUpdate, ToJson(update)));
}

void Server::HandleLeave(const std::shared_ptr<net::ServerWebSocket>& socket) {
  std::optional<ClientInfo> info;
  {
    std::unique_lock lock(clients_mutex_);
    auto it = clients_.find(socket.get());
    if (it == clients_.end()) return;
    // Clears the binding but keeps the connection open; a second leave, or a leave before joining,
    // does nothing and sends no error.
    info = std::exchange(it->second.info, std::nullopt);
  }
  if (info) RemoveFromParty(*info);
}

void Server::RemoveFromParty(const ClientInfo& info) {
  // With the party already gone, nothing is sent.
  auto party = registry_.GetParty(info.party_code);
  if (!party) return;
  // The member is removed first, then the others are told, then the party is deleted if now empty,
  // so the last member's departure still reaches nobody but ends the party.
  party->RemoveMember(info.remote_id);
  logger_.Info(fmt::format("Member {} left party {}", info.display_name, info.party_code));
  Broadcast(info.party_code, info.remote_id, Encode(kTypeMemberLeft, ToJson(MemberLeftMessage{info.remote_id})));
  if (registry_.DeletePartyIfEmpty(info.party_code)) {
    logger_.Info(fmt::format("Party {} deleted (no members)", info.party_code));
  }
}

void Server::Broadcast(const std::string& party_code, const std::string& exclude_remote_id,
                       const std::string& frame) {
  // Recipients are collected under the shared lock and sent to after it is released.
  std::vector<std::shared_ptr<net::ServerWebSocket>> recipients;
  {
    std::shared_lock lock(clients_mutex_);
    for (const auto& [key, connection] : clients_) {
      if (connection.info && connection.info->party_code == party_code &&
          connection.info->remote_id != exclude_remote_id) {
        recipients.push_back(connection.socket);
      }
    }
  }
  // Send queues the frame on the recipient's own connection and returns.
  for (const auto& socket : recipients) socket->Send(frame);
}

// ---- background tasks ----------------------------------------------------------

void Server::HeartbeatLoop() {
  // Sleep returns false once ctx_ is cancelled, ending the loop.
  while (clock_.Sleep(kHeartbeatTick, ctx_)) {
    std::vector<std::shared_ptr<net::ServerWebSocket>> ping, give_up;
    {
      std::unique_lock lock(clients_mutex_);
      const core::Time now = clock_.Now();
      for (auto& [key, connection] : clients_) {
        // last_ping is written under the lock so the next tick sees the ping as sent.
        switch (NextHeartbeat(now, connection.last_seen, connection.last_ping)) {
          case HeartbeatAction::kGiveUp:
            give_up.push_back(connection.socket);
            break;
          case HeartbeatAction::kPing:
            connection.last_ping = now;
            ping.push_back(connection.socket);
            break;
          case HeartbeatAction::kNone:
            break;
        }
      }
    }
    // The connection's end (OnClose) removes its member.
    for (const auto& socket : give_up) socket->Abort();
    // Pings and aborts happen outside clients_mutex_, since OnClose takes it.
    for (const auto& socket : ping) socket->Ping();
  }
}

void Server::CleanupLoop() {
  while (clock_.Sleep(kCleanupInterval, ctx_)) {
    // The count of deleted parties is not used.
    registry_.CleanupInactive();
    {
      std::unique_lock lock(limiters_mutex_);
      // Only the per-address code-guess buckets are reset hourly; the per-remote-ID limiters are
      // kept.
      code_guesses_.clear();
    }
    logger_.Info("Cleaned up inactive parties");
  }
}

}  // namespace skelda::party
