#include "net/ws_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "platform/trust_store.h"

namespace skelda::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// Bounds how long Close waits for the peer's close answer before the socket is closed outright.
constexpr auto kCloseTimeout = std::chrono::seconds(3);

// The one I/O thread every client connection completes its operations on.
// Only completion handlers run there; callers block on their own threads.
class ClientIo {
 public:
  // The function-local static is initialised once even under concurrent first dials, so every
  // connection shares one context and thread.
  static ClientIo& Get() {
    static ClientIo* io = new ClientIo();  // never destroyed: its thread outlives main
    return *io;
  }
  asio::io_context& context() { return context_; }

 private:
  // The guard exists before the thread starts, so run() never finds an idle context and returns;
  // the thread keeps waiting between connections.
  ClientIo() : guard_(asio::make_work_guard(context_)) {
    std::thread([this] { context_.run(); }).detach();
  }
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

// The first non-empty of the two variables.
std::string EnvAny(const char* lower, const char* upper) {
  // The lower-case name is tried first and so wins; a variable set to an empty string counts as
  // unset.
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Callers pass hosts without brackets, so any colon marks an IPv6 literal: "::1" is true,
// "example.org" is false.
bool IsIpv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

// "host:port" with brackets around IPv6 literals.
std::string HostPort(std::string_view host, std::uint16_t port) {
  // For example ("::1", 8080) gives "[::1]:8080" and ("example.org", 80) gives "example.org:80".
  if (IsIpv6Literal(host)) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsLoopback(std::string_view host) {
  std::string lower = core::AsciiLower(host);
  if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return true;
  error_code ec;
  auto address = asio::ip::make_address(lower, ec);
  return !ec && address.is_loopback();
}

// One entry of no_proxy against the target.
bool NoProxyEntryMatches(std::string entry, std::string_view host, std::uint16_t port) {
  // Entries come from splitting on commas, so empty pieces from ",," or a trailing comma never
  // match.
  entry = core::AsciiLower(core::TrimSpace(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string entry_host = entry;
  std::string entry_port;
  // "[::1]:8080" gives host "::1" and port "8080". Unbracketed text with exactly one colon is
  // host:port; more colons mean a bare IPv6 literal, which is kept whole with no port.
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    entry_host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    entry_host = entry.substr(0, colon);
    entry_port = entry.substr(colon + 1);
  }
  // A port restriction must equal the target's port: ".example.org:443" does not match a
  // connection to port 80.
  if (!entry_port.empty() && entry_port != std::to_string(port)) return false;
  // "*.example.org" loses the star here and the dot on the next line, ending as "example.org" like
  // ".example.org" does.
  if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
  if (entry_host.starts_with(".")) entry_host.erase(0, 1);
  if (entry_host.empty()) return false;
  std::string target = core::AsciiLower(host);
  // The suffix must start at a dot, so "example.org" matches "api.example.org" but not
  // "badexample.org".
  return target == entry_host || target.ends_with("." + entry_host);
}

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes 4 padded characters per started group of 3 bytes plus a terminating
  // NUL. For example, 5 bytes need 8 characters and a 9-byte buffer; the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Gives the human name of a close code for Read's error text; any code not listed is "unknown".
std::string CloseCodeName(std::uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return "unknown";
  }
}

// These are the errors of a peer that went away without a close handshake; NoteReadFailure records
// them as 1006. Stream truncation is a TLS peer closing without close_notify.
bool IsDropped(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// The connection over a plain (tcp_stream) or TLS (ssl_stream) transport.
template <class NextLayer>
class Connection final : public WebSocketConnection,
                         public std::enable_shared_from_this<Connection<NextLayer>> {
 public:
  using Stream = websocket::stream<NextLayer>;

  // The arguments are forwarded to build the websocket stream and its next layer. Both timers are
  // bound to the same strand, so their handlers never run concurrently with stream handlers.
  template <class... Args>
  explicit Connection(Strand strand, Args&&... args)
      : strand_(strand), ws_(std::forward<Args>(args)...), close_timer_(strand), write_timer_(strand) {}

  // Before the connection is handed out.
  void SetWriteLimits(std::size_t max_pending_bytes, std::chrono::milliseconds write_timeout) {
    // Not synchronised: RunDial calls it before any other thread can hold the connection.
    max_pending_bytes_ = max_pending_bytes;
    write_timeout_ = write_timeout;
  }

  Stream& ws() { return ws_; }
  const Strand& strand() const { return strand_; }

  // On the strand: ends every pending operation at once (dial abort).
  void Abort() {
    error_code ignored;
    // Closing the lowest socket makes every pending operation on the stack complete with an error.
    // This unblocks every waiting promise; the close's own error is irrelevant.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // try_to_lock makes a concurrent second Read fail instead of queueing. `done` lives on this
  // thread's stack and is captured by reference; that holds because this thread blocks until a
  // handler sets it. Every path must set it once, or the caller hangs. `self` keeps the connection
  // alive until the handlers have run.
  core::Result<std::string> Read() override {
    std::unique_lock lock(read_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return core::Error("another read is in progress");
    std::promise<std::pair<error_code, std::string>> done;
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [this, self, &done] {
      // After a local close no new read starts; operation_aborted becomes "connection closed"
      // below.
      if (local_close_) {
        done.set_value({asio::error::operation_aborted, {}});
        return;
      }
      // The buffer is emptied so the answer holds only the new message's bytes.
      read_buffer_.clear();
      ws_.async_read(read_buffer_, [this, self, &done](error_code ec, std::size_t) {
        std::string text;
        if (!ec) {
          text = beast::buffers_to_string(read_buffer_.data());
          // Stored before set_value, so the reading thread sees it once get() returns.
          last_read_binary_ = ws_.got_binary();
        } else {
          NoteReadFailure(ec);
        }
        done.set_value({ec, std::move(text)});
      });
    });
    auto [ec, text] = done.get_future().get();
    if (!ec) return std::move(text);
    // A peer close frame gives text such as "websocket: close 1008 (policy violation): bad token".
    // The code is set only when NoteReadFailure saw the close without a prior local close.
    if (auto code = CloseCode(); code && ec == websocket::error::closed) {
      std::string reason;
      {
        std::lock_guard state(state_mutex_);
        reason = close_reason_;
      }
      return core::Error(fmt::format("websocket: close {} ({}){}", *code, CloseCodeName(*code),
                                     reason.empty() ? "" : ": " + reason));
    }
    if (ec == asio::error::operation_aborted) return core::Error("connection closed");
    // This error comes from the read_message_max limit that Upgrade sets.
    if (ec == websocket::error::message_too_big) return core::Error("message exceeds the size limit");
    return core::Error(ec.message());
  }

  bool LastReadWasBinary() const override { return last_read_binary_; }

  core::Status WriteText(std::string_view text) override {
    // Counted before waiting for the turn: writers queued behind a stuck
    // write are pending bytes too.
    const std::size_t pending = pending_bytes_.fetch_add(text.size()) + text.size();
    // The destructor runs on every return path, so the size counted above is always taken back
    // out.
    struct Uncount {
      std::atomic<std::size_t>& pending;
      std::size_t size;
      ~Uncount() { pending -= size; }
    } uncount{pending_bytes_, text.size()};
    auto self = this->shared_from_this();
    // A lone message larger than the limit passes, because the total then equals its own size.
    // With a 1 MiB limit and a 600 KiB write in flight, a second 600 KiB message makes 1200 KiB
    // with others pending and ends the connection.
    if (pending > max_pending_bytes_ && pending != text.size()) {
      // Not awaited: EndNow closes the socket, so the stuck write and any blocked Read fail on
      // their own.
      asio::dispatch(strand_, [this, self] { EndNow(); });
      return core::Error("outbound messages exceed the limit; connection ended");
    }
    // Beast allows one async_write at a time, so writers wait here in lock order.
    std::lock_guard lock(write_mutex_);
    std::promise<error_code> done;
    bool timed_out = false;
    // Only the view is copied; its bytes stay valid because the caller blocks until the write's
    // handler sets `done`.
    asio::dispatch(strand_, [this, self, &done, &timed_out, text] {
      if (local_close_) {
        done.set_value(asio::error::operation_aborted);
        return;
      }
      // Writes are numbered so that a timer whose write has already finished does nothing. This
      // covers expiry racing with cancel, where the handler still sees success.
      const std::uint64_t write = ++writes_started_;
      write_timer_.expires_after(write_timeout_);
      write_timer_.async_wait([this, self, write, &timed_out](error_code ec) {
        if (ec || writes_finished_ >= write) return;
        // Set on the strand before the socket closes; the caller reads it only after the promise
        // delivers the write's error, which orders the two.
        timed_out = true;
        EndNow();
      });
      // Text is set per message so each frame carries the text opcode.
      ws_.text(true);
      ws_.async_write(asio::buffer(text.data(), text.size()), [this, self, write, &done](error_code ec, std::size_t) {
        writes_finished_ = write;
        write_timer_.cancel();
        done.set_value(ec);
      });
    });
    error_code ec = done.get_future().get();
    if (!ec) return core::Status::Ok();
    if (timed_out) return core::Error("write timed out: the peer stopped reading; connection ended");
    if (ec == asio::error::operation_aborted || ec == websocket::error::closed) {
      return core::Error("connection closed");
    }
    return core::Error(ec.message());
  }

  void Ping() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [this, self] {
      // A ping requested while another is being written is dropped, not queued; the flag clears on
      // completion whatever the outcome.
      if (local_close_ || ping_in_flight_) return;
      ping_in_flight_ = true;
      ws_.async_ping({}, [this, self](error_code) { ping_in_flight_ = false; });
    });
  }

  // The callback is installed on the strand and awaited, so it is in place when this returns.
  // Beast invokes control callbacks from inside reads, hence pongs are seen only while a Read
  // runs.
  void SetPongHandler(std::function<void()> handler) override {
    std::promise<void> done;
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [this, self, &done, handler = std::move(handler)]() mutable {
      ws_.control_callback([handler = std::move(handler)](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong && handler) handler();
      });
      done.set_value();
    });
    done.get_future().wait();
  }

  // local_close_ is set first, so operations begun afterwards fail at once and later Close calls
  // return immediately. If the handshake never opened the stream, the socket is just closed.
  void Close(std::uint16_t code, std::string_view reason) override {
    std::promise<void> done;
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [this, self, &done, code, reason = std::string(reason)] {
      if (local_close_) {
        done.set_value();
        return;
      }
      local_close_ = true;
      if (!ws_.is_open()) {
        Abort();
        done.set_value();
        return;
      }
      close_timer_.expires_after(kCloseTimeout);
      // If the peer does not answer in time, closing the socket makes async_close complete with an
      // error, so `done` is still set.
      close_timer_.async_wait([this, self](error_code ec) {
        if (!ec) Abort();
      });
      // The close handler always closes the socket, whether the peer's close frame arrived or not.
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [this, self, &done](error_code) {
        close_timer_.cancel();
        Abort();
        done.set_value();
      });
    });
    done.get_future().wait();
  }

  // The mutex is needed because caller threads read this while the strand writes it in
  // NoteReadFailure.
  std::optional<std::uint16_t> CloseCode() const override {
    std::lock_guard lock(state_mutex_);
    return close_code_;
  }

 private:
  // On the strand: ends the connection at once, as a local close.
  void EndNow() {
    // Marking the close as local keeps NoteReadFailure from recording a close code for the
    // failures the abort causes.
    local_close_ = true;
    Abort();
  }

  // On the strand.
  void NoteReadFailure(const error_code& ec) {
    // Failures after a local close are not the peer's doing, so CloseCode stays empty.
    if (local_close_) return;
    std::lock_guard lock(state_mutex_);
    if (ec == websocket::error::closed) {
      auto code = static_cast<std::uint16_t>(ws_.reason().code);
      // A close frame without a status carries code none (0), reported as 1005.
      close_code_ = code == websocket::close_code::none ? 1005 : code;
      close_reason_ = std::string(ws_.reason().reason.c_str());
    } else if (IsDropped(ec)) {
      // Other errors, such as protocol faults or oversize messages, leave the code empty.
      close_code_ = 1006;
    }
  }

  Strand strand_;
  Stream ws_;
  asio::steady_timer close_timer_;
  asio::steady_timer write_timer_;
  // The defaults come from the options struct, so an unconfigured connection has the same limits
  // as a default dial.
  std::size_t max_pending_bytes_ = WebSocketDialOptions{}.max_pending_bytes;
  std::chrono::milliseconds write_timeout_ = WebSocketDialOptions{}.write_timeout;
  // Atomic because WriteText changes it on caller threads before taking the write lock.
  std::atomic<std::size_t> pending_bytes_{0};
  std::uint64_t writes_started_ = 0;   // strand only
  std::uint64_t writes_finished_ = 0;  // strand only
  beast::flat_buffer read_buffer_;  // used by the one running read
  // Reads and writes use separate locks, so one Read and one WriteText can block at the same time.
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  bool local_close_ = false;  // strand only
  // Written by the read's completion before Read returns, read by the reading thread after it.
  std::atomic<bool> last_read_binary_{false};
  bool ping_in_flight_ = false;  // strand only
  mutable std::mutex state_mutex_;
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

