// The App's local-network party over the bound methods: hosting a party
// server, joining one through the integration, the member list the relays
// keep, and the refusals with their texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/app_harness.h"
#include "common/eventually.h"
#include "fakes/recording_logger.h"
#include "fakes/remote_control_service.h"
#include "fakes/temp_dir.h"
#include "net/http_server.h"
#include "party/client.h"
#include "party/server.h"

namespace skelda::app {
namespace {

using core::Json;

// A friend's party client outside the App: records the positions it hears.
class Friend final : public party::EventHandler {
 public:
  void OnDisconnected() override {}
  void OnError(const party::ErrorMessage&) override {}
  void OnMemberJoined(const party::MemberJoinedMessage&) override {}
  void OnMemberLeft(const party::MemberLeftMessage&) override {}
  // The lock lets the test thread read Positions while the client delivers updates. Positions
  // returns a copy taken under the lock.
  void OnPositionUpdate(const party::PositionUpdateMessage& m) override {
    std::lock_guard lock(mutex_);
    positions_.push_back(party::ToJson(m));
  }
  void OnWelcome(const party::WelcomeMessage&) override {}
  std::vector<Json> Positions() const {
    std::lock_guard lock(mutex_);
    return positions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> positions_;
};

// app_ is the App harness from AppOnWebMapTest. It provides Start, Stop, Call, Logged, events and
// services, and runs with a web map named customs.
class AppPartyTest : public testing::AppOnWebMapTest {
 protected:
  AppPartyTest() : AppOnWebMapTest("customs") {}  // the folder's name gives the map
  void SetUp() override {
    AppOnWebMapTest::SetUp();
    // open_url always succeeds without opening anything, so the App's calls to it do not fail.
    app_.services.open_url = [](const std::string&) { return core::Status::Ok(); };
  }
  void TearDown() override {
    // Teardown order: the friend disconnects first, then the App stops, then the other machine's
    // server.
    if (friend_client_) (void)friend_client_->Disconnect();
    app_.Stop();
    if (server_) (void)server_->Stop();
    AppOnWebMapTest::TearDown();
  }
  void WriteConfig(Json party = Json::object()) {
    // A throttle of 0 lets every position be sent at once. The party settings are passed whole, so
    // leaving them empty means no display name and no port.
    AppOnWebMapTest::WriteConfig({{"positionUpdateThrottleMs", 0}, {"partySettings", party}});
  }
  // A party server of another machine, with one party.
  std::string HostElsewhere() {
    // Port 0 lets the system choose. CreateParty returns the code that both the App and the friend
    // join.
    server_ = party::Server::NewServer(0, server_log_);
    EXPECT_TRUE(server_->Start().ok());
    return *server_->CreateParty("HOST", "Host");
  }
  std::string Url(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/party"; }
  // Joins `code` at `port` as "Friend" (remote ID FR13).
  void FriendJoins(int port, const std::string& code) {
    // The friend's client records incoming positions through the handler. Each step asserts, so a
    // failed connect or join stops the test.
    friend_client_ = party::Client::NewClient(Url(port), friend_log_);
    friend_client_->SetEventHandler(friend_);
    ASSERT_TRUE(friend_client_->Connect().ok());
    ASSERT_TRUE(friend_client_->JoinParty(code, "FR13", "Friend").ok());
  }
  void TakeScreenshot() {
    const std::string name = "2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png";
    // Writes a file named like a game screenshot into shots_. The tests below check that it leads
    // to the App sending its position to the party.
    std::ofstream(shots_ + "/" + name) << "png";
  }

  testing::RecordingLogger server_log_, friend_log_;
  std::shared_ptr<party::Server> server_;
  std::shared_ptr<Friend> friend_ = std::make_shared<Friend>();
  std::shared_ptr<party::Client> friend_client_;
};

// Cases run in order with enabled set per case. With features off, JoinParty is refused for that
// reason first; with them on, it is refused because the integration is not running. The last case
// is refused by argument checking because the code is a number.
TEST_F(AppPartyTest, RefusalsAnswerTheirTextsAndChangeNothing) {
  struct Case {
    bool enabled;
    const char* method;
    Json args;
    const char* error;
  } cases[] = {
      {false, "StartPartyServer", Json::array(), "party features are disabled - enable in Settings first"},
      {false, "JoinParty", Json::array({"ws://127.0.0.1:1/party", "123456"}),
       "party features are disabled - enable in Settings first"},
      {true, "JoinParty", Json::array({"ws://127.0.0.1:1/party", "123456"}),
       "integration service must be running - start it on Dashboard first"},
      {true, "StopPartyServer", Json::array(), "not hosting a party"},
      {true, "LeaveParty", Json::array(), "integration is not running"},
      {true, "JoinParty", Json::array({"ws://127.0.0.1:1/party", 123456}), "JoinParty: argument 2 must be a string"},
  };
  WriteConfig();
  app_.Start();
  const Json good = *app_.Call("GetConfig");
  for (const auto& c : cases) {
    Json changed = good;
    changed["partySettings"]["enabled"] = c.enabled;
    // Saving a copy of the started config with only enabled changed isolates each case from the
    // previous one.
    ASSERT_TRUE(app_.Call("SaveConfig", Json::array({changed})).ok());
    auto answer = app_.Call(c.method, c.args);
    ASSERT_FALSE(answer.ok()) << c.method;
    EXPECT_EQ(answer.error().message(), c.error) << c.method;
  }
  // Log lines are worded differently from the returned errors and carry their own prefixes.
  EXPECT_TRUE(app_.Logged("error", "❌ Cannot start party: Party features are disabled in settings"));
  EXPECT_TRUE(app_.Logged("info", "💡 Enable party features in Settings → Party Settings first"));
  EXPECT_TRUE(app_.Logged("error", "❌ Cannot join party: Integration service is not running"));
  EXPECT_TRUE(app_.events.Named("party:serverStarted").empty());
  // After all refusals nothing has changed: no party, no members, and features enabled from the
  // last case.
  EXPECT_EQ(*app_.Call("GetPartyStatus"),
            (Json{{"active", false}, {"isHost", false}, {"partyCode", ""}, {"memberCount", 0}, {"enabled", true}}));
  EXPECT_EQ(*app_.Call("GetPartyMembers"), Json::array());
}

TEST_F(AppPartyTest, HostingWithoutTheIntegrationLeavesTheHostOutUntilItJoins) {
  WriteConfig();
  app_.Start();
  auto code = app_.Call("StartPartyServer");
  ASSERT_TRUE(code.ok()) << code.error().message();
  ASSERT_TRUE(code->is_string());
  // The returned party code is a 6-character string and is also sent in party:serverStarted.
  EXPECT_EQ(code->get<std::string>().size(), 6u);
  const std::vector<Json> started{Json{{"partyCode", *code}}};
  ASSERT_EQ(app_.events.Named("party:serverStarted"), started);
  auto again = app_.Call("StartPartyServer");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "already hosting a party");
  // A second start is refused, and the App logs it as a warning with the current code.
  EXPECT_TRUE(app_.Logged("warning", "⚠️ Already hosting a party with code: " + code->get<std::string>()));

