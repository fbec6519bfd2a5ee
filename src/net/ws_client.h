// WebSocket client plumbing (Boost.Beast behind this header).
//
// Used by the web map's remote-control link and the party clients. Dials
// ws:// and wss:// URLs: TLS is verified against the system store (or the
// file named by SSL_CERT_FILE) with a host-name check and SNI; the whole
// opening handshake (name lookup, TCP, proxy tunnel, TLS, upgrade) is bounded
// by one time-out and can be aborted through a core::Context. Proxies come
// from the environment (see ProxyForTarget) and are always used through an
// HTTP CONNECT tunnel.
//
// Thread-safety: the free functions are thread-safe. One WebSocketConnection
// may be used from several threads: at most one Read runs at a time (a second
// concurrent Read fails), Write calls are serialised (one message on the wire
// at a time, in call order of the lock), and Close may be called from any
// thread at any time, also while a Read or a Write is blocked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace skelda::net {

// A parsed ws:// or wss:// address.
struct WebSocketUrl {
  bool secure = false;   // wss
  std::string host;      // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;    // path and query as sent: "/?sessionid=AB12-tm"
};

// Accepts ws and wss URLs with a host; the port defaults to 80 or 443 and
// an empty path to "/". Fails with a short text naming what is wrong.
core::Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url);

// An HTTP proxy to tunnel through.
struct ProxySettings {
  std::string host;
  std::uint16_t port = 0;
  std::string username;  // percent-decoded; empty when none
  std::string password;
};

// The proxy the environment names for a connection to `host` (secure: wss),
// in the manner of curl: https_proxy/HTTPS_PROXY for secure targets,
// http_proxy/HTTP_PROXY otherwise, all_proxy/ALL_PROXY as the fallback (lower
// case wins over upper case). no_proxy/NO_PROXY lists host names (matching
// the name and its sub-domains, a leading dot allowed), IP literals, optional
// ":port", or "*". Loopback targets (localhost, 127.0.0.0/8, ::1) are never
// proxied. A proxy URL without scheme is taken as http://; other schemes than
// http fail.
core::Result<std::optional<ProxySettings>> ProxyForTarget(bool secure, std::string_view host,
                                                          std::uint16_t port);

struct WebSocketDialOptions {
  // Extra request headers of the opening handshake (Origin, User-Agent ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds the whole opening, from name lookup to the upgrade's answer.
  std::chrono::milliseconds handshake_timeout{45000};
  // A larger incoming message fails the read and ends the connection.
  std::size_t max_message_bytes = 64 * 1024;
  // Consult the environment for a proxy (ProxyForTarget).
  bool proxy_from_environment = true;
  // Bytes of the messages being written or waiting for their turn. A
  // message that would take the total past this ends the connection (unless
  // it is the only one), so writers cannot pile up behind a peer that has
  // stopped reading.
  std::size_t max_pending_bytes = 1 << 20;
  // A message the peer has not taken within this time ends the connection.
  std::chrono::milliseconds write_timeout{15000};
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Blocks for the next complete message (text or binary) and answers its
  // bytes. Any failure ends the connection; CloseCode then tells whether the
  // peer closed it.
  virtual core::Result<std::string> Read() = 0;
  // Whether the message the last successful Read answered came in binary
  // frames. For the reading thread.
  virtual bool LastReadWasBinary() const = 0;
  // Sends one text message; blocks until it has been written. Beyond the
  // dial options' outbound limit or write time-out the connection ends and
  // this and every blocked call fail.
  virtual core::Status WriteText(std::string_view text) = 0;
  // Queues a ping control frame and returns at once; does nothing while an
  // earlier ping is still being written or after Close.
  virtual void Ping() = 0;
  // Called on an I/O thread for every pong the peer sends while a Read runs.
  // Set it before the first Read.
  virtual void SetPongHandler(std::function<void()> handler) = 0;
  // Sends a close frame with `code` (best effort, bounded to a few seconds)
  // and ends the connection; blocked Reads and Writes fail. Further calls do
  // nothing.
  virtual void Close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;

  // How the peer ended the connection, once a Read has failed: the code of
  // its close frame (1005 when the frame carried none), or 1006 when the
  // connection dropped without one. None while open, after a local Close and
  // after other failures (protocol errors, oversize messages).
  virtual std::optional<std::uint16_t> CloseCode() const = 0;
  // Whether the connection ended with a close code worth reporting as an
  // error: one was seen, and it is neither 1001 (going away) nor 1006.
  bool EndedInError() const {
    auto code = CloseCode();
    return code && *code != 1001 && *code != 1006;
  }
};

// The outcome of a failed dial.
struct DialFailure {
  core::Error error;
  // The status line of the answer ("403 Forbidden") when the server answered
  // the upgrade request with plain HTTP; empty otherwise.
  std::string http_status;
};

// Opens a connection. `cancel`, when given, aborts a dial in progress.
// On failure answers nullptr and fills `failure`.
std::shared_ptr<WebSocketConnection> DialWebSocket(const WebSocketUrl& url,
                                                   const WebSocketDialOptions& options,
                                                   const std::shared_ptr<core::Context>& cancel,
                                                   DialFailure& failure);

}  // namespace skelda::net
