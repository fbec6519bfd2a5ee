// CentralClient against the central party stand-in on loopback: every
// message both ways, answers out of order, the join wait, and a service that
// closes, drops, refuses, goes silent or sends frames outside the protocol.
#include "party/central_client/central_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "central_party/recording_handler.h"
#include "common/eventually.h"
#include "fakes/central_party_service.h"
#include "fakes/recording_logger.h"
#include "fakes/tunnel_relays.h"

namespace skelda::party {
namespace {

using core::Json;
using testing::CentralPartyService;
using testing::Eventually;
using testing::RecordingCentralHandler;
using testing::RecordingLogger;

// A member_left frame used as a flush marker: frames are handled in order, so its OnMemberLeft
// call shows every earlier frame is done, and each case expects it as the last recorded call.
constexpr const char* kSentinel = R"({"type":"member_left","clientId":"sentinel"})";

class CentralClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start().ok()); }

  void TearDown() override {
    // Every client made through the fixture is disconnected and waited on before the service
    // stops; the Disconnect result is ignored because some clients are already disconnected.
    for (auto& c : clients_) {
      (void)c->Disconnect();
      c->WaitIdle();
    }
    service_.Stop();
  }

  std::shared_ptr<CentralClient> NewClient(std::shared_ptr<RecordingCentralHandler> handler = nullptr,
                                           const std::string& url = "") {
    auto client = CentralClient::NewCentralClient(url.empty() ? service_.Url() : url, logger_, clock_);
    client->SetEventHandler(handler ? handler : handler_);
    clients_.push_back(client);
    return client;
  }

  // A client that the stand-in has registered (answering on).
  // "me", registered by a message the test pushes, on a stand-in that answers
  // nothing of its own: every answer the client gets comes from the test.
  std::shared_ptr<CentralClient> RegisteredOnASilentService() {
    service_.SetAnswering(false);
    auto client = NewClient();
    EXPECT_TRUE(client->Connect("me", "AB12", "Me").ok());
    PushAndFlush(R"({"type":"registered","clientId":"me"})", *handler_);
    return client;
  }
  std::shared_ptr<CentralClient> Registered(const std::string& id, const std::string& name,
                                            std::shared_ptr<RecordingCentralHandler> handler = nullptr) {
    handler = handler ? handler : handler_;
    auto client = NewClient(handler);
    // Counting first lets a second registration on a shared handler wait for a new OnRegistered
    // rather than an old one.
    const std::size_t before = handler->Count("OnRegistered");
    EXPECT_TRUE(client->Connect(id, "R" + id.substr(0, 3), name).ok());
    EXPECT_TRUE(handler->WaitFor("OnRegistered", before + 1));
    return client;
  }

  // Pushes a frame and waits until the client has handled everything before it.
  // The client's handshake can end before the stand-in lists the connection as
  // open, and frames go only to open ones: its registration arriving shows that.
  void PushAndFlush(const std::string& frame, RecordingCentralHandler& handler) {
    ASSERT_TRUE(service_.WaitForType("register"));
    const std::size_t before = handler.Count("OnMemberLeft");
    service_.SendToAll(frame);
    service_.SendToAll(kSentinel);
    // Waits for one more OnMemberLeft than before, the sentinel's, rather than for any at all.
    ASSERT_TRUE(handler.WaitFor("OnMemberLeft", before + 1));
  }

  CentralPartyService service_;
  RecordingLogger logger_;
  core::FakeClock clock_;
  std::shared_ptr<RecordingCentralHandler> handler_ = std::make_shared<RecordingCentralHandler>();
  std::vector<std::shared_ptr<CentralClient>> clients_;
};

