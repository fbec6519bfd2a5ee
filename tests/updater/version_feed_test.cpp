// Pure rules of the updater: version order, the feed's signature and fields,
// archives, checksum files, and the release host's choice of release.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "fakes/temp_dir.h"
#include "updater/test_support.h"
#include "updater/archive.h"
#include "updater/checksum.h"
#include "updater/feed.h"
#include "updater/release_client.h"
#include "updater/version.h"

namespace skelda::updater {
namespace {

using testing::TestSigner;
using testing::ZipWriter;

// Each case states CompareVersions(a, b): 0 when equal, -1 when a comes first, 1 when later. A
// missing patch counts as 0, a leading v and build metadata after '+' are ignored, and a
// prerelease precedes its release. Numeric prerelease parts compare as numbers (2 before 10), text
// parts as text (rc after beta), spaces are trimmed, and "2" outranks 1.99.99.
TEST(CompareVersionsTest, OrdersBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2", "v1.2.0", 0},          {"v1.2.3-beta.1", "1.2.3", -1}, {"1.10.0", "1.9.9", 1},
      {"1.2.3+build.5", "1.2.3", 0}, {"1.2.3-alpha", "1.2.3-alpha.1", -1}, {"1.2.3-2", "1.2.3-10", -1},
      {"1.2.3-rc.1", "1.2.3-beta.2", 1}, {" 0.1.8 ", "0.1.7", 1},   {"2", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    auto order = CompareVersions(c.a, c.b);
    ASSERT_TRUE(order.ok()) << c.a << " vs " << c.b << ": " << order.error().message();
    EXPECT_EQ(*order, c.want) << c.a << " vs " << c.b;
  }
}

// Messages name the failing argument as v1 or v2 and show the input with a v prepended. A fourth
// component, a non-number, a leading zero and an empty prerelease are each refused.
TEST(CompareVersionsTest, NamesTheSideAndTheFault) {
  struct Case {
    const char* a;
    const char* b;
    const char* error;
  } cases[] = {
      {"", "1.0.0", "invalid version v1: empty version"},
      {"1.0.0", "1.2.3.4", "invalid version v2: invalid version format: v1.2.3.4"},
      {"1.x.0", "1.0.0", "invalid version v1: invalid version component in v1.x.0: parsing \"x\": invalid syntax"},
      {"01.2.3", "1.0.0", "invalid version v1: invalid semver: v01.2.3"},
      {"1.2.3-", "1.0.0", "invalid version v1: invalid semver: v1.2.3-"},
  };
  for (const auto& c : cases) {
    auto order = CompareVersions(c.a, c.b);
    ASSERT_FALSE(order.ok()) << c.a;
    EXPECT_EQ(order.error().message(), c.error);
  }
}

// A valid signed feed for `version` on https://updates.example:8443.
class FeedRulesTest : public ::testing::Test {
 protected:
  // The asset link in Valid shares this host and port, which the asset rule requires.
  static constexpr const char* kFeedUrl = "https://updates.example:8443/updates/latest.json";
  // A release that passes every rule: schema 1, product "Skelda", a three-number version with no
  // prefix or suffix, and a date with a zone offset. It also has a 64-digit lower-case checksum
  // and revision, and a Windows asset named after the version.
  SkeldaRelease Valid() const {
    SkeldaRelease r;
    r.schema = 1;
    r.product = "Skelda";
    r.version = "1.4.0";
    r.published_at = "2026-03-01T12:00:00+01:00";
    r.asset_url = "https://updates.example:8443/downloads/Skelda-1.4.0-Windows-x64.zip";
    r.sha256 = std::string(64, 'a');
    r.asset_size = 1000;
    r.website_revision = std::string(64, '0');
    r.release_notes = "Fixes.\nMore fixes.";
    return r;
  }
  // Signs after the caller's change, so a failure comes from the field rules, not the signature.
  // An empty key stands for the signer's own public key.
  core::Status Check(SkeldaRelease r, bool sign = true, std::string key = "") const {
    if (sign) signer_.SignRelease(r);
    return ValidateSkeldaRelease(kFeedUrl, key.empty() ? signer_.PublicHex() : key, r, ExecutableSpec::Windows());
  }
  TestSigner signer_;
};

TEST_F(FeedRulesTest, AcceptsAValidFeedAndDecodesWhatWasSigned) {
  SkeldaRelease r = Valid();
  signer_.SignRelease(r);
  // The signed release goes through the feed's JSON and back, so the decoded fields must rebuild
  // the same signed payload.
  auto decoded = DecodeSkeldaRelease(testing::FeedJson(r).dump());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_TRUE(ValidateSkeldaRelease(kFeedUrl, signer_.PublicHex(), *decoded, ExecutableSpec::Windows()).ok());
}

TEST_F(FeedRulesTest, RefusesSignaturesOverAnyOtherPayload) {
  SkeldaRelease r = Valid();
  TestSigner other;
  // The signatures are over the two misbuilt payloads, by another key over the correct payload,
  // text that is no Base64, and an empty string. All give the same message.
  const std::string signatures[] = {signer_.Sign(testing::MisbuiltPayload(r, true, false)),
                                    signer_.Sign(testing::MisbuiltPayload(r, false, true)),
                                    other.Sign(SkeldaSignedPayload(r)), "not base64!", ""};
  for (const auto& signature : signatures) {
    r.signature = signature;
    auto status = Check(r, false);
    ASSERT_FALSE(status.ok()) << signature;
    EXPECT_EQ(status.error().message(), "Skelda update signature is invalid");
  }
  // A field changed after signing.
  SkeldaRelease changed = Valid();
  signer_.SignRelease(changed);
  // One trailing space added to the notes after signing is enough to break the signature.
  changed.release_notes += " ";
  EXPECT_EQ(Check(changed, false).error().message(), "Skelda update signature is invalid");
}

TEST_F(FeedRulesTest, EachFieldRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(SkeldaRelease&)> change;
    const char* error;
  } cases[] = {
      {"schema 2", [](auto& r) { r.schema = 2; }, "invalid Skelda release identity"},
      {"product", [](auto& r) { r.product = "skelda"; }, "invalid Skelda release identity"},
      {"two numbers", [](auto& r) { r.version = "1.2"; }, "invalid Skelda release identity"},
      {"leading v", [](auto& r) { r.version = "v1.2.3"; }, "invalid Skelda release identity"},
      {"suffix", [](auto& r) { r.version = "1.2.3-rc.1"; }, "invalid Skelda release identity"},
      {"date", [](auto& r) { r.published_at = "2026-03-01 12:00:00"; }, "invalid release date"},
      {"date without zone", [](auto& r) { r.published_at = "2026-03-01T12:00:00"; }, "invalid release date"},
      {"upper-case sha", [](auto& r) { r.sha256 = std::string(64, 'A'); }, "invalid release checksum"},
      {"short sha", [](auto& r) { r.sha256 = std::string(63, 'a'); }, "invalid release checksum"},
      {"revision", [](auto& r) { r.website_revision = std::string(64, 'g'); }, "invalid release checksum"},
      {"size 0", [](auto& r) { r.asset_size = 0; }, "invalid release size"},
      {"size over 256 MiB", [](auto& r) { r.asset_size = 268435457; }, "invalid release size"},
      {"other host", [](auto& r) { r.asset_url = "https://evil.example:8443/downloads/Skelda-1.4.0-Windows-x64.zip"; },
       "update asset is not the expected versioned Skelda download"},
      {"other port", [](auto& r) { r.asset_url = "https://updates.example/downloads/Skelda-1.4.0-Windows-x64.zip"; },
       "update asset is not the expected versioned Skelda download"},
      {"query", [](auto& r) { r.asset_url += "?x=1"; }, "update asset is not the expected versioned Skelda download"},
      {"fragment", [](auto& r) { r.asset_url += "#x"; }, "update asset is not the expected versioned Skelda download"},
      {"other version's file",
       [](auto& r) { r.asset_url = "https://updates.example:8443/downloads/Skelda-1.3.0-Windows-x64.zip"; },
       "update asset is not the expected versioned Skelda download"},
      {"http asset", [](auto& r) { r.asset_url = "http://updates.example:8443/downloads/Skelda-1.4.0-Windows-x64.zip"; },
       "update asset is not the expected versioned Skelda download"},
      {"user information",
       [](auto& r) { r.asset_url = "https://a@updates.example:8443/downloads/Skelda-1.4.0-Windows-x64.zip"; },
       "update asset is not the expected versioned Skelda download"},
  };
  // Each case changes one field of a valid release and signs it again, so only the rule for that
  // field can fail.
  for (const auto& c : cases) {
    SkeldaRelease r = Valid();
    c.change(r);
    auto status = Check(r);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(Check(Valid()).ok());
  SkeldaRelease largest = Valid();
  // 268435456 bytes is 256 MiB, the largest accepted size. The case with 268435457 above is one
  // byte more and is refused.
  largest.asset_size = 268435456;
  EXPECT_TRUE(Check(largest).ok());
}

TEST_F(FeedRulesTest, ABuildWithoutAValidKeyRefusesEveryFeed) {
  // Keys that are not 64 hex digits: empty, three characters, 63 digits, 64 non-hex letters and 66
  // digits. Each gets the same message even though the release is properly signed.
  for (const std::string& key : std::vector<std::string>{"", "abc", std::string(63, 'a'), std::string(64, 'z'), std::string(66, 'a')}) {
    SkeldaRelease r = Valid();
    signer_.SignRelease(r);
    auto status = ValidateSkeldaRelease(kFeedUrl, key, r, ExecutableSpec::Windows());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "this build has no valid Skelda update verification key") << key;
  }
}

TEST_F(FeedRulesTest, APlainHttpFeedAddressIsRefused) {
  SkeldaRelease r = Valid();
  signer_.SignRelease(r);
  // The same host and port over plain HTTP is refused for the feed address itself.
  auto status = ValidateSkeldaRelease("http://updates.example:8443/updates/latest.json", signer_.PublicHex(), r,
                                      ExecutableSpec::Windows());
  EXPECT_EQ(status.error().message(), "update feed must use HTTPS");
}

TEST(FeedDecodeTest, WrongTypesAndNonObjectsAreErrors) {
  // A JSON array, text that is no JSON, a schema given as a string, a fractional or too large
  // size, and a number for the version are all errors.
  for (const char* body : {"[]", "not json", R"({"schema":"1"})", R"({"assetSize":1.5})", R"({"version":4})",
                           R"({"assetSize":18446744073709551615})"}) {
    EXPECT_FALSE(DecodeSkeldaRelease(body).ok()) << body;
  }
  // Unknown fields are skipped and a null version decodes as an empty string, leaving missing
  // fields to the validation rules.
  auto sparse = DecodeSkeldaRelease(R"({"schema":1,"extra":{"a":[1]},"version":null})");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->schema, 1);
  EXPECT_EQ(sparse->version, "");
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Each call overwrites the same archive.zip in the test folder and returns its path.
  std::string Write(const ZipWriter& zip) {
    const std::string path = dir_.File("archive.zip");
    std::ofstream(path, std::ios::binary) << zip.Bytes();
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(ArchiveTest, TakesTheOneRootExecutable) {
  // The length 12 is given because the literal holds a NUL byte, which would end a plain C-string
  // copy after the third byte.
  const std::string program("MZ\x90\x00 program", 12);
  // Other files and a folder at the root do not stop the root executable from being found.
  auto path = Write(ZipWriter().Add("README.txt", "hi").Add("Skelda.exe", program).Add("docs/", ""));
  auto bytes = SkeldaExecutable(path, ExecutableSpec::Windows());
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, program);

  // The literal is split because hex escapes are greedy, and "\x7fELF" would read E and F as more
  // hex digits.
  auto linux_path = Write(ZipWriter().Add("skelda", "\x7f" "ELF binary"));
  auto linux_bytes = SkeldaExecutable(linux_path, ExecutableSpec::Linux());
  ASSERT_TRUE(linux_bytes.ok()) << linux_bytes.error().message();
}

TEST_F(ArchiveTest, RefusesEveryOtherShape) {
  struct Case {
    const char* name;
    ZipWriter zip;
    const char* error;
  } cases[] = {
      {"only in a folder", ZipWriter().Add("bin/Skelda.exe", "MZ.."), "expected Skelda executable missing or oversized"},
      {"a folder of that name", ZipWriter().Add("Skelda.exe/", ""), "expected Skelda executable missing or oversized"},
      {"other case", ZipWriter().Add("skelda.exe", "MZ.."), "expected Skelda executable missing or oversized"},
      {"duplicate", ZipWriter().Add("Skelda.exe", "MZ1").Add("Skelda.exe", "MZ2"),
       "duplicate executable in update archive"},
      {"declared oversized", ZipWriter().Add("Skelda.exe", "MZ..", 134217729),
       "expected Skelda executable missing or oversized"},
      {"not a Windows program", ZipWriter().Add("Skelda.exe", "\x7f" "ELF"), "invalid Windows executable in update"},
      {"one byte", ZipWriter().Add("Skelda.exe", "M"), "invalid Windows executable in update"},
  };
  // The executable must sit at the root, be a file, match the name's case exactly, appear once and
  // begin like a program of the target system. A declared size of 134217729 is refused although
  // only four bytes are stored, and "M" alone is too short.
  for (auto& c : cases) {
    auto bytes = SkeldaExecutable(Write(c.zip), ExecutableSpec::Windows());
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().message(), c.error) << c.name;
  }
  // A file that is not a ZIP is refused too.
  auto not_zip = dir_.File("plain.zip");
  std::ofstream(not_zip) << "this is no archive";
  EXPECT_FALSE(SkeldaExecutable(not_zip, ExecutableSpec::Windows()).ok());
  // A Linux build wants an ELF program.
  auto windows_program = Write(ZipWriter().Add("skelda", "MZ.."));
  EXPECT_EQ(SkeldaExecutable(windows_program, ExecutableSpec::Linux()).error().message(),
            "invalid Linux executable in update");
}

