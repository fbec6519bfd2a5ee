// The App's central party over the bound methods, against the central party
// stand-in: connecting under the permanent client ID, friends, parties,
// invitations and positions, the cached picture the page reads, and the
// refusals with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/app_harness.h"
#include "central_party/recording_handler.h"
#include "common/eventually.h"
#include "fakes/central_party_service.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"
#include "fakes/tunnel_relays.h"
#include "party/central_client/central_client.h"

namespace skelda::app {
namespace {

using core::Json;

// Bert's client ID. He connects under it, and the App's friend and invite calls name it. Events
// and friend entries are compared against it verbatim, so the App must echo it unchanged.
constexpr const char* kBert = "bbbbbbbb-0000-4000-8000-000000000002";

// Each test gets a temp folder that serves as both the data folder and HOME, a running central
// party service and a harness App. Bert exists only after BertConnects, which is why TearDown
// checks for him.
class AppCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is started first so that its URL is valid when it is put into the App's
    // endpoints.
    ASSERT_TRUE(service_.Start().ok());
    setenv("HOME", dir_.path().c_str(), 1);
    app_.services.clock = &core::SystemClock();
    app_.services.endpoints.central_party_url = service_.Url();
    // open_url succeeds without doing anything, so no connect path ever opens a browser.
    app_.services.open_url = [](const std::string&) { return core::Status::Ok(); };
  }
  void TearDown() override {
    // Bert disconnects and goes idle before the App and the service stop, so none of his traffic
    // is in flight when the service goes away.
    if (bert_) {
      (void)bert_->Disconnect();
      bert_->WaitIdle();
    }
    app_.Stop();
    service_.Stop();
  }
  void WriteConfig(Json given = Json::object()) {
    // serverUrl comes first and `given` is merged over it. For example, given
    // {"enabled":false,"serverUrl":""} yields partySettings {"serverUrl":"","enabled":false},
    // which lets a test blank the URL.
    Json party{{"serverUrl", service_.Url()}};
    party.update(given);
    Json c{{"remoteId", "AB12"}, {"screenshotDir", dir_.path()}, {"partySettings", party}};
    dir_.Write("config.json", c.dump());
  }
  // The App's cached status object, read as the page reads it. Later checks take clientId,
  // connected, inParty and memberCount from it.
  Json Status() { return *app_.Call("GetCentralPartyStatus"); }
  // The App connected as "Anna" and registered.
  void Connect() {
    ASSERT_TRUE(app_.Call("ConnectToPartyServer", Json::array({"Anna"})).ok());
    // The call's success does not mean the App is registered; only the event does. Tests that need
    // the client ID wait here.
    ASSERT_TRUE(app_.events.WaitFor("centralParty:registered"));
  }
  // A friend's client outside the App, registered as "Bert".
  void BertConnects() {
    // Bert's client is built directly rather than through the App. It reports to bert_events_,
    // whose recorded callbacks the tests wait on.
    bert_ = party::CentralClient::NewCentralClient(service_.Url(), bert_log_);
    bert_->SetEventHandler(bert_events_);
    // The arguments are client ID, remote ID and display name. They reappear as clientId kBert,
    // remoteId BE22 and displayName Bert in the App's member and position events.
    ASSERT_TRUE(bert_->Connect(kBert, "BE22", "Bert").ok());
    ASSERT_TRUE(bert_events_->WaitFor("OnRegistered"));
  }
  // The App and Bert become friends: the App asks, Bert accepts.
  void BecomeFriends() {
    ASSERT_TRUE(app_.Call("AddFriend", Json::array({kBert})).ok());
    ASSERT_TRUE(bert_events_->WaitFor("OnFriendRequest"));
    // Bert accepts the request using the App's client ID, read from the App's status.
    ASSERT_TRUE(bert_->AcceptFriendRequest(Status()["clientId"]).ok());
    ASSERT_TRUE(app_.events.WaitFor("centralParty:friendAdded"));
  }
  std::string AppClientId() { return Status()["clientId"]; }

  testing::TempDir dir_;
  // dir_ is declared before app_, so dir_.path() already exists when the harness is constructed.
  // Members initialize in declaration order.
  testing::ScopedEnv home_{"HOME", nullptr};
  testing::CentralPartyService service_;
  testing::AppHarness app_{dir_.path()};
  testing::RecordingLogger bert_log_;
  // Held as a shared pointer so it can be handed to SetEventHandler while the fixture keeps
  // reading it.
  std::shared_ptr<testing::RecordingCentralHandler> bert_events_ = std::make_shared<testing::RecordingCentralHandler>();
  std::shared_ptr<party::CentralClient> bert_;
};

