#include "net/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/strings.h"

namespace skelda::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string HttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Json(int status, std::string json_text) {
  return Text(status, std::move(json_text), "application/json");
}

namespace {

constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);

using BeastRequest = http::request<http::string_body>;

HttpRequest ToHttpRequest(const BeastRequest& req, const tcp::socket& socket) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.body = req.body();
  for (const auto& field : req) {
    out.headers[core::AsciiLower(field.name_string())] = std::string(field.value());
  }
  auto parsed = boost::urls::parse_origin_form(req.target());
  if (parsed) {
    out.path = std::string(parsed->path());
    for (const auto& param : parsed->params()) out.query[std::string(param.key)] = std::string(param.value);
  } else {
    out.path = out.target.substr(0, out.target.find('?'));
  }
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (!ec) out.remote_address = endpoint.address().to_string();
  return out;
}

http::response<http::string_body> ToBeastResponse(const HttpResponse& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

class ServerImpl;

class WsSession final : public ServerWebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, HttpRequest request, const WebSocketHandlers& handlers)
      : ws_(std::move(socket)), request_(std::move(request)), handlers_(handlers) {}

  void Start(BeastRequest req) {
    upgrade_request_ = std::move(req);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(handlers_.max_message_bytes);
    ws_.async_accept(upgrade_request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish();
      if (self->handlers_.on_open) self->handlers_.on_open(self);
      self->Read();
    });
  }

  void Send(std::string text) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_) return;
      self->outbox_.push_back(std::move(text));
      if (self->outbox_.size() == 1) self->WriteNext();
    });
  }

  void Close(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                            [self](beast::error_code) { self->Finish(); });
    });
  }

  const HttpRequest& Request() const override { return request_; }

  void ShutdownSocket() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Finish();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->handlers_.on_message) self->handlers_.on_message(self, text);
      self->Read();
    });
  }

  void WriteNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->outbox_.clear();
        return;
      }
      self->outbox_.pop_front();
      if (!self->outbox_.empty() && !self->closing_) self->WriteNext();
    });
  }

  void Finish() {
    if (finished_.exchange(true)) return;
    if (handlers_.on_close) handlers_.on_close(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  HttpRequest request_;
  BeastRequest upgrade_request_;
  const WebSocketHandlers& handlers_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool closing_ = false;
  std::atomic<bool> finished_{false};
};

class ServerImpl final : public HttpServer {
 public:
  ServerImpl() : work_(asio::make_work_guard(ioc_)) {}
  ~ServerImpl() override { Stop(); }

  void Handle(const std::string& path, Handler handler) override { routes_[path] = std::move(handler); }
  void HandleWebSocket(const std::string& path, WebSocketHandlers handlers) override {
    ws_routes_[path] = std::move(handlers);
  }
  void HandleFallback(Handler handler) override { fallback_ = std::move(handler); }

  core::Status Listen(const std::string& address, std::uint16_t port, int threads) override {
    beast::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return core::Error("invalid listen address " + address + ": " + ec.message());
    tcp::endpoint endpoint(ip, port);
    acceptor_.emplace(ioc_);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.reset();
      return core::Error("listen tcp " + address + ":" + std::to_string(port) + ": " + ec.message());
    }
    port_ = acceptor_->local_endpoint().port();
    Accept();
    for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { ioc_.run(); });
    return core::Status::Ok();
  }

  std::uint16_t Port() const override { return port_; }

  void Stop() override {
    std::lock_guard stop_lock(stop_mutex_);
    if (threads_.empty()) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      if (acceptor_) acceptor_->close(ec);
    });
    {
      std::lock_guard lock(sessions_mutex_);
      for (auto& weak : http_sockets_) {
        if (auto socket = weak.lock()) {
          asio::post(socket->get_executor(), [socket] {
            beast::error_code ec;
            socket->shutdown(tcp::socket::shutdown_both, ec);
            socket->close(ec);
          });
        }
      }
      for (auto& weak : ws_sessions_) {
        if (auto session = weak.lock()) session->ShutdownSocket();
      }
    }
    work_.reset();
    // Give connections a moment to wind down, then stop whatever is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ioc_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void ServeHttp(std::shared_ptr<beast::tcp_stream> stream);

 private:
  void Accept() {
    acceptor_->async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed by Stop
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      ServeHttp(std::move(stream));
      Accept();
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::mutex stop_mutex_;
  std::uint16_t port_ = 0;
  std::map<std::string, Handler> routes_;
  std::map<std::string, WebSocketHandlers> ws_routes_;
  Handler fallback_;

  std::mutex sessions_mutex_;
  std::list<std::weak_ptr<tcp::socket>> http_sockets_;
  std::list<std::weak_ptr<WsSession>> ws_sessions_;

 public:
  HttpResponse Route(const HttpRequest& request) {
    auto it = routes_.find(request.path);
    if (it != routes_.end()) return it->second(request);
    if (fallback_) return fallback_(request);
    return HttpResponse::Text(404, "not found");
  }
  const WebSocketHandlers* WebSocketRoute(const std::string& path) const {
    auto it = ws_routes_.find(path);
    return it == ws_routes_.end() ? nullptr : &it->second;
  }
  void Remember(const std::shared_ptr<WsSession>& session) {
    std::lock_guard lock(sessions_mutex_);
    ws_sessions_.remove_if([](const auto& w) { return w.expired(); });
    ws_sessions_.push_back(session);
  }
  void Remember(const std::shared_ptr<beast::tcp_stream>& stream) {
    std::lock_guard lock(sessions_mutex_);
    http_sockets_.remove_if([](const auto& w) { return w.expired(); });
    // Alias the socket inside the stream so its lifetime follows the stream.
    http_sockets_.push_back(std::shared_ptr<tcp::socket>(stream, &stream->socket()));
  }
};