TEST_F(ArchiveTest, ReleaseHostArchivesGiveTheFirstExeInAnyFolder) {
  // Unlike the Skelda rule, any folder counts and the first .exe in archive order wins, so
  // dist/Halden.exe is taken over Other.exe. The ".EXE" case shows the extension match is
  // case-sensitive.
  auto path = Write(ZipWriter().Add("README.md", "x").Add("dist/Halden.exe", "MZ first").Add("Other.exe", "MZ 2"));
  auto extracted = ExtractReleaseHostExecutable(path, ExecutableSpec::Windows(), dir_.path());
  ASSERT_TRUE(extracted.ok()) << extracted.error().message();
  EXPECT_EQ(testing::ReadFile(*extracted), "MZ first");
  auto capitals = Write(ZipWriter().Add("Halden.EXE", "MZ"));
  EXPECT_EQ(ExtractReleaseHostExecutable(capitals, ExecutableSpec::Windows(), dir_.path()).error().message(),
            "no executable found in archive");
}

TEST(ChecksumFileTest, FindsTheFirst64DigitField) {
  // The digest of "x" in lower case, plus an upper-case copy that must come back in lower case.
  const std::string hash = testing::Sha256Hex("x");
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"SHA256 (Halden_windows_amd64.zip) = " + hash + "\n", hash},
      {hash + "  Halden_windows_amd64.zip\n", hash},
      {upper + ",", hash},
      {"sha256:" + hash, ""},  // one field, not 64 digits after trimming
      {"::" + hash + "::", hash},
      {"abc " + std::string(64, 'g') + " " + hash, hash},
  };
  // A 64-hex-digit field is found whether it follows a name, leads the line or is wrapped in
  // colons. A trailing comma is dropped, and 64 non-hex letters are skipped over.
  for (const auto& c : cases) {
    auto got = ParseChecksumHex(c.content);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().message(), "no sha256 hash found in checksum file");
    } else {
      ASSERT_TRUE(got.ok()) << c.content;
      EXPECT_EQ(*got, c.want);
    }
  }
  // Empty input gives the same error.
  EXPECT_EQ(ParseChecksumHex("").error().message(), "no sha256 hash found in checksum file");
}

