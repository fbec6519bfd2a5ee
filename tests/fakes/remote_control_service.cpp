#include "fakes/remote_control_service.h"

#include <algorithm>

#include "net/http_server.h"

namespace skelda::testing {

struct RemoteControlService::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  int refuse_status = 0;
  std::vector<Handshake> handshakes;
  std::vector<Received> messages;
  // Keyed by the raw connection pointer so on_message and on_close can find the entry from the
  // connection they are handed; the value pairs the 1-based accepted index with a shared_ptr that
  // keeps the connection alive while it is listed.
  std::map<const net::ServerWebSocket*, std::pair<int, std::shared_ptr<net::ServerWebSocket>>> open;
  // Counts every opened connection and never goes down, unlike open.size().
  int accepted = 0;

  // The predicate runs under the mutex and is checked again on each notify_all until it holds or
  // the time-out passes.
  template <class Predicate>
  bool WaitUntil(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, predicate);
  }

  // Copies the connections under the lock so frames and closes are sent without holding the mutex
  // that the handlers take.
  std::vector<std::shared_ptr<net::ServerWebSocket>> OpenList() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<net::ServerWebSocket>> list;
    for (const auto& [key, entry] : open) list.push_back(entry.second);
    return list;
  }
};

RemoteControlService::RemoteControlService()
    : state_(std::make_shared<State>()), server_(net::HttpServer::Create()) {}

RemoteControlService::~RemoteControlService() { Stop(); }

core::Status RemoteControlService::Start() {
  net::WebSocketHandlers handlers;
  auto state = state_;
  handlers.check = [state](const net::HttpRequest& request) -> std::optional<net::HttpResponse> {
    std::lock_guard lock(state->mutex);
    // Recorded even when refused, with accepted set to false.
    Handshake handshake{request.target, request.query, request.Header("origin"), request.Header("user-agent"),
                        state->refuse_status == 0};
    state->handshakes.push_back(handshake);
    state->cv.notify_all();
    if (state->refuse_status != 0) return net::HttpResponse::Text(state->refuse_status, "refused");
    // No response lets the upgrade go ahead.
    return std::nullopt;
  };
  handlers.on_open = [state](const std::shared_ptr<net::ServerWebSocket>& conn) {
    std::lock_guard lock(state->mutex);
    // Pre-increment makes the first connection 1.
    state->open[conn.get()] = {++state->accepted, conn};
    state->cv.notify_all();
  };
  handlers.on_message = [state](const std::shared_ptr<net::ServerWebSocket>& conn, const std::string& text) {
    // Taken before locking, so waiting for the mutex does not shift the arrival time.
    auto at = std::chrono::steady_clock::now();
    std::lock_guard lock(state->mutex);
    auto it = state->open.find(conn.get());
    // A frame from a connection no longer in open, for example after Stop cleared it, is recorded
    // with connection 0.
    state->messages.push_back({it == state->open.end() ? 0 : it->second.first, text, at});
    state->cv.notify_all();
  };
  handlers.on_close = [state](const std::shared_ptr<net::ServerWebSocket>& conn) {
    std::lock_guard lock(state->mutex);
    // Only the open entry goes; accepted and the recorded messages stay.
    state->open.erase(conn.get());
    state->cv.notify_all();
  };
  server_->HandleWebSocket("/", std::move(handlers));
  // Port 0 lets the system choose a free port, read back through Port().
  return server_->Listen("127.0.0.1", 0);
}

void RemoteControlService::Stop() {
  server_->Stop();
  std::lock_guard lock(state_->mutex);
  // Drops the service's references to the connections and wakes any WaitForOpen(0).
  state_->open.clear();
  state_->cv.notify_all();
}

std::uint16_t RemoteControlService::Port() const { return server_->Port(); }

std::string RemoteControlService::Url() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/"; }

void RemoteControlService::RefuseWith(int status) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_status = status;
}

std::vector<RemoteControlService::Handshake> RemoteControlService::Handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::vector<RemoteControlService::Received> RemoteControlService::Messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::vector<core::Json> RemoteControlService::JsonMessages() const {
  std::vector<core::Json> out;
  for (const auto& message : Messages()) {
    // Parsing without exceptions turns bad text into a value that is not an object, so garbage
    // frames and non-object JSON are both skipped.
    auto json = core::Json::parse(message.text, nullptr, false);
    if (json.is_object()) out.push_back(std::move(json));
  }
  return out;
}

int RemoteControlService::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->open.size());
}

int RemoteControlService::AcceptedConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

bool RemoteControlService::WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->WaitUntil(timeout, [&] { return state_->handshakes.size() >= count; });
}

bool RemoteControlService::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->WaitUntil(timeout, [&] { return state_->messages.size() >= count; });
}

bool RemoteControlService::WaitForOpen(int count, std::chrono::milliseconds timeout) const {
  // Exact match, not at least: WaitForOpen(1) while two are open times out.
  return state_->WaitUntil(timeout, [&] { return static_cast<int>(state_->open.size()) == count; });
}

bool RemoteControlService::WaitForAccepted(int count, std::chrono::milliseconds timeout) const {
  return state_->WaitUntil(timeout, [&] { return state_->accepted >= count; });
}

void RemoteControlService::Send(const std::string& text) {
  for (const auto& conn : state_->OpenList()) conn->Send(text);
}

void RemoteControlService::SendPing() { Send(R"({"type":"ping"})"); }

void RemoteControlService::SendMapRequest(std::optional<std::string> map) {
  core::Json message = {{"type", "map_request"}};
  if (map) message["map"] = *map;
  Send(message.dump());
}

void RemoteControlService::SendPositionRequest() { Send(R"({"type":"position_request"})"); }

void RemoteControlService::SendGarbage() { Send("this is {not json"); }

void RemoteControlService::SendOversize(std::size_t bytes) {
  // `bytes` sizes the padding only; the JSON around it adds 28 bytes, so SendOversize(100) sends a
  // 128-byte frame.
  std::string padding(bytes, 'x');
  Send(R"({"type":"ping","padding":")" + padding + R"("})");
}

void RemoteControlService::CloseConnections(std::uint16_t code, const std::string& reason) {
  for (const auto& conn : state_->OpenList()) conn->Close(code, reason);
}

}  // namespace skelda::testing
