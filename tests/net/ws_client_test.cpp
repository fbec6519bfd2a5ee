#include "net/ws_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/eventually.h"
#include "common/parked.h"
#include "fakes/remote_control_service.h"
#include "fakes/tunnel_relays.h"
#include "net/http_server.h"

namespace skelda::net {
namespace {

using testing::ConnectProxy;
using testing::RemoteControlService;
using testing::SilentListener;
using testing::TlsTerminator;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for the test and puts them back afterwards.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

WebSocketUrl MustParse(const std::string& text) {
  auto url = ParseWebSocketUrl(text);
  EXPECT_TRUE(url.ok()) << text << ": " << (url.ok() ? "" : url.error().message());
  return url.ok() ? *url : WebSocketUrl{};
}

TEST(ParseWebSocketUrlTest, AcceptsWebSocketAddresses) {
  struct Case {
    std::string text;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string target;
  } cases[] = {
      {"ws://example.test", false, "example.test", 80, "/"},
      {"wss://example.test/", true, "example.test", 443, "/"},
      {"WSS://example.test:8443/a/b?sessionid=AB%2012-tm", true, "example.test", 8443, "/a/b?sessionid=AB%2012-tm"},
      {"ws://[::1]:9000/x", false, "::1", 9000, "/x"},
  };
  for (const auto& c : cases) {
    auto url = MustParse(c.text);
    EXPECT_EQ(url.secure, c.secure) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.target, c.target) << c.text;
  }
}

TEST(ParseWebSocketUrlTest, RefusesOtherAddresses) {
  for (const char* text : {"https://example.test/", "ws://", "not a url", "ws://host:0/", "example.test"}) {
    EXPECT_FALSE(ParseWebSocketUrl(text).ok()) << text;
  }
}

TEST(ProxyForTargetTest, ChoosesTheVariableForTheScheme) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool secure;
    std::string host;
    std::string want;  // "host:port", or "" for none
  } cases[] = {
      {{}, true, "remote.test", ""},
      {{{"https_proxy", "http://secure.proxy:3128"}}, true, "remote.test", "secure.proxy:3128"},
      {{{"https_proxy", "http://secure.proxy:3128"}}, false, "remote.test", ""},
      {{{"http_proxy", "plain.proxy:8080"}}, false, "remote.test", "plain.proxy:8080"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, true, "remote.test", "lower:2"},
      {{{"HTTPS_PROXY", "http://upper:1"}}, true, "remote.test", "upper:1"},
      {{{"all_proxy", "http://fallback"}}, true, "remote.test", "fallback:80"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "other.test, remote.test"}}, false, "remote.test", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ".example.test"}}, false, "a.example.test", ""},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "example.test"}}, false, "a.example.test", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.test"}}, false, "notexample.test", "p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "remote.test:81"}}, false, "remote.test", "p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "remote.test:80"}}, false, "remote.test", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, false, "remote.test", ""},
      {{{"http_proxy", "http://p:1"}}, false, "localhost", ""},
      {{{"http_proxy", "http://p:1"}}, false, "127.0.0.1", ""},
      {{{"http_proxy", "http://p:1"}}, false, "::1", ""},
  };
  for (const auto& c : cases) {
    ProxyEnvironment env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    auto proxy = ProxyForTarget(c.secure, c.host, c.secure ? 443 : 80);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    std::string got = *proxy ? (*proxy)->host + ":" + std::to_string((*proxy)->port) : "";
    EXPECT_EQ(got, c.want) << c.host << (c.env.empty() ? "" : " with " + std::string(c.env[0].first));
  }
}

TEST(ProxyForTargetTest, DecodesCredentialsAndRefusesOtherSchemes) {
  ProxyEnvironment env;
  env.Set("https_proxy", "http://us%40er:p%3Ass@proxy.test:3128");
  auto proxy = ProxyForTarget(true, "remote.test", 443);
  ASSERT_TRUE(proxy.ok() && proxy->has_value());
  EXPECT_EQ((*proxy)->username, "us@er");
  EXPECT_EQ((*proxy)->password, "p:ss");

  env.Set("https_proxy", "socks5://proxy.test:1080");
  EXPECT_FALSE(ProxyForTarget(true, "remote.test", 443).ok());
}

class WebSocketDialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start().ok()); }

  std::shared_ptr<WebSocketConnection> Dial(const std::string& url, DialFailure* failure_out = nullptr,
                                            WebSocketDialOptions options = {}) {
    DialFailure failure;
    auto conn = DialWebSocket(MustParse(url), options, nullptr, failure);
    if (failure_out) *failure_out = failure;
    return conn;
  }

  ProxyEnvironment env_;
  RemoteControlService service_;
};