TEST(ReleaseChoiceTest, ChannelsPickTheirNewestRelease) {
  auto release = [](std::string tag, bool prerelease, bool draft = false) {
    HostRelease r;
    r.tag_name = std::move(tag);
    r.prerelease = prerelease;
    r.draft = draft;
    return r;
  };
  // A prerelease, a stable release, a draft, and a tag that is no version.
  std::vector<HostRelease> list = {release("v2.0.0-rc.1", true), release("v1.9.0", false),
                                   release("v3.0.0", false, true), release("nightly", false)};
  // Stable skips the prerelease and the draft, so v1.9.0 wins although v3.0.0 is newer. Beta
  // admits prereleases, so v2.0.0-rc.1 wins.
  EXPECT_EQ(LatestFromList(list, "stable")->tag_name, "v1.9.0");
  EXPECT_EQ(LatestFromList(list, "beta")->tag_name, "v2.0.0-rc.1");
  // Given two tags of the same version, beta takes the one that is no prerelease, whatever its
  // prefix.
  std::vector<HostRelease> twins = {release("v1.9.0", true), release("1.9.0", false)};
  auto beta = LatestFromList(twins, "beta");
  EXPECT_EQ(beta->tag_name, "1.9.0");
  EXPECT_FALSE(beta->prerelease);
  // With only a prerelease in the list, stable finds nothing.
  EXPECT_EQ(LatestFromList({release("v1.0.0", true)}, "stable").error().message(), "no matching release found");
  // A short version matches a full tag, and a draft is not found by its version.
  EXPECT_EQ(GetFromList(list, "1.9")->tag_name, "v1.9.0");
  EXPECT_EQ(GetFromList(list, "3.0.0").error().message(), "no matching release found: 3.0.0");
}

