// The overlay server inside the App: started with the App and stopped with it,
// the captured remote ID, waypoint requests and their answers, and the hosted
// party's state drawn on the overlay pages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "app/app.h"
#include "app/app_harness.h"
#include "bridge/registry.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "net/http_client.h"
#include "net/ws_client.h"

namespace skelda::app {
namespace {

using core::Json;
using testing::TempDir;

// The IDs are UUID-shaped. That lets kRequestId and kWaypointId pass the App's ID checks, unlike
// the "not-a-uuid" and "w1" values used below. kOwnerId is the client ID that every member,
// waypoint and state built here carries.
constexpr const char* kRequestId = "6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b";
constexpr const char* kWaypointId = "0c1d2e3f-4a5b-4f50-8a9b-6f1c2a3b1d2e";
constexpr const char* kOwnerId = "11111111-2222-4333-8444-555555555555";

// One hosted-party member owned by kOwnerId on customs. Its default y and z are integers, which
// the partyPosition message later shows as 2.0 and -3.0. Passing nullptr as the position gives a
// member with no position.
Json Member(const std::string& remote_id, Json position = Json{{"x", 1.5}, {"y", 2}, {"z", -3}, {"rotation", 90}},
            const std::string& name = "Scav") {
  return Json{{"clientId", kOwnerId}, {"remoteId", remote_id}, {"displayName", name}, {"currentMap", "customs"},
              {"position", std::move(position)}};
}

// Every waypoint built here has the same kWaypointId, so a list of them repeats one ID. Only x and
// the map vary, to reach the range and map checks.
Json Waypoint(double x = 10, const std::string& map = "woods") {
  return Json{{"id", kWaypointId}, {"ownerId", kOwnerId}, {"ownerName", "Scav"}, {"remoteId", "AB12"},
              {"map", map},        {"x", x},              {"z", -20},            {"number", 3}};
}

// The argument ApplyHostedPartyState takes. isHost is always true and the party code is fixed;
// active false models leaving the party.
Json State(Json members, Json waypoints = Json::array(), bool active = true) {
  return Json{{"active", active}, {"isHost", true}, {"partyCode", "123456"}, {"members", std::move(members)},
              {"clientId", kOwnerId}, {"waypoints", std::move(waypoints)}};
}

// Builds the App on a config holding remote ID AB12 and binds its methods to registry_. Tests call
// those methods directly and reach the overlay server over real HTTP and WebSocket on the port the
// App reports.
class AppOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at a fresh temp dir so nothing is read from or written to the real home during
    // the test.
    setenv("HOME", home_.path().c_str(), 1);
    // The App reads this config in Startup, so it must exist before Start. AB12 is the first
    // selfRemoteId the overlay reports.
    dir_.Write("config.json", R"({"remoteId":"AB12","partySettings":{"displayName":"Me"}})");
  }
  void TearDown() override {
    // Pages are closed before the App shuts down. Shutdown runs only when a test has not already
    // reset app_.
    for (auto& page : pages_) page->Close();
    if (app_) app_->Shutdown();
  }
  // Kept out of SetUp so a test can change services_, such as the overlay port, before the App is
  // built.
  void Start() {
    app_ = std::make_unique<App>(dir_.path(), services_);
    app_->BindMethods(registry_);
    app_->Startup(&events_);
  }
  core::Result<Json> Call(const std::string& method, Json args) { return registry_.Call(method, args); }

