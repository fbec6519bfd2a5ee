/*
 * Runs the client side of a remote-control WebSocket link. Connect dials the session URL,
 * publishes the connection under conn_mutex_ and starts ReadLoop on a pool task. ReadLoop sorts
 * each frame with ParseServiceMessage and hands it to HandleMessage, which answers pings and emits
 * events; on exit it closes and clears the connection and, unless Disconnect ran, falls into
 * AttemptReconnect, which sleeps ReconnectDelay between Connect attempts. Senders copy the current
 * connection under a shared lock and write outside it, and Disconnect cancels ctx_, closes the
 * connection and waits for every RunTask task.
 */
#include "websocket/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "config/endpoints.h"
#include "core/strings.h"
#include "core/task_pool.h"
#include "core/timefmt.h"
#include "net/ws_client.h"

namespace skelda::websocket {

namespace {

// Upper bound on any reconnection wait, also returned for an unusable interval or an overflowing
// doubling.
constexpr auto kMaxReconnectDelay = std::chrono::minutes(5);
constexpr auto kHandshakeTimeout = std::chrono::seconds(45);
// Close code for a message that is not a JSON object.
constexpr std::uint16_t kUnsupportedData = 1003;

// Quoted and escaped, as %q shows a text.
std::string Quote(std::string_view text) {
  // Goes through the JSON library so quotes, backslashes and control characters are escaped;
  // invalid UTF-8 is replaced rather than throwing.
  return core::Json(std::string(text)).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// A number in JSON: the shortest text that reads back the same value, an
// integral value with ".0" (as the JSON library writes it), a value that is
// not finite as null.
void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  // fmt's "{}" gives the shortest round-trip text, so 3.0 prints "3" and gets ".0", while 2.5 and
  // 1e+20 are left as they are; searching from `start` ignores text already in `out`.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

}  // namespace

const std::vector<std::string>& KnownMaps() {
  // CheckMapName refuses any other name, which also lets SendPositionUpdate paste the name
  // unescaped.
  static const std::vector<std::string> maps = {
      "customs",     "factory",   "ground-zero",       "interchange", "lighthouse",    "openworld",
      "reserve",     "shoreline", "streets-of-tarkov", "the-lab",     "the-labyrinth", "woods"};
  return maps;
}

ServiceMessage ParseServiceMessage(std::string_view text) {
  ServiceMessage message;
  // Without exceptions bad input yields a discarded value, which is not an object, so malformed
  // text and non-object JSON both stay kNotAnObject.
  auto parsed = core::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return message;
  message.object = std::move(parsed);
  auto type = message.object.find("type");
  if (type == message.object.end() || !type->is_string()) {
    message.kind = ServiceMessage::Kind::kUntyped;
    return message;
  }
  message.type = type->get<std::string>();
  if (message.type == "ping") {
    message.kind = ServiceMessage::Kind::kPing;
  } else if (message.type == "map_request") {
    message.kind = ServiceMessage::Kind::kMapRequest;
    auto map = message.object.find("map");
    // A missing "map" becomes null; a present one is copied whatever its JSON type, so listeners
    // must check it.
    message.map = map == message.object.end() ? core::Json(nullptr) : *map;
  } else if (message.type == "position_request") {
    message.kind = ServiceMessage::Kind::kPositionRequest;
  } else {
    message.kind = ServiceMessage::Kind::kUnhandled;
  }
  return message;
}

core::Duration ReconnectDelay(core::Duration interval, std::int64_t attempt) {
  const core::Duration cap = kMaxReconnectDelay;
  if (interval <= core::Duration::zero() || attempt < 1) return cap;
  std::int64_t doublings = attempt - 1;
  if (doublings >= 62) return cap;
  auto count = interval.count();
  // A left shift by `doublings` overflows once the count exceeds max >> doublings, so that case
  // takes the cap. Example: 2s at attempt 4 gives 2s << 3 = 16s; at attempt 10 it gives 1024s,
  // above 300s, so 5 minutes.
  if (count > (std::numeric_limits<core::Duration::rep>::max() >> doublings)) return cap;
  core::Duration delay(count << doublings);
  return delay > cap ? cap : delay;
}

std::shared_ptr<Client> Client::NewClient(std::string endpoint_url, std::string remote_id,
                                          core::Duration reconnect_interval,
                                          std::int64_t max_reconnect_attempts, core::Logger& logger,
                                          core::Clock& clock) {
  // Built with new because the constructor is private; the client must live in a shared_ptr since
  // its tasks capture shared_from_this.
  return std::shared_ptr<Client>(new Client(std::move(endpoint_url), std::move(remote_id), reconnect_interval,
                                            max_reconnect_attempts, logger, clock));
}

Client::Client(std::string endpoint_url, std::string remote_id, core::Duration reconnect_interval,
               std::int64_t max_reconnect_attempts, core::Logger& logger, core::Clock& clock)
    : endpoint_url_(std::move(endpoint_url)),
      remote_id_(std::move(remote_id)),
      quoted_remote_id_(Quote(remote_id_)),
      reconnect_interval_(reconnect_interval),
      max_reconnect_attempts_(max_reconnect_attempts),
      logger_(logger),
      clock_(clock),
      events_("websocket", logger) {}

Client::~Client() = default;

std::string Client::SessionUrl() const {
  std::string url = endpoint_url_;
  // Joins with "&" when the endpoint already has a query, else opens one with "?".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "sessionid=" + core::PercentEncode(remote_id_, core::SpaceAs::kPlus) + "-tm";
  return url;
}

core::Status Client::Connect() {
  // One dial at a time; the connection lock is taken only to publish the
  // result, so IsConnected and the senders answer during a slow handshake.
  std::lock_guard dialing(dial_mutex_);
  // Checked under dial_mutex_ so a Connect that waited behind a successful dial returns Ok instead
  // of dialing again.
  if (IsConnected()) return core::Status::Ok();

  std::string url = SessionUrl();
  logger_.Info(fmt::format("🌐 Connecting to Cartograph remote control: {}", url));
  auto parsed = net::ParseWebSocketUrl(url);
  if (!parsed.ok()) return core::Wrap("invalid WebSocket URL", parsed.error());

  net::WebSocketDialOptions options;
  options.headers = {{"Origin", "Halden"}, {"User-Agent", fmt::format("Halden/{}", config::Version())}};
  options.handshake_timeout = kHandshakeTimeout;
  options.max_message_bytes = kMaxIncomingMessageBytes;
  net::DialFailure failure;
  // ctx_ lets Disconnect's cancel abort the handshake.
  auto conn = net::DialWebSocket(*parsed, options, ctx_, failure);
  if (!conn) {
    if (!failure.http_status.empty()) {
      return core::Wrap(fmt::format("failed to connect to WebSocket (HTTP {})", failure.http_status),
                        failure.error);
    }
    return core::Wrap("failed to connect to WebSocket", failure.error);
  }

  {
    std::unique_lock lock(conn_mutex_);
    // Re-checking cancellation under the lock closes the race with Disconnect: a connection
    // finished after Disconnect cancelled is closed here and never published.
    if (ctx_->Cancelled()) {
      conn->Close(1000);
      return core::Error("failed to connect to WebSocket: client disconnected");
    }
    conn_ = conn;
  }
  // Zeroed only on success, so the attempt limit counts one run of consecutive failures.
  reconnect_attempts_ = 0;
  {
    std::unique_lock stats(stats_mutex_);
    connection_start_time_ = clock_.Now();
  }
  logger_.Info("✅ Connected to Cartograph remote control");
  events_.Emit(kEventConnected);
  // The task holds the client and the connection alive while it runs, and RunTask counts it so
  // Disconnect can wait for it.
  RunTask([self = shared_from_this(), conn] { self->ReadLoop(conn); });
  return core::Status::Ok();
}

void Client::Disconnect() {
  // Cleared first so a read loop ended by the close below does not start reconnecting.
  should_reconnect_ = false;
  // Cancelling first aborts a handshake in progress; Connect then publishes nothing.
  ctx_->Cancel();
  {
    std::unique_lock lock(conn_mutex_);
    if (conn_) {
      conn_->Close(1000);
      conn_.reset();
    }
  }
  // Runs after conn_mutex_ is released, since the ending read loop takes that lock on its way out.
  tasks_->Wait();
}

bool Client::IsConnected() const {
  std::shared_lock lock(conn_mutex_);
  return conn_ != nullptr;
}

core::Status Client::CheckMapName(const std::string& map, std::string_view what) const {
  if (map.empty()) return core::Error(fmt::format("refusing to send {} with empty map name", what));
  const auto& known = KnownMaps();
  if (std::find(known.begin(), known.end(), map) != known.end()) return core::Status::Ok();
  // An unknown name is logged as a warning as well as returned; an empty name is only returned.
  logger_.Warning(fmt::format(
      "Refusing to send {}: {} is not a Cartograph map. If Cartograph has added it, update KnownMaps in "
      "src/websocket/client.cpp",
      what, Quote(map)));
  return core::Error(fmt::format("refusing to send {}: {} is not a known Cartograph map", what, Quote(map)));
}

core::Status Client::Send(const core::Json& message, std::string_view failure_context) {
  // Compact, with invalid UTF-8 replaced rather than throwing; the newline is the message
  // terminator SendText expects.
  return SendText(message.dump(-1, ' ', false, core::Json::error_handler_t::replace) + "\n", failure_context);
}

core::Status Client::SendText(const std::string& text, std::string_view failure_context) {
  std::shared_ptr<net::WebSocketConnection> conn;
  {
    std::shared_lock lock(conn_mutex_);
    conn = conn_;
  }
  if (!conn) return core::Error("WebSocket not connected");
  // The connection serialises writers; writing outside the lock lets
  // Disconnect close a connection whose peer stopped reading.
  auto status = conn->WriteText(text);
  if (!status.ok()) return core::Wrap(failure_context, status.error());
  return core::Status::Ok();
}

core::Status Client::SendMapChange(const std::string& map) {
  // Checked before the name so a disconnected client reports that; SendText checks again since the
  // connection can drop in between.
  if (!IsConnected()) return core::Error("WebSocket not connected");
  if (auto check = CheckMapName(map, "map change"); !check.ok()) return check;
  core::Json message = {{"sessionID", remote_id_},
                        {"type", "command"},
                        {"data", {{"type", "map"}, {"value", map}}}};
  auto status = Send(message, "failed to send map change");
  if (status.ok()) logger_.Debug(fmt::format("🗺️  Sent map change: {}", map));
  return status;
}

core::Status Client::SendPositionUpdate(double x, double y, double z, double rotation, const std::string& map) {
  if (!IsConnected()) return core::Error("WebSocket not connected");
  if (auto check = CheckMapName(map, "position update"); !check.ok()) return check;
  // Written out rather than built as a JSON tree: this runs for every
  // screenshot. A known map name needs no escaping.
  std::string text;
  text.reserve(160 + quoted_remote_id_.size() + map.size());
  text += R"({"sessionID":)";
  text += quoted_remote_id_;
  text += R"(,"type":"command","data":{"type":"playerPosition","map":")";
  // Unescaped: CheckMapName limited it to KnownMaps names, which hold only lowercase letters and
  // hyphens.
  text += map;
  text += R"(","position":{"x":)";
  AppendJsonNumber(text, x);
  text += R"(,"y":)";
  AppendJsonNumber(text, y);
  text += R"(,"z":)";
  AppendJsonNumber(text, z);
  text += R"(},"rotation":)";
  AppendJsonNumber(text, rotation);
  // Example for x=1, y=2.5, z=0, rotation=90 on "woods":
  // {"sessionID":"<id>","type":"command","data":{"type":"playerPosition","map":"woods","position":{"x":1.0,"y":2.5,"z":0.0},"rotation":90.0}}
  // plus a newline.
  text += "}}\n";
  return SendText(text, "failed to send position update");
}

core::Status Client::SendPong() { return Send(core::Json{{"type", "pong"}}, "failed to send pong"); }

void Client::OnEvent(const std::string& name, core::EventCallback callback, std::shared_ptr<core::Strand> strand) {
  events_.OnEvent(name, std::move(callback), std::move(strand));
}

core::Json Client::GetConnectionStats() const {
  std::shared_lock lock(stats_mutex_);
  core::Json stats = {{"totalReconnects", 0}};
  auto now = clock_.Now();
  if (last_ping_time_) {
    stats["lastPingTime"] = core::FormatRFC3339(*last_ping_time_);
    stats["lastPingAgo"] = core::FormatDuration(now - *last_ping_time_);
  }
  if (connection_start_time_) {
    stats["connectionStartTime"] = core::FormatRFC3339(*connection_start_time_);
    stats["connectionUptime"] = core::FormatDuration(now - *connection_start_time_);
  }
  return stats;
}

void Client::StartReconnectLoop() {
  RunTask([self = shared_from_this()] { self->AttemptReconnect(); });
}

void Client::RunTask(std::function<void()> job) {
  // The scope travels inside the closure, so the wait group counts the job until the closure is
  // destroyed, not just until submission.
  auto scope = std::make_shared<core::WaitGroup::Scope>(tasks_);
  core::TaskPool::Shared().Submit([scope = std::move(scope), job = std::move(job)] { job(); });
}

void Client::ReadLoop(const std::shared_ptr<net::WebSocketConnection>& conn) {
  std::uint16_t close_code = 1000;
  // Also ends when conn_ no longer points at this connection, because Disconnect cleared it.
  while (!ctx_->Cancelled()) {
    {
      std::shared_lock lock(conn_mutex_);
      if (conn_ != conn) break;
    }
    auto text = conn->Read();
    if (!text.ok()) {
      // Only reads that ended in error are logged; a normal close ends the loop quietly.
      if (conn->EndedInError()) {
        logger_.Error(fmt::format("❌ WebSocket error: {}", text.error().message()));
      }
      break;
    }
    auto message = ParseServiceMessage(*text);
    if (message.kind == ServiceMessage::Kind::kNotAnObject) {
      // A non-object frame closes with 1003 instead of the usual 1000.
      close_code = kUnsupportedData;
      break;
    }
    HandleMessage(message);
  }

  {
    std::unique_lock lock(conn_mutex_);
    conn->Close(close_code);
    // Cleared only if still current, so a connection published after this one is left alone.
    if (conn_ == conn) conn_.reset();
  }
  events_.Emit(kEventDisconnected);
  // Reconnection runs on this same task, so Disconnect's wait covers it too.
  if (should_reconnect_) AttemptReconnect();
}

void Client::HandleMessage(const ServiceMessage& message) {
  switch (message.kind) {
    case ServiceMessage::Kind::kPing: {
      {
        std::unique_lock stats(stats_mutex_);
        // The ping time is recorded before answering, and a failed pong is ignored, so the ping
        // still counts and is still emitted.
        last_ping_time_ = clock_.Now();
      }
      (void)SendPong();
      events_.Emit(kEventMessage, message.object);
      break;
    }
    case ServiceMessage::Kind::kMapRequest:
      events_.Emit(kEventMapRequest, message.map);
      events_.Emit(kEventMessage, message.object);
      break;
    case ServiceMessage::Kind::kPositionRequest:
      events_.Emit(kEventPositionRequest);
      events_.Emit(kEventMessage, message.object);
      break;
    case ServiceMessage::Kind::kUnhandled:
      logger_.Debug(fmt::format("Ignoring unhandled message type: {}", message.type));
      break;
    case ServiceMessage::Kind::kUntyped:
    case ServiceMessage::Kind::kNotAnObject:
      break;
  }
}

void Client::AttemptReconnect() {
  for (;;) {
    if (ctx_->Cancelled()) {
      logger_.Info("Reconnection cancelled");
      return;
    }
    // The count is shared with Connect, which zeroes it on success, so the limit applies per run
    // of failures.
    if (reconnect_attempts_ >= max_reconnect_attempts_) {
      logger_.Error(fmt::format("❌ Max reconnection attempts reached ({})", max_reconnect_attempts_));
      events_.Emit(kEventMaxReconnectAttempts);
      return;
    }
    if (!should_reconnect_) return;
    std::int64_t attempt = ++reconnect_attempts_;
    logger_.Info(fmt::format("🔄 Attempting to reconnect ({}/{})...", attempt, max_reconnect_attempts_));
    // Example with a 5s interval: attempts 1, 2 and 3 wait 5s, 10s and 20s. A false return is
    // treated as cancellation.
    if (!clock_.Sleep(ReconnectDelay(reconnect_interval_, attempt), ctx_)) {
      logger_.Info("Reconnection cancelled during wait");
      return;
    }
    // Checked again because Disconnect may have run during the wait.
    if (!should_reconnect_) return;
    auto status = Connect();
    // Success ends this loop; the new connection's read loop handles any later loss.
    if (status.ok()) return;
    logger_.Warning(fmt::format("⚠️  Reconnection failed: {}", status.error().message()));
  }
}

}  // namespace skelda::websocket