  EXPECT_EQ(*app_.Call("GetPartyStatus"),
            (Json{{"active", true}, {"isHost", true}, {"partyCode", *code}, {"memberCount", 0}, {"enabled", true}}));
  Json info = *app_.Call("GetPartyServerInfo");
  EXPECT_EQ(info["isHosting"], true);
  const int port = info["port"].get<int>();
  EXPECT_GT(port, 0);  // where the system put the server asked for port 0
  EXPECT_EQ(info["portAvailable"], true);

  FriendJoins(port, *code);
  // Without the integration running the App does not join its own party, so only the friend is
  // listed. A member that has sent no position has no lastPosition key.
  Json members = *app_.Call("GetPartyMembers");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["remoteId"], "FR13");
  EXPECT_EQ(members[0]["displayName"], "Friend");
  EXPECT_FALSE(members[0].contains("lastPosition"));

  ASSERT_TRUE(app_.Call("StopPartyServer").ok());
  // party:serverStopped carries null. Stopping again is refused because hosting has ended.
  EXPECT_EQ(app_.events.Named("party:serverStopped"), std::vector<Json>{Json(nullptr)});
  EXPECT_EQ((*app_.Call("GetPartyStatus"))["active"], false);
  EXPECT_EQ(app_.Call("StopPartyServer").error().message(), "not hosting a party");
}

TEST_F(AppPartyTest, TheRunningHostJoinsItsOwnPartyAndHearsItsFriends) {
  WriteConfig();  // no display name: the host is "Host"
  app_.Start();
  ASSERT_TRUE(app_.Call("StartIntegration").ok());
  auto code = app_.Call("StartPartyServer");
  ASSERT_TRUE(code.ok());
  // With the integration running, StartPartyServer also connects the App to its own server as a
  // member.
  EXPECT_TRUE(app_.Logged("info", "✅ Host connected to own party server"));
  const int port = (*app_.Call("GetPartyServerInfo"))["port"].get<int>();
  ASSERT_TRUE(app_.events.WaitFor("party:welcome"));
  // The App counts itself after the welcome: memberCount is 1 before any friend joins.
  EXPECT_EQ((*app_.Call("GetPartyStatus"))["memberCount"], 1);

  FriendJoins(port, *code);
  ASSERT_TRUE(app_.events.WaitFor("party:memberJoined"));
  // The friend's position on bigmap reaches the App as party:positionReceived, carrying the
  // display name and a position that includes rotation.
  ASSERT_TRUE(friend_client_->SendPosition("bigmap", party::Position{1, 2, 3, 90}).ok());
  ASSERT_TRUE(app_.events.WaitFor("party:positionReceived"));
  const Json received = app_.events.Named("party:positionReceived")[0];
  EXPECT_EQ(received["displayName"], "Friend");
  EXPECT_EQ(received["position"], (Json{{"x", 1.0}, {"y", 2.0}, {"z", 3.0}, {"rotation", 90.0}}));

  // Members here include the host under remote ID AB12 as "Host", and the friend with its map and
  // last position.
  Json members = *app_.Call("GetPartyMembers");  // from the server while hosting
  ASSERT_EQ(members.size(), 2u);
  for (const auto& m : members) {
    if (m["remoteId"] == "AB12") {
      EXPECT_EQ(m["displayName"], "Host");
    } else {
      EXPECT_EQ(m["currentMap"], "bigmap");
      EXPECT_EQ(m["lastPosition"], received["position"]);
    }
  }
  EXPECT_EQ((*app_.Call("GetPartyStatus"))["memberCount"], 2);

  // The host's own screenshot reaches the friend.
  TakeScreenshot();
  // Polls because the position goes out asynchronously after the file appears.
  ASSERT_TRUE(testing::Eventually([&] { return friend_->Positions().size() == 1; }));
  EXPECT_EQ(friend_->Positions()[0]["remoteId"], "AB12");
  EXPECT_EQ(friend_->Positions()[0]["displayName"], "Host");

  ASSERT_TRUE(app_.Call("StopPartyServer").ok());
  EXPECT_EQ((*app_.Call("GetPartyStatus"))["active"], false);
}

TEST_F(AppPartyTest, JoiningKeepsTheMemberListAndLeavingForgetsTheCode) {
  // The party lives on a server outside the App, which joins it as an ordinary member.
  const std::string code = HostElsewhere();
  WriteConfig();  // no display name: the App joins as "Player"
  app_.Start();
  ASSERT_TRUE(app_.Call("StartIntegration").ok());
  // The server's "Party not found" comes back wrapped in "failed to join party: ", and the log
  // adds its own prefix on top.
  auto refused = app_.Call("JoinParty", Json::array({Url(server_->Port()), "999999"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to join party: Party not found");
  EXPECT_TRUE(app_.Logged("error", "Failed to join party: failed to join party: Party not found"));

  ASSERT_TRUE(app_.Call("JoinParty", Json::array({Url(server_->Port()), code})).ok());
  const std::vector<Json> joined{Json{{"partyCode", code}}};
  EXPECT_EQ(app_.events.Named("party:joined"), joined);
  // On a successful join the party code is saved into partySettings in config.json.
  EXPECT_EQ(Json::parse(dir_.Read("config.json"))["partySettings"]["partyCode"], code);
  ASSERT_TRUE(app_.events.WaitFor("party:welcome"));
  Json status = *app_.Call("GetPartyStatus");
  EXPECT_EQ(status, (Json{{"active", true}, {"isHost", false}, {"partyCode", code}, {"memberCount", 1},
                          {"enabled", true}}));
  // Checks the server's side: the App joined with remote ID AB12 under the name "Player".
  EXPECT_EQ(server_->GetPartyStatus(code)->GetMember("AB12")->display_name, "Player");

  FriendJoins(server_->Port(), code);
  // The member list follows the server's relays asynchronously, hence the polling.
  ASSERT_TRUE(testing::Eventually([&] { return app_.Call("GetPartyMembers")->size() == 2; }));
  ASSERT_TRUE(friend_client_->SendPosition("bigmap", party::Position{5, 6, 7, 8}).ok());
  ASSERT_TRUE(app_.events.WaitFor("party:positionReceived"));
  Json members = *app_.Call("GetPartyMembers");
  // The App itself is first and the friend second, in join order.
  EXPECT_EQ(members[1]["remoteId"], "FR13");
  EXPECT_EQ(members[1]["currentMap"], "bigmap");
  EXPECT_EQ(members[1]["lastPosition"], (Json{{"x", 5.0}, {"y", 6.0}, {"z", 7.0}, {"rotation", 8.0}}));

  TakeScreenshot();
  ASSERT_TRUE(testing::Eventually([&] { return friend_->Positions().size() == 1; }));
  EXPECT_EQ(friend_->Positions()[0]["displayName"], "Player");

  (void)friend_client_->Disconnect();
  // The friend's disconnect reaches the App as party:memberLeft and shrinks the list to the App
  // alone.
  ASSERT_TRUE(app_.events.WaitFor("party:memberLeft"));
  EXPECT_EQ(app_.Call("GetPartyMembers")->size(), 1u);

  // LeaveParty removes the partyCode key from the saved settings entirely, and clears the status
  // and the member list.
  ASSERT_TRUE(app_.Call("LeaveParty").ok());
  EXPECT_EQ(app_.events.Named("party:left"), std::vector<Json>{Json(nullptr)});
  EXPECT_EQ(Json::parse(dir_.Read("config.json"))["partySettings"].contains("partyCode"), false);
  EXPECT_EQ((*app_.Call("GetPartyStatus"))["active"], false);
  EXPECT_EQ(*app_.Call("GetPartyMembers"), Json::array());
}

TEST_F(AppPartyTest, ServerInfoWarnsWhenAnotherProgramHoldsThePort) {
  // Another HTTP server holds a port on all interfaces, and the App is configured to host on that
  // same port.
  auto holder = net::HttpServer::Create();
  ASSERT_TRUE(holder->Listen("0.0.0.0", 0, 1).ok());
  WriteConfig(Json{{"serverPort", holder->Port()}});
  app_.Start();
  // Without hosting, the info still reports the configured port, that it is taken, and a firewall
  // warning. Every URL it lists ends in that port and /party.
  Json info = *app_.Call("GetPartyServerInfo");
  EXPECT_EQ(info["isHosting"], false);
  EXPECT_EQ(info["port"], holder->Port());
  EXPECT_EQ(info["portAvailable"], false);
  EXPECT_EQ(info["firewallWarning"], true);
  for (const auto& url : info["urls"]) EXPECT_TRUE(url.get<std::string>().ends_with(":" + std::to_string(holder->Port()) + "/party"));

  // The refusal message names the port; the status stays inactive.
  auto refused = app_.Call("StartPartyServer");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), fmt::format("port {} is already in use - please close the application using it "
                                                   "or change the party server port in settings",
                                                   holder->Port()));
  EXPECT_EQ((*app_.Call("GetPartyStatus"))["active"], false);
  holder->Stop();
}

TEST_F(AppPartyTest, ShutdownStopsTheHostedServer) {
  WriteConfig();
  app_.Start();
  auto code = app_.Call("StartPartyServer");
  ASSERT_TRUE(code.ok());
  const int port = (*app_.Call("GetPartyServerInfo"))["port"].get<int>();
  // After Stop nothing listens on the hosted port, so a new client cannot connect.
  app_.Stop();
  auto late = party::Client::NewClient(Url(port), friend_log_);
  EXPECT_FALSE(late->Connect().ok());
}

}  // namespace
}  // namespace skelda::app