  std::string Url(const std::string& path) const {
    // Meaningful only after Start and while the overlay runs. When the server failed to start the
    // port is 0, and requests to this URL fail.
    return "http://127.0.0.1:" + std::to_string(app_->OverlayPort()) + path;
  }
  // A transport failure fails the test but still returns an empty response, so callers can read
  // status without a check.
  net::HttpClientResponse Post(const std::string& path, const std::string& body, const std::string& origin = "") {
    net::HttpClientRequest r;
    r.method = "POST";
    r.url = Url(path);
    r.headers = {{"Content-Type", "application/json"}};
    // The Origin header is sent only when given. The capture test shows that a request without one
    // is accepted.
    if (!origin.empty()) r.headers.emplace_back("Origin", origin);
    r.body = body;
    auto response = net::Do(r);
    EXPECT_TRUE(response.ok());
    return response.ok() ? *response : net::HttpClientResponse{};
  }
  static core::Result<net::HttpClientResponse> Get(const std::string& url) {
    net::HttpClientRequest r;
    r.url = url;
    return net::Do(r);
  }
  Json Snapshot() {
    auto response = Get(Url("/halden/state"));
    // A failed request yields null JSON, so comparisons fail instead of the parse throwing.
    return response.ok() ? Json::parse(response->body) : Json(nullptr);
  }
  // An overlay page: its WebSocket, past the first fullState.
  net::WebSocketConnection& OpenPage() {
    // Each page is kept in pages_ so TearDown closes it. Because the helper has already read the
    // first fullState, the first Next returns what the App sends after the page connected.
    auto page = testing::OpenOverlayPage(app_->OverlayPort());
    EXPECT_TRUE(page);
    pages_.push_back(page);
    return *page;
  }
  static Json Next(net::WebSocketConnection& page) {
    auto text = page.Read();
    // Blocks until a message arrives; a failed read yields null.
    return text.ok() ? Json::parse(*text) : Json(nullptr);
  }
  bool Logged(const std::string& level, const std::string& text) const {
    // Matches level and message exactly. The level's spelling depends on who logged: "INFO" for
    // the overlay server, "info" or "error" for the App.
    for (const auto& entry : app_->Log().GetAll()) {
      if (entry.level == level && entry.message == text) return true;
    }
    return false;
  }

  TempDir dir_;
  TempDir home_;
  testing::ScopedEnv home_env_{"HOME", nullptr};
  testing::ScopedEnv remote_env_{"TARKOV_REMOTE_ID", nullptr};
  // Port 0 asks the system for a free port. APortInUse sets a fixed one instead, before Start.
  AppServices services_;  // endpoints.overlay_port 0: a free port
  bridge::Registry registry_;
  testing::RecordingEventSink events_;
  // Held by pointer so a test can destroy the App mid-test; TearDown then skips Shutdown.
  std::unique_ptr<App> app_;
  std::vector<std::shared_ptr<net::WebSocketConnection>> pages_;
};

TEST_F(AppOverlayTest, StartsWithTheAppKnowsTheRemoteIdAndStopsAtShutdown) {
  Start();
  // Read before shutdown because the port is needed after app_ is gone.
  const std::uint16_t port = app_->OverlayPort();
  ASSERT_NE(port, 0);
  // The overlay server writes into the in-memory log only, in upper case.
  EXPECT_TRUE(Logged("INFO", "Overlay server starting on port " + std::to_string(port) + " (map page at /map)"));
  EXPECT_EQ(Snapshot()["selfRemoteId"], "AB12");

  app_->Shutdown();
  // After Shutdown and destruction nothing listens on the old port, so the GET must fail to
  // connect.
  app_.reset();
  auto refused = Get("http://127.0.0.1:" + std::to_string(port) + "/halden/state");
  EXPECT_FALSE(refused.ok());
}

TEST_F(AppOverlayTest, APortInUseIsLoggedAndTheAppGoesOnWithoutOverlay) {
  // Holds a loopback port with a listening socket so the overlay server cannot bind it. Binding
  // port 0 lets the system choose, and getsockname reads the chosen port back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  // Set before Start because the App receives services_ when it is constructed.
  services_.endpoints.overlay_port = ntohs(addr.sin_port);

  Start();
  // An overlay port of 0 is how the App reports that the overlay server is not running.
  EXPECT_EQ(app_->OverlayPort(), 0);
  bool failure_logged = false;
  for (const auto& entry : app_->Log().GetAll()) {
    // rfind with position 0 is a prefix test; the rest of the message is the socket error text.
    // This failure is logged with the lower-case "error" level.
    if (entry.level == "error" && entry.message.rfind("Failed to start overlay server: ", 0) == 0) failure_logged = true;
  }
  EXPECT_TRUE(failure_logged);
  // Everything that would feed the overlay still answers.
  EXPECT_TRUE(Call("ApplyHostedPartyState", Json::array({State(Json::array({Member("CD34")}))})).ok());
  EXPECT_TRUE(Call("CompleteWaypointAction", Json::array({kRequestId, ""})).ok());
  EXPECT_TRUE(Call("GetConfig", Json::array()).ok());
  ::close(fd);
}