// Shared by the dial coroutine and the time-out and cancellation handlers,
// all of which run on the connection's strand.
struct DialState {
  // Bound to the connection's strand like the coroutine, so the plain flags below need no locking.
  explicit DialState(const Strand& strand) : resolver(strand), timer(strand) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  // The abort paths record why they closed the socket, so the resulting I/O error is reported as a
  // time-out or cancellation. `finished` makes aborts arriving after the coroutine ended do
  // nothing.
  bool timed_out = false;
  bool cancelled = false;
  bool finished = false;
  // Filled only by Upgrade when a real HTTP answer other than 101 came back.
  std::string http_status;
};

// With this token, co_await yields an (error_code, result...) tuple instead of throwing on
// failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Cancellation outranks time-out, which outranks the raw error, since an abort's operation_aborted
// is only a symptom. Example: "opening handshake timed out after 45000ms".
std::string ErrorText(const DialState& state, std::string_view step, const error_code& ec,
                      std::chrono::milliseconds timeout) {
  if (state.cancelled) return "connection attempt cancelled";
  if (state.timed_out) {
    return fmt::format("opening handshake timed out after {}ms", timeout.count());
  }
  return fmt::format("{}: {}", step, ec.message());
}

// Connects the TCP layer, through the proxy's tunnel when there is one.
// Answers the error text, empty on success.
template <class Conn>
asio::awaitable<std::string> ConnectTransport(Conn& conn, DialState& state, const WebSocketUrl& url,
                                              const std::optional<ProxySettings>& proxy,
                                              std::chrono::milliseconds timeout) {
  // With a proxy, name lookup and TCP go to the proxy; the target appears only in the CONNECT
  // line.
  const std::string& host = proxy ? proxy->host : url.host;
  std::uint16_t port = proxy ? proxy->port : url.port;
  auto [resolve_ec, endpoints] =
      co_await state.resolver.async_resolve(host, std::to_string(port), kTuple);
  if (resolve_ec) co_return ErrorText(state, fmt::format("failed to resolve {}", host), resolve_ec, timeout);
  auto& transport = beast::get_lowest_layer(conn.ws());
  // Tries the resolved endpoints in order until one connects.
  auto [connect_ec, endpoint] = co_await transport.async_connect(endpoints, kTuple);
  if (connect_ec) {
    co_return ErrorText(state, fmt::format("failed to connect to {}", HostPort(host, port)),
                        connect_ec, timeout);
  }
  // Small frames (positions, pings) go out at once rather than waiting to be coalesced.
  beast::error_code ignored;
  transport.socket().set_option(tcp::no_delay(true), ignored);
  if (!proxy) co_return std::string();

  std::string authority = HostPort(url.host, url.port);
  // The CONNECT target is the authority form host:port, e.g. "[::1]:8443", over HTTP/1.1.
  http::request<http::empty_body> request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  if (!proxy->username.empty() || !proxy->password.empty()) {
    // Sent when either credential is non-empty, as Basic with the base64 of "username:password".
    request.set(http::field::proxy_authorization,
                "Basic " + Base64(proxy->username + ":" + proxy->password));
  }
  auto [write_ec, written] = co_await http::async_write(transport, request, kTuple);
  if (write_ec) co_return ErrorText(state, "failed to write to the proxy", write_ec, timeout);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body
  auto [read_ec, read] = co_await http::async_read_header(transport, buffer, parser, kTuple);
  if (read_ec) co_return ErrorText(state, "failed to read the proxy's answer", read_ec, timeout);
  const auto& response = parser.get();
  // Only 200 opens the tunnel; a 407, for instance, gives "proxy refused the tunnel: 407 Proxy
  // Authentication Required".
  if (response.result_int() != 200) {
    co_return fmt::format("proxy refused the tunnel: {} {}", response.result_int(),
                          std::string(response.reason()));
  }
  // Bytes read past the header would be lost with this local buffer, and the next layer starts on
  // the raw socket, so early data fails the dial.
  if (buffer.size() != 0) co_return std::string("proxy sent data before the tunnel opened");
  co_return std::string();
}