TEST_F(WebSocketDialTest, ExchangesMessagesAndSendsTheHeaders) {
  WebSocketDialOptions options;
  options.headers = {{"Origin", "Halden"}, {"User-Agent", "Halden/test"}};
  DialFailure failure;
  auto conn = Dial(service_.Url() + "?sessionid=AB12-tm", &failure, options);
  ASSERT_TRUE(conn) << failure.error.message();

  auto handshakes = service_.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/?sessionid=AB12-tm");
  EXPECT_EQ(handshakes[0].origin, "Halden");
  EXPECT_EQ(handshakes[0].user_agent, "Halden/test");

  ASSERT_TRUE(conn->WriteText("hello").ok());
  ASSERT_TRUE(service_.WaitForMessages(1));
  EXPECT_EQ(service_.Messages()[0].text, "hello");

  service_.Send("from service");
  auto text = conn->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "from service");
  conn->Close(1000);
  EXPECT_TRUE(service_.WaitForOpen(0));
}

TEST_F(WebSocketDialTest, ReportsTheStatusLineOfARefusedUpgrade) {
  service_.RefuseWith(403);
  DialFailure failure;
  EXPECT_FALSE(Dial(service_.Url(), &failure));
  EXPECT_EQ(failure.http_status, "403 Forbidden");
  EXPECT_FALSE(failure.error.message().empty());
}

TEST_F(WebSocketDialTest, ConnectionRefusedHasNoHttpStatus) {
  std::uint16_t port = 0;  // a port nobody listens on any more
  {
    SilentListener gone;
    port = gone.Port();
  }
  DialFailure failure;
  EXPECT_FALSE(Dial("ws://127.0.0.1:" + std::to_string(port) + "/", &failure));
  EXPECT_TRUE(failure.http_status.empty());
  EXPECT_NE(failure.error.message().find("failed to connect to 127.0.0.1:"), std::string::npos)
      << failure.error.message();
}

TEST_F(WebSocketDialTest, TellsHowThePeerClosed) {
  struct Case {
    std::uint16_t code;
  } cases[] = {{1000}, {1001}, {4001}};
  for (const auto& c : cases) {
    auto conn = Dial(service_.Url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(service_.WaitForOpen(1));
    service_.CloseConnections(c.code, "bye");
    auto text = conn->Read();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(conn->CloseCode(), std::optional<std::uint16_t>(c.code));
    EXPECT_NE(text.error().message().find("close " + std::to_string(c.code)), std::string::npos)
        << text.error().message();
    ASSERT_TRUE(service_.WaitForOpen(0));
  }
}

TEST_F(WebSocketDialTest, OversizeMessageEndsTheConnectionWithoutACloseCode) {
  WebSocketDialOptions options;
  options.max_message_bytes = 1024;
  auto conn = Dial(service_.Url(), nullptr, options);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(service_.WaitForOpen(1));
  service_.Send(std::string(1000, 'a'));
  EXPECT_TRUE(conn->Read().ok());
  service_.SendOversize(2000);
  EXPECT_FALSE(conn->Read().ok());
  EXPECT_FALSE(conn->CloseCode().has_value());
  EXPECT_FALSE(conn->Read().ok());
  EXPECT_TRUE(service_.WaitForOpen(0));
}

TEST_F(WebSocketDialTest, LocalCloseWakesABlockedReadWithoutACloseCode) {
  auto conn = Dial(service_.Url());
  ASSERT_TRUE(conn);
  const pid_t reader = testing::ThreadId();
  std::thread closer([&] {
    testing::Eventually([&] { return testing::Parked(reader); });
    conn->Close(1000);
  });
  auto text = conn->Read();
  closer.join();
  EXPECT_FALSE(text.ok());
  EXPECT_FALSE(conn->CloseCode().has_value());
  EXPECT_FALSE(conn->WriteText("late").ok());
  conn->Close(1000);  // a second close does nothing
}

TEST_F(WebSocketDialTest, ConcurrentWritersDoNotInterleave) {
  auto conn = Dial(service_.Url());
  ASSERT_TRUE(conn);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t));
        EXPECT_TRUE(conn->WriteText(text).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(service_.WaitForMessages(kThreads * kEach));
  for (const auto& m : service_.Messages()) {
    char letter = static_cast<char>('a' + (m.text[0] - '0'));
    EXPECT_EQ(m.text.size(), 3002u);
    EXPECT_EQ(m.text.find_first_not_of(letter, 2), std::string::npos);
  }
  conn->Close(1000);
}