// Every call in the table must fail with its exact text before any connection. Leave, invite and
// cancel report "not in a party" even while disconnected, so for them the party check is what
// answers.
TEST_F(AppCentralTest, RefusalsBeforeAConnectionAndOutsideAParty) {
  WriteConfig();
  app_.Start();
  struct Case {
    const char* method;
    Json args;
    const char* error;
  } not_connected[] = {
      {"DisconnectFromPartyServer", Json::array(), "not connected to party server"},
      {"CreateCentralParty", Json::array(), "not connected to party server"},
      {"JoinCentralParty", Json::array({"123456"}), "not connected to party server"},
      {"GetFriends", Json::array(), "not connected to party server"},
      {"AddFriend", Json::array({kBert}), "not connected to party server"},
      {"DeclineFriendRequest", Json::array({kBert}), "not connected to party server"},
      {"GetPendingFriendRequests", Json::array(), "not connected to party server"},
      {"AcceptPartyInvite", Json::array({"123456"}), "not connected to party server"},
      {"LeaveCentralParty", Json::array(), "not in a party"},
      {"InviteFriendToParty", Json::array({kBert}), "not in a party"},
      {"CancelPartyInvite", Json::array({kBert}), "not in a party"},
  };
  for (const auto& c : not_connected) {
    auto answer = app_.Call(c.method, c.args);
    ASSERT_FALSE(answer.ok()) << c.method;
    EXPECT_EQ(answer.error().message(), c.error) << c.method;
  }
  // With no party, sending a position is not an error; it answers null.
  EXPECT_EQ(*app_.Call("SendPositionToParty", Json::array({"bigmap", 1, 2, 3, 4})), nullptr);  // nothing to send to
  Json status = Status();
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["inParty"], false);
  EXPECT_EQ(status["memberCount"], 0);
  // The configured server URL is reported even while disconnected.
  EXPECT_EQ(status["serverUrl"], service_.Url());

  Connect();
  for (const char* method : {"LeaveCentralParty", "InviteFriendToParty", "CancelPartyInvite"}) {
    EXPECT_EQ(app_.Call(method, Json::array({kBert})).error().message(), "not in a party") << method;
  }
  // A second connect is refused, and the count below shows it opens no new socket.
  EXPECT_EQ(app_.Call("ConnectToPartyServer", Json::array({"Anna"})).error().message(),
            "already connected to party server");
  EXPECT_EQ(service_.AcceptedConnections(), 1);
}

