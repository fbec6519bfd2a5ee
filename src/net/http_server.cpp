/*
 * Serves HTTP/1.1 and WebSocket connections through Boost.Beast, on an io_context run by a pool of
 * threads. ServerImpl accepts each socket on its own strand and hands it to an HttpConnection.
 * That connection reads one request at a time and does one of three things: answers it through a
 * synchronous route, passes a StreamWriter to the async fallback, or moves the socket into a
 * WsSession. StreamWriter lets another thread write a response by posting each write to the
 * connection's strand and blocking until that write ends. ServerImpl keeps weak references to
 * sockets, sessions and writers under one mutex, so Stop can shut them down, wait up to two
 * seconds for the threads, and wake writers still waiting.
 */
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

// The lookup is an exact map find; `name` is not case-folded here.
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

// Example: 101, 204 and 304 give false; 200 and 404 give true; every status below 200 is excluded.
bool StatusCarriesBody(int status) { return status >= 200 && status != 204 && status != 304; }

namespace {

// 8 MiB per request body; a larger body makes the parser fail with body_limit, which
// HttpConnection::Read answers with 413.
constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;

// Opens, binds and listens. On Windows the address is held exclusively (SO_EXCLUSIVEADDRUSE): with
// SO_REUSEADDR there a second process could bind the same address and take part of the connections.
// Elsewhere SO_REUSEADDR only lets a port whose old connections are in TIME_WAIT be bound again.
void OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, beast::error_code& ec) {
  // Each step runs only while `ec` is still clear, so the caller sees the first failure and
  // nothing after it runs.
  acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acceptor.set_option(ExclusiveAddressUse(true), ec);
#else
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
}
// HttpConnection::Read rearms the stream with this before every request, so a connection that
// sends no complete request within 60 s fails its read and is dropped.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

using BeastRequest = http::request<http::string_body>;

// Header names are lower-cased into a map, so a repeated header keeps only its last value. When
// the target does not parse as origin-form, path is the raw text before the first '?' and query
// stays empty. If the socket can no longer report its peer, remote_address stays empty and
// remote_port 0.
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
  if (!ec) {
    out.remote_address = endpoint.address().to_string();
    out.remote_port = endpoint.port();
  }
  return out;
}