TEST_F(WebSocketDialTest, HandshakeTimesOutAndCanBeCancelled) {
  SilentListener silent;
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/";

  WebSocketDialOptions options;
  options.handshake_timeout = std::chrono::milliseconds(200);
  DialFailure failure;
  EXPECT_FALSE(Dial(url, &failure, options));
  EXPECT_NE(failure.error.message().find("timed out"), std::string::npos) << failure.error.message();

  auto cancel = core::Context::Create();
  std::thread canceller([&] {
    // The dial is connected and waits for the upgrade answer.
    testing::Eventually([&] { return silent.Accepted() >= 2; });
    cancel->Cancel();
  });
  EXPECT_FALSE(DialWebSocket(MustParse(url), WebSocketDialOptions{}, cancel, failure));
  canceller.join();
  EXPECT_EQ(failure.error.message(), "connection attempt cancelled");
}

// A peer that stops reading once it gets "stall": its message handler holds
// the connection until Release (or, so that a failing test cannot hang, 15 s).
class StallingPeer {
 public:
  StallingPeer() : server_(HttpServer::Create()), released_(release_.get_future().share()) {
    WebSocketHandlers handlers;
    handlers.on_message = [released = released_](const std::shared_ptr<ServerWebSocket>&, const std::string& text) {
      if (text == "stall") released.wait_for(std::chrono::seconds(15));
    };
    server_->HandleWebSocket("/", handlers);
    ok_ = server_->Listen("127.0.0.1", 0, 2).ok();
  }
  ~StallingPeer() {
    Release();
    server_->Stop();
  }
  bool ok() const { return ok_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/"; }
  void Release() { std::call_once(once_, [this] { release_.set_value(); }); }

 private:
  std::shared_ptr<HttpServer> server_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag once_;
  bool ok_ = false;
};

TEST(WebSocketWriteLimitTest, APeerThatStopsReadingEndsTheConnection) {
  struct Case {
    const char* name;
    std::size_t max_pending_bytes;
    std::chrono::milliseconds write_timeout;
    int writers;  // threads writing 256 KiB messages at once
    const char* error;
  };
  const Case cases[] = {
      {"a write that does not finish in time", 64 << 20, std::chrono::milliseconds(300), 1, "write timed out"},
      {"writers piling up past the cap", 1 << 20, std::chrono::seconds(60), 6, "exceed the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingPeer peer;
    ASSERT_TRUE(peer.ok());
    WebSocketDialOptions options;
    options.max_pending_bytes = c.max_pending_bytes;
    options.write_timeout = c.write_timeout;
    DialFailure failure;
    auto conn = DialWebSocket(MustParse(peer.Url()), options, nullptr, failure);
    ASSERT_TRUE(conn) << failure.error.message();
    ASSERT_TRUE(conn->WriteText("stall").ok());

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> writers;
    for (int t = 0; t < c.writers; ++t) {
      writers.push_back(std::async(std::launch::async, [&] {
        const std::string message(256 * 1024, 'w');
        for (int i = 0; i < 400; ++i) {  // at most 100 MiB
          if (auto written = conn->WriteText(message); !written.ok()) return written.error().message();
        }
        return std::string("every write went through");
      }));
    }
    std::vector<std::string> errors;
    for (auto& writer : writers) errors.push_back(writer.get());
    const auto took = std::chrono::steady_clock::now() - started;
    peer.Release();
    EXPECT_LT(took, std::chrono::seconds(10)) << "the writers waited for the peer instead of ending the connection";
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(c.error) != std::string::npos; }))
        << errors.front();
    for (const auto& e : errors) EXPECT_NE(e, "every write went through");
    EXPECT_FALSE(conn->WriteText("after the end").ok());
    EXPECT_FALSE(conn->Read().ok());
  }
}

