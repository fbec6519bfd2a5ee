// Test members of a local party that speak the wire protocol themselves:
// WireMember over the system's WebSocket client, RawSocket over a bare TCP
// socket (for half-sent frames and peers that never read).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/ws_client.h"

namespace skelda::party::testing {

using core::Json;

class WireMember {
 public:
  explicit WireMember(int port) {
    auto url = net::ParseWebSocketUrl("ws://127.0.0.1:" + std::to_string(port) + "/party");
    net::DialFailure failure;
    net::WebSocketDialOptions options;
    options.proxy_from_environment = false;
    conn_ = net::DialWebSocket(*url, options, nullptr, failure);
    EXPECT_NE(conn_, nullptr) << failure.error.message();
  }
  ~WireMember() {
    if (conn_) conn_->Close(1000);
  }
  bool ok() const { return conn_ != nullptr; }

  void SendText(const std::string& text) { ASSERT_TRUE(conn_->WriteText(text).ok()); }
  void Send(const std::string& type, const Json& data) {
    SendText(Json{{"type", type}, {"data", data}}.dump());
  }
  void Join(const std::string& code, const std::string& remote_id, const std::string& name) {
    Send("join", Json{{"partyCode", code}, {"remoteId", remote_id}, {"displayName", name}});
  }
  // The next message; null when the connection ended.
  Json Next() {
    auto text = conn_->Read();
    if (!text.ok()) return nullptr;
    return Json::parse(*text);
  }
  // The next message of `type`, skipping others; null when the connection ended.
  Json NextOf(const std::string& type) {
    for (;;) {
      Json message = Next();
      if (message.is_null() || message["type"] == type) return message;
    }
  }
  // Everything that arrives before the answer to a message of unknown type,
  // which the server answers to this connection alone.
  std::vector<Json> Drain() {
    Send("drain", nullptr);
    std::vector<Json> seen;
    for (;;) {
      Json message = Next();
      if (message.is_null()) {
        ADD_FAILURE() << "connection ended while draining";
        return seen;
      }
      if (message["type"] == "error" && message["data"]["message"] == "Unknown message type") return seen;
      seen.push_back(std::move(message));
    }
  }
  // Reads (and skips) until the connection ends; false when it is still
  // delivering after many messages.
  bool Ended() {
    for (int i = 0; i < 1000; ++i) {
      if (!conn_->Read().ok()) return true;
    }
    return false;
  }
  net::WebSocketConnection& conn() { return *conn_; }

 private:
  std::shared_ptr<net::WebSocketConnection> conn_;
};

// A client that opens the WebSocket by hand on a bare socket and writes
// whatever bytes it is told to.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
    EXPECT_FALSE(ec) << ec.message();
    Write("GET /party HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && socket_.read_some(boost::asio::buffer(&c, 1), ec) == 1) {
      answer += c;
    }
    EXPECT_NE(answer.find("101"), std::string::npos) << answer;
  }
  ~RawSocket() { Close(); }
  void Write(const std::string& bytes) {
    boost::system::error_code ec;
    ASSERT_EQ(boost::asio::write(socket_, boost::asio::buffer(bytes), ec), bytes.size()) << ec.message();
  }
  // A masked text frame (all-zero mask) of `text`.
  static std::string Frame(const std::string& text, std::size_t declared = 0) {
    std::size_t length = declared ? declared : text.size();
    std::string frame = "\x81";
    if (length < 126) {
      frame += static_cast<char>(0x80 | length);
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(length >> 8);
      frame += static_cast<char>(length & 0xff);
    }
    frame += std::string(4, '\0');
    return frame + text;
  }
  // Blocks until the server closes the connection (any bytes it sends first are skipped).
  bool WaitForEnd() {
    char buffer[256];
    boost::system::error_code ec;
    while (!ec) socket_.read_some(boost::asio::buffer(buffer), ec);
    return true;
  }
  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_{context_};
};

}  // namespace skelda::party::testing