// Headers are applied with set, so a repeated name keeps its last value; prepare_payload then
// derives the length framing from the body.
http::response<http::string_body> ToBeastResponse(const HttpResponse& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

class ServerImpl;
class StreamWriter;

// Holds one upgraded connection. Every entry point posts to the stream's executor, the strand the
// acceptor created, so the flags below change only there. Each callback captures shared_from_this,
// keeping the session alive until its last operation completes. handlers_ refers to the server's
// stored handlers, which must outlive the session.
class WsSession final : public ServerWebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, HttpRequest request, const WebSocketHandlers& handlers)
      : ws_(std::move(socket)), write_timer_(ws_.get_executor()), request_(std::move(request)), handlers_(handlers) {}

  // upgrade_request_ is kept as a member because async_accept reads it asynchronously. A failed
  // handshake goes straight to Finish so on_close still runs; on success on_open runs before the
  // first read.
  void Start(BeastRequest req) {
    upgrade_request_ = std::move(req);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(handlers_.max_message_bytes);
    // Only pongs reach the user; Beast answers pings and close frames itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && handlers_.on_pong) handlers_.on_pong(shared_from_this());
    });
    ws_.async_accept(upgrade_request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish();
      if (self->handlers_.on_open) self->handlers_.on_open(self);
      self->Read();
    });
  }

  void Send(std::string text) override { Queue(std::move(text), /*binary=*/false); }
  void SendBinary(std::string bytes) override { Queue(std::move(bytes), /*binary=*/true); }

  // A second Close is ignored. closing_ stops further sends, reads and pings, and the close
  // handshake ends in Finish whatever its outcome.
  void Close(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                            [self](beast::error_code) { self->Finish(); });
    });
  }

  const HttpRequest& Request() const override { return request_; }

  void Ping() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      // ping_in_flight_ keeps at most one ping outstanding; it is cleared whether the ping was
      // written or failed.
      if (self->closing_ || self->ping_in_flight_) return;
      self->ping_in_flight_ = true;
      self->ws_.async_ping({}, [self](beast::error_code) { self->ping_in_flight_ = false; });
    });
  }

  void Abort() override { ShutdownSocket(); }

  void ShutdownSocket() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->End(); });
  }

 private:
  // On the connection's strand from here on.
  void Queue(std::string payload, bool binary) {
    // An empty outbox accepts any frame, even one over max_pending_bytes, so a single large frame
    // still goes out. Example with the default 4 MiB: 3 MiB queued plus a 2 MiB frame ends the
    // connection. Only the push that makes the outbox size 1 starts WriteNext; later frames are
    // taken up by the write completion.
    asio::post(ws_.get_executor(), [self = shared_from_this(), payload = std::move(payload), binary]() mutable {
      if (self->closing_) return;
      if (!self->outbox_.empty() && self->pending_bytes_ + payload.size() > self->handlers_.max_pending_bytes) {
        return self->End();
      }
      self->pending_bytes_ += payload.size();
      self->outbox_.push_back({std::move(payload), binary});
      if (self->outbox_.size() == 1) self->WriteNext();
    });
  }

  // Reads the next message, unless too many answers still wait to be written:
  // the write that drains them resumes reading.
  void Read() {
    if (closing_) return;
    // Example with the default limit: reading pauses while more than 2 MiB waits, and WriteNext
    // resumes it once 2 MiB or less remains.
    if (pending_bytes_ > handlers_.max_pending_bytes / 2) {
      read_paused_ = true;
      return;
    }
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // An error after closing_ was set, by Close or End, only reports on_close; any other error
      // tears the socket down through End.
      if (ec) return self->closing_ ? self->Finish() : self->End();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Emptied so the next message is not appended to this one.
      self->buffer_.consume(self->buffer_.size());
      if (self->handlers_.on_message) self->handlers_.on_message(self, text);
      // Answers the handler queued are counted before the next read.
      asio::post(self->ws_.get_executor(), [self] { self->Read(); });
    });
  }

  void WriteNext() {
    // Each write gets a sequence number, so a timer from an earlier write whose cancel came too
    // late cannot end the connection during a later one. End leaves the outbox alone while
    // writing_ is set, because async_write points into outbox_.front(); this completion clears it
    // instead.
    const std::uint64_t write = ++writes_started_;
    writing_ = true;
    write_timer_.expires_after(handlers_.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), write](beast::error_code ec) {
      if (!ec && self->writing_ && self->writes_started_ == write) self->End();
    });
    // The frame type is set per message, so text and binary frames go out interleaved in queue
    // order.
    ws_.binary(outbox_.front().binary);
    ws_.async_write(asio::buffer(outbox_.front().payload), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->write_timer_.cancel();
      if (ec || self->ended_) {
        self->outbox_.clear();
        self->pending_bytes_ = 0;
        if (ec) self->End();
        return;
      }
      // Only the head frame's bytes are released, after its write has finished.
      self->pending_bytes_ -= self->outbox_.front().payload.size();
      self->outbox_.pop_front();
      if (self->read_paused_ && self->pending_bytes_ <= self->handlers_.max_pending_bytes / 2) {
        self->read_paused_ = false;
        self->Read();
      }
      // Once a close has begun, the remaining frames stay queued and are not written.
      if (!self->outbox_.empty() && !self->closing_) self->WriteNext();
    });
  }

  // Ends the connection at once: the socket closes, whatever was queued is
  // dropped, and on_close runs (also when no read was pending to notice).
  void End() {
    // Runs at most once, guarded by ended_. Closing the lowest layer makes a pending read or write
    // complete with an error, and those handlers then see closing_ or ended_ and stop.
    if (ended_) return;
    ended_ = true;
    closing_ = true;
    if (!writing_) {
      outbox_.clear();
      pending_bytes_ = 0;
    }
    write_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    Finish();
  }

  void Finish() {
    // The exchange keeps on_close to a single call, whether it comes through End, a failed accept,
    // a close handshake or a read error.
    if (finished_.exchange(true)) return;
    if (handlers_.on_close) handlers_.on_close(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer write_timer_;
  HttpRequest request_;
  BeastRequest upgrade_request_;
  const WebSocketHandlers& handlers_;
  beast::flat_buffer buffer_;
  struct Frame {
    std::string payload;
    bool binary = false;
  };
  std::deque<Frame> outbox_;
  std::size_t pending_bytes_ = 0;  // payload bytes in outbox_
  // Sequence number of the latest write, matched by its timeout handler.
  std::uint64_t writes_started_ = 0;
  // True while an async_write holds a buffer into outbox_.front().
  bool writing_ = false;
  bool read_paused_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool ping_in_flight_ = false;
  std::atomic<bool> finished_{false};
};

// Owns the io_context and the listener. The work guard keeps run from returning while idle until
// Stop resets it. The route maps are read from I/O threads without a lock, so registration belongs
// before Listen.
class ServerImpl final : public HttpServer {
 public:
  ServerImpl() : work_(asio::make_work_guard(ioc_)) {}
  ~ServerImpl() override { Stop(); }

  // Registering the same path again replaces its handler.
  void Handle(const std::string& path, Handler handler) override { routes_[path] = std::move(handler); }
  void HandleWebSocket(const std::string& path, WebSocketHandlers handlers) override {
    ws_routes_[path] = std::move(handlers);
  }
  void HandleFallback(Handler handler) override { fallback_ = std::move(handler); }
  void HandleFallbackAsync(AsyncHandler handler) override { async_fallback_ = std::move(handler); }
  void HandleWebSocketFallback(WebSocketHandlers handlers) override { ws_fallback_ = std::move(handlers); }

  // A failed bind leaves no acceptor and starts no threads, so Stop stays a no-op. Port 0 resolves
  // to the port the system chose, read back from the bound socket. A `threads` value below 1 still
  // starts one thread.
  core::Status Listen(const std::string& address, std::uint16_t port, int threads) override {
    beast::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return core::Error("invalid listen address " + address + ": " + ec.message());
    tcp::endpoint endpoint(ip, port);
    acceptor_.emplace(ioc_);
    OpenListener(*acceptor_, endpoint, ec);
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

  // stop_mutex_ serialises Stop with the destructor's call, and an empty thread list means the
  // server never started or already stopped. Each socket and session is shut down on its own
  // strand. Dropping the work guard lets run return once no work remains, and ioc_.stop cuts off
  // whatever is still busy after two seconds. Writers are aborted after the join, so their blocked
  // Run calls wake even though their posted operations never ran.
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
    AbortWriters();
  }

  void ServeHttp(std::shared_ptr<beast::tcp_stream> stream);
  void AbortWriters();

 private:
  void Accept() {
    // Each accepted socket gets a fresh strand, which WsSession and StreamWriter later post to. An
    // accept error ends the loop; otherwise the next accept is queued after this connection has
    // been handed off.
    acceptor_->async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed by Stop
      // Answers and WebSocket frames are small and latency-bound: no coalescing (Nagle).
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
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
  AsyncHandler async_fallback_;
  std::optional<WebSocketHandlers> ws_fallback_;

  std::mutex sessions_mutex_;
  std::list<std::weak_ptr<StreamWriter>> writers_;
  std::list<std::weak_ptr<tcp::socket>> http_sockets_;
  std::list<std::weak_ptr<WsSession>> ws_sessions_;

 public:
  // Exact path match first, then the sync fallback, then 404. A handler's exception reaches
  // OnRequest, which answers 500.
  HttpResponse Route(const HttpRequest& request) {
    auto it = routes_.find(request.path);
    if (it != routes_.end()) return it->second(request);
    if (fallback_) return fallback_(request);
    return HttpResponse::Text(404, "not found");
  }
  // The asynchronous fallback, when the request has no route of its own.
  const AsyncHandler* AsyncRoute(const HttpRequest& request) const {
    // An exact route always wins. When both fallbacks are set, the async one takes every unrouted
    // request, so fallback_ is then never reached from OnRequest.
    if (!async_fallback_ || routes_.count(request.path) != 0) return nullptr;
    return &async_fallback_;
  }
  // The handlers for an upgrade request, or nullptr; `as_http` tells whether
  // an unclaimed request is to be served as plain HTTP.
  const WebSocketHandlers* WebSocketRoute(const HttpRequest& request, bool* as_http) const {
    *as_http = false;
    auto it = ws_routes_.find(request.path);
    if (it != ws_routes_.end()) return &it->second;
    if (!ws_fallback_) return nullptr;
    // Example: with a WebSocket fallback set, an upgrade to a path registered with Handle is
    // served as HTTP by that handler. With no WebSocket fallback, the same request gets nullptr
    // with as_http false, and OnRequest answers 404.
    if (routes_.count(request.path) == 0 && (!ws_fallback_->claim || ws_fallback_->claim(request))) {
      return &*ws_fallback_;
    }
    *as_http = true;
    return nullptr;
  }
  // Expired entries are pruned on each insert, so the lists do not keep growing with finished
  // connections.
  void Remember(const std::shared_ptr<StreamWriter>& writer) {
    std::lock_guard lock(sessions_mutex_);
    writers_.remove_if([](const auto& w) { return w.expired(); });
    writers_.push_back(writer);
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

  // Each request gets a fresh parser, since a parser handles one message; buffer_ persists and
  // keeps any bytes read past the previous request. A body_limit error is answered 413 as HTTP/1.1
  // without keep-alive. Any read error, including end of stream or the idle timeout, shuts down
  // the send side.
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

  // The response lives in a shared_ptr captured by the completion, so it outlives the async write.
  // A kept-alive connection then reads its next request; otherwise only the send side closes. A
  // write error just lets the connection go with its last reference.
  void Reply(const HttpResponse& response, unsigned version, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(ToBeastResponse(response, version, keep_alive));
    http::async_write(*stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (keep_alive) return self->Read();
      self->EndSending();
    });
  }

  void EndSending() {
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Closes both directions at once. It is used when a streamed response cannot be completed, so
  // the peer sees the connection end rather than wait.
  void Abandon() {
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->socket().close(ignored);
  }

  beast::tcp_stream& Stream() { return *stream_; }

 private:
  void OnRequest(BeastRequest req);

  ServerImpl& server_;
  std::shared_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// A response answered from another thread through the connection's strand.
class StreamWriter final : public ResponseWriter, public std::enable_shared_from_this<StreamWriter> {
 public:
  StreamWriter(std::shared_ptr<HttpConnection> connection, unsigned version, bool keep_alive, bool head_only)
      : connection_(std::move(connection)), version_(version), keep_alive_(keep_alive), head_only_(head_only) {}

  // A writer dropped before completing or failing abandons the connection on its strand. The
  // lambda holds its own reference because the writer is gone by then.
  ~StreamWriter() override {
    if (!complete_ && !failed_) {
      asio::post(connection_->Stream().get_executor(), [connection = connection_] { connection->Abandon(); });
    }
  }

  // Only the first Respond or WriteHead counts. Setting complete_ at once keeps the destructor
  // from abandoning the connection and makes later body calls return false.
  void Respond(HttpResponse response) override {
    if (started_) return;
    started_ = complete_ = true;
    asio::post(connection_->Stream().get_executor(),
               [connection = connection_, response = std::move(response), version = version_, keep_alive = keep_alive_] {
                 connection->Reply(response, version, keep_alive);
               });
  }

  // Example: an HTTP/1.0 client with no content_length loses keep-alive, since closing marks the
  // end of the body. A head-only answer goes out in one step as an empty-body message. Otherwise
  // the header goes through a buffer_body serializer whose body starts empty with more=true, so
  // async_write_header sends only the header.
  bool WriteHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::optional<std::uint64_t> content_length) override {
    if (started_) return false;
    started_ = true;
    length_ = content_length;
    if (!StatusCarriesBody(status)) head_only_ = true;
    if (!content_length && version_ < 11 && !head_only_) keep_alive_ = false;
    if (head_only_) {
      auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), version_);
      for (const auto& [name, value] : headers) res->insert(name, value);
      // A 204 never gets Content-Length; for HEAD and 304 the given length is advertised with no
      // body.
      if (content_length && status != 204) res->set(http::field::content_length, std::to_string(*content_length));
      res->keep_alive(keep_alive_);
      return Run([res](beast::tcp_stream& stream, std::function<void(beast::error_code)> done) {
        http::async_write(stream, *res, [res, done](beast::error_code ec, std::size_t) { done(ec); });
      });
    }
    res_.result(static_cast<http::status>(status));
    res_.version(version_);
    for (const auto& [name, value] : headers) res_.insert(name, value);
    if (content_length) {
      res_.content_length(*content_length);
    } else if (version_ >= 11) {
      res_.chunked(true);
    }
    res_.keep_alive(keep_alive_);
    res_.body().data = nullptr;
    res_.body().more = true;
    // The serializer keeps referring to res_, so res_ must stay in place for the writer's whole
    // life.
    serializer_.emplace(res_);
    return Run([this](beast::tcp_stream& stream, std::function<void(beast::error_code)> done) {
      http::async_write_header(stream, *serializer_, [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  // pending_ holds the bytes the posted write points at. Example: with content_length 10, writing
  // 6 bytes and then 5 fails the second call and abandons the connection. need_buffer means the
  // serializer used up this piece and wants more, so it counts as success.
  bool WriteBody(std::string_view piece) override {
    if (!started_ || complete_ || failed_) return false;
    if (piece.empty() || head_only_) return true;
    if (length_ && written_ + piece.size() > *length_) return Fail();
    written_ += piece.size();
    pending_.assign(piece);
    return Run([this](beast::tcp_stream& stream, std::function<void(beast::error_code)> done) {
      res_.body().data = pending_.data();
      res_.body().size = pending_.size();
      res_.body().more = true;
      http::async_write(stream, *serializer_, [done](beast::error_code ec, std::size_t) {
        done(ec == http::error::need_buffer ? beast::error_code() : ec);
      });
    });
  }

  // Example: with content_length 10 and 8 bytes written, Finish fails and abandons the connection.
  // The final write with more=false ends the body. The connection then reads its next request or
  // shuts its send side, posted to its strand.
  bool Finish() override {
    if (!started_ || complete_ || failed_) return false;
    if (length_ && written_ != *length_ && !head_only_) return Fail();
    bool ok = true;
    if (!head_only_) {
      ok = Run([this](beast::tcp_stream& stream, std::function<void(beast::error_code)> done) {
        res_.body().data = nullptr;
        res_.body().size = 0;
        res_.body().more = false;
        http::async_write(stream, *serializer_, [done](beast::error_code ec, std::size_t) {
          done(ec == http::error::need_buffer ? beast::error_code() : ec);
        });
      });
    }
    if (!ok) return false;
    complete_ = true;
    asio::post(connection_->Stream().get_executor(), [connection = connection_, keep_alive = keep_alive_] {
      if (keep_alive) {
        connection->Read();
      } else {
        connection->EndSending();
      }
    });
    return true;
  }

  // The server has stopped: nothing more will be written.
  void Abort() {
    // Wakes any Run that is waiting; every later Run fails at once.
    std::lock_guard lock(mutex_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  using Operation = std::function<void(beast::tcp_stream&, std::function<void(beast::error_code)>)>;

  // Runs `operation` on the connection's strand and waits for its end.
  bool Run(Operation operation) {
    {
      std::lock_guard lock(mutex_);
      if (aborted_) return Fail();
      done_ = false;
      ok_ = false;
    }
    asio::post(connection_->Stream().get_executor(), [self = shared_from_this(), operation = std::move(operation)] {
      self->connection_->Stream().expires_after(kWriteTimeout);
      operation(self->connection_->Stream(), [self](beast::error_code ec) {
        std::lock_guard lock(self->mutex_);
        self->done_ = true;
        self->ok_ = !ec;
        self->cv_.notify_all();
      });
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_ || aborted_; });
    if (!done_ || !ok_) {
      lock.unlock();
      return Fail();
    }
    return true;
  }

  // Abandons the connection only once and always returns false, so callers can write `return
  // Fail();`.
  bool Fail() {
    if (!failed_) {
      failed_ = true;
      asio::post(connection_->Stream().get_executor(), [connection = connection_] { connection->Abandon(); });
    }
    return false;
  }

  static constexpr auto kWriteTimeout = std::chrono::seconds(30);

  std::shared_ptr<HttpConnection> connection_;
  const unsigned version_;
  bool keep_alive_;
  bool head_only_;  // no body goes out: HEAD, or a status without one
  bool started_ = false;
  bool complete_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
  std::string pending_;
  http::response<http::buffer_body> res_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  bool aborted_ = false;
};

// Upgrade requests are routed first, and a check refusal is answered without keep-alive. On
// acceptance the raw socket moves to a WsSession, so this connection owns no socket and ends with
// its last reference. Other requests, and unclaimed upgrades, go to the async fallback when it
// applies, else to the sync route.
void HttpConnection::OnRequest(BeastRequest req) {
  HttpRequest request = ToHttpRequest(req, stream_->socket());
  if (websocket::is_upgrade(req)) {
    bool as_http = false;
    const WebSocketHandlers* handlers = server_.WebSocketRoute(request, &as_http);
    if (handlers != nullptr) {
      if (handlers->check) {
        if (auto refusal = handlers->check(request)) return Reply(*refusal, req.version(), false);
      }
      // The idle expiry is cleared before the socket leaves the stream, so no pending timeout
      // remains on it.
      stream_->expires_never();
      auto session = std::make_shared<WsSession>(stream_->release_socket(), std::move(request), *handlers);
      server_.Remember(session);
      session->Start(std::move(req));
      return;
    }
    if (!as_http) return Reply(HttpResponse::Text(404, "not found"), req.version(), false);
  }
  if (const auto* async_handler = server_.AsyncRoute(request)) {
    auto writer = std::make_shared<StreamWriter>(shared_from_this(), req.version(), req.keep_alive(),
                                                 req.method() == http::verb::head);
    server_.Remember(writer);
    // An exception becomes a 500 only if the handler had not started the response; otherwise
    // Respond is ignored.
    try {
      (*async_handler)(request, writer);
    } catch (const std::exception&) {
      writer->Respond(HttpResponse::Text(500, "internal error"));
    }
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

// The socket is recorded for Stop; the connection then keeps itself alive through its own async
// callbacks.
void ServerImpl::ServeHttp(std::shared_ptr<beast::tcp_stream> stream) {
  Remember(stream);
  std::make_shared<HttpConnection>(*this, std::move(stream))->Read();
}

// Wakes each live writer, then forgets them all.
void ServerImpl::AbortWriters() {
  std::lock_guard lock(sessions_mutex_);
  for (auto& weak : writers_) {
    if (auto writer = weak.lock()) writer->Abort();
  }
  writers_.clear();
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::Create() { return std::make_shared<ServerImpl>(); }

// Binds a throwaway acceptor with the same options and closes it on return, so the port is not
// held for a later Listen.
bool CanListen(const std::string& address, std::uint16_t port) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return false;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  OpenListener(acceptor, tcp::endpoint(ip, port), ec);
  return !ec;
}

}  // namespace skelda::net