// TLS and proxies: a certificate made for this run, trusted through SSL_CERT_FILE.
class WebSocketTlsTest : public WebSocketDialTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("skelda-ws-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto certificate = testing::GenerateTestCertificate(dir_.string(), kHost);
    ASSERT_TRUE(certificate.ok()) << certificate.error().message();
    certificate_ = *certificate;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    WebSocketDialTest::SetUp();
    if (const char* saved = std::getenv("SSL_CERT_FILE")) saved_cert_file_ = saved;
    setenv("SSL_CERT_FILE", certificate_.cert_file.c_str(), 1);
    terminator_ = std::make_unique<TlsTerminator>(certificate_, service_.Port());
    ASSERT_TRUE(terminator_->Start().ok());
    ASSERT_TRUE(proxy_.Start().ok());
  }
  void TearDown() override {
    if (saved_cert_file_) {
      setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  std::string TlsPort() const { return std::to_string(terminator_->Port()); }

  static constexpr const char* kHost = "remote.skelda.test";
  static inline std::filesystem::path dir_;
  static inline testing::TestCertificate certificate_;
  std::optional<std::string> saved_cert_file_;
  std::unique_ptr<TlsTerminator> terminator_;
  ConnectProxy proxy_;
};

TEST_F(WebSocketTlsTest, SecureConnectionToATrustedCertificate) {
  DialFailure failure;
  auto conn = Dial("wss://127.0.0.1:" + TlsPort() + "/?sessionid=X-tm", &failure);
  ASSERT_TRUE(conn) << failure.error.message();
  ASSERT_TRUE(conn->WriteText("over tls").ok());
  ASSERT_TRUE(service_.WaitForMessages(1));
  EXPECT_EQ(service_.Messages()[0].text, "over tls");
  service_.SendPing();
  auto text = conn->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"type":"ping"})");
  conn->Close(1000);
}

TEST_F(WebSocketTlsTest, RefusesAnUntrustedCertificateAndAWrongHostName) {
  DialFailure failure;
  // "localhost" is not among the certificate's names.
  EXPECT_FALSE(Dial("wss://localhost:" + TlsPort() + "/", &failure));
  EXPECT_NE(failure.error.message().find("TLS handshake failed"), std::string::npos) << failure.error.message();

  auto other = std::filesystem::temp_directory_path() / ("skelda-ws-empty-" + std::to_string(getpid()) + ".pem");
  { std::ofstream(other.string()) << ""; }
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  EXPECT_FALSE(Dial("wss://127.0.0.1:" + TlsPort() + "/", &failure));
  EXPECT_NE(failure.error.message().find("TLS handshake failed"), std::string::npos) << failure.error.message();
  std::filesystem::remove(other);
  EXPECT_EQ(service_.Handshakes().size(), 0u);
}

TEST_F(WebSocketTlsTest, TunnelsThroughTheEnvironmentsProxy) {
  // The name does not resolve: only the proxy can reach it.
  env_.Set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy_.Port()));
  DialFailure failure;
  auto plain = Dial(std::string("ws://") + kHost + ":" + std::to_string(service_.Port()) + "/", &failure);
  ASSERT_TRUE(plain) << failure.error.message();
  ASSERT_TRUE(plain->WriteText("via proxy").ok());
  ASSERT_TRUE(service_.WaitForMessages(1));

  env_.Set("https_proxy", "http://user:pass@127.0.0.1:" + std::to_string(proxy_.Port()));
  proxy_.RequireAuthorization("Basic dXNlcjpwYXNz");
  auto secure = Dial(std::string("wss://") + kHost + ":" + TlsPort() + "/", &failure);
  ASSERT_TRUE(secure) << failure.error.message();
  ASSERT_TRUE(secure->WriteText("via proxy and tls").ok());
  ASSERT_TRUE(service_.WaitForMessages(2));

  auto tunnels = proxy_.Tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].target, std::string(kHost) + ":" + std::to_string(service_.Port()));
  EXPECT_EQ(tunnels[1].target, std::string(kHost) + ":" + TlsPort());
  EXPECT_EQ(tunnels[1].proxy_authorization, "Basic dXNlcjpwYXNz");

  // A dropped tunnel reads as an abnormal closure.
  proxy_.DropAll();
  EXPECT_FALSE(secure->Read().ok());
  EXPECT_EQ(secure->CloseCode(), std::optional<std::uint16_t>(1006));
  EXPECT_FALSE(plain->Read().ok());
  EXPECT_EQ(plain->CloseCode(), std::optional<std::uint16_t>(1006));
}

TEST_F(WebSocketTlsTest, ProxyRefusalIsReported) {
  env_.Set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy_.Port()));
  proxy_.RequireAuthorization("Basic c29tZW9uZTplbHNl");
  DialFailure failure;
  EXPECT_FALSE(Dial(std::string("wss://") + kHost + ":" + TlsPort() + "/", &failure));
  EXPECT_EQ(failure.error.message(), "proxy refused the tunnel: 407 Proxy Authentication Required");
  EXPECT_TRUE(failure.http_status.empty());
}

}  // namespace
}  // namespace skelda::net