TEST_F(AppOverlayTest, CapturedRemoteIdBecomesTheConfiguredOneOnce) {
  Start();
  // A page from another origin is refused with 403 before the handler runs, so the configured ID
  // stays AB12.
  auto page_of_another_site = Post("/halden/capture-id", R"({"sessionId":"EVIL"})", "https://evil.example");
  EXPECT_EQ(page_of_another_site.status, 403);
  EXPECT_EQ((*Call("GetConfig", Json::array()))["remoteId"], "AB12");

  // A localhost origin on any port is accepted.
  auto captured = Post("/halden/capture-id", R"({"sessionId":"ZX90"})", "http://localhost:44444");
  EXPECT_EQ(captured.status, 200);
  // The handler has run before the answer.
  EXPECT_EQ((*Call("GetConfig", Json::array()))["remoteId"], "ZX90");
  // The captured ID is written to config.json as well as held in memory, is sent as one event, and
  // replaces selfRemoteId on the overlay.
  EXPECT_EQ(Json::parse(dir_.Read("config.json"))["remoteId"], "ZX90");
  EXPECT_EQ(events_.Named("config:remoteIdUpdated"), std::vector<Json>{"ZX90"});
  EXPECT_TRUE(Logged("info", "Remote ID updated from map: ZX90"));
  EXPECT_EQ(Snapshot()["selfRemoteId"], "ZX90");

  // The same ID again: nothing logged, saved or sent.
  const auto logged = app_->Log().GetAll().size();
  // Sent without an Origin header and still accepted. Because the ID equals the current one, no
  // event is added.
  EXPECT_EQ(Post("/halden/capture-id", R"({"sessionId":"ZX90"})").status, 200);
  EXPECT_EQ(events_.Named("config:remoteIdUpdated").size(), 1u);
  // One new line only: the App adds nothing when the ID is unchanged.
  EXPECT_EQ(app_->Log().GetAll().size(), logged + 1);  // the server's own "Captured Remote ID from map" line
}

TEST_F(AppOverlayTest, WaypointRequestReachesThePageAndItsAnswerTheOverlay) {
  Start();
  auto& page = OpenPage();
  // partyCode FORGED is sent by the page; the forwarded action must carry the hosted party's code
  // instead.
  const std::string create = Json{{"type", "waypointCreate"}, {"requestId", kRequestId}, {"id", kWaypointId},
                                  {"partyCode", "FORGED"},     {"map", "woods"},         {"x", 1},
                                  {"z", 2},                    {"number", 1}}
                                 .dump();
  // No hosted party yet: the server answers by itself.
  ASSERT_TRUE(page.WriteText(create).ok());
  // The refusal goes back on the same WebSocket, and nothing reaches the App's events.
  Json refused = Next(page);
  EXPECT_EQ(refused["error"], "Join your Skelda party before sharing waypoints");

  // A hosted state with no members is enough to allow sharing. It also sends the page a
  // sharedWaypointState, which must be read before the next answer.
  ASSERT_TRUE(Call("ApplyHostedPartyState", Json::array({State(Json::array())})).ok());
  EXPECT_EQ(Next(page)["type"], "sharedWaypointState");
  ASSERT_TRUE(page.WriteText(create).ok());
  // The request reaches the UI as an event asynchronously, hence WaitFor rather than an immediate
  // read.
  ASSERT_TRUE(events_.WaitFor("overlay:waypointAction"));
  Json action = events_.Named("overlay:waypointAction")[0];
  EXPECT_EQ(action["partyCode"], "123456");  // the hosted party's, not the page's
  EXPECT_EQ(action["requestId"], kRequestId);
  EXPECT_EQ(action["map"], "woods");

  struct Case {
    std::string request_id;
    std::string error;
  };
  // Two invalid answers: a request ID that is not a UUID, and an error of 501 one-byte characters,
  // one past the limit. Neither sends anything to the page.
  for (const Case& bad : {Case{"not-a-uuid", ""}, Case{kRequestId, std::string(501, 'e')}}) {
    auto answered = Call("CompleteWaypointAction", Json::array({bad.request_id, bad.error}));
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error().message(), "invalid waypoint result");
  }
  // 500 code points of a two-byte letter are still a valid answer.
  std::string long_error;
  // Each "é" is two bytes in UTF-8, so this is 1000 bytes but 500 code points. The length limit
  // counts code points, not bytes.
  for (int i = 0; i < 500; ++i) long_error += "é";
  ASSERT_TRUE(Call("CompleteWaypointAction", Json::array({kRequestId, long_error})).ok());
  // Because the refused answers sent nothing, the first message read is the accepted one.
  Json result = Next(page);  // nothing was sent for the refused answers
  EXPECT_EQ(result, (Json{{"type", "waypointActionResult"}, {"requestId", kRequestId}, {"error", long_error}}));
}

