// The local party server with real WebSocket clients on loopback.
#include "party/server.h"

#include <gtest/gtest.h>

#include <set>

#include "common/eventually.h"
#include "fakes/recording_logger.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "party/network.h"
#include "party/wire_member.h"

namespace skelda::party {
namespace {

using core::Json;
using testing::RawSocket;
using testing::WireMember;
using namespace std::chrono_literals;

class PartyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::NewServer(0, logger_, clock_);
    ASSERT_TRUE(server_->Start().ok());
    port_ = server_->Port();
    code_ = *server_->CreateParty("HOST", "Host");
  }
  void TearDown() override { (void)server_->Stop(); }

  // A member that joined `code_` and read its welcome.
  std::unique_ptr<WireMember> Joined(const std::string& remote_id, const std::string& name) {
    auto member = std::make_unique<WireMember>(port_);
    member->Join(code_, remote_id, name);
    Json welcome = member->Next();
    EXPECT_EQ(welcome["type"], "welcome") << welcome.dump();
    return member;
  }
  // Waits (real time) until the server holds `count` connections.
  bool ConnectionsAre(std::size_t count) {
    return skelda::testing::Eventually([&] { return server_->ConnectionCount() == count; });
  }

  skelda::testing::RecordingLogger logger_;
  core::FakeClock clock_;
  std::shared_ptr<Server> server_;
  int port_ = 0;
  std::string code_;
};

Json ErrorOf(const std::string& code, const std::string& message) {
  return Json{{"type", "error"}, {"data", {{"code", code}, {"message", message}}}};
}

std::vector<Json> OfType(const std::vector<Json>& messages, const std::string& type) {
  std::vector<Json> out;
  for (const auto& m : messages) {
    if (m["type"] == type) out.push_back(m);
  }
  return out;
}

TEST_F(PartyServerTest, FiveMembersEachPositionReachesExactlyTheOtherFour) {
  std::vector<std::unique_ptr<WireMember>> members;
  for (int i = 0; i < 5; ++i) {
    members.push_back(std::make_unique<WireMember>(port_));
    const std::string id = i == 0 ? "HOST" : "M" + std::to_string(i);
    members.back()->Join(code_, id, "Name" + std::to_string(i));
    Json welcome = members.back()->Next();
    ASSERT_EQ(welcome["type"], "welcome");
    EXPECT_EQ(welcome["data"]["partyCode"], code_);
    EXPECT_EQ(welcome["data"]["isHost"], i == 0);
    ASSERT_EQ(welcome["data"]["members"].size(), static_cast<std::size_t>(i + 1));
    for (const auto& m : welcome["data"]["members"]) EXPECT_FALSE(m.contains("lastPosition"));
  }
  // Whatever remote ID a member writes into its position, the others see the one it joined with.
  for (int i = 0; i < 5; ++i) {
    members[i]->Send("position", Json{{"remoteId", "SPOOF"},
                                      {"map", "bigmap"},
                                      {"position", {{"x", i}, {"y", 0}, {"z", -i}, {"rotation", 90}}}});
  }
  for (int i = 0; i < 5; ++i) {
    std::set<std::string> from;
    std::vector<Json> seen;
    while (from.size() < 4) {
      Json m = members[i]->Next();
      ASSERT_FALSE(m.is_null());
      seen.push_back(m);
      if (m["type"] == "position_update") from.insert(m["data"]["remoteId"].get<std::string>());
    }
    for (const auto& m : members[i]->Drain()) seen.push_back(m);
    auto updates = OfType(seen, "position_update");
    ASSERT_EQ(updates.size(), 4u) << i;
    const std::string self = i == 0 ? "HOST" : "M" + std::to_string(i);
    EXPECT_EQ(from.count(self), 0u);
    for (const auto& u : updates) {
      const std::string id = u["data"]["remoteId"];
      const int sender = id == "HOST" ? 0 : id[1] - '0';
      EXPECT_EQ(u["data"]["displayName"], "Name" + std::to_string(sender));
      EXPECT_EQ(u["data"]["position"]["x"], sender);
      EXPECT_EQ(u["data"]["map"], "bigmap");
    }
    // Every earlier member heard of each later one.
    EXPECT_EQ(OfType(seen, "member_joined").size(), static_cast<std::size_t>(4 - i));
  }
  EXPECT_EQ(server_->GetPartyStatus(code_)->GetMemberCount(), 5);

  // The sixth is refused, also when its remote ID is already a member.
  for (const char* id : {"M6", "M1"}) {
    WireMember sixth(port_);
    sixth.Join(code_, id, "Six");
    EXPECT_EQ(sixth.Next(), ErrorOf("PARTY_FULL", "party is full (max 5 members)")) << id;
  }
  EXPECT_TRUE(logger_.Contains("is full - Six from 127.0.0.1:"));
  for (auto& m : members) EXPECT_TRUE(OfType(m->Drain(), "member_joined").empty());
}

