/*
 * Tests the pure rule functions behind the overlay: which browser origins may open its WebSocket
 * or read its local endpoints, how Accept-Encoding and Referer headers are judged and rewritten
 * before proxying, where the page script is injected, how gzip bodies are decoded within a size
 * cap, and how waypoint records and actions are validated and decoded. Most tests are table-driven
 * and stream the input into each failure message, so a failing row names itself. kSite plays the
 * configured map site throughout.
 */
#include "overlay/rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "overlay/records.h"
#include "overlay/site_standin.h"

namespace skelda::overlay {
namespace {

// The configured site: a scheme and a host, with no port.
const SiteAddress kSite{"https", "webmap.example"};

TEST(OverlayOriginTest, WebSocketOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"http://localhost:44444", true},
      {"http://127.0.0.1:44444", true},
      {"http://127.0.0.2:44444", true},
      {"http://127.0.0.2:4444", false},
      {"https://127.0.0.2:44444", false},
      {"http://127.0.0.3:44444", false},
      {"http://localhost", false},
      {"https://localhost:44444", false},
      {"http://[::1]:44444", false},
      {"http://localhost:4444", false},
      {"http://localhost:044444", false},
      {"https://webmap.example", true},
      {"https://www.webmap.example", true},
      {"https://webmap.example:443", false},
      {"http://webmap.example", false},
      {"https://evil.webmap.example", false},
      {"https://webmap.example.evil.test", false},
      {"https://WebMap.example", false},
      {"https://webmap.example?x=1", false},
      {"https://webmap.example#top", false},
      {"https://user@webmap.example", false},
      {"http://skelda.localhost:5173", true},
      {"https://skelda.localhost", true},
      {"skelda://skelda.localhost", true},
      {"skelda://skelda.localhost.evil.test", false},
      {"http://localhost:44444?q", false},
      {"null", false},
      {"https://evil.test", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowedOverlayOrigin(c.origin, kSite, 44444), c.allowed) << c.origin;
  }
}

TEST(OverlayOriginTest, LoopbackOriginsForLocalEndpoints) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},          {"   ", true},
      {"http://[::1]:8080", true},  {"https://LOCALHOST", true},
      {"http://127.0.0.1:1", true}, {"ftp://localhost", true},
      {"https://evil.test", false}, {"http://localhost.evil.test", false},
      {"null", false},     {"http://127.0.0.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalOverlayOrigin(c.origin), c.allowed) << c.origin;
}