TEST_F(AppOverlayTest, RefusedHostedStatesLeaveThePreviousOneInForce) {
  Start();
  const Json kept = State(Json::array({Member("CD34")}), Json::array({Waypoint()}));
  ASSERT_TRUE(Call("ApplyHostedPartyState", Json::array({kept})).ok());
  // Both the overlay snapshot and the stored record are taken before the refused calls, to show
  // that neither changes.
  const Json kept_snapshot = Snapshot();
  const Json kept_record = ToJson(*app_->HostedParty());
  auto& page = OpenPage();

  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back(Member("M" + std::to_string(i)));
  Json waypoints_101 = Json::array();
  for (int i = 0; i < 101; ++i) waypoints_101.push_back(Waypoint());
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json state;
    std::string error;
  };
  // Each case breaks one rule, most by one past a limit: 6 members against 5, 101 waypoints
  // against 100, a display name of 17 "Ä" code points against 16, a 65-byte remote ID, an infinite
  // x, a NaN rotation, a waypoint x of 10000000.5, an unknown map, and a non-UUID waypoint ID. The
  // inactive case shows the limits apply even when leaving. The last case shows the type check on
  // members comes with its own message.
  const Case cases[] = {
      {"six members", State(six), "a party can contain at most five members"},
      {"101 waypoints", State(Json::array(), waypoints_101), "too many party waypoints"},
      {"17 code points", State(Json::array({Member("CD34", Member("x")["position"], "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ")})),
       "invalid party member"},
      {"65-byte remote ID", State(Json::array({Member(std::string(65, 'R'))})), "invalid party member"},
      {"infinite x", State(Json::array({Member("CD34", Json{{"x", inf}, {"y", 0}, {"z", 0}, {"rotation", 0}})})),
       "invalid party position"},
      {"rotation not a number",
       State(Json::array({Member("CD34", Json{{"x", 0}, {"y", 0}, {"z", 0}, {"rotation", std::nan("")}})})),
       "invalid party position"},
      {"waypoint beyond ten million", State(Json::array(), Json::array({Waypoint(10000000.5)})), "invalid waypoint"},
      {"waypoint on an unknown map", State(Json::array(), Json::array({Waypoint(1, "openworld")})), "invalid waypoint"},
      {"waypoint without a UUID", State(Json::array(), Json::array({[] {
         // An immediately called lambda builds a waypoint whose ID is not a UUID, inline in the
         // case list.
         Json w = Waypoint();
         w["id"] = "w1";
         return w;
       }()})),
       "invalid waypoint ID"},
      {"inactive but with six members", State(six, Json::array(), false), "a party can contain at most five members"},
      {"members of the wrong type", Json{{"active", true}, {"members", "many"}},
       "invalid hosted party state: members is not a list"},
  };
  // After every refusal both the stored record and the overlay snapshot must equal the kept ones.
  // A partial apply would change one of them.
  for (const auto& c : cases) {
    auto refused = Call("ApplyHostedPartyState", Json::array({c.state}));
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message(), c.error) << c.name;
    EXPECT_EQ(ToJson(*app_->HostedParty()), kept_record) << c.name;
    EXPECT_EQ(Snapshot(), kept_snapshot) << c.name;
  }
  // The limits themselves pass: five members, 100 waypoints, 16 code points, exactly ten million.
  Json five = Json::array();
  // The limits themselves pass: five members with 16-code-point names, and 100 waypoints at x
  // exactly 10000000. All the waypoints share one ID.
  for (int i = 0; i < 5; ++i) five.push_back(Member("M" + std::to_string(i), Member("x")["position"], "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"));
  Json waypoints_100 = Json::array();
  for (int i = 0; i < 100; ++i) waypoints_100.push_back(Waypoint(10000000));
  ASSERT_TRUE(Call("ApplyHostedPartyState", Json::array({State(five, waypoints_100)})).ok());
  // No refused state reached the page: the first message is the accepted one.
  EXPECT_EQ(Next(page)["data"]["waypoints"].size(), 100u);
}

