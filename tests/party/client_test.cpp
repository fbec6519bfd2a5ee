// The party client against the real party server (and a stand-in that
// answers what the server would not) on loopback.
#include "party/client.h"

#include <gtest/gtest.h>

#include <future>

#include "common/eventually.h"
#include "fakes/recording_logger.h"
#include "net/http_server.h"
#include "party/server.h"
#include "party/wire_member.h"

namespace skelda::party {
namespace {

using core::Json;
using testing::WireMember;
using namespace std::chrono_literals;

// Records every callback as {"event": name, "data": record}.
class RecordingHandler final : public EventHandler {
 public:
  // Each callback appends one record through Add under the lock; OnDisconnected carries no
  // message, so its record's data is null, and tests count these records to check that a
  // disconnect is reported exactly once.
  void OnDisconnected() override { Add("disconnected", nullptr); }
  void OnError(const ErrorMessage& m) override { Add("error", ToJson(m)); }
  void OnMemberJoined(const MemberJoinedMessage& m) override { Add("memberJoined", ToJson(m)); }
  void OnMemberLeft(const MemberLeftMessage& m) override { Add("memberLeft", ToJson(m)); }
  void OnPositionUpdate(const PositionUpdateMessage& m) override { Add("positionUpdate", ToJson(m)); }
  void OnWelcome(const WelcomeMessage& m) override { Add("welcome", ToJson(m)); }

  // Returns the data of every record with this event name, in arrival order, as a copy made under
  // the lock, so tests can index the result while client threads keep adding records.
  std::vector<Json> Named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e["event"] == event) out.push_back(e["data"]);
    }
    return out;
  }
  // Counts records of every kind, so a test can prove that nothing arrived besides the events it
  // expected.
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Polls Named through Eventually until at least `count` records exist, and returns false if
  // Eventually gives up; extra records still pass, so tests that need an exact number check the
  // size afterwards.
  bool WaitFor(const std::string& event, std::size_t count = 1) const {
    return skelda::testing::Eventually([&] { return Named(event).size() >= count; });
  }

 private:
  void Add(const char* event, Json data) {
    std::lock_guard lock(mutex_);
    events_.push_back(Json{{"event", event}, {"data", std::move(data)}});
  }
  // Mutable so the const readers Named and Count can take the lock.
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

// Each test gets a real party server on an ephemeral port and one party created with the remote id
// "HOST", whose code the test joins.
class PartyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::NewServer(0, logger_);
    ASSERT_TRUE(server_->Start().ok());
    code_ = *server_->CreateParty("HOST", "Host");
  }
  // The result is discarded because ALostServerIsReportedOnce has already stopped the server by
  // teardown.
  void TearDown() override { (void)server_->Stop(); }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/party"; }
  std::shared_ptr<Client> NewClient(std::shared_ptr<RecordingHandler> handler) {
    auto client = Client::NewClient(Url(), logger_);
    client->SetEventHandler(std::move(handler));
    return client;
  }

  skelda::testing::RecordingLogger logger_;
  std::shared_ptr<Server> server_;
  std::string code_;
};

// Refusals are checked before Connect, while connected but outside a party, and for unusable URLs.
TEST_F(PartyClientTest, RefusesWhatItsStateDoesNotAllow) {
  auto handler = std::make_shared<RecordingHandler>();
  auto client = NewClient(handler);
  // Disconnecting a client that never connected succeeds and, going by the single event counted at
  // the end, raises no disconnected event.
  EXPECT_TRUE(client->Disconnect().ok());
  struct Case {
    std::function<core::Status()> call;
    const char* error;
  } before_connect[] = {
      {[&] { return client->JoinParty(code_, "AB12", "Alice"); }, "not connected to party server"},
      {[&] { return client->SendPosition("woods", Position{}); }, "not connected to a party"},
      {[&] { return client->LeaveParty(); }, "not in a party"},
  };
  // Each refusal must carry its exact message: joining needs a connection, while sending and
  // leaving need a party.
  for (const auto& c : before_connect) EXPECT_EQ(c.call().error().message(), c.error);
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->Connect().error().message(), "already connected");
  EXPECT_EQ(client->SendPosition("woods", Position{}).error().message(), "not connected to a party");
  EXPECT_FALSE(client->IsInParty());
  EXPECT_EQ(server_->GetPartyStatus(code_)->GetMemberCount(), 0);  // nothing was sent

  // The URL's scheme is checked before any network attempt, and the refused scheme is quoted in
  // the error.
  auto bad = Client::NewClient("http://nowhere", logger_);
  EXPECT_EQ(bad->Connect().error().message(), "invalid server URL: unsupported scheme \"http\"");
  // Nothing is expected to listen on loopback port 1, so Connect fails; only the prefix is
  // compared, because the rest is the underlying socket error text.
  auto closed = Client::NewClient("ws://127.0.0.1:1/party", logger_);
  auto failed = closed->Connect();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("failed to connect to party server: ")) << failed.error().message();
  EXPECT_TRUE(logger_.Contains("💡 Make sure the server URL is correct and the host is reachable on your network"));
  EXPECT_TRUE(client->Disconnect().ok());
  // The single event comes from the Disconnect at 177 of the connected client, not from the
  // earlier one.
  EXPECT_EQ(handler->Named("disconnected").size(), 1u);
}