template <class Conn>
asio::awaitable<std::string> Upgrade(Conn& conn, DialState& state, const WebSocketUrl& url,
                                     const WebSocketDialOptions& options) {
  auto& ws = conn.ws();
  // No Beast handshake or idle time-outs and no keep-alive pings: RunDial's timer bounds the
  // opening, and after it reads wait indefinitely while write_timer_ bounds writes.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // set replaces an existing field of the same name, so caller headers override Beast's defaults.
  ws.set_option(websocket::stream_base::decorator(
      [headers = options.headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  ws.read_message_max(options.max_message_bytes);
  // The Host header omits a default port: "example.org" for wss on 443, "example.org:8443"
  // otherwise. IPv6 literals are bracketed either way, e.g. "[::1]".
  bool default_port = url.port == (url.secure ? 443 : 80);
  std::string host_header = default_port ? (IsIpv6Literal(url.host) ? "[" + url.host + "]" : url.host)
                                         : HostPort(url.host, url.port);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_header, url.target, kTuple);
  if (!ec) co_return std::string();
  // A zero status means no HTTP answer was parsed. A 101 with a failed handshake and aborted dials
  // fall through to ErrorText.
  if (!state.cancelled && !state.timed_out && response.result_int() != 0 &&
      response.result() != http::status::switching_protocols) {
    std::string reason(response.reason());
    // An empty reason phrase is replaced by the standard one, e.g. 403 gives "Forbidden".
    if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
    state.http_status = fmt::format("{} {}", response.result_int(), reason);
    co_return std::string("server declined the WebSocket upgrade");
  }
  co_return ErrorText(state, "WebSocket handshake failed", ec, options.handshake_timeout);
}

// Taken by value so the coroutine frame owns its copies, and the shared pointers keep the
// connection and state alive across suspensions.
asio::awaitable<std::string> DialPlain(std::shared_ptr<PlainConnection> conn, std::shared_ptr<DialState> state,
                                       WebSocketUrl url, std::optional<ProxySettings> proxy,
                                       WebSocketDialOptions options) {
  std::string error = co_await ConnectTransport(*conn, *state, url, proxy, options.handshake_timeout);
  if (!error.empty()) co_return error;
  co_return co_await Upgrade(*conn, *state, url, options);
}

// TLS runs over whatever ConnectTransport opened, so through a proxy it is end-to-end inside the
// tunnel.
asio::awaitable<std::string> DialTls(std::shared_ptr<TlsConnection> conn, std::shared_ptr<DialState> state,
                                     WebSocketUrl url, std::optional<ProxySettings> proxy,
                                     WebSocketDialOptions options) {
  std::string error = co_await ConnectTransport(*conn, *state, url, proxy, options.handshake_timeout);
  if (!error.empty()) co_return error;
  auto& tls = conn->ws().next_layer();
  SSL* native = tls.native_handle();
  error_code ip_ec;
  // IP literals are checked against the certificate's IP entries and get no SNI. Names get a
  // host-name check, with wildcards only as a whole label, and SNI.
  asio::ip::make_address(url.host, ip_ec);
  bool is_ip = !ip_ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool configured = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1
                          : (X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) == 1 &&
                             SSL_set_tlsext_host_name(native, url.host.c_str()) == 1);
  if (!configured) co_return fmt::format("failed to set up TLS for {}", url.host);
  // With peer verification, the handshake fails when the chain or the name or IP check fails.
  tls.set_verify_mode(ssl::verify_peer);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return ErrorText(*state, "TLS handshake failed", ec, options.handshake_timeout);
  co_return co_await Upgrade(*conn, *state, url, options);
}

// A new context is built per dial. SSLv2 through TLS 1.1 are disabled, leaving TLS 1.2 and later.
core::Result<std::shared_ptr<ssl::context>> MakeTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system store.
  if (!ec) context->set_default_verify_paths(ec);
  if (ec) return core::Error(fmt::format("failed to set up TLS: {}", ec.message()));
  // Where OpenSSL does not read the system's store itself (Windows), its certificates are added.
  for (const auto& der : platform::SystemRootCertificates()) {
    context->add_certificate_authority(asio::buffer(der.data(), der.size()), ec);
    ec.clear();  // a certificate OpenSSL cannot read is left out
  }
  return context;
}