// One HTTP connection: reads requests until it ends or is upgraded.
class HttpConnection final : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(ServerImpl& server, std::shared_ptr<beast::tcp_stream> stream)
      : server_(server), stream_(std::move(stream)) {}

  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    stream_->expires_after(kIdleTimeout);
    http::async_read(*stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == http::error::body_limit) self->Reply(HttpResponse::Text(413, "request too large"), 11, false);
        beast::error_code ignored;
        self->stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->OnRequest(self->parser_->release());
    });
  }

 private:
  void OnRequest(BeastRequest req) {
    HttpRequest request = ToHttpRequest(req, stream_->socket());
    if (websocket::is_upgrade(req)) {
      const WebSocketHandlers* handlers = server_.WebSocketRoute(request.path);
      if (handlers == nullptr) return Reply(HttpResponse::Text(404, "not found"), req.version(), false);
      if (handlers->check) {
        if (auto refusal = handlers->check(request)) return Reply(*refusal, req.version(), false);
      }
      stream_->expires_never();
      auto session = std::make_shared<WsSession>(stream_->release_socket(), std::move(request), *handlers);
      server_.Remember(session);
      session->Start(std::move(req));
      return;
    }
    HttpResponse response;
    try {
      response = server_.Route(request);
    } catch (const std::exception&) {
      response = HttpResponse::Text(500, "internal error");
    }
    Reply(response, req.version(), req.keep_alive());
  }

  void Reply(const HttpResponse& response, unsigned version, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(ToBeastResponse(response, version, keep_alive));
    http::async_write(*stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (keep_alive) return self->Read();
      beast::error_code ignored;
      self->stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  ServerImpl& server_;
  std::shared_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void ServerImpl::ServeHttp(std::shared_ptr<beast::tcp_stream> stream) {
  Remember(stream);
  std::make_shared<HttpConnection>(*this, std::move(stream))->Read();
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::Create() { return std::make_shared<ServerImpl>(); }

}  // namespace skelda::net