TEST_F(CentralClientTest, ConnectRegistersAndRegistrationGatesTheOperations) {
  service_.SetAnswering(false);
  auto client = NewClient();
  ASSERT_TRUE(client->Connect("3f1c-client", "AB12", "Nikita").ok());
  EXPECT_TRUE(client->IsConnected());
  // Register is sent as flat text with exactly these keys in this order.
  ASSERT_TRUE(service_.WaitForMessages(1));
  EXPECT_EQ(service_.Messages()[0].text,
            R"({"type":"register","clientId":"3f1c-client","remoteId":"AB12","displayName":"Nikita"})");

  // Before "registered" arrives, everything that needs registration is refused.
  EXPECT_EQ(client->CreateParty().error().message(), "not connected or registered");
  EXPECT_EQ(client->JoinParty("ABCDEF").error().message(), "not connected or registered");
  EXPECT_EQ(client->GetFriends().error().message(), "not connected or registered");
  // A second Connect is refused as soon as the first has connected, even before registration.
  EXPECT_EQ(client->Connect("other", "CD34", "Again").error().message(), "already connected");
  EXPECT_FALSE(client->IsRegistered());

  service_.SendToAll(R"({"type":"registered","clientId":"3f1c-client"})");
  ASSERT_TRUE(handler_->WaitFor("OnRegistered"));
  EXPECT_EQ(handler_->Last("OnRegistered"), Json::array({"3f1c-client"}));
  EXPECT_TRUE(client->IsRegistered());
  ASSERT_TRUE(client->CreateParty().ok());
  ASSERT_TRUE(service_.WaitForType("create_party"));
  // Only register and create_party reached the service.
  EXPECT_EQ(service_.Messages().size(), 2u);
}

TEST_F(CentralClientTest, EveryOutboundMessageIsOneFlatTextObject) {
  auto client = RegisteredOnASilentService();

  struct Case {
    std::function<core::Status()> call;
    const char* expected;
  };
  const Case registered_cases[] = {
      {[&] { return client->GetFriends(); }, R"({"type":"get_friends"})"},
      {[&] { return client->AddFriend("f-1"); }, R"({"type":"add_friend","targetClientId":"f-1"})"},
      {[&] { return client->AcceptFriendRequest("f-2"); }, R"({"type":"accept_friend_request","targetClientId":"f-2"})"},
      {[&] { return client->DeclineFriendRequest("f-3"); }, R"({"type":"decline_friend_request","targetClientId":"f-3"})"},
      {[&] { return client->CancelFriendRequest("f-4"); }, R"({"type":"cancel_friend_request","targetClientId":"f-4"})"},
      {[&] { return client->GetPendingFriendRequests(); }, R"({"type":"get_pending_friend_requests"})"},
      {[&] { return client->RemoveFriend("f-5"); }, R"({"type":"remove_friend","targetClientId":"f-5"})"},
      {[&] { return client->CreateParty(); }, R"({"type":"create_party"})"},
      {[&] { return client->Send(Json{{"type", "accept_invite"}, {"partyCode", "QX7"}}); },
       R"({"type":"accept_invite","partyCode":"QX7"})"},
  };
  // Starts at 1 because the register message is already recorded.
  std::size_t sent = 1;  // register
  for (const auto& c : registered_cases) {
    // Each call is awaited on the service before the next, so Messages().back() is the message
    // just sent.
    ASSERT_TRUE(c.call().ok()) << c.expected;
    ASSERT_TRUE(service_.WaitForMessages(++sent)) << c.expected;
    EXPECT_EQ(service_.Messages().back().text, c.expected);
  }

  // The party operations need a party code, which the pushed party_created sets.
  PushAndFlush(R"({"type":"party_created","partyCode":"P4RTY1"})", *handler_);
  EXPECT_EQ(client->GetPartyCode(), "P4RTY1");
  // Integer members of Position come out as JSON floats, so rotation 90 is written as 90.0.
  const Case party_cases[] = {
      {[&] { return client->SendPosition("customs", Position{120.5, 4.25, -310.75, 90}); },
       R"({"type":"position","map":"customs","x":120.5,"y":4.25,"z":-310.75,"rotation":90.0})"},
      {[&] { return client->InviteFriend("f-6"); }, R"({"type":"invite_friend","targetClientId":"f-6"})"},
      {[&] { return client->CancelInvite("f-7"); }, R"({"type":"cancel_invite","targetClientId":"f-7"})"},
      {[&] { return client->LeaveParty(); }, R"({"type":"leave_party"})"},
  };
  for (const auto& c : party_cases) {
    ASSERT_TRUE(c.call().ok()) << c.expected;
    ASSERT_TRUE(service_.WaitForMessages(++sent)) << c.expected;
    EXPECT_EQ(service_.Messages().back().text, c.expected);
  }
}