// An explicit gzip entry decides over a wildcard in either order, so "*;q=0, gzip" is true and
// "gzip;q=0, *" false. Case and spaces do not matter. A q of 0 or below refuses, while an
// unreadable q such as "abc" still counts as accepting.
TEST(OverlayProxyRulesTest, AcceptsGzip) {
  struct Case {
    const char* value;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},           {"gzip;q=0", false},   {"*", true},
      {"br", false},            {"*;q=0, gzip", true}, {"gzip;q=0, *", false},
      {"", false},              {"  ", false},         {"GZIP ; Q=0.5", true},
      {"gzip;q=abc", true},     {"deflate, gzip;q=0.0", false},
      {"br, *;q=0", false},     {"gzip;q=-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

// A loopback referer on any port keeps its path, query and fragment but takes the site's scheme
// and host. A foreign referer passes untouched, and a relative or unparsable one becomes the site
// root.
TEST(OverlayProxyRulesTest, RefererRewrite) {
  struct Case {
    const char* referer;
    const char* sent;
  };
  const Case cases[] = {
      {"http://localhost:44444/map/customs?connection=AB12#x", "https://webmap.example/map/customs?connection=AB12#x"},
      {"http://127.0.0.1:44444/", "https://webmap.example/"},
      {"http://[::1]:9/a", "https://webmap.example/a"},
      {"https://other.test/page", "https://other.test/page"},
      {"/relative/only", "https://webmap.example/"},
      {"::not a url::", "https://webmap.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteLocalReferer(c.referer, kSite), c.sent) << c.referer;
}

// The script goes before the last "</body>" even when text follows it. With no such tag it is
// appended at the end, and since the match is case-sensitive, an uppercase tag gets the same
// treatment.
TEST(OverlayProxyRulesTest, ScriptGoesBeforeTheLastBodyTag) {
  EXPECT_EQ(InjectBeforeLastBody("<body>a</body>b</body>", "S"), "<body>a</body>bS</body>");
  EXPECT_EQ(InjectBeforeLastBody("<p>no end", "S"), "<p>no endS");
  EXPECT_EQ(InjectBeforeLastBody("x</BODY>", "S"), "x</BODY>S");
}

TEST(OverlayProxyRulesTest, GunzipWholeAndBroken) {
  std::string out;
  const std::string page(100000, 'h');
  // The third argument caps the decoded size; 1 << 20 is 1 MiB, well above the 100000-byte page.
  ASSERT_TRUE(Gunzip(testing::GzipText(page), &out, 1 << 20));
  EXPECT_EQ(out, page);
  // Concatenated gzip members decode one after another into one output.
  EXPECT_TRUE(Gunzip(testing::GzipText("a") + testing::GzipText("b"), &out, 1 << 20));
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(Gunzip("not gzip at all", &out, 1 << 20));
  const std::string gz = testing::GzipText(page);
  // Half a stream fails rather than yielding a partial page.
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() / 2), &out, 1 << 20));
  // A 1000-byte cap below the 100000-byte output fails the whole decode.
  EXPECT_FALSE(Gunzip(gz, &out, 1000));
}

// Hyphenated, bare 32-digit, braced and urn:uuid: forms pass, the prefix in any case. Thirty-one
// hex digits, an underscore separator or a non-hex character fail.
TEST(OverlayRecordsTest, UUIDForms) {
  EXPECT_TRUE(IsUUID("6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b"));
  EXPECT_TRUE(IsUUID("6F1C2A3B1D2E4F508A9B0C1D2E3F4A5B"));
  EXPECT_TRUE(IsUUID("{6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b}"));
  EXPECT_TRUE(IsUUID("URN:uuid:6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(IsUUID("6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5"));
  EXPECT_FALSE(IsUUID("6f1c2a3b_1d2e-4f50-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(IsUUID("g f1c2a3b1d2e4f508a9b0c1d2e3f4a5b"));
  EXPECT_FALSE(IsUUID(""));
}

TEST(OverlayRecordsTest, WaypointValidation) {
  const Waypoint good{"6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b", "0c1d2e3f-4a5b-4f50-8a9b-6f1c2a3b1d2e", "Owner", "AB12",
                      "customs", 10, -20, 1};
  ASSERT_TRUE(good.Validate().ok());
  struct Case {
    const char* name;
    std::function<void(Waypoint&)> change;
    const char* error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Only the ID and the owner checks have their own messages, and the ID is checked first; every
  // other failure shares "invalid waypoint". Coordinates must be finite with magnitude at most
  // 10,000,000, inclusive. The number runs from 1 to 9999. The owner name is limited to 16 code
  // points: seventeen two-byte "Ä" fail although they are only 34 bytes. The remote ID is limited
  // to 64 bytes, and the map "openworld" is refused.
  const Case cases[] = {
      {"id", [](Waypoint& w) { w.id = "x"; }, "invalid waypoint ID"},
      {"owner", [](Waypoint& w) { w.owner_id = ""; }, "invalid waypoint owner"},
      {"both bad: id first", [](Waypoint& w) { w.id = "x"; w.owner_id = "y"; }, "invalid waypoint ID"},
      {"map", [](Waypoint& w) { w.map = "openworld"; }, "invalid waypoint"},
      {"x infinite", [inf](Waypoint& w) { w.x = inf; }, "invalid waypoint"},
      {"z NaN", [](Waypoint& w) { w.z = std::nan(""); }, "invalid waypoint"},
      {"x huge", [](Waypoint& w) { w.x = 10'000'000.5; }, "invalid waypoint"},
      {"x at the limit", [](Waypoint& w) { w.x = -10'000'000; }, nullptr},
      {"number 0", [](Waypoint& w) { w.number = 0; }, "invalid waypoint"},
      {"number 10000", [](Waypoint& w) { w.number = 10000; }, "invalid waypoint"},
      {"number 9999", [](Waypoint& w) { w.number = 9999; }, nullptr},
      {"17-code-point name", [](Waypoint& w) { w.owner_name = "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"; }, "invalid waypoint"},
      {"16-code-point name", [](Waypoint& w) { w.owner_name = "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"; }, nullptr},
      {"65-byte remote ID", [](Waypoint& w) { w.remote_id = std::string(65, 'A'); }, "invalid waypoint"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the valid record, so only its one change is under
    // test.
    Waypoint w = good;
    c.change(w);
    auto status = w.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
    }
  }
}

TEST(OverlayRecordsTest, WaypointActionDecoding) {
  // Unknown keys are ignored, and an integral JSON number is accepted for a coordinate such as z.
  auto ok = ParseWaypointAction(R"({"type":"waypointCreate","requestId":"r","id":"i","map":"woods","x":1.5,"z":2,"number":3,"extra":true})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->type, "waypointCreate");
  EXPECT_EQ(ok->number, 3);
  EXPECT_EQ(ok->x, 1.5);
  // Each input fails: non-object documents, broken JSON, a fractional number, a non-string type, a
  // string where a coordinate belongs, and an integer too large for the number field.
  for (const char* bad : {"", "[1]", "{", R"({"number":1.5})", R"({"type":7})", R"({"x":"1"})", R"("text")",
                          R"({"number":99999999999999999999})"}) {
    EXPECT_FALSE(ParseWaypointAction(bad).ok()) << bad;
  }
}

// An empty waypoint list serialises as null, not [], and the default state is inactive with empty
// party code and client ID.
TEST(OverlayRecordsTest, EmptyWaypointListIsNull) {
  SharedWaypointState state;
  EXPECT_EQ(ToJson(state).dump(), R"({"active":false,"partyCode":"","clientId":"","waypoints":null})");
}

}  // namespace
}  // namespace skelda::overlay
