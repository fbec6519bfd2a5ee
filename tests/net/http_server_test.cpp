#include "net/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>

#include "common/eventually.h"

namespace skelda::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct Reply {
  int status;
  std::string body;
};

Reply Get(std::uint16_t port, const std::string& target) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::Create();
    server_->Handle("/hello", [](const HttpRequest& r) {
      return HttpResponse::Text(200, r.query.count("name") ? "hi " + r.query.at("name") : "hi");
    });
    WebSocketHandlers ws;
    ws.check = [](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.query.count("token") == 0 || r.query.at("token") != "secret") return HttpResponse::Text(403, "forbidden");
      return std::nullopt;
    };
    ws.on_message = [](const std::shared_ptr<ServerWebSocket>& c, const std::string& text) {
      if (text == "bye") return c->Close(4000, "asked");
      c->Send("echo:" + text);
    };
    ws.on_close = [this](const std::shared_ptr<ServerWebSocket>&) { ++closed_; };
    ws.max_message_bytes = 64;
    server_->HandleWebSocket("/ws", ws);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    ASSERT_NE(server_->Port(), 0);
  }
  void TearDown() override { server_->Stop(); }

  std::shared_ptr<HttpServer> server_;
  std::atomic<int> closed_{0};
};

TEST_F(HttpServerTest, RoutesExactPathsAndDecodesQuery) {
  auto r = Get(server_->Port(), "/hello?name=a%20b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi a b");
  EXPECT_EQ(Get(server_->Port(), "/hello/more").status, 404);
}

TEST_F(HttpServerTest, WebSocketNeedsTheCheckAndEchoes) {
  boost::asio::io_context ioc;
  {
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1", "/ws?token=wrong", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 403u);
  }
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  ws.handshake("127.0.0.1", "/ws?token=secret");
  ws.write(boost::asio::buffer(std::string("ping")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:ping");
  buffer.clear();
  ws.write(boost::asio::buffer(std::string("bye")));
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4000);
}

TEST_F(HttpServerTest, OversizeMessageEndsConnection) {
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  ws.handshake("127.0.0.1", "/ws?token=secret");
  ws.write(boost::asio::buffer(std::string(100, 'x')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(testing::Eventually([&] { return closed_ != 0; }));
  EXPECT_EQ(closed_.load(), 1);
}

TEST_F(HttpServerTest, StopEndsOpenConnections) {
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  ws.handshake("127.0.0.1", "/ws?token=secret");
  auto done = std::async(std::launch::async, [&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    return static_cast<bool>(ec);
  });
  server_->Stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}


// A peer that stops reading must not make the server buffer without limit:
// either its answers pile up past the write time-out (it floods small
// messages and never reads), or frames queued for it pass the outbound cap.
// Either way its connection ends, while another connection stays served.
TEST(WebSocketOutboundLimitTest, APeerThatStopsReadingIsEndedAndOthersAreServed) {
  struct Case {
    const char* name;
    std::size_t max_pending_bytes;
    std::chrono::milliseconds write_timeout;
    bool flood;  // many small messages; otherwise one "push" that queues 10 MiB
  };
  const Case cases[] = {
      {"flood of small messages, never read", 64 * 1024, std::chrono::milliseconds(300), true},
      {"queued frames past the cap", 1 << 20, std::chrono::seconds(60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> closed{0};
    auto server = HttpServer::Create();
    WebSocketHandlers handlers;
    handlers.max_pending_bytes = c.max_pending_bytes;
    handlers.write_timeout = c.write_timeout;
    handlers.on_message = [](const std::shared_ptr<ServerWebSocket>& socket, const std::string& text) {
      if (text == "push") {
        for (int i = 0; i < 40; ++i) socket->Send(std::string(256 * 1024, 'p'));
        return;
      }
      socket->Send(std::string(4096, 'a'));  // an answer far larger than the question
    };
    handlers.on_close = [&](const std::shared_ptr<ServerWebSocket>&) { ++closed; };
    server->HandleWebSocket("/ws", handlers);
    ASSERT_TRUE(server->Listen("127.0.0.1", 0, 2).ok());
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server->Port());

    boost::asio::io_context ioc;
    websocket::stream<tcp::socket> silent(ioc);
    silent.next_layer().connect(endpoint);
    silent.handshake("127.0.0.1", "/ws");
    // Writes (never reads) until the server ends the connection, for at most 20 s.
    auto writer = std::async(std::launch::async, [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      beast::error_code ec;
      if (!c.flood) {
        silent.write(boost::asio::buffer(std::string("push")), ec);
        return !testing::Eventually([&] { return closed != 0; }, std::chrono::seconds(20));
      }
      while (!ec && std::chrono::steady_clock::now() < deadline) silent.write(boost::asio::buffer(std::string("x")), ec);
      return !ec;  // true: the server never ended it
    });

    websocket::stream<tcp::socket> member(ioc);
    member.next_layer().connect(endpoint);
    member.handshake("127.0.0.1", "/ws");
    for (int i = 0; i < 3; ++i) {
      member.write(boost::asio::buffer(std::string("hello")));
      beast::flat_buffer buffer;
      member.read(buffer);
      EXPECT_EQ(buffer.size(), 4096u);
    }

    ASSERT_EQ(writer.wait_for(std::chrono::seconds(25)), std::future_status::ready);
    EXPECT_FALSE(writer.get()) << "the silent peer's connection was never ended";
    EXPECT_TRUE(testing::Eventually([&] { return closed == 1; }));
    member.write(boost::asio::buffer(std::string("still there")));
    beast::flat_buffer buffer;
    member.read(buffer);
    EXPECT_EQ(buffer.size(), 4096u);
    beast::error_code ignored;
    member.next_layer().close(ignored);
    silent.next_layer().close(ignored);
    server->Stop();
  }
}

}  // namespace
}  // namespace skelda::net