TEST_F(CentralClientTest, RefusedOperationsSendNothing) {
  auto client = RegisteredOnASilentService();

  // Registered, not in a party.
  EXPECT_EQ(client->LeaveParty().error().message(), "not in a party");
  EXPECT_EQ(client->InviteFriend("f").error().message(), "not in a party");
  EXPECT_EQ(client->CancelInvite("f").error().message(), "not in a party");
  // Outside a party a position send returns success but sends nothing, as the type list below
  // confirms.
  EXPECT_TRUE(client->SendPosition("woods", Position{1, 2, 3, 4}).ok());  // quietly nothing

  // A pushed party_joined puts the client in a party even though it never asked to join.
  PushAndFlush(R"({"type":"party_joined","partyCode":"JOINED","members":[]})", *handler_);
  EXPECT_EQ(client->CreateParty().error().message(), "already in a party");
  EXPECT_EQ(client->JoinParty("OTHER").error().message(), "already in a party");

  // A marker sent through Send: once it arrives, everything the client sent before it has been
  // recorded too.
  ASSERT_TRUE(client->Send(Json{{"type", "sentinel"}}).ok());
  ASSERT_TRUE(service_.WaitForType("sentinel"));
  std::vector<std::string> types;
  for (const auto& m : service_.Messages()) types.push_back(core::JsonString(m.message, "type"));
  // Only the register and the marker reached the service, so none of the refused or quiet calls
  // sent anything.
  EXPECT_THAT(types, ::testing::ElementsAre("register", "sentinel"));
}

TEST_F(CentralClientTest, EveryInboundMessageReachesItsCallback) {
  service_.SetAnswering(false);
  auto client = NewClient();
  ASSERT_TRUE(client->Connect("me", "AB12", "Me").ok());
  // Waits for the open connection because the first case pushes "registered" itself.
  ASSERT_TRUE(service_.WaitForOpen(1));

  struct Case {
    const char* frame;
    const char* callback;
    Json args;
  };
  const Json zero_position = {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}, {"rotation", 0.0}};
  // Missing strings read as empty, a missing member position as null, a missing update position as
  // zeros, a non-object member entry is dropped, and "online":"yes" reads as false.
  const Case cases[] = {
      {R"({"type":"registered","clientId":"me"})", "OnRegistered", {"me"}},
      {R"({"type":"error","code":"RATE","message":"Slow down"})", "OnError", {"RATE", "Slow down"}},
      {R"({"type":"party_created","partyCode":"P1"})", "OnPartyCreated", {"P1"}},
      {R"({"type":"party_left"})", "OnPartyLeft", Json::array()},
      {R"({"type":"party_joined","partyCode":"P2","members":[
          {"clientId":"a","remoteId":"RA","displayName":"Ann","currentMap":"woods",
           "position":{"x":1,"y":2,"z":3,"rotation":45},"isHost":true},
          {"clientId":"b","displayName":"Bo"}, "not an object"]})",
       "OnPartyJoined",
       {"P2",
        {{{"clientId", "a"}, {"remoteId", "RA"}, {"displayName", "Ann"}, {"currentMap", "woods"},
          {"position", {{"x", 1.0}, {"y", 2.0}, {"z", 3.0}, {"rotation", 45.0}}}, {"isHost", true}},
         {{"clientId", "b"}, {"remoteId", ""}, {"displayName", "Bo"}, {"currentMap", ""}, {"position", nullptr},
          {"isHost", false}}}}},
      {R"({"type":"member_joined","clientId":"c","remoteId":"RC","displayName":"Cy"})", "OnMemberJoined",
       {"c", "RC", "Cy"}},
      {R"({"type":"position_update","clientId":"a","remoteId":"RA","displayName":"Ann","map":"customs",
          "position":{"x":-5.5,"y":1,"z":7.25,"rotation":180}})",
       "OnPositionUpdate",
       {"a", "RA", "Ann", "customs", {{"x", -5.5}, {"y", 1.0}, {"z", 7.25}, {"rotation", 180.0}}}},
      {R"({"type":"position_update","clientId":"a","map":"woods"})", "OnPositionUpdate",
       {"a", "", "", "woods", zero_position}},
      {R"({"type":"friends_list","friends":[{"clientId":"f","displayName":"Fay","online":true,"inParty":true,
          "partyCode":"P9"},{"clientId":"g","online":"yes"}]})",
       "OnFriendsList",
       Json::array({Json::array(
           {{{"clientId", "f"}, {"displayName", "Fay"}, {"online", true}, {"inParty", true}, {"partyCode", "P9"}},
            {{"clientId", "g"}, {"displayName", ""}, {"online", false}, {"inParty", false}, {"partyCode", ""}}})})},
      {R"({"type":"friend_online","clientId":"f","displayName":"Fay"})", "OnFriendOnline", {"f", "Fay"}},
      {R"({"type":"friend_offline","clientId":"f"})", "OnFriendOffline", {"f"}},
      {R"({"type":"friend_added","clientId":"h","displayName":"Hal"})", "OnFriendAdded", {"h", "Hal"}},
      {R"({"type":"friend_removed","clientId":"h"})", "OnFriendRemoved", {"h"}},
      {R"({"type":"friend_request","fromClientId":"i","displayName":"Ida"})", "OnFriendRequest", {"i", "Ida"}},
      {R"({"type":"friend_request_sent","toClientId":"j","displayName":"Jo"})", "OnFriendRequestSent", {"j", "Jo"}},
      {R"({"type":"friend_request_accepted","clientId":"j","displayName":"Jo"})", "OnFriendRequestAccepted",
       {"j", "Jo"}},
      {R"({"type":"friend_request_declined","clientId":"j","displayName":"Jo"})", "OnFriendRequestDeclined",
       {"j", "Jo"}},
      {R"({"type":"friend_request_cancelled","fromClientId":"i"})", "OnFriendRequestCancelled", {"i"}},
      {R"({"type":"friend_requests_list","incoming":[{"clientId":"i","displayName":"Ida",
          "sentAt":"2024-05-01T13:45:02Z"}],"outgoing":[]})",
       "OnFriendRequestsList",
       {Json::array({{{"clientId", "i"}, {"displayName", "Ida"}, {"sentAt", "2024-05-01T13:45:02Z"}}}),
        Json::array()}},
      {R"({"type":"party_invite","fromClientId":"f","fromDisplayName":"Fay","partyCode":"P9"})", "OnPartyInvite",
       {"f", "Fay", "P9"}},
      {R"({"type":"invite_accepted","clientId":"k","displayName":"Kim"})", "OnInviteAccepted", {"k", "Kim"}},
      {R"({"type":"invite_declined","clientId":"k","displayName":"Kim"})", "OnInviteDeclined", {"k", "Kim"}},
      {R"({"type":"invite_cancelled","fromClientId":"f","partyCode":"P9"})", "OnInviteCancelled", {"f", "P9"}},
      // Keys of the wrong type read as empty; the message is still handled.
      {R"({"type":"member_joined","clientId":7,"remoteId":null,"displayName":["x"]})", "OnMemberJoined",
       {"", "", ""}},
  };
  // Cleared per case so exactly two calls remain: the case's callback and the sentinel's
  // OnMemberLeft.
  for (const auto& c : cases) {
    handler_->Clear();
    PushAndFlush(c.frame, *handler_);
    auto calls = handler_->Calls();
    ASSERT_EQ(calls.size(), 2u) << c.frame;
    EXPECT_EQ(calls[0].name, c.callback) << c.frame;
    EXPECT_EQ(calls[0].args, c.args) << c.frame;
  }
  // Error frames are logged as well as passed to OnError.
  EXPECT_TRUE(logger_.HasLine("error", "Server error: [RATE] Slow down"));
}

