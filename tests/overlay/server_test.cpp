#include "overlay/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/eventually.h"
#include "core/strings.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "overlay/site_standin.h"

namespace skelda::overlay {
namespace {

using testing::Eventually;

constexpr const char* kUuidA = "6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b";
constexpr const char* kUuidB = "0c1d2e3f-4a5b-4f50-8a9b-6f1c2a3b1d2e";
constexpr const char* kUuidC = "11111111-2222-4333-8444-555555555555";
// 96 << 20 is 96 MiB, 100,663,296 bytes, sent as 1,536 pieces of 64 KiB.
constexpr std::size_t kLargeBody = 96u << 20;

// What the stand-in saw of the last request to /echo.
struct Seen {
  std::mutex mutex;
  std::map<std::string, std::string> headers;
  std::string target;
};

void RegisterSite(net::HttpServer& site, Seen& seen) {
  auto html = [](std::string body) {
    return [body](const net::HttpRequest&) { return net::HttpResponse::Text(200, body, "text/html; charset=utf-8"); };
  };
  // Two closing body tags with content after the first show that injection goes before the last
  // one.
  site.Handle("/two-bodies.html", html("<html><body>a</body><p>b</p></body></html>"));
  site.Handle("/no-body.html", html("<p>fragment"));
  site.Handle("/halden/map/extra", html("<p>site page</body>"));
  // Answers that must stay bodiless, each carrying an ETag header.
  for (auto [path, status] : {std::pair{"/not-modified.html", 304}, std::pair{"/no-content.html", 204}}) {
    site.Handle(path, [status](const net::HttpRequest&) {
      auto r = net::HttpResponse::Text(status, "", "text/html; charset=utf-8");
      r.headers.emplace_back("ETag", "\"v1\"");
      return r;
    });
  }
  site.Handle("/gzip.html", [](const net::HttpRequest&) {
    auto r = net::HttpResponse::Text(200, testing::GzipText("<body>zipped</body>"), "text/html");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  site.Handle("/broken-gzip.html", [](const net::HttpRequest&) {
    // Claims gzip but sends plain text, so decoding fails.
    auto r = net::HttpResponse::Text(200, "plainly not gzip</body>", "text/html");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  // Not HTML, carries framing headers the proxy must drop or extend, and claims gzip on a plain
  // body, showing that non-HTML is passed on without decoding.
  site.Handle("/framed.css", [](const net::HttpRequest&) {
    auto r = net::HttpResponse::Text(200, "body{}", "text/css");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  site.Handle("/echo", [&seen](const net::HttpRequest& r) {
    std::lock_guard lock(seen.mutex);
    seen.headers = r.headers;
    seen.target = r.target;
    return net::HttpResponse::Json(200, "{}");
  });
  // Anything else: a large binary body, produced piece by piece.
  site.HandleFallbackAsync([](const net::HttpRequest& r, std::shared_ptr<net::ResponseWriter> writer) {
    // Only /large.bin streams; every other unregistered path gets a 404.
    if (r.path != "/large.bin") return writer->Respond(net::HttpResponse::Text(404, "no such page"));
    // A detached thread writes the body, so the handler returns at once; the thread's copy of the
    // shared writer keeps it alive until Finish.
    std::thread([writer] {
      const std::string piece(64 * 1024, 'x');
      // Content-Length is declared up front. A false return from WriteHead or WriteBody stops the
      // thread, for example once the reader has gone.
      if (!writer->WriteHead(200, {{"Content-Type", "application/octet-stream"}}, kLargeBody)) return;
      for (std::size_t sent = 0; sent < kLargeBody; sent += piece.size()) {
        if (!writer->WriteBody(piece)) return;
      }
      writer->Finish();
    }).detach();
  });
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Resident and peak memory of this process, in bytes, from /proc.
std::size_t ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Lines look like "VmRSS:   1234 kB": stoull skips the spaces, stops at " kB", and the kB
    // count is turned into bytes. A missing key yields 0.
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}
#endif

// Sends raw bytes and answers everything the server wrote until it closed
// the connection (or the time-out).
std::string RawExchange(std::uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  // A failed connect returns an empty answer, which every caller's prefix check then rejects.
  if (ec) return {};
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  // Reads until the server closes or an error occurs; the result is ignored because the caller
  // only needs the bytes gathered so far.
  asio::async_read(socket, asio::dynamic_buffer(answer), [](boost::system::error_code, std::size_t) {});
  // Caps the exchange at five seconds, so a connection the server keeps open still returns what
  // arrived.
  context.run_for(std::chrono::seconds(5));
  return answer;
}

class OverlayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<testing::SiteStandIn>([this](net::HttpServer& s) { RegisterSite(s, seen_); });
    ASSERT_TRUE(site_->ok());
    StartOverlay(site_->Url());
  }
  void TearDown() override {
    if (server_) (void)server_->Stop();
  }

  void StartOverlay(const std::string& site_url) {
    ServerOptions options;
    // Port 0 picks a free port, which Port() reports.
    options.port = 0;
    options.site_url = site_url;
    options.assets_url = "https://assets.example";
    // The consent file sits under a Halden folder in the temp dir that the server has to create;
    // one test blocks it with a file.
    options.consent_file = dir_.File("Halden/cookie-consent-accepted");
    // Reaches the site as the x-halden-version header, checked in RequestRewrite.
    options.version = "9.8.7";
    server_ = Server::NewServer(options, log_);
    ASSERT_TRUE(server_->Start().ok());
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + path; }

  net::HttpClientResponse Request(const std::string& method, const std::string& path, net::HttpHeaders headers = {},
                                  std::string body = {}) {
    net::HttpClientRequest r;
    r.method = method;
    r.url = Url(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    // Raw bodies and no redirects, so tests see exactly what the overlay answered, compressed or
    // not.
    r.decode_content = false;
    r.max_redirects = 0;
    auto response = net::Do(r);
    // A transport failure is recorded as a test failure and an empty response returned, so the
    // caller's checks fail instead of crashing.
    EXPECT_TRUE(response.ok()) << (response.ok() ? "" : response.error().message());
    return response.ok() ? *response : net::HttpClientResponse{};
  }

  std::shared_ptr<net::WebSocketConnection> Dial(const std::string& origin, const std::string& path = "/ws",
                                                 std::string* refusal = nullptr) {
    auto url = net::ParseWebSocketUrl("ws://127.0.0.1:" + std::to_string(server_->Port()) + path);
    net::WebSocketDialOptions options;
    options.handshake_timeout = std::chrono::seconds(5);
    // Keeps any proxy configured in the environment out of loopback dials.
    options.proxy_from_environment = false;
    // An empty origin sends no Origin header at all.
    if (!origin.empty()) options.headers.emplace_back("Origin", origin);
    net::DialFailure failure;
    auto connection = net::DialWebSocket(*url, options, nullptr, failure);
    if (!connection && refusal) *refusal = failure.http_status;
    return connection;
  }

  // Reads messages until one of `type` arrives.
  core::Json ReadUntil(net::WebSocketConnection& c, const std::string& type) {
    for (;;) {
      auto text = c.Read();
      // A read error returns JSON null, which never equals an expected value.
      if (!text.ok()) return nullptr;
      auto json = core::Json::parse(*text, nullptr, false);
      // Non-JSON text and other message types are skipped.
      if (json.is_object() && json.value("type", "") == type) return json;
    }
  }

  testing::TempDir dir_;
  Seen seen_;
  testing::RecordingLogger log_;
  std::unique_ptr<testing::SiteStandIn> site_;
  std::shared_ptr<Server> server_;
};

// ---- local routes -------------------------------------------------------------

TEST_F(OverlayServerTest, PageStateAndLibraryRoutes) {
  // The local map page is served as HTML with no-store.
  auto page = Request("GET", "/halden/map");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  EXPECT_NE(page.body.find("Tactical Map"), std::string::npos);

  // A POST to the state route is answered like a GET, and without an Origin no CORS header is
  // sent. The expected body fixes every empty default and the trailing newline.
  auto state = Request("POST", "/halden/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.Header("access-control-allow-origin"), "");
  EXPECT_EQ(state.body,
            R"({"currentMap":"","selfRemoteId":"","selfPosition":null,"partyPositions":{},)"
            R"("sharedWaypoints":{"active":false,"partyCode":"","clientId":"","waypoints":null}})"
            "\n");

  EXPECT_EQ(Request("GET", "/halden/lib/leaflet.js").status, 200);
  // A path that only begins with a route goes to the site.
  auto extra = Request("GET", "/halden/map/extra");
  EXPECT_EQ(extra.status, 200);
  EXPECT_NE(extra.body.find("site page"), std::string::npos);
}

// The state carries the remote ID and the party: another origin reads it only
// when it is one of the overlay's own loopback page origins.
TEST_F(OverlayServerTest, StateIsReadableAcrossOriginsOnlyByTheOverlaysOwnPages) {
  // Set so every answer's body can be checked for the ID.
  server_->SetSelfRemoteID("AB12");
  const std::string port = std::to_string(server_->Port());
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:" + port, true},
      {"http://127.0.0.1:" + port, true},
      {"http://127.0.0.2:" + port, true},  // the map window page in an app-mode browser
      {"skelda://skelda.localhost", true},
      {"https://evil.example", false},
      {site_->Url(), false},  // the web map site itself
      {"http://127.0.0.1:1", false},
      {"http://localhost.evil.example:" + port, false},
      {"https://localhost:" + port, false},
      {"null", false},
      {"*", false},
  };
  // Every origin gets 200 and the full state; only the allow-origin header differs, echoing the
  // origin when allowed and empty otherwise, and Vary: Origin is sent in both cases.
  for (const auto& c : cases) {
    auto state = Request("GET", "/halden/state", {{"Origin", c.origin}});
    EXPECT_EQ(state.status, 200) << c.origin;
    EXPECT_NE(state.body.find("AB12"), std::string::npos) << c.origin;
    EXPECT_EQ(state.Header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
    EXPECT_EQ(state.Header("vary"), "Origin") << c.origin;
  }
}

// An answer without a body (304, 204, any answer to HEAD) gets no injected
// script: the next answer on the same kept-alive connection starts right
// after its headers.
TEST_F(OverlayServerTest, BodilessAnswersStayBodilessOnAKeptAliveConnection) {
  struct Case {
    const char* method;
    const char* path;
    const char* status_line;
  } cases[] = {
      {"GET", "/not-modified.html", "HTTP/1.1 304 Not Modified\r\n"},
      {"GET", "/no-content.html", "HTTP/1.1 204 No Content\r\n"},
      {"HEAD", "/two-bodies.html", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    // Two requests are pipelined in one write. The second asks for close, so the server ends the
    // connection after answering it and RawExchange returns both answers.
    const std::string answer = RawExchange(
        server_->Port(), std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                             "GET /two-bodies.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    SCOPED_TRACE(answer);
    ASSERT_EQ(answer.rfind(c.status_line, 0), 0u) << c.path;
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = core::AsciiLower(answer.substr(0, head_end));
    // With neither chunked encoding nor a body, the second status line must start right after the
    // blank line.
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << c.path;
    // The 204 also carries no Content-Length; the 304 and HEAD answers are not checked for it.
    if (std::string(c.path) == "/no-content.html") {
      EXPECT_EQ(head.find("content-length"), std::string::npos);
    }
    // The next answer follows at once, with the script injected into its body.
    const std::string next = answer.substr(head_end + 4);
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.path;
    EXPECT_NE(next.find("<script"), std::string::npos) << c.path;
  }
}

TEST_F(OverlayServerTest, RemoteIdCapture) {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::string captured;
  server_->OnRemoteIDCaptured([&](const std::string& id) {
    std::lock_guard lock(mutex);
    captured = id;
    ++calls;
  });
  // The preflight gets wildcard CORS, and every later answer, errors included, carries the same
  // wildcard.
  auto options = Request("OPTIONS", "/halden/capture-id");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.Header("access-control-allow-methods"), "POST, OPTIONS");
  EXPECT_EQ(options.Header("access-control-allow-headers"), "Content-Type");
  EXPECT_EQ(options.Header("access-control-allow-origin"), "*");

  struct Case {
    const char* method;
    const char* origin;
    const char* body;
    int status;
    const char* answer;
  };
  // A foreign origin gets 403. An empty or non-string sessionId, a body that is not JSON, or an ID
  // containing & and = gets 400, and GET gets 405. None of these reach the callback.
  const Case cases[] = {
      {"POST", "https://evil.test", R"({"sessionId":"EVIL"})", 403, "forbidden\n"},
      {"POST", "", R"({"sessionId":""})", 400, "bad request\n"},
      {"POST", "", "not json", 400, "bad request\n"},
      {"POST", "", R"({"sessionId":7})", 400, "bad request\n"},
      {"POST", "", R"({"sessionId":"AB12&connection=EVIL"})", 400, "bad request\n"},
      {"GET", "", "", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    net::HttpHeaders headers = {{"Content-Type", "application/json"}};
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    auto r = Request(c.method, "/halden/capture-id", headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  }
  EXPECT_EQ(calls.load(), 0);

  // A loopback origin on any port is accepted.
  auto ok = Request("POST", "/halden/capture-id", {{"Origin", "http://localhost:1234"}}, R"({"sessionId":"AB12"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(calls.load(), 1);  // ran before the answer
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(captured, "AB12");
  }
  EXPECT_TRUE(log_.HasLine("info", "Captured Remote ID from map: AB12"));
}

TEST_F(OverlayServerTest, CookieConsentIsCheckedRememberedAndCarriedToPages) {
  struct Case {
    const char* method;
    const char* flag;
    const char* origin;
    int status;
  };
  // Refused: the flag "true" even from [::1], the flag "1" from a foreign origin, no flag at all,
  // and any GET, which is 405.
  const Case refused[] = {
      {"POST", "true", "http://[::1]:8080", 403},
      {"POST", "1", "https://evil.test", 403},
      {"POST", "", "", 403},
      {"GET", "1", "", 405},
  };
  for (const auto& c : refused) {
    net::HttpHeaders headers;
    if (*c.flag) headers.emplace_back("X-Halden-Accept-Cookies", c.flag);
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(Request(c.method, "/halden/accept-cookies", headers).status, c.status) << c.flag << " " << c.origin;
  }
  EXPECT_FALSE(server_->CookiesAccepted());
  // Before consent, proxied HTML carries no cookie.
  EXPECT_EQ(Request("GET", "/two-bodies.html").Header("set-cookie"), "");

  auto accepted = Request("POST", "/halden/accept-cookies",
                          {{"X-Halden-Accept-Cookies", "1"}, {"Origin", "http://[::1]:8080"}});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "{\"status\":\"ok\"}");
  // Max-Age 31536000 is 365 days in seconds.
  const std::string cookie = "CookieConsent=true; Path=/; Max-Age=31536000; Secure; SameSite=None; Partitioned";
  EXPECT_EQ(accepted.Header("set-cookie"), cookie);
  // The consent is persisted as "1" in the consent file.
  EXPECT_EQ(dir_.Read("Halden/cookie-consent-accepted"), "1");
  EXPECT_EQ(Request("GET", "/two-bodies.html").Header("set-cookie"), cookie);
  EXPECT_EQ(Request("GET", "/framed.css").Header("set-cookie"), "");  // HTML only

  // The next run starts with the consent.
  (void)server_->Stop();
  // A new server using the same file starts out accepted.
  StartOverlay(site_->Url());
  EXPECT_TRUE(server_->CookiesAccepted());
}

TEST_F(OverlayServerTest, ConsentThatCannotBeStoredHoldsForThisRun) {
  // A file named Halden blocks creating the folder, so storing the consent fails.
  dir_.Write("Halden", "a file where the folder should be");
  // Sent without an Origin, which passes the origin check.
  auto accepted = Request("POST", "/halden/accept-cookies", {{"X-Halden-Accept-Cookies", "1"}});
  EXPECT_EQ(accepted.status, 200);
  // The write failure is logged, yet consent holds in memory for this run.
  EXPECT_TRUE(server_->CookiesAccepted());
  EXPECT_TRUE(log_.Contains("Failed to persist cookie consent: "));
}

// ---- WebSocket ----------------------------------------------------------------

TEST_F(OverlayServerTest, WebSocketOriginRules) {
  const std::string port = std::to_string(server_->Port());
  struct Case {
    std::string origin;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"http://localhost:" + port, true},
      {"http://127.0.0.1:" + port, true},
      {"https://" + site_->HostField(), true},
      {"skelda://skelda.localhost", true},
      {"http://localhost", false},
      {"https://localhost:" + port, false},
      {"http://[::1]:" + port, false},
      {"https://evil.test", false},
      {"http://localhost:" + port + "/?q=1", false},
  };
  for (const auto& c : cases) {
    std::string refusal;
    auto connection = Dial(c.origin, "/ws", &refusal);
    EXPECT_EQ(connection != nullptr, c.accepted) << c.origin;
    if (!c.accepted) {
      // Refusals arrive as an HTTP 403 during the handshake, and each is logged.
      EXPECT_NE(refusal.find("403"), std::string::npos) << c.origin << " " << refusal;
    }
    if (connection) connection->Close();
  }
  EXPECT_TRUE(log_.Contains("Failed to upgrade overlay connection: "));
}

TEST_F(OverlayServerTest, NewPageGetsFullStateAndEveryBroadcast) {
  server_->SetCurrentMap("woods");
  // A broadcast before any page connects still updates the stored state, which a new page receives
  // in its first fullState.
  server_->Broadcast(core::Json::parse(
      R"({"type":"partyPosition","data":{"remoteId":"P1","displayName":"Ann","map":"woods","position":{"x":1,"y":2,"z":3},"rotation":90}})"));
  auto page = Dial("");
  ASSERT_TRUE(page);
  auto full = ReadUntil(*page, "fullState");
  EXPECT_EQ(full["currentMap"], "woods");
  EXPECT_EQ(full["partyPositions"]["P1"]["displayName"], "Ann");
  EXPECT_EQ(full["partyPositions"]["P1"]["position"]["z"], 3);
  EXPECT_TRUE(log_.WaitFor("Overlay client connected (total: 1)"));

  // partyMemberLeft is relayed and also removes the member from the stored snapshot.
  server_->Broadcast(core::Json{{"type", "partyMemberLeft"}, {"data", {{"remoteId", "P1"}}}});
  EXPECT_EQ(ReadUntil(*page, "partyMemberLeft")["data"]["remoteId"], "P1");
  EXPECT_TRUE(server_->Snapshot()["partyPositions"].empty());

  // A message that cannot be written as JSON is refused whole.
  server_->Broadcast(core::Json{{"type", "position"}, {"data", {{"x", std::nan("")}}}});
  // A NaN cannot be written as JSON, so the message is logged and dropped; the next message the
  // page reads is the mapChange below.
  EXPECT_TRUE(log_.Contains("Failed to marshal overlay message: "));
  server_->SetCurrentMap("");
  // Clearing the map still sends a mapChange with an empty map.
  EXPECT_EQ(ReadUntil(*page, "mapChange")["map"], "");
  page->Close();
  EXPECT_TRUE(log_.WaitFor("Overlay client disconnected (remaining: 0)"));
}

TEST_F(OverlayServerTest, SelfPositionAndRemoteIdRules) {
  server_->SetSelfRemoteID("AB12");
  server_->Broadcast(core::Json::parse(
      R"({"type":"selfPosition","data":{"remoteId":"CD34","displayName":"Me","map":"customs","position":{"x":1,"y":2,"z":3},"rotation":5}})"));
  auto snapshot = server_->Snapshot();
  // A selfPosition record replaces the stored self remote ID with its own, here CD34 over AB12.
  EXPECT_EQ(snapshot["selfRemoteId"], "CD34");
  EXPECT_EQ(snapshot["selfPosition"]["map"], "customs");
  server_->SetSelfRemoteID("CD34");
  EXPECT_FALSE(server_->Snapshot()["selfPosition"].is_null());
  server_->SetSelfRemoteID("EF56");
  // Setting the same ID keeps the stored self position; setting a different one drops it.
  EXPECT_TRUE(server_->Snapshot()["selfPosition"].is_null());
  // Records without a usable remote ID change nothing.
  server_->Broadcast(core::Json::parse(R"({"type":"partyPosition","data":{"remoteId":""}})"));
  server_->Broadcast(core::Json::parse(R"({"type":"partyPosition","data":"P1"})"));
  server_->Broadcast(core::Json::parse(R"(["partyPosition"])"));
  EXPECT_TRUE(server_->Snapshot()["partyPositions"].empty());
}

TEST_F(OverlayServerTest, InactiveSharedWaypointsAreSentEmpty) {
  auto page = Dial("");
  ASSERT_TRUE(page);
  ReadUntil(*page, "fullState");
  SharedWaypointState state;
  state.active = false;
  state.party_code = "123456";
  state.client_id = kUuidA;
  state.waypoints.push_back(Waypoint{kUuidA, kUuidB, "Ann", "AB12", "woods", 1, 2, 3});
  // While inactive, the party code, client ID and waypoints are withheld and sent blank, whatever
  // the state holds.
  server_->SetSharedWaypoints(state);
  EXPECT_EQ(ReadUntil(*page, "sharedWaypointState")["data"].dump(),
            R"({"active":false,"partyCode":"","clientId":"","waypoints":null})");
}

TEST_F(OverlayServerTest, WaypointRequests) {
  std::mutex mutex;
  std::vector<WaypointAction> relayed;
  server_->OnWaypointAction([&](const WaypointAction& a) {
    std::lock_guard lock(mutex);
    relayed.push_back(a);
  });
  auto page = Dial("");
  ASSERT_TRUE(page);
  ReadUntil(*page, "fullState");

  // Every create frame carries a forged partyCode, which must not reach the callback.
  auto create = [](const std::string& request_id, const std::string& id, const std::string& extra) {
    return R"({"type":"waypointCreate","requestId":")" + request_id + R"(","id":")" + id +
           R"(","map":"customs","partyCode":"forged",)" + extra + "}";
  };
  struct Case {
    std::string frame;
    std::string error;
  };
  // Validation runs before the party check. A bad ID, an out-of-range number or an x past the
  // limit gets its own error. An x of exactly 10,000,000 passes validation and then fails only for
  // the missing party, as a delete does.
  const Case answered[] = {
      {create(kUuidA, "nope", R"("x":1,"z":1,"number":1)"), "Invalid waypoint ID"},
      {create(kUuidA, kUuidB, R"("x":1,"z":1,"number":0)"), "Invalid waypoint position"},
      {create(kUuidA, kUuidB, R"("x":1,"z":1,"number":10000)"), "Invalid waypoint position"},
      {create(kUuidA, kUuidB, R"("x":10000000.01,"z":1,"number":5)"), "Invalid waypoint position"},
      {create(kUuidA, kUuidB, R"("x":10000000,"z":1,"number":5)"), "Join your Skelda party before sharing waypoints"},
      {R"({"type":"waypointDelete","requestId":")" + std::string(kUuidA) + R"(","id":")" + kUuidB + R"("})",
       "Join your Skelda party before sharing waypoints"},
  };
  // Frames that get no answer at all; each is followed by one that does, and
  // the answer read next must belong to the latter.
  const std::string unanswered[] = {
      create("not-a-uuid", "nope", R"("x":1,"z":1,"number":1)"),
      R"({"type":"waypointMove","requestId":")" + std::string(kUuidC) + R"("})",
      "{not json",
      R"({"type":"waypointCreate","requestId":")" + std::string(kUuidC) + R"(","number":1.5})",
  };
  for (const auto& c : answered) {
    ASSERT_TRUE(page->WriteText(c.frame).ok());
    auto result = ReadUntil(*page, "waypointActionResult");
    EXPECT_EQ(result["requestId"], kUuidA) << c.frame;
    EXPECT_EQ(result["error"], c.error) << c.frame;
  }
  for (const auto& frame : unanswered) {
    ASSERT_TRUE(page->WriteText(frame).ok());
    // answered[0] is always answered with requestId kUuidA, so any reply to the frame before it
    // would carry another requestId and fail the check.
    ASSERT_TRUE(page->WriteText(answered[0].frame).ok());
    EXPECT_EQ(ReadUntil(*page, "waypointActionResult")["requestId"], kUuidA) << frame;
  }

  // With an active hosted party the action goes to the callback, party code
  // replaced, and nothing is answered until the result comes.
  SharedWaypointState party;
  party.active = true;
  party.party_code = "654321";
  party.client_id = kUuidB;
  server_->SetSharedWaypoints(party);
  // With the party active, a valid create is relayed to the callback instead of answered.
  ASSERT_TRUE(page->WriteText(create(kUuidC, kUuidB, R"("x":-3.5,"z":4,"number":12)")).ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return relayed.size() == 1;
  }));
  {
    std::lock_guard lock(mutex);
    // The stored party code has replaced the forged one.
    EXPECT_EQ(relayed[0].party_code, "654321");
    EXPECT_EQ(relayed[0].request_id, kUuidC);
    EXPECT_EQ(relayed[0].x, -3.5);
    EXPECT_EQ(relayed[0].number, 12);
  }
  // An empty error means success, and the result is still sent with an empty error field.
  server_->WaypointActionResult(kUuidC, "");
  auto result = ReadUntil(*page, "waypointActionResult");
  EXPECT_EQ(result.dump(), R"({"type":"waypointActionResult","requestId":")" + std::string(kUuidC) + R"(","error":""})");
}

TEST_F(OverlayServerTest, OversizedFrameClosesOnlyItsOwnPage) {
  auto big = Dial("");
  auto other = Dial("");
  ASSERT_TRUE(big && other);
  ReadUntil(*big, "fullState");
  ReadUntil(*other, "fullState");
  ASSERT_TRUE(Eventually([&] { return server_->ClientCount() == 2; }));
  // 19 bytes of prefix, 4075 of padding and 2 closing bytes make exactly 4096, the largest frame
  // accepted.
  const std::string exactly = R"({"type":"x","pad":")" + std::string(4096 - 21, 'p') + "\"}";
  ASSERT_EQ(exactly.size(), 4096u);
  ASSERT_TRUE(big->WriteText(exactly).ok());
  server_->SetCurrentMap("woods");
  EXPECT_EQ(ReadUntil(*big, "mapChange")["map"], "woods");  // 4096 bytes are fine
  // One byte more makes the server close this page's connection, while the other page keeps
  // receiving.
  ASSERT_TRUE(big->WriteText(exactly + " ").ok());
  EXPECT_FALSE(big->Read().ok());
  EXPECT_TRUE(Eventually([&] { return server_->ClientCount() == 1; }));
  EXPECT_EQ(ReadUntil(*other, "mapChange")["map"], "woods");
  server_->SetCurrentMap("customs");
  EXPECT_EQ(ReadUntil(*other, "mapChange")["map"], "customs");
}

TEST_F(OverlayServerTest, UpgradeAtTheRootIsTheOverlaySocketOnlyWhenSpelledExactly) {
  // An upgrade at "/" opens the overlay socket, just as /ws does.
  auto root = Dial("", "/");
  ASSERT_TRUE(root);
  EXPECT_FALSE(ReadUntil(*root, "fullState").is_null());
  root->Close();

  // An upgrade request to any other path is proxied as a plain request: the site answers 200 and
  // never sees the Upgrade header. Connection: close ends the exchange.
  const std::string request =
      "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string answer = RawExchange(server_->Port(), request);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.headers.count("upgrade"), 0u);
}

// ---- proxy --------------------------------------------------------------------

TEST_F(OverlayServerTest, HtmlPagesGetTheScriptAndAnHonestLength) {
  struct Case {
    const char* path;
    const char* before;  // text that must come right before the script
    bool script_last;
  };
  const Case cases[] = {
      {"/two-bodies.html", "<p>b</p>", false},
      {"/no-body.html", "<p>fragment", true},
      {"/gzip.html", "<body>zipped", false},
  };
  for (const auto& c : cases) {
    // The client offers gzip, yet HTML comes back decoded, with Content-Length recomputed for the
    // injected body.
    auto r = Request("GET", c.path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("content-encoding"), "") << c.path;
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size())) << c.path;
    const auto at = r.body.find("<script>");
    ASSERT_NE(at, std::string::npos) << c.path;
    // Takes the text just before the script, as long as the expected text.
    EXPECT_EQ(r.body.substr(0, at).substr(at - std::string(c.before).size()), c.before) << c.path;
    // Only the page without a body tag ends with the script.
    EXPECT_EQ(r.body.ends_with("</script>"), c.script_last) << c.path;
    EXPECT_NE(r.body.find("_haldenPartyInjected"), std::string::npos);
  }
  // A page that only claims to be gzip passes unchanged, without the script.
  auto broken = Request("GET", "/broken-gzip.html", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(broken.body, "plainly not gzip</body>");
  EXPECT_EQ(broken.Header("content-encoding"), "gzip");
}

TEST_F(OverlayServerTest, FramingHeadersOnEveryResponse) {
  auto r = Request("GET", "/framed.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body{}");  // not HTML: unchanged, still marked compressed
  EXPECT_EQ(r.Header("content-encoding"), "gzip");
  EXPECT_EQ(r.Header("x-frame-options"), "");
  std::vector<std::string> policies;
  for (const auto& [name, value] : r.headers) {
    if (name == "content-security-policy") policies.push_back(value);
  }
  EXPECT_EQ(policies, (std::vector<std::string>{
                          "default-src 'self'",
                          "frame-ancestors 'self' http://skelda.localhost https://skelda.localhost http://127.0.0.2:" +
                              std::to_string(server_->Port())}));
}

TEST_F(OverlayServerTest, RequestRewrite) {
  struct Case {
    net::HttpHeaders headers;
    std::string accept_encoding;
    std::string referer;  // empty: none sent
  };
  const std::string site = site_->Url();
  // Accept-Encoding is reduced to gzip or identity by the AcceptsGzip rule, and a missing header
  // counts as identity. A loopback Referer is rewritten to the site even on a port other than the
  // overlay's, while a foreign one passes.
  const Case cases[] = {
      {{{"Accept-Encoding", "gzip;q=0"}}, "identity", ""},
      {{{"Accept-Encoding", "*"}}, "gzip", ""},
      {{{"Accept-Encoding", "br"}}, "identity", ""},
      {{{"Accept-Encoding", "*;q=0, gzip"}}, "gzip", ""},
      {{{"Accept-Encoding", "gzip;q=0, *"}}, "identity", ""},
      {{}, "identity", ""},
      {{{"Referer", "http://localhost:44444/map/woods?connection=AB12"}}, "identity",
       site + "/map/woods?connection=AB12"},
      {{{"Referer", "https://elsewhere.test/x"}}, "identity", "https://elsewhere.test/x"},
  };
  for (const auto& c : cases) {
    net::HttpHeaders headers = c.headers;
    headers.emplace_back("Origin", "http://localhost:44444");
    auto r = Request("GET", "/echo?a=1&b=%20", headers);
    EXPECT_EQ(r.status, 200);
    std::lock_guard lock(seen_.mutex);
    // The target, including its percent escape, reaches the site unchanged.
    EXPECT_EQ(seen_.target, "/echo?a=1&b=%20");
    EXPECT_EQ(seen_.headers["accept-encoding"], c.accept_encoding);
    EXPECT_EQ(seen_.headers.count("referer") ? seen_.headers["referer"] : "", c.referer);
    // The browser's Origin is stripped, the version header is added and Host is set to the site's.
    EXPECT_EQ(seen_.headers.count("origin"), 0u);
    EXPECT_EQ(seen_.headers["x-halden-version"], "9.8.7");
    EXPECT_EQ(seen_.headers["host"], site_->HostField());
  }
  // OPTIONS is answered here and never forwarded.
  auto preflight = Request("OPTIONS", "/echo");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("access-control-allow-origin"), "*");
}

TEST_F(OverlayServerTest, ProxyOnlyEverReachesTheConfiguredSite) {
  // Whatever the target form and the headers say, the request lands on the
  // stand-in with the site's own host.
  const std::string attempts[] = {
      "GET http://evil.test/echo?via=absolute HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n",
      "GET //evil.test/echo HTTP/1.1\r\nHost: evil.test\r\nX-Forwarded-Host: evil.test\r\nConnection: close\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: evil.test:443\r\nConnection: close\r\n\r\n",
  };
  // seen_ is cleared first, so a request that never reached /echo leaves it empty.
  for (const auto& attempt : attempts) {
    {
      std::lock_guard lock(seen_.mutex);
      seen_.headers.clear();
      seen_.target.clear();
    }
    std::string answer = RawExchange(server_->Port(), attempt);
    std::lock_guard lock(seen_.mutex);
    // An absolute-form target, a scheme-relative path, a forwarding header or a foreign Host: any
    // 200 must have come from /echo carrying the site's Host.
    if (answer.rfind("HTTP/1.1 200", 0) == 0) {
      EXPECT_EQ(seen_.headers["host"], site_->HostField()) << attempt;
    } else {
      // Not the stand-in's /echo: still answered by the stand-in (its 404) or refused here.
      EXPECT_TRUE(seen_.target.empty()) << attempt;
    }
  }
}

TEST_F(OverlayServerTest, LargeBodiesStreamThrough) {
  net::HttpClientRequest r;
  r.url = Url("/large.bin");
  r.decode_content = false;
  // 100 seconds leaves room for 96 MiB on a slow machine.
  r.timeout = std::chrono::seconds(100);
  std::size_t received = 0;
  int status = 0;
  std::string length;
  net::HttpStreamHandlers handlers;
  handlers.on_head = [&](int s, const net::HttpHeaders& headers) {
    status = s;
    for (const auto& [n, v] : headers) {
      if (n == "content-length") length = v;
    }
    return true;
  };
  // Counts the bytes without keeping them, so the client holds no copy of the body.
  handlers.on_body = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  // The peak memory is read from /proc, so only on Linux, and means nothing under a sanitizer.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
  // Resident size just before the request, in bytes.
  const std::size_t before = ProcStatus("VmRSS");
#endif
  ASSERT_TRUE(net::DoStreaming(r, handlers).ok());
  EXPECT_EQ(status, 200);
  // The declared length is passed through unchanged.
  EXPECT_EQ(length, std::to_string(kLargeBody));
  EXPECT_EQ(received, kLargeBody);
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The growth of the peak over that baseline must stay below a quarter of the body, 24 MiB.
  const std::size_t peak = ProcStatus("VmHWM");
  // The proxy holds a few pieces at a time, not the body.
  EXPECT_LT(peak > before ? peak - before : 0, kLargeBody / 4) << "before " << before << " peak " << peak;
#endif
}

TEST_F(OverlayServerTest, SiteDownIsAProxyError) {
  // Binds a free port and then closes it, so nothing listens there afterwards.
  auto closed = net::HttpServer::Create();
  ASSERT_TRUE(closed->Listen("127.0.0.1", 0).ok());
  const std::uint16_t port = closed->Port();
  closed->Stop();
  (void)server_->Stop();
  // The overlay is restarted against that dead port.
  StartOverlay("https://127.0.0.1:" + std::to_string(port));
  auto r = Request("GET", "/map/customs");
  // The failed connection becomes a 502 with a fixed body and is logged.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "proxy error\n");
  EXPECT_TRUE(log_.Contains("Tarkov proxy error: "));
  // The local routes still work.
  EXPECT_EQ(Request("GET", "/halden/map").status, 200);
}

TEST_F(OverlayServerTest, ListeningOnATakenPortFailsAndIsLogged) {
  ServerOptions options;
  // Reuses the running overlay's port, so the second Start cannot bind; both servers log to log_.
  options.port = server_->Port();
  auto second = Server::NewServer(options, log_);
  EXPECT_FALSE(second->Start().ok());
  EXPECT_TRUE(log_.Contains("Overlay server error: "));
}

}  // namespace
}  // namespace skelda::overlay
