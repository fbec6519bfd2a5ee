// The party wire protocol, the party bookkeeping, the rate limiter, the
// heartbeat rule and the address choice: pure pieces, checked on tables.
#include <gtest/gtest.h>

#include <set>

#include "party/heartbeat.h"
#include "party/network.h"
#include "party/protocol.h"
#include "party/registry.h"
#include "fakes/temp_dir.h"

namespace skelda::party {
namespace {

using core::Json;
using namespace std::chrono_literals;

// 2024-05-01T13:45:02.5Z
const core::Time kNoon = core::Time(std::chrono::seconds(1714571102)) + 500ms;

TEST(ProtocolTest, EveryMessageTypeEncodesAndDecodesBothWays) {
  // Wire timestamps end in Z, so TZ is pinned to UTC and tzset is called to keep the expected text
  // the same whatever the machine's local zone is.
  skelda::testing::ScopedEnv utc("TZ", "UTC");
  tzset();
  MemberInfo alice{"AB12", "Alice", true, "bigmap", Position{1.5, 2, -3.25, 90}, kNoon};
  // Bob has no position and a lastUpdate on a whole second. His wire record therefore leaves
  // lastPosition out entirely and writes no fraction ("…02Z"). A position message with no position
  // instead writes "position":null.
  MemberInfo bob{"CD34", "Bob", true, "", std::nullopt, kNoon - 500ms};
  struct Case {
    std::string_view type;
    Json data;
    // The expected wire is compared as exact text, so key order and number form (the coordinate 2
    // written as 2.0) are part of what is checked.
    std::string wire;
  } cases[] = {
      {kTypeJoin, ToJson(JoinMessage{"000042", "AB12", "Alice"}),
       R"({"type":"join","data":{"partyCode":"000042","remoteId":"AB12","displayName":"Alice"}})"},
      {kTypePosition, ToJson(PositionMessage{"AB12", "bigmap", Position{1.5, 2, -3.25, 90}}),
       R"({"type":"position","data":{"remoteId":"AB12","map":"bigmap","position":{"x":1.5,"y":2.0,"z":-3.25,"rotation":90.0}}})"},
      {kTypePosition, ToJson(PositionMessage{"AB12", "", std::nullopt}),
       R"({"type":"position","data":{"remoteId":"AB12","map":"","position":null}})"},
      {kTypeLeave, ToJson(LeaveMessage{"AB12"}), R"({"type":"leave","data":{"remoteId":"AB12"}})"},
      {kTypeWelcome, ToJson(WelcomeMessage{"000042", true, {alice, bob}, kNoon}),
       R"({"type":"welcome","data":{"partyCode":"000042","isHost":true,"members":[)"
       R"({"remoteId":"AB12","displayName":"Alice","connected":true,"currentMap":"bigmap",)"
       R"("lastPosition":{"x":1.5,"y":2.0,"z":-3.25,"rotation":90.0},"lastUpdate":"2024-05-01T13:45:02.5Z"},)"
       R"({"remoteId":"CD34","displayName":"Bob","connected":true,"currentMap":"","lastUpdate":"2024-05-01T13:45:02Z"}],)"
       R"("joinedAt":"2024-05-01T13:45:02.5Z"}})"},
      {kTypeMemberJoined, ToJson(MemberJoinedMessage{bob}),
       R"({"type":"member_joined","data":{"member":{"remoteId":"CD34","displayName":"Bob","connected":true,)"
       R"("currentMap":"","lastUpdate":"2024-05-01T13:45:02Z"}}})"},
      {kTypeMemberLeft, ToJson(MemberLeftMessage{"CD34"}), R"({"type":"member_left","data":{"remoteId":"CD34"}})"},
      {kTypePositionUpdate, ToJson(PositionUpdateMessage{"AB12", "Alice", "bigmap", Position{1, 2, 3, 4}, kNoon}),
       R"({"type":"position_update","data":{"remoteId":"AB12","displayName":"Alice","map":"bigmap",)"
       R"("position":{"x":1.0,"y":2.0,"z":3.0,"rotation":4.0},"timestamp":"2024-05-01T13:45:02.5Z"}})"},
      {kTypeError, ToJson(ErrorMessage{"PARTY_FULL", "party is full (max 5 members)"}),
       R"j({"type":"error","data":{"code":"PARTY_FULL","message":"party is full (max 5 members)"}})j"},
  };
  // Each case is checked three ways: Encode must give the exact wire text, ParseEnvelope must
  // recover the type, and decoding then re-encoding must equal the original payload. A field
  // dropped or renamed in either direction fails here.
  for (const auto& c : cases) {
    std::string wire = Encode(c.type, c.data);
    EXPECT_EQ(wire, c.wire) << c.type;
    auto envelope = ParseEnvelope(wire);
    ASSERT_TRUE(envelope.ok()) << c.type;
    EXPECT_EQ(envelope->type, c.type);
    // Decoding and encoding again gives the same payload.
    Json again;
    // The branch whose type matches the case rebuilds the payload from the decoded struct, and the
    // decode result is dereferenced directly.
    if (c.type == kTypeJoin) again = ToJson(*DecodeJoin(envelope->data));
    if (c.type == kTypePosition) again = ToJson(*DecodePosition(envelope->data));
    if (c.type == kTypeLeave) again = ToJson(*DecodeLeave(envelope->data));
    if (c.type == kTypeWelcome) again = ToJson(*DecodeWelcome(envelope->data));
    if (c.type == kTypeMemberJoined) again = ToJson(*DecodeMemberJoined(envelope->data));
    if (c.type == kTypeMemberLeft) again = ToJson(*DecodeMemberLeft(envelope->data));
    if (c.type == kTypePositionUpdate) again = ToJson(*DecodePositionUpdate(envelope->data));
    if (c.type == kTypeError) again = ToJson(*DecodeError(envelope->data));
    EXPECT_EQ(again, c.data) << c.type;
  }
}

TEST(ProtocolTest, EveryErrorCodeTravelsBothWays) {
  // All seven codes must appear verbatim in the encoded error and come back unchanged from
  // DecodeError.
  for (std::string_view code : {kCodeInvalidMessage, kCodeInvalidParty, kCodePartyFull, kCodeAlreadyInParty,
                                kCodeNotInParty, kCodeInternalError, kCodeRateLimit}) {
    const std::string wire = Encode(kTypeError, ToJson(ErrorMessage{std::string(code), "why"}));
    EXPECT_EQ(wire, R"({"type":"error","data":{"code":")" + std::string(code) + R"(","message":"why"}})");
    auto envelope = ParseEnvelope(wire);
    ASSERT_TRUE(envelope.ok()) << code;
    auto decoded = DecodeError(envelope->data);
    ASSERT_TRUE(decoded.ok()) << code;
    EXPECT_EQ(decoded->code, code);
    EXPECT_EQ(decoded->message, "why");
  }
}

TEST(ProtocolTest, EnvelopesThatCannotBeReadAreRefused) {
  // In this table a frame is refused only when it is not a JSON object, when its type is neither a
  // string nor null, or when it is not UTF-8. An empty object and a null type both parse with an
  // empty type. "JOIN" keeps its case, so refusing unknown types is up to the caller.
  struct Case {
    std::string frame;
    bool ok;
    std::string type;
  } cases[] = {
      {"not json", false, ""},
      {"[1,2]", false, ""},
      {"\"join\"", false, ""},
      {R"({"type":5})", false, ""},
      {R"({"type":["join"]})", false, ""},
      {"{\"type\":\"jo\xff\"}", false, ""},  // not UTF-8
      {"{}", true, ""},
      {R"({"type":null,"data":1})", true, ""},
      {R"({"type":"JOIN"})", true, "JOIN"},
      {R"({"type":"join","extra":1})", true, "join"},
  };
  for (const auto& c : cases) {
    auto envelope = ParseEnvelope(c.frame);
    EXPECT_EQ(envelope.ok(), c.ok) << c.frame;
    // The type is checked only for frames that parsed; refused frames have no envelope to look
    // into.
    if (envelope.ok()) {
      EXPECT_EQ(envelope->type, c.type) << c.frame;
    }
  }
}

TEST(ProtocolTest, PayloadsDecodeLeniently) {
  // Missing or null data is an empty record; unknown keys are ignored.
  auto empty = DecodeJoin(nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->party_code, "");
  // A null remoteId reads as an empty string just like a missing one, and the unknown key "more"
  // causes no error.
  auto join = DecodeJoin(Json{{"partyCode", "000001"}, {"remoteId", nullptr}, {"more", 1}});
  ASSERT_TRUE(join.ok());
  EXPECT_EQ(join->party_code, "000001");
  EXPECT_EQ(join->remote_id, "");
  // A position object with only x fills y, z and rotation with 0.
  auto position = DecodePosition(Json{{"map", "woods"}, {"position", {{"x", 3}}}});
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->position, (Position{3, 0, 0, 0}));
  // With no position key at all the optional stays empty, so an absent position is kept apart from
  // a partial one.
  auto none = DecodePosition(Json{{"map", "woods"}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->position.has_value());
}

TEST(ProtocolTest, PayloadsOfTheWrongShapeFail) {
  // Data that is not an object, or a known key holding the wrong JSON type (a number for
  // partyCode, a bool for displayName), fails instead of being coerced.
  const Json bad[] = {
      Json("text"), Json(5), Json::array({1}), Json{{"partyCode", 42}}, Json{{"displayName", true}},
  };
  for (const auto& data : bad) EXPECT_FALSE(DecodeJoin(data).ok()) << data.dump();
  EXPECT_FALSE(DecodePosition(Json{{"position", "here"}}).ok());
  // An x given as the string "1" is refused, not converted to a number.
  EXPECT_FALSE(DecodePosition(Json{{"position", {{"x", "1"}}}}).ok());
  EXPECT_FALSE(DecodeWelcome(Json{{"members", {{"a", 1}}}}).ok());
  // joinedAt must parse as a timestamp, so free text such as "yesterday" makes the whole welcome
  // fail.
  EXPECT_FALSE(DecodeWelcome(Json{{"joinedAt", "yesterday"}}).ok());
  EXPECT_FALSE(DecodePositionUpdate(Json{{"timestamp", 12}}).ok());
  EXPECT_FALSE(DecodeError(Json{{"code", 1}}).ok());
  EXPECT_FALSE(DecodeMemberJoined(Json{{"member", "Bob"}}).ok());
  EXPECT_FALSE(DecodeMemberLeft(Json("x")).ok());
}

// Accepted forms here: Z or a numeric offset, up to nine fraction digits, and a lowercase t.
// Refused: no zone, a space separator, month 13, a dot with no digits, trailing text, and the
// empty string.
TEST(ProtocolTest, TimestampsReadWhatTheyWrite) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-05-01T13:45:02Z", true},          {"2024-05-01T13:45:02.123456789+02:00", true},
      {"2024-05-01t13:45:02.5-07:30", true},   {"2024-05-01T13:45:02", false},
      {"2024-05-01 13:45:02Z", false},         {"2024-13-01T13:45:02Z", false},
      {"2024-05-01T13:45:02.Z", false},        {"2024-05-01T13:45:02Zjunk", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimestamp(c.text).ok(), c.ok) << c.text;
  // 15:45:02.5 at +02:00 is 13:45:02.5Z, which equals kNoon, so the offset is subtracted when
  // parsing.
  EXPECT_EQ(*ParseTimestamp("2024-05-01T15:45:02.5+02:00"), kNoon);
  // Formatting and parsing back keeps nanoseconds: kNoon plus 7 ns returns exactly.
  EXPECT_EQ(*ParseTimestamp(FormatTimestamp(kNoon + 7ns)), kNoon + 7ns);
}

TEST(PartyCodeTest, CodesAreSixDigitsWithLeadingZeros) {
  // FormatPartyCode zero-pads to six digits: 42 becomes "000042" and 0 becomes "000000".
  EXPECT_EQ(FormatPartyCode(42), "000042");
  EXPECT_EQ(FormatPartyCode(0), "000000");
  EXPECT_EQ(FormatPartyCode(999999), "999999");
  for (int i = 0; i < 200; ++i) {
    std::string code = GeneratePartyCode();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
  // GenerateID must give 16 lowercase hexadecimal characters.
  std::string id = GenerateID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PartyTest, FivePlacesAndFullnessBeforeDuplicates) {
  core::FakeClock clock(kNoon);
  PartyRegistry registry(clock);
  auto party = *registry.CreateParty("HOST", "Host");
  // The host named at creation is not counted as a member (count 0), yet IsHost already answers
  // true for it.
  EXPECT_EQ(party->GetMemberCount(), 0);
  EXPECT_TRUE(party->IsHost("HOST"));
  for (int i = 0; i < kMaxPartyMembers; ++i) {
    ASSERT_TRUE(party->AddMember("M" + std::to_string(i), "Member").ok());
  }
  struct Case {
    const char* remote_id;
    const char* error;
  } cases[] = {{"NEW", "party is full (max 5 members)"}, {"M0", "party is full (max 5 members)"}};
  // Both a new ID and the existing M0 get the fullness error, so fullness is checked before
  // duplicates.
  for (const auto& c : cases) EXPECT_EQ(party->AddMember(c.remote_id, "x").error().message(), c.error);
  party->RemoveMember("M4");
  // With M4 removed there is room again, so the same M0 now reaches the duplicate check.
  EXPECT_EQ(party->AddMember("M0", "x").error().message(), "member already in party");

  clock.Advance(5s);
  // Five seconds after kNoon, a position update sets both the member's last_update and the party's
  // LastActivity to kNoon plus 5 s.
  ASSERT_TRUE(party->UpdateMemberPosition("M1", Position{1, 2, 3, 4}, "woods").ok());
  EXPECT_EQ(party->UpdateMemberPosition("NOPE", std::nullopt, "").error().message(), "member not found");
  auto m1 = party->GetMember("M1");
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(m1->current_map, "woods");
  EXPECT_EQ(m1->last_update, kNoon + 5s);
  EXPECT_EQ(party->LastActivity(), kNoon + 5s);
}

TEST(PartyRegistryTest, CodesAreUniqueAndEmptyOrIdlePartiesGo) {
  core::FakeClock clock(kNoon);
  PartyRegistry registry(clock);
  std::set<std::string> codes;
  // 300 parties made in a row must all get distinct codes.
  for (int i = 0; i < 300; ++i) codes.insert((*registry.CreateParty("H", "Host"))->Code());
  EXPECT_EQ(codes.size(), 300u);
  EXPECT_EQ(registry.Count(), 300u);

  // An empty party is deleted and closed: a join that raced with it fails.
  auto party = *registry.CreateParty("H", "Host");
  ASSERT_TRUE(party->AddMember("A", "a").ok());
  // A party with a member is not deleted. Once empty it is deleted, and the Party object the test
  // still holds refuses AddMember with "Party not found".
  EXPECT_FALSE(registry.DeletePartyIfEmpty(party->Code()));
  party->RemoveMember("A");
  EXPECT_TRUE(registry.DeletePartyIfEmpty(party->Code()));
  EXPECT_EQ(registry.GetParty(party->Code()), nullptr);
  EXPECT_EQ(party->AddMember("B", "b").error().message(), "Party not found");

  // Idle for exactly 24 hours stays; a moment more goes.
  auto busy = *registry.CreateParty("H", "Host");
  // Trace: the 300 parties and busy all date from kNoon. After 24 h, busy gains a member and so
  // its activity is renewed. At exactly 24 h idle the 300 stay (0 removed). One nanosecond later
  // they go (300 removed), while busy, idle for 1 ns, remains as the only party left.
  clock.Advance(24h);
  ASSERT_TRUE(busy->AddMember("A", "a").ok());
  EXPECT_EQ(registry.CleanupInactive(), 0);
  clock.Advance(1ns);
  EXPECT_EQ(registry.CleanupInactive(), 300);
  EXPECT_NE(registry.GetParty(busy->Code()), nullptr);
  EXPECT_EQ(registry.Count(), 1u);
}

TEST(RateLimiterTest, BurstOfTenThenOnePerWholeSecond) {
  // The limiter starts full with a burst of 10 at kNoon and adds one token per whole second.
  RateLimiter limiter(10, 1s, kNoon);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow(kNoon)) << i;
  EXPECT_FALSE(limiter.Allow(kNoon));
  EXPECT_FALSE(limiter.Allow(kNoon + 999ms));
  // 1.5 s earns one token; the half second is lost.
  EXPECT_TRUE(limiter.Allow(kNoon + 1500ms));
  // After the refill at 1.5 s the count restarts from 1.5 s, not from 1.0 s. So 2.4 s (0.9 s
  // later) is refused and 2.5 s (1.0 s later) is allowed.
  EXPECT_FALSE(limiter.Allow(kNoon + 2400ms));
  EXPECT_TRUE(limiter.Allow(kNoon + 2500ms));
  // A long pause refills no more than the burst.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow(kNoon + 1h)) << i;
  // After an hour only ten pass; the eleventh is refused, so tokens are capped at the burst.
  EXPECT_FALSE(limiter.Allow(kNoon + 1h));
}

TEST(HeartbeatTest, PingsEveryThirtySecondsAndGivesUpAfterSixtySilent) {
  struct Case {
    core::Duration since_seen, since_ping;
    HeartbeatAction action;
  } cases[] = {
      {0s, 0s, HeartbeatAction::kNone},      {29s, 29s, HeartbeatAction::kNone},
      {30s, 30s, HeartbeatAction::kPing},    {45s, 15s, HeartbeatAction::kNone},
      {60s, 30s, HeartbeatAction::kPing},    {61s, 1s, HeartbeatAction::kGiveUp},
  };
  for (const auto& c : cases) {
    // The arguments are now, the last time the peer was seen and the last ping time. At exactly 60
    // s silent with 30 s since the ping the answer is still a ping; giving up starts at 61 s.
    EXPECT_EQ(NextHeartbeat(kNoon, kNoon - c.since_seen, kNoon - c.since_ping), c.action)
        << c.since_seen.count() << " " << c.since_ping.count();
  }
}

TEST(NetworkTest, PreferredAddressFollowsTheKindsOfPrivateNetworks) {
  struct Case {
    std::vector<std::string> addresses;
    std::string preferred;
  } cases[] = {
      {{"172.20.0.5", "10.0.0.7", "192.168.1.20"}, "192.168.1.20"},
      {{"172.40.1.1", "169.254.3.3"}, "169.254.3.3"},
      {{"172.40.1.1"}, "172.40.1.1"},
      {{"10.0.0.1", "10.0.0.2", "172.16.0.1"}, "10.0.0.2"},
      {{"172.31.9.9", "172.32.0.1", "172.15.0.1"}, "172.31.9.9"},
      {{"192.168.0.1", "192.168.0.9"}, "192.168.0.9"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PreferredIP(c.addresses), c.preferred);
}

TEST(NetworkTest, LocalAddressesAreIpv4WithoutLoopback) {
  auto addresses = GetLocalIPAddresses();
  ASSERT_TRUE(addresses.ok());
  for (const auto& address : *addresses) {
    // Loopback is excluded by its 127. prefix, and a colon would mark an IPv6 address.
    EXPECT_FALSE(address.starts_with("127.")) << address;
    EXPECT_EQ(address.find(':'), std::string::npos) << address;
  }
  // PartyURL builds a ws URL for the host and port with the /party path.
  EXPECT_EQ(PartyURL("192.168.1.20", 8080), "ws://192.168.1.20:8080/party");
}

}  // namespace
}  // namespace skelda::party