TEST_F(CentralClientTest, PongsUnknownTypesAndBadFramesCallNothingAndTheClientStaysUp) {
  auto client = RegisteredOnASilentService();
  handler_->Clear();

  // Pong and the unknown type call nothing and log no parse failure; the other five frames (plain
  // text, an array, a numeric type, no type and a binary frame) each log one.
  service_.SendToAll(R"({"type":"pong"})");
  service_.SendToAll(R"({"type":"weather_report","sunny":true})");
  service_.SendToAll("not json at all");
  service_.SendToAll(R"(["type","registered"])");
  service_.SendToAll(R"({"type":42})");
  service_.SendToAll(R"({"clientId":"no type"})");
  service_.SendBinaryToAll(R"({"type":"friend_removed","clientId":"from a binary frame"})");
  PushAndFlush(R"({"type":"friend_offline","clientId":"after"})", *handler_);

  // Only the frame pushed last and its sentinel reach the handler.
  EXPECT_THAT(handler_->Names(), ::testing::ElementsAre("OnFriendOffline", "OnMemberLeft"));
  EXPECT_TRUE(client->IsRegistered());
  int parse_failures = 0;
  for (const auto& line : logger_.Lines()) {
    if (line.level == "error" && line.message.rfind("Failed to parse message: ", 0) == 0) ++parse_failures;
  }
  EXPECT_EQ(parse_failures, 5);
  EXPECT_TRUE(logger_.HasLine("error", "Failed to parse message: binary frames are not part of the protocol"));
  // After all the bad frames the client still sends.
  ASSERT_TRUE(client->GetFriends().ok());
  ASSERT_TRUE(service_.WaitForType("get_friends"));
}

