// The release-notes cache: lookups against a stand-in release host, the
// record store's guards, pruning with protected tags, and rollback.
#include "updater/release_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/timefmt.h"
#include "fakes/temp_dir.h"
#include "net/http_server.h"

namespace skelda::updater {
namespace {

namespace fs = std::filesystem;
// Base of the web pages that release links point at. The API answers come from the local server
// instead, so a link on this host names a release page, not the address that was queried.
constexpr const char* kWeb = "https://releases.example";

class ReleaseNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every request is counted, including ones with no planted answer, so a test can prove that
    // none was sent. An unknown path gets a 404 with an empty JSON object.
    server_->HandleFallback([this](const net::HttpRequest& request) {
      std::lock_guard lock(mutex_);
      ++requests_;
      auto it = answers_.find(request.path);
      return it == answers_.end() ? net::HttpResponse::Text(404, "{}") : it->second;
    });
    // Port 0 lets the system pick a free port, which Make reads back through Port().
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
  }
  void TearDown() override { server_->Stop(); }

  // Each call builds a fresh ReleaseNotes over the same folder, so a second Make stands for a
  // restart that knows only the saved records. The rate-limit test advances clock_ after Make and
  // the instance sees the new time, so instances follow the fixture's clock.
  std::unique_ptr<ReleaseNotes> Make(const std::string& running = "0.1.7") {
    ReleaseHost host{"http://127.0.0.1:" + std::to_string(server_->Port()), kWeb, "owner"};
    return std::make_unique<ReleaseNotes>(host, dir_.path(), running, clock_);
  }
  void Answer(const std::string& tag, net::HttpResponse response) {
    std::lock_guard lock(mutex_);
    // The release-by-tag query path for owner "owner" and repository "Halden". A later call for
    // the same tag replaces the earlier answer, which lets a test change what the host says
    // between runs.
    answers_["/repos/owner/Halden/releases/tags/" + tag] = std::move(response);
  }
  // Builds a published, non-draft release whose html_url is built from kWeb. Passing another repo
  // makes that link name a different repository while the queried path stays the same.
  static net::HttpResponse Release(const std::string& tag, const std::string& body,
                                   const std::string& repo = "Halden") {
    core::Json json{{"tag_name", tag}, {"name", "Release " + tag}, {"body", body}, {"draft", false},
                    {"html_url", std::string(kWeb) + "/owner/" + repo + "/releases/tag/" + tag},
                    {"published_at", "2026-02-01T10:00:00Z"}};
    return net::HttpResponse::Json(200, json.dump());
  }
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Builds an offer shaped like one from the signed feed, whose release_url is the release page on
  // kWeb for tag "v" + version. For "1.5.0" the link ends in "/releases/tag/v1.5.0", which
  // RememberOffer accepts as a record.
  UpdateInfo Offer(const std::string& version) {
    UpdateInfo info;
    info.version = version;
    info.release_name = "Skelda " + version;
    info.release_body = "Notes of " + version;
    info.release_url = std::string(kWeb) + "/owner/Halden/releases/tag/v" + version;
    return info;
  }
  // Builds a throwaway instance only to ask where a tag's record lives in the test folder.
  std::string notes_path(const std::string& tag) {
    return Make()->RecordPath(tag);
  }
  // Names are sorted so that two listings compare equal whenever they hold the same files. The
  // directory iterator throws if the cache folder does not exist yet.
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() + "/release-notes/v1")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  // A fixed start time keeps retry times and record ages exact.
  core::FakeClock clock_{*core::ParseRFC3339("2026-03-01T12:00:00Z")};
  std::shared_ptr<net::HttpServer> server_ = net::HttpServer::Create();
  std::mutex mutex_;
  std::map<std::string, net::HttpResponse> answers_;
  int requests_ = 0;
};

