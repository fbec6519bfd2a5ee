/*
 * Runs an HTTP server on a loopback address that serves embedded page assets and takes method
 * calls over a WebSocket at /bridge. Start checks and parses the address, then Listen wires the
 * handlers. CheckClient gates each socket, on_open and on_close keep the client set under the
 * mutex, and each message goes through OnCall to the shared task pool. There Answer runs the call
 * against the registry and the reply goes back on the same socket. Emit broadcasts to the same
 * client set, and Stop shuts the server, waits on the wait group that counts in-flight calls, then
 * drops the clients.
 */
#include "bridge/loopback.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/random.h"
#include "core/strings.h"
#include "core/task_pool.h"
#include "core/wait_group.h"
#include "net/http_server.h"

namespace skelda::bridge {

namespace {

// Cap on one incoming WebSocket message, 4 MiB; Listen sets it as max_message_bytes.
constexpr std::size_t kMaxCallBytes = 4 * 1024 * 1024;

class LoopbackBridgeImpl final : public LoopbackBridge {
 public:
  LoopbackBridgeImpl(const Registry& registry, std::string token) : registry_(registry), token_(std::move(token)) {}
  // Stop runs on destruction too, so in-flight calls finish before members such as registry_ and
  // calls_ go away.
  ~LoopbackBridgeImpl() override { Stop(); }

  core::Status Listen(const std::string& host, std::uint16_t port, const Asset* assets, std::size_t count) {
    server_ = net::HttpServer::Create();
    assets_ = assets;
    asset_count_ = count;
    // Every request that does not match the WebSocket route falls through to ServeAsset.
    server_->HandleFallback([this](const net::HttpRequest& request) { return ServeAsset(request); });
    net::WebSocketHandlers ws;
    ws.max_message_bytes = kMaxCallBytes;
    ws.check = [this](const net::HttpRequest& request) { return CheckClient(request); };
    ws.on_open = [this](const std::shared_ptr<net::ServerWebSocket>& c) {
      std::lock_guard lock(mutex_);
      clients_.insert(c);
    };
    ws.on_close = [this](const std::shared_ptr<net::ServerWebSocket>& c) {
      std::lock_guard lock(mutex_);
      clients_.erase(c);
    };
    ws.on_message = [this](const std::shared_ptr<net::ServerWebSocket>& c, const std::string& text) {
      OnCall(c, text);
    };
    server_->HandleWebSocket("/bridge", std::move(ws));
    if (auto status = server_->Listen(host, port, 2); !status.ok()) return status;
    origin_ = fmt::format("http://{}:{}", host, server_->Port());
    return core::Status::Ok();
  }

  std::string Url() const override { return origin_ + "/?token=" + token_; }

  // Stops serving and waits for the calls still running, so none outlives the registry.
  void Stop() override {
    // The server stops first so no new message reaches OnCall while the wait below drains the
    // calls already running.
    if (server_) server_->Stop();
    calls_->Wait();
    std::lock_guard lock(mutex_);
    // Drops the bridge's references to the sockets; an Emit after this point sends to no one.
    clients_.clear();
  }

  void Emit(const std::string& event, const core::Json& data) override {
    // The envelope is serialised once, outside the lock. The lock then keeps on_open and on_close
    // from changing the set while it is walked.
    std::string text = EnvelopeText(EventEnvelope(event, data));
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_) client->Send(text);
  }

 private:
  std::optional<net::HttpResponse> CheckClient(const net::HttpRequest& request) const {
    auto token = request.query.find("token");
    // A missing or wrong token gets 403 before the origin is looked at.
    if (token == request.query.end() || !core::SameSecret(token->second, token_)) {
      return net::HttpResponse::Text(403, "forbidden");
    }
    std::string origin = request.Header("origin");
    // An absent Origin header passes. A page from any other origin, even the same host on another
    // port, is refused.
    if (!origin.empty() && origin != origin_) return net::HttpResponse::Text(403, "forbidden");
    return std::nullopt;
  }