TEST_F(PartyClientTest, RejectedJoinsReturnTheServersText) {
  auto handler = std::make_shared<RecordingHandler>();
  auto client = NewClient(handler);
  ASSERT_TRUE(client->Connect().ok());
  // "123" names no party, so the server's own rejection text comes back as the error.
  EXPECT_EQ(client->JoinParty("123", "AB12", "Alice").error().message(), "Party not found");
  // Five raw wire members fill the party; each waits for its welcome before the next joins, so the
  // party is full when Alice tries.
  std::vector<std::unique_ptr<WireMember>> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(std::make_unique<WireMember>(server_->Port()));
    five.back()->Join(code_, "M" + std::to_string(i), "Member");
    ASSERT_EQ(five.back()->Next()["type"], "welcome");
  }
  EXPECT_EQ(client->JoinParty(code_, "AB12", "Alice").error().message(), "party is full (max 5 members)");
  // Both rejections also reach the handler as error events, in order, with the server's codes.
  ASSERT_TRUE(handler->WaitFor("error", 2));
  auto errors = handler->Named("error");
  EXPECT_EQ(errors[0]["code"], "INVALID_PARTY");
  EXPECT_EQ(errors[1]["code"], "PARTY_FULL");
  EXPECT_TRUE(client->IsConnected());
  EXPECT_FALSE(client->IsInParty());
  EXPECT_TRUE(logger_.Contains("❌ Join rejected by server: party is full (max 5 members)"));
}

TEST_F(PartyClientTest, MembersExchangePositionsAndALeaveIsSeenOnce) {
  auto alice_events = std::make_shared<RecordingHandler>();
  auto bob_events = std::make_shared<RecordingHandler>();
  auto alice = NewClient(alice_events);
  auto bob = NewClient(bob_events);
  ASSERT_TRUE(alice->Connect().ok());
  // Alice joins with the id the party was created with, which is why her position update below
  // carries remoteId "HOST".
  ASSERT_TRUE(alice->JoinParty(code_, "HOST", "Alice").ok());
  EXPECT_TRUE(alice->IsInParty());
  EXPECT_EQ(alice->GetPartyCode(), code_);
  ASSERT_TRUE(bob->Connect().ok());
  ASSERT_TRUE(bob->JoinParty(code_, "BOB1", "Bob").ok());

  ASSERT_TRUE(alice_events->WaitFor("memberJoined"));
  EXPECT_EQ(alice_events->Named("memberJoined")[0]["member"]["displayName"], "Bob");
  ASSERT_TRUE(bob_events->WaitFor("welcome"));
  // Bob's welcome lists Alice and himself, and marks him as not the host.
  EXPECT_EQ(bob_events->Named("welcome")[0]["members"].size(), 2u);
  EXPECT_EQ(bob_events->Named("welcome")[0]["isHost"], false);

  // Position's fields map to x, y, z and rotation in that order, and they arrive as doubles, as
  // the comparison at 226 shows.
  ASSERT_TRUE(alice->SendPosition("bigmap", Position{1, 2, 3, 45}).ok());
  ASSERT_TRUE(bob_events->WaitFor("positionUpdate"));
  Json update = bob_events->Named("positionUpdate")[0];
  EXPECT_EQ(update["remoteId"], "HOST");
  EXPECT_EQ(update["displayName"], "Alice");
  EXPECT_EQ(update["map"], "bigmap");
  EXPECT_EQ(update["position"], (Json{{"x", 1.0}, {"y", 2.0}, {"z", 3.0}, {"rotation", 45.0}}));

  // Bob leaves by disconnecting: a leave goes out first, Alice hears of it once.
  ASSERT_TRUE(bob->Disconnect().ok());
  EXPECT_FALSE(bob->IsConnected());
  EXPECT_EQ(bob_events->Named("disconnected").size(), 1u);
  ASSERT_TRUE(alice_events->WaitFor("memberLeft"));
  // A later announcement: once it is in, a second member_left would have been too.
  WireMember observer(server_->Port());
  observer.Join(code_, "OBS", "Observer");
  ASSERT_TRUE(alice_events->WaitFor("memberJoined", 2));
  // Exactly one memberLeft, even though Bob both sent a leave and closed his socket.
  EXPECT_EQ(alice_events->Named("memberLeft").size(), 1u);
  EXPECT_EQ(bob_events->Named("disconnected").size(), 1u);

  // Leaving keeps the connection open; the party code is forgotten.
  ASSERT_TRUE(alice->LeaveParty().ok());
  EXPECT_TRUE(alice->IsConnected());
  EXPECT_FALSE(alice->IsInParty());
  // The observer reads raw wire frames, so it sees the wire name "member_left" with the payload
  // under "data".
  EXPECT_EQ(observer.NextOf("member_left")["data"]["remoteId"], "HOST");
  ASSERT_TRUE(alice->Disconnect().ok());
}