TEST(NoteTagTest, FullVersionsOnly) {
  // A tag is the trimmed version with one leading v. A prerelease suffix is kept, while a
  // two-number version and a doubled v are refused.
  EXPECT_EQ(*NoteTag("1.4.0"), "v1.4.0");
  EXPECT_EQ(*NoteTag(" v1.4.0 "), "v1.4.0");
  EXPECT_EQ(*NoteTag("1.4.0-beta.2"), "v1.4.0-beta.2");
  EXPECT_EQ(NoteTag("1.4").error().message(), "release notes require a full semantic version");
  EXPECT_FALSE(NoteTag("vv1.4.0").ok());
}

TEST(NotesRetryAtTest, RetryAfterAndRateLimitReset) {
  // 1 800 000 000 seconds is 08:00:00 UTC on 15 January 2027, so each date at 09:00 that day is
  // one hour ahead.
  const core::Time now = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto answer = [](std::vector<std::pair<std::string, std::string>> headers) {
    net::HttpClientResponse r;
    r.status = 429;
    r.headers = std::move(headers);
    return r;
  };
  // Spaces around the seconds value are trimmed.
  EXPECT_EQ(NotesRetryAt(answer({{"retry-after", " 120 "}}), now), now + std::chrono::seconds(120));
  const core::Time in_an_hour = now + std::chrono::hours(1);
  // The three HTTP date forms: IMF-fixdate, the obsolete RFC 850 form with a two-digit year, and
  // asctime.
  for (const char* date : {"Fri, 15 Jan 2027 09:00:00 GMT", "Friday, 15-Jan-27 09:00:00 GMT", "Fri Jan 15 09:00:00 2027"}) {
    EXPECT_EQ(NotesRetryAt(answer({{"retry-after", date}}), now), in_an_hour) << date;
  }
  // A date already past, a zero delay or no header at all give no retry time.
  EXPECT_EQ(NotesRetryAt(answer({{"retry-after", "Fri, 15 Jan 2027 07:00:00 GMT"}}), now), std::nullopt);
  EXPECT_EQ(NotesRetryAt(answer({{"retry-after", "0"}}), now), std::nullopt);
  EXPECT_EQ(NotesRetryAt(answer({}), now), std::nullopt);
  const std::string later = std::to_string(1'800'000'000 + 600);
  // With no requests remaining, a reset 600 seconds ahead wins over Retry-After's 120, so the
  // later of the two is taken.
  EXPECT_EQ(NotesRetryAt(answer({{"retry-after", "120"}, {"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", later}}), now),
            now + std::chrono::seconds(600));
  // A reset in the past leaves Retry-After's 120 seconds in force.
  EXPECT_EQ(NotesRetryAt(answer({{"retry-after", "120"}, {"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1000"}}), now),
            now + std::chrono::seconds(120));
  // While requests remain, the reset time alone gives no retry time.
  EXPECT_EQ(NotesRetryAt(answer({{"x-ratelimit-remaining", "1"}, {"x-ratelimit-reset", later}}), now), std::nullopt);
}

// The largest values the headers may carry lie beyond what a time point in
// nanoseconds holds: the retry is held at the latest time, never wrapped into the past.
TEST(NotesRetryAtTest, FarOffRetryTimesSaturate) {
  // These answers carry a 403 rather than a 429, and they still yield retry times.
  const core::Time now = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto answer = [](std::vector<std::pair<std::string, std::string>> headers) {
    net::HttpClientResponse r;
    r.status = 403;
    r.headers = std::move(headers);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"Retry-After at its largest", {{"retry-after", "9223372036"}}},
      {"Retry-After past the year 2262", {{"retry-after", "8000000000"}}},
      {"reset in the last second of 9999", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "253402300799"}}},
      {"reset in 2300", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "10413792000"}}},
      {"an HTTP date in 9999", {{"retry-after", "Fri, 31 Dec 9999 23:59:59 GMT"}}},
  };
  // 9223372036 seconds is the largest whole number of seconds a signed 64-bit nanosecond count
  // holds. Added to now it passes that limit, as do the far reset times and the date in 9999, and
  // each result is clamped to LatestTime.
  for (const auto& c : cases) {
    auto retry = NotesRetryAt(answer(c.headers), now);
    ASSERT_TRUE(retry.has_value()) << c.name;
    EXPECT_EQ(*retry, core::LatestTime()) << c.name;
  }
  // Just inside the range: exact.
  EXPECT_EQ(NotesRetryAt(answer({{"retry-after", "3600"}}), now), now + std::chrono::hours(1));
}