// "1.4" is not a full semantic version, so no tag is made, no request is sent, and the link falls
// back to the repository's releases list.
TEST_F(ReleaseNotesTest, AVersionWithoutAFullTagIsMissing) {
  auto notes = Make();
  auto result = notes->Read("1.4");
  EXPECT_EQ(result.lookup, "missing");
  EXPECT_EQ(result.tag, "");
  EXPECT_EQ(result.release_url, std::string(kWeb) + "/owner/Halden/releases");
  EXPECT_EQ(notes->Refresh(nullptr, "1.4").lookup, "missing");
  EXPECT_EQ(Requests(), 0);
}

TEST_F(ReleaseNotesTest, PublishedNotesAreSavedAndReadBackAfterARestart) {
  Answer("v1.4.0", Release("v1.4.0", "## Changes\n- faster"));
  // Surrounding spaces are trimmed, and the result reports the normalized tag as its version.
  auto result = Make()->Refresh(nullptr, " v1.4.0 ");
  EXPECT_EQ(result.version, "v1.4.0");
  EXPECT_EQ(result.lookup, "published");
  ASSERT_TRUE(result.note);
  EXPECT_EQ(result.note->body, "## Changes\n- faster");
  EXPECT_TRUE(result.saved);
#ifndef _WIN32  // POSIX permission bits; on Windows the files keep the profile folder's access list
  // Records must be readable and writable by the owner only (0600), and the cache folder
  // owner-only (0700).
  const auto record = notes_path("v1.4.0");
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_.path() + "/release-notes/v1").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // A new instance reads the record from disk without asking the host. The lookup is therefore
  // "unchecked", while the saved note and its link are still returned.
  auto fresh = Make()->Read("1.4.0");
  EXPECT_EQ(fresh.lookup, "unchecked");
  EXPECT_TRUE(fresh.saved);
  ASSERT_TRUE(fresh.note);
  EXPECT_EQ(fresh.note->name, "Release v1.4.0");
  EXPECT_EQ(fresh.release_url, std::string(kWeb) + "/owner/Halden/releases/tag/v1.4.0");
}

TEST_F(ReleaseNotesTest, NotFoundIsMissingButKeepsTheSavedNote) {
  Answer("v1.4.0", Release("v1.4.0", "saved earlier"));
  ASSERT_TRUE(Make()->Refresh(nullptr, "1.4.0").saved);
  // The host now forgets the tag. The refresh reports it missing but still hands back the note
  // saved by the first run.
  Answer("v1.4.0", net::HttpResponse::Text(404, "{}"));
  auto result = Make()->Refresh(nullptr, "1.4.0");
  EXPECT_EQ(result.lookup, "missing");
  EXPECT_EQ(result.release_url, std::string(kWeb) + "/owner/Halden/releases");
  ASSERT_TRUE(result.note);
  EXPECT_EQ(result.note->body, "saved earlier");
}

TEST_F(ReleaseNotesTest, RateLimitsAreHonouredUntilTheirRetryTime) {
  auto limited = net::HttpResponse::Text(429, "slow down");
  // A Retry-After of 120 seconds sets retry_at to the fixed now plus two minutes.
  limited.headers = {{"Retry-After", "120"}};
  Answer("v1.4.0", limited);
  auto notes = Make();
  auto first = notes->Refresh(nullptr, "1.4.0");
  EXPECT_EQ(first.lookup, "failed");
  ASSERT_TRUE(first.retry_at);
  EXPECT_EQ(*first.retry_at, clock_.Now() + std::chrono::minutes(2));
  const int asked = Requests();
  // One second short of the retry time, the refresh must answer "failed" from the remembered limit
  // without a request. This holds even though the tag is spelled with a leading v this time.
  clock_.Advance(std::chrono::seconds(119));
  auto again = notes->Refresh(nullptr, "v1.4.0");
  EXPECT_EQ(again.lookup, "failed");
  EXPECT_EQ(again.version, "v1.4.0");
  EXPECT_EQ(Requests(), asked);
  // 119 + 2 = 121 seconds is past the 120-second limit, so exactly one new request goes out and
  // its published answer is taken.
  clock_.Advance(std::chrono::seconds(2));
  Answer("v1.4.0", Release("v1.4.0", "now"));
  EXPECT_EQ(notes->Refresh(nullptr, "1.4.0").lookup, "published");
  EXPECT_EQ(Requests(), asked + 1);
}