TEST_F(PartyServerTest, FaultyMessagesAreAnsweredToTheirSenderAlone) {
  auto host = Joined("HOST", "Host");
  WireMember probe(port_);
  struct Case {
    std::string frame;
    Json answer;  // null: no answer
  } before_join[] = {
      {"not json", ErrorOf("INVALID_MESSAGE", "Invalid message format")},
      {"[1,2]", ErrorOf("INVALID_MESSAGE", "Invalid message format")},
      {R"({"type":5})", ErrorOf("INVALID_MESSAGE", "Invalid message format")},
      {R"({"type":"JOIN","data":{}})", ErrorOf("INVALID_MESSAGE", "Unknown message type")},
      {R"({"data":{}})", ErrorOf("INVALID_MESSAGE", "Unknown message type")},
      {R"({"type":"join"})", ErrorOf("INVALID_PARTY", "Party not found")},
      {R"({"type":"join","data":"000000"})", ErrorOf("INVALID_MESSAGE", "Invalid join message")},
      {R"({"type":"join","data":{"partyCode":"999999x","remoteId":"P"}})", ErrorOf("INVALID_PARTY", "Party not found")},
      {R"({"type":"position","data":{"map":"woods"}})", ErrorOf("NOT_IN_PARTY", "Not in a party")},
      {R"({"type":"leave"})", nullptr},
  };
  // Each answer is read as the next message; a message without answer is
  // followed by a drain that finds nothing before its own answer.
  for (const auto& c : before_join) {
    probe.SendText(c.frame);
    if (c.answer.is_null()) {
      EXPECT_TRUE(probe.Drain().empty()) << c.frame;
    } else {
      EXPECT_EQ(probe.Next(), c.answer) << c.frame;
    }
  }
  // The connection is still usable and unbound: it joins now.
  probe.Join(code_, "PROBE", "Probe");
  EXPECT_EQ(probe.Next()["type"], "welcome");
  struct Case2 {
    std::string frame;
    Json answer;
  } after_join[] = {
      {R"({"type":"position","data":{"position":"here"}})", ErrorOf("INVALID_MESSAGE", "Invalid position message")},
      {R"({"type":"join","data":{"partyCode":")" + code_ + R"(","remoteId":"HOST"}})",
       ErrorOf("ALREADY_IN_PARTY", "member already in party")},
  };
  for (const auto& c : after_join) {
    probe.SendText(c.frame);
    EXPECT_EQ(probe.Next(), c.answer) << c.frame;
  }
  EXPECT_TRUE(probe.Drain().empty());
  // The host heard only of the probe's join.
  auto heard = host->Drain();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["type"], "member_joined");
  EXPECT_EQ(heard[0]["data"]["member"]["remoteId"], "PROBE");
}