template <class Conn, class DialFn>
std::shared_ptr<WebSocketConnection> RunDial(std::shared_ptr<Conn> conn, DialFn dial_fn,
                                             const WebSocketDialOptions& options,
                                             const std::shared_ptr<core::Context>& cancel,
                                             DialFailure& failure) {
  // Set here, before the connection can reach another thread.
  conn->SetWriteLimits(options.max_pending_bytes, options.write_timeout);
  auto state = std::make_shared<DialState>(conn->strand());
  // Captures shared pointers so it stays usable if a timer or cancel fires late. The resolver is
  // cancelled separately because a pending lookup is not on the socket.
  auto abort = [conn, state](bool by_cancel) {
    asio::dispatch(conn->strand(), [conn, state, by_cancel] {
      if (state->finished) return;
      (by_cancel ? state->cancelled : state->timed_out) = true;
      state->resolver.cancel();
      conn->Abort();
    });
  };
  int cancel_handle = 0;
  // The abort is registered before the dial starts, so a cancel arriving at any point of the dial
  // reaches it.
  if (cancel) cancel_handle = cancel->OnCancel([abort] { abort(true); });

  std::promise<std::string> done;
  // References to `done` and `options` remain valid because this thread blocks on `done` until the
  // completion handler has run.
  asio::dispatch(conn->strand(), [&, conn, state] {
    state->timer.expires_after(options.handshake_timeout);
    state->timer.async_wait([abort](error_code ec) {
      if (!ec) abort(false);
    });
    // The completion handler gets any exception from the coroutine plus its answered error text.
    asio::co_spawn(conn->strand(), dial_fn(conn, state),
                   [&done, state, conn](std::exception_ptr exception, std::string error) {
                     // Set first, so an abort dispatched from now on does nothing.
                     state->finished = true;
                     state->timer.cancel();
                     if (exception) {
                       try {
                         std::rethrow_exception(exception);
                       } catch (const std::exception& e) {
                         error = e.what();
                       } catch (...) {
                         error = "unexpected failure";
                       }
                     }
                     // A late abort may have closed the socket after the last step.
                     if (error.empty() && (state->cancelled || state->timed_out)) {
                       error = state->cancelled ? "connection attempt cancelled" : "opening handshake timed out";
                     }
                     // On failure the socket is closed, so no operation stays pending on the
                     // dropped connection.
                     if (!error.empty()) conn->Abort();
                     done.set_value(std::move(error));
                   });
  });
  std::string error = done.get_future().get();
  // Removed once the dial has ended, so a later cancel does not touch an established connection.
  if (cancel) cancel->RemoveOnCancel(cancel_handle);
  if (error.empty()) return conn;
  std::promise<std::string> status;
  // Read on the strand, where Upgrade wrote it.
  asio::dispatch(conn->strand(), [&] { status.set_value(state->http_status); });
  failure.http_status = status.get_future().get();
  failure.error = core::Error(std::move(error));
  return nullptr;
}

}  // namespace

