// The notices document, expiry, and the fetcher's keep-the-last-good-list rule.
#include "notice/notice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/timefmt.h"
#include "fakes/recording_logger.h"
#include "net/http_server.h"

namespace skelda::notice {
namespace {

// Entries missing an id or a title are skipped rather than failing the parse, so five entries
// yield three. Unknown keys at both levels are ignored. An entry without a severity comes back as
// "info", and one without a body gets an empty body.
TEST(ParseNoticesTest, DropsIncompleteEntriesAndDefaultsTheSeverity) {
  auto notices = ParseNotices(R"({"notices":[
      {"id":"a","title":"Outage","body":"Line 1\nLine 2","severity":"critical","link":"https://x.example","linkText":"More"},
      {"id":"b","title":"No severity","extra":true},
      {"id":"c","body":"no title"},
      {"title":"no id"},
      {"id":"d","title":"Expiring","expires":"2026-03-01T12:00:00+01:00"}
    ],"other":1})");
  ASSERT_TRUE(notices.ok()) << notices.error().message();
  ASSERT_EQ(notices->size(), 3u);
  // Compared as parsed JSON, so key order in ToJson's output does not matter; optional fields such
  // as link, linkText and expires appear only when set.
  EXPECT_EQ(ToJson(*notices), core::Json::parse(R"([
      {"id":"a","severity":"critical","title":"Outage","body":"Line 1\nLine 2","link":"https://x.example","linkText":"More"},
      {"id":"b","severity":"info","title":"No severity","body":""},
      {"id":"d","severity":"info","title":"Expiring","body":"","expires":"2026-03-01T12:00:00+01:00"}])"));
  // The offset is normalised: 12:00 at +01:00 is the same instant as 11:00Z.
  EXPECT_EQ(*(*notices)[2].expires, *core::ParseRFC3339("2026-03-01T11:00:00Z"));
}

// Unlike a missing field, a wrong-typed value fails the whole document: an id of 5, a notices
// value that is not an array, a non-object entry, or an expiry that is not RFC 3339. An empty
// string, a top-level array and truncated JSON also fail.
TEST(ParseNoticesTest, MalformedDocumentsAreErrors) {
  for (const char* document : {"", "[]", "{\"notices\":{}}", "{\"notices\":[1]}", "{\"notices\":[{\"id\":5}]}",
                               "{\"notices\":[{\"id\":\"a\",\"title\":\"t\",\"expires\":\"tomorrow\"}]}", "{"}) {
    EXPECT_FALSE(ParseNotices(document).ok()) << document;
  }
}

// The boundary is inclusive: a notice expiring exactly at now stays active, one a second earlier
// is dropped, and one without expires never lapses. Input order is kept.
TEST(ActiveTest, ANoticeExpiringNowIsStillActive) {
  const core::Time now = *core::ParseRFC3339("2026-03-01T12:00:00Z");
  std::vector<Notice> notices(4);
  notices[0].id = "past", notices[0].expires = now - std::chrono::seconds(1);
  notices[1].id = "now", notices[1].expires = now;
  notices[2].id = "soon", notices[2].expires = now + std::chrono::seconds(1);
  notices[3].id = "never";
  std::vector<std::string> ids;
  for (const auto& n : Active(notices, now)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"now", "soon", "never"}));
  // Two seconds later "now" and "soon" have both lapsed, leaving only "never".
  EXPECT_TRUE(Active(notices, now + std::chrono::seconds(2)).size() == 1);
}

// Serves notices from a local HTTP server whose status and body each test sets through Answer. The
// handler runs on the server's thread, so status_, body_ and requests_ are touched only under
// mutex_.
class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->Handle("/notices.json", [this](const net::HttpRequest&) {
      std::lock_guard lock(mutex_);
      ++requests_;
      return net::HttpResponse::Json(status_, body_);
    });
    // Port 0 lets the system pick a free port, which Make reads back through Port().
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
  }
  void TearDown() override { server_->Stop(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The 30-minute interval is measured on clock_, a fake clock, so tests move time with Advance
  // instead of sleeping.
  std::shared_ptr<Fetcher> Make() {
    return Fetcher::Create("http://127.0.0.1:" + std::to_string(server_->Port()) + "/notices.json",
                           std::chrono::minutes(30), logger_, clock_);
  }

  std::shared_ptr<net::HttpServer> server_ = net::HttpServer::Create();
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  int requests_ = 0;
  testing::RecordingLogger logger_;
  core::FakeClock clock_{*core::ParseRFC3339("2026-03-01T12:00:00Z")};
};

TEST_F(FetcherTest, FailuresKeepTheLastGoodList) {
  auto fetcher = Make();
  std::vector<std::vector<Notice>> hooked;
  fetcher->OnUpdate([&](const std::vector<Notice>& active) { hooked.push_back(active); });
  // The second entry expired one second before the fake clock's start, so only "a" reaches Last
  // and the hook.
  Answer(200, R"({"notices":[{"id":"a","title":"A"},{"id":"old","title":"Old","expires":"2026-03-01T11:59:59Z"}]})");
  ASSERT_TRUE(fetcher->FetchNow().ok());
  ASSERT_EQ(fetcher->Last().size(), 1u);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].size(), 1u);  // expiry applied

  struct Case {
    int status;
    std::string body;
    const char* error_start;
  } cases[] = {
      {404, "{}", "fetch notices: unexpected status 404"},
      {200, "{not json", "parse notices: "},
      {200, R"({"notices":[{"id":"big","title":")" + std::string(2 << 20, 'x') + R"("}]})", "parse notices: "},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto fetched = fetcher->FetchNow();
    ASSERT_FALSE(fetched.ok()) << c.error_start;
    EXPECT_TRUE(fetched.error().message().starts_with(c.error_start)) << fetched.error().message();
    // Every failure leaves Last as it was, and the count checked after the loop shows no further
    // hook call.
    ASSERT_EQ(fetcher->Last().size(), 1u);
    EXPECT_EQ(fetcher->Last()[0].id, "a");
  }
  EXPECT_EQ(hooked.size(), 1u);
}

TEST_F(FetcherTest, StartFetchesAtOnceThenEveryIntervalUntilStopped) {
  Answer(200, R"({"notices":[{"id":"a","title":"A"}]})");
  auto fetcher = Make();
  std::atomic<int> hooks{0};
  fetcher->OnUpdate([&](const std::vector<Notice>&) { ++hooks; });
  fetcher->Start();
  // Waiting until one caller blocks on the fake clock means the following Advance reaches the
  // fetch loop rather than landing before it sleeps.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hooks.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(hooks.load(), 1);
  clock_.Advance(std::chrono::minutes(30));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hooks.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(hooks.load(), 2);
  fetcher->Stop();
  fetcher->Wait();
  // Two requests: one at start and one after the single 30-minute advance; Stop and Wait end the
  // loop before counting.
  EXPECT_EQ(Requests(), 2);
}

}  // namespace
}  // namespace skelda::notice