TEST_F(CentralClientTest, AnOversizeFrameEndsOnlyTheConnection) {
  auto client = Registered("me", "Me");
  // The frame is kMaxCentralMessageBytes + 3 bytes, just over the limit, and ends the connection
  // instead of being parsed.
  service_.SendToAll(std::string(kMaxCentralMessageBytes + 1, ' ') + "{}");
  ASSERT_TRUE(handler_->WaitFor("OnDisconnected"));
  EXPECT_FALSE(client->IsConnected());
  // The same client ID registers again on a fresh connection.
  auto again = Registered("me", "Me");
  EXPECT_TRUE(again->IsRegistered());
  // Two registrations: the first client's and the fresh one's.
  EXPECT_EQ(service_.MessagesOfType("register").size(), 2u);
}

TEST_F(CentralClientTest, JoinWaitsForTheAnswerAmongOtherMessages) {
  auto client = RegisteredOnASilentService();

  // JoinParty blocks until its answer, so it runs on another thread while the test pushes frames.
  auto join = std::async(std::launch::async, [&] { return client->JoinParty("JOIN42"); });
  ASSERT_TRUE(service_.WaitForType("join_party"));
  // The join message carries only type and partyCode.
  EXPECT_EQ(service_.MessagesOfType("join_party")[0], (Json{{"type", "join_party"}, {"partyCode", "JOIN42"}}));
  // Unrelated answers come first; the join goes on waiting.
  service_.SendToAll(R"({"type":"friend_online","clientId":"f","displayName":"Fay"})");
  service_.SendToAll(R"({"type":"pong"})");
  service_.SendToAll(R"({"type":"party_joined","partyCode":"JOIN42","members":[{"clientId":"me","isHost":false}]})");
  ASSERT_TRUE(join.get().ok());
  EXPECT_EQ(client->GetPartyCode(), "JOIN42");
  EXPECT_TRUE(client->IsInParty());
  ASSERT_TRUE(handler_->WaitFor("OnPartyJoined"));
  // OnRegistered and the first OnMemberLeft come from RegisteredOnASilentService's push and
  // sentinel; the pong calls nothing.
  EXPECT_THAT(handler_->Names(),
              ::testing::ElementsAre("OnRegistered", "OnMemberLeft", "OnFriendOnline", "OnPartyJoined"));
}

TEST_F(CentralClientTest, JoinAnsweredByAnErrorReturnsItsTextExactly) {
  auto client = Registered("me", "Me");  // the stand-in answers: there is no such party
  auto joined = client->JoinParty("NOPE00");
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), "Party not found");
  ASSERT_TRUE(handler_->WaitFor("OnError"));
  EXPECT_EQ(handler_->Last("OnError"), Json::array({"PARTY_NOT_FOUND", "Party not found"}));
  EXPECT_TRUE(logger_.HasLine("error", "Server error: [PARTY_NOT_FOUND] Party not found"));
  EXPECT_EQ(client->GetPartyCode(), "");
}

TEST_F(CentralClientTest, JoinTimesOutAndALateAnswerStillCounts) {
  auto client = RegisteredOnASilentService();

  auto join = std::async(std::launch::async, [&] { return client->JoinParty("SLOW00"); });
  ASSERT_TRUE(service_.WaitForType("join_party"));
  // Both timers must be waiting before the advance, or the advance could pass before the join wait
  // is armed.
  ASSERT_TRUE(clock_.WaitForWaiters(2));  // the keep-alive tick and the join wait
  clock_.Advance(kCentralJoinTimeout);
  auto joined = join.get();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), "join request timed out");
  EXPECT_EQ(client->GetPartyCode(), "");

  // The late answer is still applied: the party code is set and OnPartyJoined is reported once.
  PushAndFlush(R"({"type":"party_joined","partyCode":"SLOW00","members":[]})", *handler_);
  EXPECT_EQ(client->GetPartyCode(), "SLOW00");
  EXPECT_EQ(handler_->Count("OnPartyJoined"), 1u);
}