  net::HttpResponse ServeAsset(const net::HttpRequest& request) const {
    // Only reads are served; any other method gets 405 before the asset lookup.
    if (request.method != "GET" && request.method != "HEAD") return net::HttpResponse::Text(405, "method not allowed");
    const Asset* asset = FindAsset(assets_, asset_count_, request.path);
    if (asset == nullptr) return net::HttpResponse::Text(404, "not found");
    net::HttpResponse response;
    response.headers.emplace_back("Content-Type", asset->content_type);
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.body.assign(asset->data, asset->size);
    return response;
  }

  void OnCall(const std::shared_ptr<net::ServerWebSocket>& client, const std::string& text) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object.
    // Answer then replies "invalid call" with a null id instead of the connection failing.
    core::Json call = core::Json::parse(text, nullptr, false);
    // The shared Scope travels inside the task and holds calls_ for as long as the task lives, and
    // that is what Stop's Wait waits on. The socket is held by shared_ptr, so it stays alive until
    // the reply has been sent.
    core::TaskPool::Shared().Submit([this, client, call = std::move(call),
                                     running = std::make_shared<core::WaitGroup::Scope>(calls_)] {
      client->Send(EnvelopeText(Answer(registry_, call)));
    });
  }

  // Borrowed, not owned: the registry must outlive the bridge, which the Stop in the destructor
  // relies on.
  const Registry& registry_;
  const std::string token_;
  std::shared_ptr<net::HttpServer> server_;
  // Not owned: the asset array must stay valid for as long as the server can serve it.
  const Asset* assets_ = nullptr;
  std::size_t asset_count_ = 0;
  std::string origin_;
  std::mutex mutex_;
  std::set<std::shared_ptr<net::ServerWebSocket>> clients_;
  // Kept behind a shared pointer so that each task's Scope can hold the wait group.
  const std::shared_ptr<core::WaitGroup> calls_ = std::make_shared<core::WaitGroup>();
};

}  // namespace

// The first exact match wins. Otherwise the last "/index.html" entry seen is returned: "/quests/3"
// with assets "/app.js" and "/index.html" gives the index page, and with no index page the result
// is null and ServeAsset answers 404.
const Asset* FindAsset(const Asset* assets, std::size_t count, std::string_view path) {
  if (path == "/") path = "/index.html";
  const Asset* page = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (path == assets[i].path) return &assets[i];
    if (std::string_view(assets[i].path) == "/index.html") page = &assets[i];
  }
  return page;
}

core::Result<std::shared_ptr<LoopbackBridge>> LoopbackBridge::Start(const Registry& registry,
                                                                   const std::string& address,
                                                                   const std::string& token, const Asset* assets,
                                                                   std::size_t asset_count) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return core::Error("invalid listen address " + address + ": want HOST:PORT");
  std::string host = address.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  if (host.rfind("127.", 0) != 0) {
    return core::Error("invalid listen address " + address + ": the bridge listens on loopback only");
  }
  char* end = nullptr;
  std::string port_text = address.substr(colon + 1);
  unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  // strtoul stops at the first non-digit, so "8080x" leaves end on 'x' and fails. An empty text
  // would parse as 0, so it is rejected separately; the range check lets the cast below keep the
  // value.
  if (port_text.empty() || *end != '\0' || port > 65535) {
    return core::Error("invalid listen address " + address + ": bad port");
  }
  auto bridge = std::make_shared<LoopbackBridgeImpl>(registry, token);
  if (auto status = bridge->Listen(host, static_cast<std::uint16_t>(port), assets, asset_count); !status.ok()) {
    return status.error();
  }
  return std::shared_ptr<LoopbackBridge>(bridge);
}

std::string BridgeToken() {
  const char* set = std::getenv("SKELDA_BRIDGE_TOKEN");
  // An empty variable counts as unset, and a fresh random token is generated instead.
  if (set != nullptr && *set != '\0') return set;
  return core::RandomHex(16);
}

}  // namespace skelda::bridge