TEST_F(PartyClientTest, ALostServerIsReportedOnce) {
  auto handler = std::make_shared<RecordingHandler>();
  auto client = NewClient(handler);
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(client->JoinParty(code_, "AB12", "Alice").ok());
  ASSERT_TRUE(server_->Stop().ok());
  // Stopping the server closes the socket, which the client reports as a disconnect and which also
  // clears its party state.
  ASSERT_TRUE(handler->WaitFor("disconnected"));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->IsInParty());
  EXPECT_EQ(client->SendPosition("woods", Position{}).error().message(), "not connected to a party");
  // A Disconnect after the loss still succeeds and does not report the loss a second time.
  EXPECT_TRUE(client->Disconnect().ok());
  EXPECT_EQ(handler->Named("disconnected").size(), 1u);
}

// A stand-in server that sends what it is given on opening and never answers.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> greeting) {
    net::WebSocketHandlers handlers;
    // The greeting is captured by value because the constructor's parameter is gone by the time a
    // socket opens; each frame is sent in order, and no message handler is set, so nothing the
    // client sends gets an answer.
    handlers.on_open = [greeting](const std::shared_ptr<net::ServerWebSocket>& socket) {
      for (const auto& frame : greeting) socket->Send(frame);
    };
    http_->HandleWebSocket("/party", std::move(handlers));
    EXPECT_TRUE(http_->Listen("127.0.0.1", 0).ok());
  }
  ~StandIn() { http_->Stop(); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/party"; }

 private:
  // Created at declaration, so the server exists before the constructor body registers the route
  // and listens on an ephemeral port.
  std::shared_ptr<net::HttpServer> http_ = net::HttpServer::Create();
};

TEST(PartyClientStandInTest, UnknownOrUndecodableMessagesAreIgnored) {
  // Only the last frame is a well-formed known message; because frames go out in order, waiting
  // for it means the four before it were already handled, and a count of one proves they were
  // dropped.
  StandIn server({R"({"type":"bogus","data":{}})", R"({"type":"error","data":"nope"})", "not json",
                  R"({"type":"welcome","data":{"members":"none"}})",
                  R"({"type":"member_left","data":{"remoteId":"X1"}})"});
  skelda::testing::RecordingLogger logger;
  auto handler = std::make_shared<RecordingHandler>();
  auto client = Client::NewClient(server.Url(), logger);
  client->SetEventHandler(handler);
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(handler->WaitFor("memberLeft"));
  EXPECT_EQ(handler->Count(), 1u);
  EXPECT_EQ(handler->Named("memberLeft")[0]["remoteId"], "X1");
  EXPECT_TRUE(logger.Contains("Failed to parse message: "));
  EXPECT_TRUE(client->Disconnect().ok());
}

TEST(PartyClientStandInTest, AJoinWithoutAnswerTimesOutAfterTenSeconds) {
  StandIn server({});
  skelda::testing::RecordingLogger logger;
  core::FakeClock clock;
  auto client = Client::NewClient(server.Url(), logger, clock);
  ASSERT_TRUE(client->Connect().ok());
  auto joined = std::async(std::launch::async, [&] { return client->JoinParty("000001", "AB12", "Alice"); });
  // The keep-alive and the join wait.
  ASSERT_TRUE(clock.WaitForWaiters(2));
  ASSERT_TRUE(logger.WaitFor("📤 Join request sent, waiting for server response..."));
  // Ten seconds is exactly the join deadline named in the test.
  clock.Advance(10s);
  EXPECT_EQ(joined.get().error().message(), "join request timed out - no response from server");
  EXPECT_FALSE(client->IsInParty());
  // A timed-out join leaves the connection open.
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->Disconnect().ok());
}

TEST(PartyClientStandInTest, DisconnectEndsAJoinThatWaits) {
  StandIn server({});
  skelda::testing::RecordingLogger logger;
  core::FakeClock clock;
  auto client = Client::NewClient(server.Url(), logger, clock);
  ASSERT_TRUE(client->Connect().ok());
  // The fake clock is never advanced here, so only the Disconnect can end the waiting join, and it
  // does so with a lost-connection error rather than a timeout.
  auto joined = std::async(std::launch::async, [&] { return client->JoinParty("000001", "AB12", "Alice"); });
  ASSERT_TRUE(logger.WaitFor("📤 Join request sent"));
  EXPECT_TRUE(client->Disconnect().ok());
  EXPECT_EQ(joined.get().error().message(), "connection to party server lost");
}

}  // namespace
}  // namespace skelda::party