TEST_F(CentralClientTest, DisconnectInAPartyClearsItSendsNoLeaveAndReportsTwice) {
  auto client = Registered("me", "Me");
  ASSERT_TRUE(client->CreateParty().ok());
  ASSERT_TRUE(handler_->WaitFor("OnPartyCreated"));
  EXPECT_FALSE(client->GetPartyCode().empty());

  ASSERT_TRUE(client->Disconnect().ok());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->IsRegistered());
  EXPECT_EQ(client->GetPartyCode(), "");
  // Once from Disconnect's own task, once from the ending reader.
  ASSERT_TRUE(handler_->WaitFor("OnDisconnected", 2));
  ASSERT_TRUE(service_.WaitForOpen(0));
  EXPECT_TRUE(service_.MessagesOfType("leave_party").empty());
  // A second Disconnect succeeds with nothing to do, and later calls see no party and no
  // connection.
  EXPECT_TRUE(client->Disconnect().ok());  // nothing to do
  EXPECT_EQ(client->LeaveParty().error().message(), "not in a party");
  EXPECT_EQ(client->Send(Json{{"type", "x"}}).error().message(), "not connected");
}

TEST_F(CentralClientTest, AServiceThatEndsTheConnectionClearsTheStateAndAReconnectRegistersAgain) {
  struct Case {
    const char* how;
    std::function<void(CentralPartyService&)> end;
    bool logged;
  };
  // Closes with codes 1000 and 1011 log a WebSocket error line; a 1001 close and a dropped
  // connection log none.
  const Case cases[] = {
      {"close 1000", [](CentralPartyService& s) { s.CloseConnections(1000); }, true},
      {"close 1011", [](CentralPartyService& s) { s.CloseConnections(1011); }, true},
      {"close 1001", [](CentralPartyService& s) { s.CloseConnections(1001); }, false},
      {"dropped", [](CentralPartyService& s) { s.DropConnections(); }, false},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<RecordingCentralHandler>();
    // A logger per case, so the log check sees only this case's connection.
    RecordingLogger logger;
    auto client = CentralClient::NewCentralClient(service_.Url(), logger, clock_);
    client->SetEventHandler(handler);
    clients_.push_back(client);
    ASSERT_TRUE(client->Connect("same-id", "AB12", "Me").ok()) << c.how;
    ASSERT_TRUE(handler->WaitFor("OnRegistered")) << c.how;
    ASSERT_TRUE(client->CreateParty().ok());
    ASSERT_TRUE(handler->WaitFor("OnPartyCreated")) << c.how;
    const std::string code = client->GetPartyCode();

    c.end(service_);
    ASSERT_TRUE(handler->WaitFor("OnDisconnected")) << c.how;
    EXPECT_FALSE(client->IsConnected()) << c.how;
    EXPECT_FALSE(client->IsRegistered()) << c.how;
    EXPECT_FALSE(client->IsInParty()) << c.how;
    EXPECT_EQ(client->GetPartyCode(), code) << c.how;  // a lost connection leaves the code
    EXPECT_EQ(client->LeaveParty().error().message(), "not in a party") << c.how;
    EXPECT_EQ(client->GetFriends().error().message(), "not connected or registered") << c.how;
    client->WaitIdle();
    // After WaitIdle exactly one OnDisconnected was reported, the one from the ending reader,
    // since the test never called Disconnect here.
    EXPECT_EQ(handler->Count("OnDisconnected"), 1u) << c.how;
    bool has_error = false;
    for (const auto& line : logger.Lines()) has_error |= line.message.rfind("WebSocket error: ", 0) == 0;
    EXPECT_EQ(has_error, c.logged) << c.how << "\n" << logger.Joined();

    // No automatic reconnection; an explicit one registers under the same ID.
    ASSERT_TRUE(client->Connect("same-id", "AB12", "Me").ok()) << c.how;
    ASSERT_TRUE(handler->WaitFor("OnRegistered", 2)) << c.how;
    EXPECT_EQ(client->GetPartyCode(), "") << c.how;
    ASSERT_TRUE(client->Disconnect().ok());
    client->WaitIdle();
  }
  for (const auto& r : service_.MessagesOfType("register")) EXPECT_EQ(core::JsonString(r, "clientId"), "same-id");
  // Four cases each register twice under the same ID: 4 × 2 = 8.
  EXPECT_EQ(service_.MessagesOfType("register").size(), 8u);
}