TEST_F(ReleaseNotesTest, UnusableAnswersFail) {
  struct Case {
    const char* name;
    net::HttpResponse response;
  } cases[] = {
      {"other repository", Release("v1.4.0", "x", "Other")},
      {"other tag", Release("v1.4.1", "x")},
      {"draft", net::HttpResponse::Json(200, R"({"tag_name":"v1.4.0","draft":true,"body":"x"})")},
      {"server error", net::HttpResponse::Text(500, "oops")},
      {"not UTF-8", net::HttpResponse::Text(200, "\xff\xfe")},
  };
  // Each case gets a fresh instance. None of these answers is expected to yield a note: a link
  // into another repository, a tag other than the one asked for, a draft, a server error, and a
  // body that is not UTF-8.
  for (auto& c : cases) {
    Answer("v1.4.0", c.response);
    auto result = Make()->Refresh(nullptr, "1.4.0");
    EXPECT_EQ(result.lookup, "failed") << c.name;
    EXPECT_FALSE(result.note) << c.name;
  }
}

#ifndef _WIN32  // creating a symbolic link takes a right that Windows users (and Wine) lack
TEST_F(ReleaseNotesTest, ASymbolicLinkInPlaceOfTheCacheFolderIsNeverUsed) {
  testing::TempDir elsewhere;
  fs::create_directories(dir_.path() + "/release-notes");
  // The cache's own folder is replaced by a link to another temporary folder before any instance
  // exists.
  fs::create_directory_symlink(elsewhere.path(), dir_.path() + "/release-notes/v1");
  auto notes = Make();
  // The offer is still taken as published, but nothing is written and the link's target stays
  // empty.
  auto offered = notes->RememberOffer(Offer("1.5.0"));
  EXPECT_EQ(offered.lookup, "published");
  EXPECT_FALSE(offered.saved);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // A record planted behind the link is not read either.
  Answer("v1.4.0", Release("v1.4.0", "x"));
  EXPECT_FALSE(notes->Refresh(nullptr, "1.4.0").saved);
  // The offer is kept in memory for this run, so reading it back gives its note while saved stays
  // false.
  auto from_memory = notes->Read("1.5.0");
  ASSERT_TRUE(from_memory.note);
  EXPECT_EQ(from_memory.note->body, "Notes of 1.5.0");
  EXPECT_FALSE(from_memory.saved);
}
#endif

TEST_F(ReleaseNotesTest, ARecordUnderAnotherTagsNameIsForeign) {
  auto notes = Make();
  ASSERT_TRUE(notes->RememberOffer(Offer("1.5.0")).saved);
  // The v1.5.0 record is moved under v1.6.0's file name. A record carries its own tag, and the
  // mismatch with its file name makes it unusable for both tags.
  fs::rename(notes_path("v1.5.0"), notes_path("v1.6.0"));
  auto fresh = Make();
  EXPECT_FALSE(fresh->Read("1.5.0").note);
  EXPECT_FALSE(fresh->Read("1.6.0").note);
}

TEST_F(ReleaseNotesTest, OffersFromTheSignedFeedAreNotRecords) {
  UpdateInfo info = Offer("1.5.0");
  // A link that is not a release page on the release host, as a feed offer can carry, is refused.
  info.release_url = "https://skelda.example";
  auto result = Make()->RememberOffer(info);
  EXPECT_EQ(result.lookup, "failed");
  EXPECT_FALSE(result.note);
}

// 32 records v1.0.0 (the running version, oldest) to v1.0.31, one second apart.
class PruningTest : public ReleaseNotesTest {
 protected:
  // Running version 1.0.0 is the first and oldest record. The one-second steps give each record a
  // distinct age, so the pruning order is fixed; 32 records fill the cache, as the following
  // counts show.
  std::unique_ptr<ReleaseNotes> Fill() {
    auto notes = Make("1.0.0");
    for (int i = 0; i < 32; ++i) {
      EXPECT_TRUE(notes->RememberOffer(Offer("1.0." + std::to_string(i))).saved);
      clock_.Advance(std::chrono::seconds(1));
    }
    return notes;
  }
};