TEST_F(AppOverlayTest, HostedStateDrawsMembersAndAnnouncesThoseWhoLeft) {
  Start();
  auto& page = OpenPage();
  // The third member has an empty remote ID and a position holding only x.
  ASSERT_TRUE(Call("ApplyHostedPartyState",
                   Json::array({State(Json::array({Member("CD34"), Member("EF56"), Member("", Json{{"x", 0}})}),
                                      Json::array({Waypoint()}))}))
                  .ok());
  // The broadcast order: sharedWaypointState first, then one partyPosition per drawable member in
  // list order.
  Json shared = Next(page);
  EXPECT_EQ(shared["type"], "sharedWaypointState");
  EXPECT_EQ(shared["data"]["partyCode"], "123456");
  EXPECT_EQ(shared["data"]["waypoints"].size(), 1u);
  // The member's position is split into an x/y/z object and a separate rotation, all as doubles.
  EXPECT_EQ(Next(page),
            (Json{{"type", "partyPosition"},
                  {"data",
                   {{"remoteId", "CD34"},
                    {"displayName", "Scav"},
                    {"map", "customs"},
                    {"position", {{"x", 1.5}, {"y", 2.0}, {"z", -3.0}}},
                    {"rotation", 90.0}}}}));
  EXPECT_EQ(Next(page)["data"]["remoteId"], "EF56");  // the member without a remote ID is not drawn

  // EF56 lost its position, CD34 left: both are announced as gone.
  ASSERT_TRUE(Call("ApplyHostedPartyState",
                   Json::array({State(Json::array({Member("EF56", nullptr), Member("GH78")}))}))
                  .ok());
  EXPECT_EQ(Next(page)["type"], "sharedWaypointState");
  EXPECT_EQ(Next(page)["data"]["remoteId"], "GH78");
  // Leave messages follow the new positions. Here CD34 comes before EF56, as they stood in the
  // previous list.
  Json left1 = Next(page);
  Json left2 = Next(page);
  EXPECT_EQ(left1, (Json{{"type", "partyMemberLeft"}, {"data", {{"remoteId", "CD34"}}}}));
  EXPECT_EQ(left2, (Json{{"type", "partyMemberLeft"}, {"data", {{"remoteId", "EF56"}}}}));
  // With the hosted provider (the default), the party status is the hosted state's.
  EXPECT_EQ(*Call("GetPartyStatus", Json::array()),
            (Json{{"active", true}, {"isHost", true}, {"partyCode", "123456"}, {"memberCount", 2}, {"enabled", true}}));

  // Leaving the party: stored without code, members or waypoints; the client ID stays.
  ASSERT_TRUE(Call("ApplyHostedPartyState",
                   Json::array({State(Json::array({Member("GH78")}), Json::array({Waypoint()}), false)}))
                  .ok());
  // Although the input state had a waypoint and a client ID, the page sees no code, an empty
  // client ID and waypoints null.
  EXPECT_EQ(Next(page)["data"], (Json{{"active", false}, {"partyCode", ""}, {"clientId", ""}, {"waypoints", nullptr}}));
  // Everyone of the previous state goes, the member without a position included.
  EXPECT_EQ(Next(page), (Json{{"type", "partyMemberLeft"}, {"data", {{"remoteId", "EF56"}}}}));
  EXPECT_EQ(Next(page), (Json{{"type", "partyMemberLeft"}, {"data", {{"remoteId", "GH78"}}}}));
  // The stored record has is_host false although the input said true. Only client_id survives from
  // the input.
  auto stored = *app_->HostedParty();
  EXPECT_FALSE(stored.active);
  EXPECT_FALSE(stored.is_host);
  EXPECT_TRUE(stored.party_code.empty());
  EXPECT_TRUE(stored.members.empty());
  EXPECT_TRUE(stored.waypoints.empty());
  EXPECT_EQ(stored.client_id, kOwnerId);
  EXPECT_TRUE(Snapshot()["partyPositions"].empty());
  // With the party left, the status reports inactive, not host and zero members, while party
  // features stay enabled.
  EXPECT_EQ(*Call("GetPartyStatus", Json::array()),
            (Json{{"active", false}, {"isHost", false}, {"partyCode", ""}, {"memberCount", 0}, {"enabled", true}}));
}

}  // namespace
}  // namespace skelda::app