TEST_F(PartyServerTest, ErrorAnswersToAConnectionThatHasNotJoinedAreLimited) {
  auto host = Joined("HOST", "Host");
  WireMember flooder(port_);
  for (int i = 0; i < 50; ++i) flooder.SendText("not json");
  // A join is answered whatever came before; it follows the answers that were sent.
  flooder.Join(code_, "FLOOD", "Flooder");
  int errors = 0;
  for (Json message = flooder.Next(); !message.is_null() && message["type"] != "welcome"; message = flooder.Next()) {
    EXPECT_EQ(message, ErrorOf("INVALID_MESSAGE", "Invalid message format"));
    ++errors;
  }
  EXPECT_EQ(errors, 20);  // the burst; the rest went unanswered
  // Once in the party its faulty messages are answered again.
  flooder.SendText("not json");
  EXPECT_EQ(flooder.Next(), ErrorOf("INVALID_MESSAGE", "Invalid message format"));
  // A second connection has a burst of its own, refilled over time.
  WireMember other(port_);
  for (int i = 0; i < 21; ++i) other.SendText("not json");
  // The burst's answers are read before the clock moves, so the server has
  // started this connection's allowance by then.
  errors = 0;
  for (int i = 0; i < 20; ++i) {
    if (other.Next().is_null()) break;
    ++errors;
  }
  clock_.Advance(1s);
  other.SendText("[]");
  other.Join(code_, "OTHER", "Other");
  for (Json message = other.Next(); !message.is_null() && message["type"] != "welcome"; message = other.Next()) {
    ++errors;
  }
  EXPECT_EQ(errors, 21);
}

TEST_F(PartyServerTest, GuessingPartyCodesIsLimitedPerAddress) {
  WireMember guesser(port_);
  WireMember same_address(port_);
  for (int i = 0; i < 10; ++i) {
    guesser.Join(FormatPartyCode(std::stoi(code_) + 1 + i), "G", "Guesser");
    EXPECT_EQ(guesser.Next(), ErrorOf("INVALID_PARTY", "Party not found")) << i;
  }
  // Ten unknown codes used the address's allowance: even the right code waits.
  guesser.Join(code_, "G", "Guesser");
  EXPECT_EQ(guesser.Next(), ErrorOf("RATE_LIMIT", "Rate limit exceeded"));
  same_address.Join(code_, "S", "Same");
  EXPECT_EQ(same_address.Next(), ErrorOf("RATE_LIMIT", "Rate limit exceeded"));
  clock_.Advance(1s);
  guesser.Join(code_, "G", "Guesser");
  EXPECT_EQ(guesser.Next()["type"], "welcome");
  // Joins with the right code take nothing from the one guess regained.
  same_address.Join(code_, "S", "Same");
  EXPECT_EQ(same_address.Next()["type"], "welcome");
  for (const char* id : {"T1", "T2"}) {
    WireMember another(port_);
    another.Join(code_, id, id);
    EXPECT_EQ(another.Next()["type"], "welcome") << id;
  }
}

TEST_F(PartyServerTest, OversizedOrHalfSentMessagesEndOnlyTheirOwnConnection) {
  auto host = Joined("HOST", "Host");
  auto big = Joined("BIG", "Big");
  // Half a frame, then the client vanishes.
  RawSocket vanishing(port_);
  vanishing.Write(RawSocket::Frame(Json{{"type", "join"}, {"data", {{"partyCode", code_}, {"remoteId", "GONE"}}}}.dump()));
  ASSERT_EQ(host->NextOf("member_joined")["data"]["member"]["remoteId"], "BIG");
  ASSERT_EQ(host->NextOf("member_joined")["data"]["member"]["remoteId"], "GONE");
  vanishing.Write(RawSocket::Frame("{\"type\":\"posi", 60));
  vanishing.Close();
  EXPECT_EQ(host->NextOf("member_left")["data"]["remoteId"], "GONE");

  big->SendText(std::string(kMaxInboundMessageBytes + 1, ' '));
  EXPECT_TRUE(big->Ended());
  EXPECT_EQ(host->NextOf("member_left")["data"]["remoteId"], "BIG");

  // The party goes on for the others.
  auto third = Joined("THIRD", "Third");
  third->Send("position", Json{{"map", "woods"}, {"position", nullptr}});
  Json update = host->NextOf("position_update");
  EXPECT_EQ(update["data"]["remoteId"], "THIRD");
  EXPECT_TRUE(update["data"]["position"].is_null());
  EXPECT_EQ(server_->GetPartyStatus(code_)->GetMemberCount(), 2);
}