core::Result<WebSocketUrl> ParseWebSocketUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return core::Error(fmt::format("parse \"{}\": {}", text, parsed.error().message()));
  const auto& uri = *parsed;
  WebSocketUrl url;
  std::string scheme = core::AsciiLower(uri.scheme());
  if (scheme == "wss") {
    url.secure = true;
  } else if (scheme != "ws") {
    return core::Error(fmt::format("unsupported scheme \"{}\"", scheme));
  }
  url.host = uri.host_address();
  if (url.host.empty()) return core::Error("missing host");
  url.port = url.secure ? 443 : 80;
  if (uri.has_port()) {
    if (uri.port().empty() || uri.port_number() == 0) return core::Error("invalid port");
    url.port = uri.port_number();
  }
  url.target = std::string(uri.encoded_path());
  if (url.target.empty()) url.target = "/";
  if (uri.has_query()) url.target += "?" + std::string(uri.encoded_query());
  return url;
}

core::Result<std::optional<ProxySettings>> ProxyForTarget(bool secure, std::string_view host,
                                                          std::uint16_t port) {
  // Loopback targets skip both no_proxy and the proxy variables.
  if (IsLoopback(host)) return std::optional<ProxySettings>();
  std::string no_proxy = EnvAny("no_proxy", "NO_PROXY");
  std::size_t start = 0;
  // Using <= examines the piece after the last comma, so a list without commas is one entry; an
  // empty list yields one empty entry, which never matches.
  while (start <= no_proxy.size()) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    if (NoProxyEntryMatches(no_proxy.substr(start, comma - start), host, port)) {
      return std::optional<ProxySettings>();
    }
    start = comma + 1;
  }
  std::string proxy_text = secure ? EnvAny("https_proxy", "HTTPS_PROXY") : EnvAny("http_proxy", "HTTP_PROXY");
  if (proxy_text.empty()) proxy_text = EnvAny("all_proxy", "ALL_PROXY");
  proxy_text = std::string(core::TrimSpace(proxy_text));
  if (proxy_text.empty()) return std::optional<ProxySettings>();
  if (proxy_text.find("://") == std::string::npos) proxy_text = "http://" + proxy_text;
  auto parsed = boost::urls::parse_uri(proxy_text);
  if (!parsed) return core::Error(fmt::format("invalid proxy address: {}", parsed.error().message()));
  if (core::AsciiLower(parsed->scheme()) != "http") {
    return core::Error(fmt::format("unsupported proxy scheme \"{}\"", std::string(parsed->scheme())));
  }
  ProxySettings proxy;
  proxy.host = parsed->host_address();
  if (proxy.host.empty()) return core::Error("invalid proxy address: missing host");
  // Without a port the proxy is reached on 80.
  proxy.port = parsed->has_port() ? parsed->port_number() : 80;
  if (proxy.port == 0) return core::Error("invalid proxy address: invalid port");
  if (parsed->has_userinfo()) {
    proxy.username = parsed->user();
    proxy.password = parsed->password();
  }
  return std::optional<ProxySettings>(std::move(proxy));
}