TEST_F(PruningTest, TheOldestUnprotectedRecordMakesRoom) {
  auto notes = Fill();
  ASSERT_EQ(CacheFiles().size(), 32u);
  // Adding a 33rd record removes one. v1.0.0 is protected as the running version, so the second
  // oldest, v1.0.1, goes.
  EXPECT_TRUE(notes->RememberOffer(Offer("2.0.0")).saved);
  EXPECT_EQ(CacheFiles().size(), 32u);
  EXPECT_TRUE(fs::exists(notes_path("v1.0.0")));   // the running version
  EXPECT_FALSE(fs::exists(notes_path("v1.0.1")));  // second oldest
  EXPECT_TRUE(fs::exists(notes_path("v2.0.0")));
}

TEST_F(PruningTest, ForeignFilesGoFirst) {
  auto notes = Fill();
  // A file that is no record makes 33 entries. Adding v2.0.0 removes it and also v1.0.1, leaving
  // v1.0.2 and 32 files.
  dir_.Write("release-notes/v1/stray.json", "{}");
  EXPECT_TRUE(notes->RememberOffer(Offer("2.0.0")).saved);
  EXPECT_FALSE(fs::exists(dir_.path() + "/release-notes/v1/stray.json"));
  EXPECT_FALSE(fs::exists(notes_path("v1.0.1")));
  EXPECT_TRUE(fs::exists(notes_path("v1.0.2")));
}

TEST_F(PruningTest, AFailedDeletionLeavesTheCacheAsItWas) {
  auto notes = Fill();
  dir_.Write("release-notes/v1/stray.json", "{}");
  const auto before = CacheFiles();
  const std::string stuck = notes_path("v1.0.1");
  ReleaseNotes::FileOps ops;
  // Renames return 0 on success and errno on failure. Restore uses the same rename to move files
  // back.
  ops.replace = [](const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ops.restore = ops.replace;
  // Deleting v1.0.1 fails with EACCES, after the foreign file has gone first, so that earlier
  // removal has to be undone.
  ops.remove = [stuck](const std::string& path) {
    if (path == stuck) return EACCES;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  };
  notes->SetFileOps(ops);
  auto result = notes->RememberOffer(Offer("2.0.0"));
  EXPECT_FALSE(result.saved);
  EXPECT_TRUE(result.note);  // still known for this run
  // The failed prune leaves the same file list as before, and the stray file is back with its
  // content.
  EXPECT_EQ(CacheFiles(), before);
  EXPECT_EQ(testing::ReadFile(dir_.path() + "/release-notes/v1/stray.json"), "{}");
}

TEST(ReleaseNotesLinkTest, OnlyPlainWebLinks) {
  // The scheme is lower-cased in the returned link, while path and query are kept as given.
  EXPECT_EQ(*ReleaseNotesLink("HTTPS://example.com/a?b=1"), "https://example.com/a?b=1");
  struct Case {
    const char* link;
    const char* error;
  } cases[] = {
      {"javascript:alert(1)", "release notes links must be HTTP or HTTPS without credentials"},
      {"https://user:pw@example.com/", "release notes links must be HTTP or HTTPS without credentials"},
      {"https:example.com", "release notes links must be HTTP or HTTPS without credentials"},
      {"file:///etc/passwd", "release notes links must be HTTP or HTTPS without credentials"},
      {"/relative", "release notes links must be HTTP or HTTPS without credentials"},
      {"https://example.com\\evil", "invalid release notes link"},
      {"https://example.com/\x01", "invalid release notes link"},
      {"https://example.com/\xc2\x85", "invalid release notes link"},
  };
  // Scheme, credential and missing-slash faults share one message. A backslash or a non-printing
  // character gets the "invalid release notes link" message instead.
  for (const auto& c : cases) {
    auto link = ReleaseNotesLink(c.link);
    ASSERT_FALSE(link.ok()) << c.link;
    EXPECT_EQ(link.error().message(), c.error) << c.link;
  }
}

}  // namespace
}  // namespace skelda::updater
