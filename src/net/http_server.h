// HttpServer: a small HTTP/1.1 and WebSocket server (Boost.Beast behind this header).
//
// Used by the loopback bridge, the overlay server, the local party server and
// the test stand-ins of outside services. Routes are exact paths (plus an
// optional fallback) registered before Listen. HTTP handlers run on the
// server's I/O threads and must not block for long. WebSocket callbacks run
// on the I/O threads too, one at a time per connection. All public members
// are thread-safe; Stop closes the listener and every connection and waits
// for the I/O threads to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace skelda::net {

struct HttpRequest {
  std::string method;                         // "GET", "POST", ...
  std::string target;                         // as sent: "/path?query"
  std::string path;                           // percent-decoded path
  std::map<std::string, std::string> query;   // percent-decoded query keys and values
  std::map<std::string, std::string> headers; // names lower-cased
  std::string body;
  std::string remote_address;                 // peer IP address
  std::uint16_t remote_port = 0;              // peer TCP port

  // The header's value, or empty. `name` in lower case.
  std::string Header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse Text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse Json(int status, std::string json_text);
};

// One accepted WebSocket connection.
class ServerWebSocket {
 public:
  virtual ~ServerWebSocket() = default;
  // Queues a text frame; frames go out one at a time, in order. A frame
  // beyond the connection's outbound limit ends it instead (see
  // WebSocketHandlers::max_pending_bytes).
  virtual void Send(std::string text) = 0;
  // Queues a binary frame, in order with the text frames.
  virtual void SendBinary(std::string bytes) = 0;
  // Sends a close frame with `code` and ends the connection.
  virtual void Close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // Ends the connection at once, without a close handshake.
  virtual void Abort() = 0;
  // Sends a ping control frame; does nothing while an earlier ping is still
  // being written or once the connection is closing.
  virtual void Ping() = 0;
  // The request that opened the connection.
  virtual const HttpRequest& Request() const = 0;
};

struct WebSocketHandlers {
  // Answers a refusal (such as 403) to reject the upgrade; nullopt accepts it.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> check;
  std::function<void(const std::shared_ptr<ServerWebSocket>&)> on_open;
  std::function<void(const std::shared_ptr<ServerWebSocket>&, const std::string&)> on_message;
  // Called for every pong control frame the peer sends.
  std::function<void(const std::shared_ptr<ServerWebSocket>&)> on_pong;
  // Called once when the connection has ended, whoever ended it.
  std::function<void(const std::shared_ptr<ServerWebSocket>&)> on_close;
  // A larger incoming message ends the connection (close code 1009).
  std::size_t max_message_bytes = 1 << 20;
  // Outbound bytes queued and not yet written. A frame that would take the
  // total past this ends the connection; while more than half of it waits,
  // nothing more is read from the peer, so a peer that sends without reading
  // cannot make the server buffer its answers.
  std::size_t max_pending_bytes = 4 << 20;
  // A frame the peer has not taken within this time (it stopped reading)
  // ends the connection.
  std::chrono::milliseconds write_timeout{15000};
  // For the WebSocket fallback only: an upgrade request it answers false for
  // is served as a plain HTTP request instead.
  std::function<bool(const HttpRequest&)> claim;
};

// Whether an answer with that status has a body: 1xx, 204 and 304 never do.
bool StatusCarriesBody(int status);

// Answers one request, from any thread, whole or in parts. The blocking calls
// return once their bytes are written (or the connection has failed), so a
// producer never runs ahead of a slow reader. Dropping the last reference
// before the response is complete closes the connection. Use from one thread
// at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Answers a complete response; returns at once.
  virtual void Respond(HttpResponse response) = 0;
  // Sends status and headers. With `content_length` exactly that many body
  // bytes must follow; without it the body goes out chunked (or, to an
  // HTTP/1.0 client, until the connection closes). An answer to HEAD, or
  // with a status that has no body, gets no body: what WriteBody is given is
  // dropped, and such a 204 carries no Content-Length. False when the
  // connection failed.
  virtual bool WriteHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::optional<std::uint64_t> content_length) = 0;
  virtual bool WriteBody(std::string_view piece) = 0;
  // Ends the body; the connection then serves its next request.
  virtual bool Finish() = 0;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Called on an I/O thread; must hand `writer` on rather than block.
  using AsyncHandler = std::function<void(const HttpRequest&, std::shared_ptr<ResponseWriter> writer)>;

  static std::shared_ptr<HttpServer> Create();
  virtual ~HttpServer() = default;

  // Registration, before Listen.
  virtual void Handle(const std::string& path, Handler handler) = 0;
  virtual void HandleWebSocket(const std::string& path, WebSocketHandlers handlers) = 0;
  // Requests no route matches; without it they get 404 "not found".
  virtual void HandleFallback(Handler handler) = 0;
  // Like HandleFallback, answered through a ResponseWriter; replaces it.
  virtual void HandleFallbackAsync(AsyncHandler handler) = 0;
  // Upgrade requests to a path without a route of either kind. Without it
  // such requests get 404; with it, those it does not claim are plain HTTP.
  virtual void HandleWebSocketFallback(WebSocketHandlers handlers) = 0;

  // Binds `address` ("127.0.0.1") and `port` (0 picks a free one) and starts
  // serving on `threads` I/O threads.
  virtual core::Status Listen(const std::string& address, std::uint16_t port, int threads = 1) = 0;
  // The bound port, after Listen.
  virtual std::uint16_t Port() const = 0;
  virtual void Stop() = 0;
};

// Whether a listener could bind `address` and `port` now, with the options
// HttpServer::Listen uses (so a port in TIME_WAIT counts as free).
bool CanListen(const std::string& address, std::uint16_t port);

}  // namespace skelda::net