std::shared_ptr<WebSocketConnection> DialWebSocket(const WebSocketUrl& url,
                                                   const WebSocketDialOptions& options,
                                                   const std::shared_ptr<core::Context>& cancel,
                                                   DialFailure& failure) {
  // Reset first so no data from an earlier dial remains on any failure path.
  failure = DialFailure{};
  // A context already cancelled fails before any work or thread is touched.
  if (cancel && cancel->Cancelled()) {
    failure.error = core::Error("connection attempt cancelled");
    return nullptr;
  }
  std::optional<ProxySettings> proxy;
  if (options.proxy_from_environment) {
    auto found = ProxyForTarget(url.secure, url.host, url.port);
    if (!found.ok()) {
      failure.error = found.error();
      return nullptr;
    }
    proxy = std::move(*found);
  }
  // Each connection gets its own strand on the shared context, so connections do not serialise
  // against each other.
  Strand strand = asio::make_strand(ClientIo::Get().context());
  if (!url.secure) {
    // The strand is passed twice: once as the connection's strand and once forwarded to construct
    // the tcp_stream.
    auto conn = std::make_shared<PlainConnection>(strand, strand);
    return RunDial(conn,
                   [url, proxy, options](std::shared_ptr<PlainConnection> c, std::shared_ptr<DialState> s) {
                     return DialPlain(std::move(c), std::move(s), url, proxy, options);
                   },
                   options, cancel, failure);
  }
  auto context = MakeTlsContext();
  if (!context.ok()) {
    failure.error = context.error();
    return nullptr;
  }
  // The TLS context must outlive the connection's stream.
  auto shared_context = *context;
  // The deleter's copy of the context pointer keeps the context alive until the connection itself
  // is deleted.
  auto conn = std::shared_ptr<TlsConnection>(
      new TlsConnection(strand, beast::tcp_stream(strand), *shared_context),
      [shared_context](TlsConnection* c) { delete c; });
  return RunDial(conn,
                 [url, proxy, options](std::shared_ptr<TlsConnection> c, std::shared_ptr<DialState> s) {
                   return DialTls(std::move(c), std::move(s), url, proxy, options);
                 },
                 options, cancel, failure);
}

}  // namespace skelda::net