TEST_F(CentralClientTest, RefusedAndUnreachableServicesFailConnect) {
  service_.RefuseWith(403);
  auto client = NewClient();
  auto refused = client->Connect("me", "AB12", "Me");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("failed to connect: ", 0), 0u) << refused.error().message();
  EXPECT_FALSE(client->IsConnected());
  // Refusal off again; the same client connects, so the failed attempt left nothing behind.
  service_.RefuseWith(0);
  ASSERT_TRUE(client->Connect("me", "AB12", "Me").ok());  // the state was left as it was

  // This URL fails Connect with the invalid-URL prefix rather than the connect-failure one.
  auto bad = NewClient(nullptr, "http://127.0.0.1:1/ws");
  auto invalid = bad->Connect("me", "AB12", "Me");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message().rfind("invalid server URL: ", 0), 0u) << invalid.error().message();
}

TEST_F(CentralClientTest, DisconnectAbortsADialThatHangs) {
  // The listener accepts the connection but never answers, so the dial hangs until something
  // aborts it.
  testing::SilentListener silent;
  auto client = NewClient(nullptr, silent.Url("ws") + "ws");
  auto connecting = std::async(std::launch::async, [&] { return client->Connect("me", "AB12", "Me"); });
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() > 0; }));
  EXPECT_FALSE(client->IsConnected());  // answers while the dial hangs
  // Disconnect, called from this thread while Connect hangs on another, ends the dial and makes
  // Connect fail.
  ASSERT_TRUE(client->Disconnect().ok());
  auto result = connecting.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("failed to connect: ", 0), 0u) << result.error().message();
}

TEST_F(CentralClientTest, NothingForSixtySecondsGivesTheConnectionUp) {
  auto client = Registered("me", "Me");
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the keep-alive tick
  // One step past the limit, before any ping went out: no pong can answer.
  clock_.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(handler_->WaitFor("OnDisconnected"));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->IsRegistered());
}

// Data received at 50 s restarts the 60 s limit; at 100 s only 50 s have passed since that data,
// so the connection stays up.
TEST_F(CentralClientTest, DataMovesTheDeadline) {
  auto client = Registered("me", "Me");
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(std::chrono::seconds(50));
  PushAndFlush(R"({"type":"friend_offline","clientId":"f"})", *handler_);  // data at 50 s
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(std::chrono::seconds(50));  // 100 s after connecting, 50 s after the data
  ASSERT_TRUE(clock_.WaitForWaiters(1));     // the keep-alive looked and goes on
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(handler_->Count("OnDisconnected"), 0u);
}

TEST_F(CentralClientTest, TwoUsersThroughTheStandIn) {
  auto ann_events = std::make_shared<RecordingCentralHandler>();
  auto bo_events = std::make_shared<RecordingCentralHandler>();
  auto ann = Registered("ann-id", "Ann", ann_events);
  auto bo = Registered("bo-id", "Bo", bo_events);

  ASSERT_TRUE(ann->AddFriend("bo-id").ok());
  ASSERT_TRUE(bo_events->WaitFor("OnFriendRequest"));
  EXPECT_EQ(bo_events->Last("OnFriendRequest"), Json::array({"ann-id", "Ann"}));
  ASSERT_TRUE(bo->AcceptFriendRequest("ann-id").ok());
  ASSERT_TRUE(ann_events->WaitFor("OnFriendAdded"));
  // Read only after OnFriendAdded has arrived.
  EXPECT_EQ(ann_events->Last("OnFriendRequestAccepted"), Json::array({"bo-id", "Bo"}));

  ASSERT_TRUE(ann->CreateParty().ok());
  ASSERT_TRUE(ann_events->WaitFor("OnPartyCreated"));
  const std::string code = ann->GetPartyCode();
  ASSERT_TRUE(ann->InviteFriend("bo-id").ok());
  ASSERT_TRUE(bo_events->WaitFor("OnPartyInvite"));
  EXPECT_EQ(bo_events->Last("OnPartyInvite"), Json::array({"ann-id", "Ann", code}));
  // Accepting an invite has no method of its own, so it goes through Send.
  ASSERT_TRUE(bo->Send(Json{{"type", "accept_invite"}, {"partyCode", code}}).ok());
  ASSERT_TRUE(bo_events->WaitFor("OnPartyJoined"));
  EXPECT_EQ(bo->GetPartyCode(), code);
  ASSERT_TRUE(ann_events->WaitFor("OnMemberJoined"));
  ASSERT_TRUE(ann_events->WaitFor("OnInviteAccepted"));

  ASSERT_TRUE(ann->SendPosition("customs", Position{10, 2, -30, 270}).ok());
  ASSERT_TRUE(bo_events->WaitFor("OnPositionUpdate"));
  // The sender's remote id is "Rann", made by Registered from "ann-id".
  EXPECT_EQ(bo_events->Last("OnPositionUpdate"),
            Json::array({"ann-id", "Rann", "Ann", "customs",
                         {{"x", 10.0}, {"y", 2.0}, {"z", -30.0}, {"rotation", 270.0}}}));

  ASSERT_TRUE(bo->LeaveParty().ok());
  ASSERT_TRUE(bo_events->WaitFor("OnPartyLeft"));
  EXPECT_EQ(bo->GetPartyCode(), "");
  ASSERT_TRUE(ann_events->WaitFor("OnMemberLeft"));
  EXPECT_EQ(ann_events->Last("OnMemberLeft"), Json::array({"bo-id"}));

  ASSERT_TRUE(bo->Disconnect().ok());
  ASSERT_TRUE(ann_events->WaitFor("OnFriendOffline"));
  EXPECT_EQ(ann_events->Last("OnFriendOffline"), Json::array({"bo-id"}));
}