TEST_F(AppCentralTest, ConnectingTurnsPartiesOnAndRegistersAShortenedName) {
  // Parties are disabled and the URL is blanked. Connecting must turn parties on and fill the URL
  // from the endpoints SetUp gave the App.
  WriteConfig(Json{{"enabled", false}, {"serverUrl", ""}});
  app_.Start();
  ASSERT_TRUE(app_.Call("ConnectToPartyServer", Json::array({"Nikolai Vasilyevich Gogol"})).ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:registered"));
  EXPECT_EQ(app_.events.Named("centralParty:connected").size(), 1u);
  const Json saved = Json::parse(dir_.Read("config.json"))["partySettings"];
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["serverUrl"], service_.Url());  // the default service when none was set
  // The 25-character "Nikolai Vasilyevich Gogol" is saved and sent as its first 16 characters,
  // "Nikolai Vasilyev".
  EXPECT_EQ(saved["displayName"], "Nikolai Vasilyev");
  const std::string id = saved["clientId"];
  // A version-4 UUID: 8-4-4-4-12 lower-case hexadecimal digits, the 13th digit 4.
  ASSERT_EQ(id.size(), 36u);
  // Dashes sit at indexes 8, 13, 18 and 23; every other character is a lower-case hex digit.
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE(std::isdigit(id[i]) || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // Index 14 is the first character after the second dash, which is the version digit.
  EXPECT_EQ(id[14], '4') << id;
  const auto registers = service_.MessagesOfType("register");
  ASSERT_EQ(registers.size(), 1u);
  // The single register message carries the saved ID, the config's remoteId and the shortened
  // name.
  EXPECT_EQ(registers[0]["clientId"], id);
  EXPECT_EQ(registers[0]["remoteId"], "AB12");
  EXPECT_EQ(registers[0]["displayName"], "Nikolai Vasilyev");
  // The registered event carries the client ID and nothing else.
  EXPECT_EQ(app_.events.Named("centralParty:registered")[0], (Json{{"clientId", id}}));

  // Reconnecting keeps the client ID; an empty name falls back to the stored one.
  ASSERT_TRUE(app_.Call("DisconnectFromPartyServer").ok());
  EXPECT_EQ(app_.events.Named("centralParty:disconnected").size(), 1u);
  EXPECT_EQ(Status()["connected"], false);
  ASSERT_TRUE(app_.Call("ConnectToPartyServer", Json::array({""})).ok());
  // Wait for the second register message, because the reconnect registers asynchronously.
  ASSERT_TRUE(service_.WaitForType("register", 2));
  EXPECT_EQ(service_.MessagesOfType("register")[1]["clientId"], id);
  EXPECT_EQ(service_.MessagesOfType("register")[1]["displayName"], "Nikolai Vasilyev");
}

TEST_F(AppCentralTest, AnUnnamedUserRegistersAsPlayer) {
  // The config holds no displayName, so an empty name has nothing stored to fall back on and
  // "Player" is used.
  WriteConfig();
  app_.Start();
  ASSERT_TRUE(app_.Call("ConnectToPartyServer", Json::array({""})).ok());
  ASSERT_TRUE(service_.WaitForType("register"));
  EXPECT_EQ(service_.MessagesOfType("register")[0]["displayName"], "Player");
}

TEST_F(AppCentralTest, FriendsPartyInvitationAndPositions) {
  WriteConfig();
  app_.Start();
  Connect();
  BertConnects();
  BecomeFriends();
  // Once Bert accepts, the request is no longer listed as outgoing.
  EXPECT_EQ(*app_.Call("GetOutgoingFriendRequests"), Json::array());  // answered, so no longer open
  ASSERT_EQ(app_.events.Named("centralParty:friendRequestSent").size(), 1u);
  EXPECT_EQ(app_.events.Named("centralParty:friendRequestAccepted")[0], (Json{{"clientId", kBert}, {"displayName", "Bert"}}));
  // The first call asks the service. Only after the friendsList event does the next call's cached
  // answer show Bert's online and party state.
  ASSERT_TRUE(app_.Call("GetFriends").ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:friendsList"));
  EXPECT_EQ(*app_.Call("GetFriends"), (Json::array({Json{{"clientId", kBert}, {"displayName", "Bert"}, {"online", true},
                                                    {"inParty", false}, {"partyCode", ""}}})));

  ASSERT_TRUE(app_.Call("CreateCentralParty").ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:created"));
  // The party code is known only from the created event.
  const std::string code = app_.events.Named("centralParty:created")[0]["partyCode"];
  Json status = Status();
  EXPECT_EQ(status["inParty"], true);
  EXPECT_EQ(status["isHost"], true);
  EXPECT_EQ(status["partyCode"], code);
  EXPECT_EQ(*app_.Call("GetCentralPartyMembers"),
            (Json::array({Json{{"clientId", AppClientId()}, {"displayName", "Anna"}, {"isHost", true}}})));
  EXPECT_EQ(app_.Call("CreateCentralParty").error().message(), "already in a party");
  // Joining while in a party gets a longer refusal than creating does.
  EXPECT_EQ(app_.Call("JoinCentralParty", Json::array({code})).error().message(), "already in a party - leave first");

  ASSERT_TRUE(app_.Call("InviteFriendToParty", Json::array({kBert})).ok());
  ASSERT_TRUE(bert_events_->WaitFor("OnPartyInvite"));
  // Bert accepts by sending the raw accept_invite message with the code, not through a client
  // method.
  ASSERT_TRUE(bert_->Send(Json{{"type", "accept_invite"}, {"partyCode", code}}).ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:memberJoined"));
  EXPECT_EQ(app_.events.Named("centralParty:memberJoined")[0],
            (Json{{"clientId", kBert}, {"remoteId", "BE22"}, {"displayName", "Bert"}, {"isHost", false}}));
  ASSERT_TRUE(app_.events.WaitFor("centralParty:inviteAccepted"));
  EXPECT_EQ(Status()["memberCount"], 2);

  // Bert's position reaches the App, lands on his member entry and is drawn
  // on the overlay pages, though tracking is not running.
  auto overlay_page = testing::OpenOverlayPage(app_.app().OverlayPort());
  ASSERT_TRUE(overlay_page);
  // Bert must have joined on his side before his position is routed to the party.
  ASSERT_TRUE(bert_events_->WaitFor("OnPartyJoined"));
  ASSERT_TRUE(bert_->SendPosition("bigmap", party::Position{1, 2, 3, 45}).ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:positionUpdate"));
  auto drawn = overlay_page->Read();
  ASSERT_TRUE(drawn.ok());
  // The overlay puts rotation beside position. Bert's {1, 2, 3, 45} becomes x 1, y 2, z 3 and
  // rotation 45, while the event checked below nests rotation inside position.
  EXPECT_EQ(Json::parse(*drawn), (Json{{"type", "partyPosition"},
                                       {"data",
                                        {{"remoteId", "BE22"},
                                         {"displayName", "Bert"},
                                         {"position", {{"x", 1.0}, {"y", 2.0}, {"z", 3.0}}},
                                         {"rotation", 45.0},
                                         {"map", "bigmap"}}}}));
  overlay_page->Close();
  const Json position{{"x", 1.0}, {"y", 2.0}, {"z", 3.0}, {"rotation", 45.0}};
  EXPECT_EQ(app_.events.Named("centralParty:positionUpdate")[0],
            (Json{{"clientId", kBert}, {"remoteId", "BE22"}, {"displayName", "Bert"}, {"map", "bigmap"},
                  {"position", position}}));
  // Index 1 is Bert because the host, the App, is listed first.
  Json bert = (*app_.Call("GetCentralPartyMembers"))[1];
  EXPECT_EQ(bert["currentMap"], "bigmap");
  EXPECT_EQ(bert["position"], position);
  // lastUpdate is only checked for presence, since it comes from the wall clock.
  EXPECT_TRUE(bert.contains("lastUpdate"));

  // And the App's position reaches Bert.
  ASSERT_TRUE(app_.Call("SendPositionToParty", Json::array({"bigmap", 10, 20, 30, 90})).ok());
  ASSERT_TRUE(bert_events_->WaitFor("OnPositionUpdate"));
  EXPECT_EQ(bert_events_->Last("OnPositionUpdate")[2], "Anna");

  // Bert leaving drops the count to 1; the App leaving then resets the code, host flag and
  // members.
  ASSERT_TRUE(bert_->LeaveParty().ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:memberLeft"));
  EXPECT_EQ(Status()["memberCount"], 1);
  ASSERT_TRUE(app_.Call("LeaveCentralParty").ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:left"));
  status = Status();
  EXPECT_EQ(status["inParty"], false);
  EXPECT_EQ(status["partyCode"], "");
  EXPECT_EQ(status["isHost"], false);
  EXPECT_EQ(*app_.Call("GetCentralPartyMembers"), Json::array());
}

TEST_F(AppCentralTest, DuplicateInvitationsAreDroppedAndAnswersClearEveryOneOfTheirParty) {
  WriteConfig();
  app_.Start();
  Connect();
  const std::string me = AppClientId();
  // Invites are pushed straight from the service to the App's client ID, as if friends had sent
  // them.
  auto invite = [&](const char* from, const char* name, const char* code) {
    ASSERT_TRUE(service_.SendTo(me, Json{{"type", "party_invite"}, {"fromClientId", from},
                                         {"fromDisplayName", name}, {"partyCode", code}}.dump()));
  };
  invite("friend-1", "Ann", "111111");
  // Dropped because friend-1 already has an invite pending, even though the code differs.
  invite("friend-1", "Ann", "222222");  // same friend
  // Dropped because party 111111 is already pending, even though the sender differs. That leaves
  // Ann's 111111 and Cid's 333333.
  invite("friend-2", "Bob", "111111");  // same party
  invite("friend-3", "Cid", "333333");
  ASSERT_TRUE(app_.events.WaitFor("centralParty:invite", 2));
  // Waiting for the log line of Cid's invite, the last one sent, makes sure all four were handled
  // before counting. A stray third event would then show.
  ASSERT_TRUE(testing::Eventually([&] {
    const auto logs = *app_.Call("GetLogs");
    return std::any_of(logs.begin(), logs.end(), [](const Json& e) { return e["message"] == "Party invite from Cid"; });
  }));
  Json pending = *app_.Call("GetPendingInvites");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["fromDisplayName"], "Ann");
  EXPECT_EQ(pending[1]["partyCode"], "333333");
  EXPECT_EQ(app_.events.Named("centralParty:invite").size(), 2u);

  // The invite leaves the list at once, and a decline_invite naming the code goes to the service.
  ASSERT_TRUE(app_.Call("DeclinePartyInvite", Json::array({"333333"})).ok());
  EXPECT_EQ(app_.Call("GetPendingInvites")->size(), 1u);
  ASSERT_TRUE(service_.WaitForType("decline_invite"));
  EXPECT_EQ(service_.MessagesOfType("decline_invite")[0]["partyCode"], "333333");
  // Accepting 111111 clears the remaining entry for that party.
  ASSERT_TRUE(app_.Call("AcceptPartyInvite", Json::array({"111111"})).ok());
  EXPECT_EQ(*app_.Call("GetPendingInvites"), Json::array());

  // A declined friend request leaves the list before the service answers.
  ASSERT_TRUE(service_.SendTo(me, Json{{"type", "friend_request"}, {"fromClientId", "friend-4"},
                                       {"displayName", "Dee"}}.dump()));
  ASSERT_TRUE(app_.events.WaitFor("centralParty:friendRequest"));
  ASSERT_EQ(app_.Call("GetIncomingFriendRequests")->size(), 1u);
  // With the service no longer answering, an empty list below can only come from the App removing
  // the request itself.
  service_.SetAnswering(false);
  ASSERT_TRUE(app_.Call("DeclineFriendRequest", Json::array({"friend-4"})).ok());
  EXPECT_EQ(*app_.Call("GetIncomingFriendRequests"), Json::array());
}

TEST_F(AppCentralTest, ALostConnectionClearsThePartyButKeepsTheFriends) {
  WriteConfig();
  app_.Start();
  Connect();
  BertConnects();
  BecomeFriends();
  ASSERT_TRUE(app_.Call("CreateCentralParty").ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:created"));

  // The service closes every connection from its side, so the App sees a loss rather than a
  // disconnect it asked for.
  service_.DropConnections();
  ASSERT_TRUE(app_.events.WaitFor("centralParty:disconnected"));
  Json status = Status();
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["registered"], false);
  EXPECT_EQ(status["inParty"], false);
  EXPECT_EQ(*app_.Call("GetCentralPartyMembers"), Json::array());
  // The friend list survives, but asking for it is refused while disconnected.
  EXPECT_EQ(app_.Call("GetFriends").error().message(), "not connected to party server");

  // The user reconnects explicitly; the old client's reports change nothing any more.
  ASSERT_TRUE(app_.Call("ConnectToPartyServer", Json::array({"Anna"})).ok());
  ASSERT_TRUE(app_.events.WaitFor("centralParty:registered", 2));
  EXPECT_EQ(Status()["connected"], true);
  EXPECT_EQ(Status()["registered"], true);
  // Answered from the cache kept across the loss: one friend, Bert.
  EXPECT_EQ(app_.Call("GetFriends")->size(), 1u);  // the cached list, until the fresh one arrives
}

TEST_F(AppCentralTest, ADisconnectOrShutdownEndsAConnectToAServiceThatNeverAnswers) {
  // The listener accepts TCP but never answers the WebSocket handshake, so a connect blocks until
  // something ends it.
  testing::SilentListener silent;
  WriteConfig({{"serverUrl", silent.Url("ws")}});
  app_.Start();
  // What a connect answers when `end` runs while its handshake is pending.
  auto connect_ended_by = [&](const std::function<void()>& end) {
    const int accepted = silent.Accepted();
    std::optional<core::Result<Json>> connected;
    std::thread connecting([&] { connected = app_.Call("ConnectToPartyServer", Json::array({"Anna"})); });
    EXPECT_TRUE(testing::Eventually([&] { return silent.Accepted() == accepted + 1; }));
    end();
    connecting.join();
    return connected && !connected->ok() ? connected->error().message() : std::string("no failure");
  };
  // Ended by the disconnect or the shutdown, not by the handshake's time-out.
  const std::string cancelled = "failed to connect: failed to connect: connection attempt cancelled";
  EXPECT_EQ(connect_ended_by([&] {
              // The disconnect reports "not connected" because the attempt never finished, yet it
              // still cancels that attempt.
              EXPECT_EQ(app_.Call("DisconnectFromPartyServer").error().message(), "not connected to party server");
            }),
            cancelled);
  EXPECT_EQ(Status()["connected"], false);
  EXPECT_EQ(connect_ended_by([&] { app_.app().Shutdown(); }), cancelled);
  // After shutdown, a new connect is refused outright.
  EXPECT_EQ(app_.Call("ConnectToPartyServer", Json::array({"Anna"})).error().message(),
            "the application is shutting down");
}

}  // namespace
}  // namespace skelda::app
