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

}  // namespace
}  // namespace skelda::net