TEST(SaturatingTimeTest, AddAndUnixSeconds) {
  const core::Time latest = core::LatestTime();
  // LatestTime lies beyond 9 000 000 000 seconds after the epoch, which is past the year 2255.
  EXPECT_GT(latest, std::chrono::system_clock::from_time_t(9'000'000'000));
  // Adding clamps at LatestTime: 10 seconds short plus 9 lands one second short, plus 10 lands
  // exactly on it. Adding the largest seconds count to the epoch clamps too.
  EXPECT_EQ(core::AddSaturating(latest, std::chrono::seconds(1)), latest);
  EXPECT_EQ(core::AddSaturating(latest - std::chrono::seconds(10), std::chrono::seconds(9)), latest - std::chrono::seconds(1));
  EXPECT_EQ(core::AddSaturating(latest - std::chrono::seconds(10), std::chrono::seconds(10)), latest);
  EXPECT_EQ(core::AddSaturating(core::Time{}, std::chrono::seconds::max()), latest);
  EXPECT_EQ(core::FromUnixSeconds(1'800'000'000), std::chrono::system_clock::from_time_t(1'800'000'000));
  // The largest 64-bit seconds count clamps to LatestTime. The smallest gives a time before the
  // epoch rather than wrapping to a late one.
  EXPECT_EQ(core::FromUnixSeconds(std::numeric_limits<std::int64_t>::max()), latest);
  EXPECT_LT(core::FromUnixSeconds(std::numeric_limits<std::int64_t>::min()), core::Time{});
}

}  // namespace
}  // namespace skelda::updater