TEST_F(PartyServerTest, ClientsThatNeverJoinHearNothingAndSilentOnesAreDropped) {
  auto host = Joined("HOST", "Host");
  WireMember idle(port_);
  RawSocket silent(port_);  // never reads, so never answers a ping
  ASSERT_TRUE(ConnectionsAre(3));
  auto member = Joined("M1", "One");
  member->Send("position", Json{{"map", "woods"}, {"position", {{"x", 1}}}});
  ASSERT_EQ(host->NextOf("position_update")["data"]["remoteId"], "M1");
  EXPECT_TRUE(idle.Drain().empty());
  EXPECT_EQ(server_->GetPartyStatus(code_)->GetMemberCount(), 2);

  // 30 s: everyone is pinged; the WebSocket clients answer while they read.
  // Once the heartbeat sleeps again its pings are queued; the second drain
  // of each client comes after its pong, so the server has seen the pong.
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  for (WireMember* m : {host.get(), &idle, member.get()}) {
    m->Drain();
    m->Drain();
  }
  // 61 s after opening, the silent one has not answered: it is dropped, the others stay.
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  clock_.Advance(31s);
  EXPECT_TRUE(silent.WaitForEnd());
  EXPECT_TRUE(ConnectionsAre(3));
  EXPECT_TRUE(host->Drain().empty());
}

TEST_F(PartyServerTest, LeavingIsAnnouncedAndTheLastLeaveDeletesTheParty) {
  auto host = Joined("HOST", "Host");
  auto guest = Joined("GUEST", "Guest");
  guest->Send("leave", Json{{"remoteId", "GUEST"}});
  EXPECT_EQ(host->NextOf("member_left")["data"]["remoteId"], "GUEST");
  // After a leave the connection hears nothing of the party and may join again.
  host->Send("position", Json{{"map", "woods"}});
  EXPECT_TRUE(host->Drain().empty());
  EXPECT_TRUE(guest->Drain().empty());
  guest->Join(code_, "GUEST", "Guest");
  EXPECT_EQ(guest->Next()["type"], "welcome");
  EXPECT_EQ(host->NextOf("member_joined")["data"]["member"]["remoteId"], "GUEST");

  // A second join on a bound connection moves it: no membership is left behind.
  std::string other = *server_->CreateParty("X", "X");
  guest->Join(other, "GUEST", "Guest");
  EXPECT_EQ(guest->Next()["type"], "welcome");
  EXPECT_EQ(host->NextOf("member_left")["data"]["remoteId"], "GUEST");
  EXPECT_EQ(server_->GetPartyStatus(code_)->GetMemberCount(), 1);

  host.reset();  // the connection ends
  EXPECT_TRUE(skelda::testing::Eventually([&] { return server_->GetPartyStatus(code_) == nullptr; }));
  EXPECT_TRUE(logger_.WaitFor("Party " + code_ + " deleted (no members)"));
  WireMember late(port_);
  late.Join(code_, "LATE", "Late");
  EXPECT_EQ(late.Next(), ErrorOf("INVALID_PARTY", "Party not found"));
}

