#include "net/http_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/eventually.h"
#include "fakes/temp_dir.h"
#include "fakes/tunnel_relays.h"
#include "net/http_server.h"

namespace skelda::net {
namespace {

using namespace std::chrono_literals;

// A loopback server that records requests and answers from a route table.
class Server {
 public:
  Server() : server_(HttpServer::Create()) {
    server_->HandleFallback([this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto it = routes_.find(request.path);
      return it == routes_.end() ? HttpResponse::Text(404, "not found") : it->second(request);
    });
  }
  ~Server() { server_->Stop(); }

  void Route(const std::string& path, HttpServer::Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  void Redirect(const std::string& path, int status, const std::string& location) {
    Route(path, [status, location](const HttpRequest&) {
      HttpResponse response = HttpResponse::Text(status, "moved");
      response.headers.emplace_back("Location", location);
      return response;
    });
  }
  void Start() { ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok()); }
  std::uint16_t Port() const { return server_->Port(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::shared_ptr<HttpServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpServer::Handler> routes_;
  std::vector<HttpRequest> requests_;
};

HttpResponse Echo(const HttpRequest& request) {
  HttpResponse response = HttpResponse::Text(202, request.method + " " + request.body);
  response.headers.emplace_back("X-Seen-Auth", request.Header("authorization"));
  return response;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Route("/echo", Echo);
    server_.Start();
  }
  Server server_;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndAnswersAnyStatus) {
  HttpClientRequest request;
  request.method = "PUT";
  request.url = server_.Url("/echo");
  request.headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  auto response = Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(response->body, R"(PUT {"a":1})");
  EXPECT_EQ(response->Header("x-seen-auth"), "Bearer abc");
  EXPECT_EQ(response->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->url, request.url);

  request.method = "GET";
  request.url = server_.Url("/missing");
  request.body.clear();
  response = Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 404);
}

TEST_F(HttpClientTest, ResponseSizeIsCapped) {
  server_.Route("/big", [](const HttpRequest&) { return HttpResponse::Text(200, std::string(10000, 'x')); });
  HttpClientRequest request;
  request.url = server_.Url("/big");
  request.max_response_bytes = 10000;
  ASSERT_TRUE(Do(request).ok());
  request.max_response_bytes = 9999;
  auto response = Do(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "response body larger than 9999 bytes");
}

TEST_F(HttpClientTest, TimeOutAndCancellation) {
  testing::SilentListener silent;
  HttpClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  request.timeout = 300ms;
  auto response = Do(request);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos) << response.error().message();

  request.timeout = 30s;
  auto ctx = core::Context::Create();
  std::thread canceller([ctx, &silent] {
    // The request is connected and waits for an answer that never comes.
    testing::Eventually([&] { return silent.Accepted() >= 2; });
    ctx->Cancel();
  });
  response = Do(request, ctx);
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "request cancelled");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  HttpClientRequest request;
  request.url = "file:///etc/hostname";
  EXPECT_FALSE(Do(request).ok());

  server_.Redirect("/to-file", 302, "file:///etc/hostname");
  request.url = server_.Url("/to-file");
  EXPECT_FALSE(Do(request).ok());
}

TEST_F(HttpClientTest, RedirectPolicies) {
  server_.Redirect("/a", 302, "/b");
  server_.Redirect("/b", 301, "/echo");
  server_.Redirect("/loop", 302, "/loop");

  HttpClientRequest request;
  request.url = server_.Url("/a");
  auto response = Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(response->url, server_.Url("/echo"));

  request.max_redirects = 0;
  response = Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->Header("location"), "/b");

  request.max_redirects = 1;
  response = Do(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "stopped after 1 redirects");

  request.max_redirects = 10;
  request.url = server_.Url("/loop");
  EXPECT_EQ(Do(request).error().message(), "stopped after 10 redirects");

  std::vector<RedirectInfo> seen;
  request.url = server_.Url("/a");
  request.redirect_hook = [&](const RedirectInfo& info) -> core::Result<RedirectDecision> {
    seen.push_back(info);
    return info.redirects_followed == 0 ? RedirectDecision::kFollow : RedirectDecision::kStop;
  };
  response = Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 301);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 302);
  EXPECT_EQ(seen[0].from_url, server_.Url("/a"));
  EXPECT_EQ(seen[0].to_url, server_.Url("/b"));
  EXPECT_EQ(seen[1].to_url, server_.Url("/echo"));

  request.redirect_hook = [](const RedirectInfo&) -> core::Result<RedirectDecision> {
    return core::Error("redirect refused");
  };
  EXPECT_EQ(Do(request).error().message(), "redirect refused");
}

TEST_F(HttpClientTest, RedirectStatusDecidesTheNextMethod) {
  struct Case {
    int status;
    std::string expected;  // what /echo saw
  };
  for (const Case& c : {Case{301, "GET "}, Case{302, "GET "}, Case{303, "GET "}, Case{307, "POST payload"},
                        Case{308, "POST payload"}}) {
    const std::string path = "/r" + std::to_string(c.status);
    server_.Redirect(path, c.status, "/echo");
    HttpClientRequest request;
    request.method = "POST";
    request.url = server_.Url(path);
    request.body = "payload";
    auto response = Do(request);
    ASSERT_TRUE(response.ok()) << c.status;
    EXPECT_EQ(response->body, c.expected) << c.status;
  }
}

TEST_F(HttpClientTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  Server other;
  other.Route("/echo", Echo);
  other.Start();
  server_.Redirect("/same", 302, "/echo");
  server_.Redirect("/away", 302, other.Url("/echo"));

  HttpClientRequest request;
  request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Other", "kept"}};
  request.url = server_.Url("/same");
  auto response = Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->Header("x-seen-auth"), "Bearer secret");

  request.url = server_.Url("/away");
  response = Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->Header("x-seen-auth"), "");
  auto seen = other.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("cookie"), "");
  EXPECT_EQ(seen[0].Header("x-other"), "kept");
}

TEST_F(HttpClientTest, HttpsTrustsSslCertFileAndUsesTheProxyFromTheEnvironment) {
  testing::TempDir dir;
  auto certificate = testing::GenerateTestCertificate(dir.path(), "tracker.skelda.invalid");
  ASSERT_TRUE(certificate.ok()) << certificate.error().message();
  testing::TlsTerminator tls(*certificate, server_.Port());
  ASSERT_TRUE(tls.Start().ok());
  testing::ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  testing::ScopedEnv https_proxy("https_proxy", nullptr), https_proxy_upper("HTTPS_PROXY", nullptr);
  testing::ScopedEnv all_proxy("ALL_PROXY", nullptr), all_proxy_lower("all_proxy", nullptr);

  HttpClientRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(tls.Port()) + "/echo";
  {
    testing::ScopedEnv cert_file("SSL_CERT_FILE", nullptr), cert_dir("SSL_CERT_DIR", nullptr);
    EXPECT_FALSE(Do(request).ok());  // a self-signed peer is not trusted by the system store
  }
  testing::ScopedEnv cert_file("SSL_CERT_FILE", certificate->cert_file.c_str());
  auto response = Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 202);

  testing::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start().ok());
  testing::ScopedEnv via_proxy("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  request.url = "https://tracker.skelda.invalid:" + std::to_string(tls.Port()) + "/echo";
  response = Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 202);
  auto tunnels = proxy.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "tracker.skelda.invalid:" + std::to_string(tls.Port()));
}

}  // namespace
}  // namespace skelda::net