TEST_F(CentralClientTest, CallbacksMayCallBackIntoTheClient) {
  // A handler that leaves on every disconnect report and asks for friends on
  // registration: neither blocks the reader or the Disconnect that started it.
  struct Handler final : CentralEventHandler {
    // A weak_ptr, so the handler installed on the client never owns that client.
    std::weak_ptr<CentralClient> client;
    // Atomic because OnDisconnected runs on the client's threads while the test polls the count.
    std::atomic<int> disconnects{0};
    void OnDisconnected() override {
      if (auto c = client.lock()) (void)c->Disconnect();
      ++disconnects;
    }
    void OnRegistered(const std::string&) override {
      if (auto c = client.lock()) (void)c->GetFriends();
    }
    void OnError(const std::string&, const std::string&) override {}
    void OnFriendAdded(const std::string&, const std::string&) override {}
    void OnFriendOffline(const std::string&) override {}
    void OnFriendOnline(const std::string&, const std::string&) override {}
    void OnFriendRemoved(const std::string&) override {}
    void OnFriendRequest(const std::string&, const std::string&) override {}
    void OnFriendRequestAccepted(const std::string&, const std::string&) override {}
    void OnFriendRequestCancelled(const std::string&) override {}
    void OnFriendRequestDeclined(const std::string&, const std::string&) override {}
    void OnFriendRequestSent(const std::string&, const std::string&) override {}
    void OnFriendRequestsList(const std::vector<FriendRequestInfo>&, const std::vector<FriendRequestInfo>&) override {}
    void OnFriendsList(const std::vector<FriendStatus>&) override {}
    void OnInviteAccepted(const std::string&, const std::string&) override {}
    void OnInviteCancelled(const std::string&, const std::string&) override {}
    void OnInviteDeclined(const std::string&, const std::string&) override {}
    void OnMemberJoined(const std::string&, const std::string&, const std::string&) override {}
    void OnMemberLeft(const std::string&) override {}
    void OnPartyCreated(const std::string&) override {}
    void OnPartyInvite(const std::string&, const std::string&, const std::string&) override {}
    void OnPartyJoined(const std::string&, const std::vector<CentralMemberInfo>&) override {}
    void OnPartyLeft() override {}
    void OnPositionUpdate(const std::string&, const std::string&, const std::string&, const std::string&,
                          const Position&) override {}
  };
  auto handler = std::make_shared<Handler>();
  auto client = CentralClient::NewCentralClient(service_.Url(), logger_, clock_);
  // Set before SetEventHandler and Connect so the first callback already finds the client.
  handler->client = client;
  client->SetEventHandler(handler);
  clients_.push_back(client);
  ASSERT_TRUE(client->Connect("me", "AB12", "Me").ok());
  // The get_friends sent from inside OnRegistered reaching the service shows that call did not
  // block the reader.
  ASSERT_TRUE(service_.WaitForType("get_friends"));
  ASSERT_TRUE(client->Disconnect().ok());
  // Two reports, one from Disconnect's own task and one from the ending reader; the nested
  // Disconnect inside each finds nothing left to do.
  ASSERT_TRUE(Eventually([&] { return handler->disconnects.load() == 2; }));
  client->WaitIdle();
}

}  // namespace
}  // namespace skelda::party