TEST_F(PartyServerTest, ElevenMessagesAtOnceHitTheRateLimit) {
  auto host = Joined("HOST", "Host");
  auto guest = Joined("GUEST", "Guest");
  host->NextOf("member_joined");
  // The join was not counted: ten positions pass, the eleventh is refused.
  for (int i = 0; i < 11; ++i) guest->Send("position", Json{{"map", "woods"}, {"position", {{"x", i}}}});
  EXPECT_EQ(guest->Next(), ErrorOf("RATE_LIMIT", "Rate limit exceeded"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(host->NextOf("position_update")["data"]["position"]["x"], i);
  clock_.Advance(1500ms);
  guest->Send("position", Json{{"map", "woods"}, {"position", {{"x", 11}}}});
  EXPECT_EQ(host->NextOf("position_update")["data"]["position"]["x"], 11);
  clock_.Advance(500ms);  // the lost half second does not count
  guest->Send("position", Json{{"map", "woods"}, {"position", {{"x", 12}}}});
  EXPECT_EQ(guest->Next(), ErrorOf("RATE_LIMIT", "Rate limit exceeded"));
}

TEST_F(PartyServerTest, IdlePartiesAreCleanedUpHourly) {
  auto passes = [&] {
    int n = 0;
    for (const auto& line : logger_.Lines()) n += line.message == "Cleaned up inactive parties";
    return n;
  };
  auto advance_to_pass = [&](core::Duration by, int pass) {
    ASSERT_TRUE(clock_.WaitForWaiters(2));
    clock_.Advance(by);
    ASSERT_TRUE(skelda::testing::Eventually([&] { return passes() >= pass; }));
    ASSERT_EQ(passes(), pass);
  };
  // `code_` was made at the start; `fresh` 23 hours later.
  advance_to_pass(23h, 1);
  std::string fresh = *server_->CreateParty("FRESH", "Fresh");
  advance_to_pass(1h, 2);  // idle for exactly 24 hours: kept
  EXPECT_NE(server_->GetPartyStatus(code_), nullptr);
  advance_to_pass(1h, 3);
  EXPECT_EQ(server_->GetPartyStatus(code_), nullptr);
  EXPECT_NE(server_->GetPartyStatus(fresh), nullptr);
}

TEST_F(PartyServerTest, HttpRoutes) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {{"/health", 200, "OK"}, {"/party", 400, "Failed to upgrade to WebSocket\n"}, {"/other", 404, ""}};
  for (const auto& c : cases) {
    net::HttpClientRequest request;
    request.url = base + c.path;
    auto response = net::Do(request);
    ASSERT_TRUE(response.ok()) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body) << c.path;
    }
  }
  EXPECT_TRUE(logger_.Contains("❌ Failed to upgrade WebSocket connection from 127.0.0.1:"));
}

TEST_F(PartyServerTest, StopClosesEveryConnectionAndFreesThePort) {
  std::vector<std::unique_ptr<WireMember>> members;
  for (int i = 0; i < 5; ++i) members.push_back(Joined("M" + std::to_string(i), "Member"));
  WireMember unbound(port_);
  ASSERT_TRUE(ConnectionsAre(6));
  ASSERT_TRUE(server_->Stop().ok());
  for (auto& m : members) EXPECT_TRUE(m->Ended());
  EXPECT_TRUE(unbound.Ended());
  EXPECT_TRUE(logger_.Contains("Stopping party server..."));
  EXPECT_TRUE(IsPortAvailable(port_));
  EXPECT_TRUE(server_->Stop().ok());  // a second Stop does nothing
}

TEST(PartyServerStartTest, PortHeldByAnotherProgramIsRefused) {
  skelda::testing::RecordingLogger logger;
  auto holder = Server::NewServer(0, logger);
  ASSERT_TRUE(holder->Start().ok());
  auto second = Server::NewServer(holder->Port(), logger);
  auto started = second->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "port " + std::to_string(holder->Port()) +
                " is already in use - please close the application using it or change the party server port in "
                "settings");
  EXPECT_FALSE(IsPortAvailable(holder->Port()));
  EXPECT_TRUE(logger.Contains("🎮 Party server starting on port " + std::to_string(holder->Port())));
  EXPECT_TRUE(holder->Stop().ok());
}

// The public address comes from the echo service as its whole plain-text
// answer; anything but a small 200 answer is an error.
TEST(PublicAddressTest, TheEchoServiceAnswerOrWhyNot) {
  auto echo = net::HttpServer::Create();
  echo->Handle("/ip", [](const net::HttpRequest& request) {
    auto format = request.query.find("format");
    return net::HttpResponse::Text(200, format != request.query.end() && format->second == "text" ? "203.0.113.7" : "?");
  });
  echo->Handle("/down", [](const net::HttpRequest&) { return net::HttpResponse::Text(503, "busy"); });
  echo->Handle("/huge", [](const net::HttpRequest&) { return net::HttpResponse::Text(200, std::string(4096, '1')); });
  ASSERT_TRUE(echo->Listen("127.0.0.1", 0).ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(echo->Port());

  auto address = GetPublicIP(base + "/ip");
  ASSERT_TRUE(address.ok()) << address.error().message();
  EXPECT_EQ(*address, "203.0.113.7");
  EXPECT_EQ(GetPublicIP(base + "/down").error().message(), "public address service answered 503");
  EXPECT_FALSE(GetPublicIP(base + "/huge").ok());
  echo->Stop();
}

}  // namespace
}  // namespace skelda::party
