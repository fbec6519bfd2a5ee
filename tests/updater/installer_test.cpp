// The signed update path end to end against an HTTPS stand-in of the
// product's web site: checks, the tamper cases, a real replacement of a
// stand-in executable, and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/eventually.h"
#include "core/json.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"
#include "platform/self_update.h"
#include "updater/test_support.h"
#include "updater/updater.h"

namespace skelda::updater {
namespace {

using testing::ZipWriter;

const std::string kOldProgram = std::string("\x7f" "ELF old build", 13);
const std::string kNewProgram = std::string("\x7f" "ELF new build 1.4.0", 19);

// Records events by name, with their JSON payloads.
class EventLog {
 public:
  void Watch(Updater& updater) {
    for (const char* name : {kEventAvailable, kEventDownloading, kEventInstalling, kEventReady}) {
      // One handler per event name. UpdateInfo payloads are converted with ToJson, JSON payloads
      // are copied, and anything else records a null value.
      updater.OnEvent(name, [this, name](const std::any& payload) {
        core::Json json;
        if (auto* info = core::PayloadAs<UpdateInfo>(payload)) json = ToJson(*info);
        if (auto* data = core::PayloadAs<core::Json>(payload)) json = *data;
        // Appending and notifying under the lock keeps WaitFor from missing an event between its
        // check and its wait.
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, json);
        cv_.notify_all();
      });
    }
  }
  bool WaitFor(const std::string& name) {
    std::unique_lock lock(mutex_);
    // Returns false if no event with that name arrives within five seconds, which the tests assert
    // on.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return Find(name) != nullptr; });
  }
  core::Json Payload(const std::string& name) {
    std::lock_guard lock(mutex_);
    // The earliest event with the name wins; an unseen name yields an empty JSON value.
    const auto* found = Find(name);
    return found ? *found : core::Json();
  }
  bool Saw(const std::string& name) {
    std::lock_guard lock(mutex_);
    return Find(name) != nullptr;
  }

 private:
  // Has no lock of its own; every caller holds mutex_.
  const core::Json* Find(const std::string& name) const {
    for (const auto& [n, json] : events_) {
      if (n == name) return &json;
    }
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  // Events in arrival order, duplicates kept, shared by every updater built through Make.
  std::vector<std::pair<std::string, core::Json>> events_;
};

class InstallerTest : public ::testing::Test {
 public:  // the tamper cases build on the fixture's helpers
  void SetUp() override {
    // Each test starts with the old program at dir_/skelda and an empty tmp folder that the
    // updater must leave empty.
    site_.Start();
    exe_ = dir_.File("skelda");
    std::ofstream(exe_, std::ios::binary) << kOldProgram;
    // The mode is compared again after replacement to show the new file keeps it.
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_.File("tmp"));
  }

  std::string FeedUrl() const { return site_.Origin() + "/updates/latest.json"; }
  std::string AssetPath(const std::string& version) const {
    // The file name comes from the Linux spec's asset naming, the same name the first test expects
    // as asset_name.
    return "/downloads/" + ExecutableSpec::Linux().AssetName(version);
  }

  // Fills every field with a value that passes its own rule: checksum and size are taken from
  // archive, the website revision is 64 hex characters, and the asset URL is on the site's origin.
  // The signature is left to Publish.
  SkeldaRelease Release(const std::string& version, const std::string& archive) const {
    SkeldaRelease r;
    r.schema = 1;
    r.product = "Skelda";
    r.version = version;
    r.published_at = "2026-03-01T12:00:00Z";
    r.asset_url = site_.Origin() + AssetPath(version);
    r.sha256 = testing::Sha256Hex(archive);
    r.asset_size = static_cast<std::int64_t>(archive.size());
    r.website_revision = std::string(64, 'b');
    r.release_notes = "What changed";
    return r;
  }
  // Publishes a signed feed for `release` and serves `archive` at its address.
  void Publish(SkeldaRelease release, const std::string& archive, bool sign = true) {
    // Passing false lets a case publish a signature it set itself, or one broken after signing.
    if (sign) signer_.SignRelease(release);
    site_.Serve("/updates/latest.json", 200, testing::FeedJson(release).dump());
    site_.Serve(AssetPath(release.version), 200, archive);
  }
  // A single entry with the new program under the expected executable name.
  std::string GoodArchive() const { return ZipWriter().Add("skelda", kNewProgram).Bytes(); }

  // Version 0.1.7 of the program at exe_, reading this test's feed with the signer's key.
  UpdaterOptions Options(std::string key = "") {
    UpdaterOptions options;
    options.current_version = "0.1.7";
    options.feed_url = FeedUrl();
    // An empty argument means the signer's public key; a test wanting no key clears
    // verification_key after building the options.
    options.verification_key = key.empty() ? signer_.PublicHex() : key;
    options.target = ExecutableSpec::Linux();
    options.executable_path = exe_;
    options.temp_dir = dir_.File("tmp");
    return options;
  }
  std::unique_ptr<Updater> Make(std::string key = "") {
    auto updater = std::make_unique<Updater>(Options(std::move(key)), logger_);
    // Every updater built this way reports into the one shared event log.
    events_.Watch(*updater);
    return updater;
  }

  // A leftover file would mean a download or extraction was not cleaned up.
  bool TempFolderEmpty() const { return std::filesystem::is_empty(dir_.File("tmp")); }

  testing::TempDir dir_;
  testing::HttpsSite site_;
  testing::TestSigner signer_;
  testing::RecordingLogger logger_;
  EventLog events_;
  std::string exe_;
};

TEST_F(InstallerTest, CheckDownloadVerifyAndReplace) {
  const std::string archive = GoodArchive();
  Publish(Release("1.4.0", archive), archive);
  auto updater = Make();

  auto found = updater->CheckForUpdates();
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.4.0");
  EXPECT_EQ((*found)->release_url, site_.Origin());
  EXPECT_EQ((*found)->release_name, "Skelda 1.4.0");
  EXPECT_EQ((*found)->asset_name, "Skelda-1.4.0-Linux-x64.zip");
  ASSERT_TRUE(events_.WaitFor(kEventAvailable));
  // The available event carries the release notes as releaseBody.
  EXPECT_EQ(events_.Payload(kEventAvailable)["releaseBody"], "What changed");
  auto status = updater->GetStatus();
  EXPECT_TRUE(status.update_available);
  EXPECT_EQ(status.latest_version, "1.4.0");
  EXPECT_FALSE(status.last_checked.empty());
  auto feed_request = site_.Requests().front();
  // The feed request must bypass caches and name the current version in its user agent.
  EXPECT_EQ(feed_request.Header("cache-control"), "no-cache");
  EXPECT_EQ(feed_request.Header("user-agent"), "Skelda/0.1.7");

  // A leading "v" is accepted in the requested version.
  ASSERT_TRUE(updater->DownloadAndInstall("v1.4.0").ok()) << updater->GetStatus().error;
  EXPECT_EQ(testing::ReadFile(exe_), kNewProgram);
#ifndef _WIN32  // POSIX permission bits
  EXPECT_EQ(std::filesystem::status(exe_).permissions(), std::filesystem::perms(0755));
#endif
  status = updater->GetStatus();
  EXPECT_FALSE(status.update_available);
  // After success, progress stays at 100 and both busy flags are cleared.
  EXPECT_EQ(status.download_progress, 100);
  EXPECT_FALSE(status.downloading || status.installing);
  EXPECT_TRUE(TempFolderEmpty());
  ASSERT_TRUE(events_.WaitFor(kEventReady));
  // Payloads repeat the version text exactly as requested, "v1.4.0" here.
  EXPECT_EQ(events_.Payload(kEventReady), (core::Json{{"version", "v1.4.0"}, {"needsRestart", true}}));
  EXPECT_EQ(events_.Payload(kEventDownloading), (core::Json{{"version", "v1.4.0"}}));
  EXPECT_TRUE(events_.Saw(kEventInstalling));

  // The installed version is not offered again, and a second request returns at once.
  const int archive_requests = site_.Count(AssetPath("1.4.0"));
  auto again = updater->CheckForUpdates();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  EXPECT_TRUE(updater->DownloadAndInstall("1.4.0").ok());
  EXPECT_EQ(site_.Count(AssetPath("1.4.0")), archive_requests);
}

TEST_F(InstallerTest, NoUpdateWhenTheFeedIsNotNewer) {
  // Equal and older versions are both "no update", yet latest_version still records what the feed
  // offered.
  for (const char* version : {"0.1.7", "0.1.6"}) {
    const std::string archive = GoodArchive();
    Publish(Release(version, archive), archive);
    auto updater = Make();
    auto found = updater->CheckForUpdates();
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_FALSE(found->has_value());
    EXPECT_EQ(updater->GetStatus().latest_version, version);
    // Installing is allowed only for the newer signed release the feed currently offers.
    EXPECT_EQ(updater->DownloadAndInstall(version).error().message(),
              "the requested update is not the current newer signed Skelda release");
  }
  const std::string archive = GoodArchive();
  Publish(Release("1.4.0", archive), archive);
  // A version other than the offered one is refused even when the feed has a newer release.
  EXPECT_EQ(Make()->DownloadAndInstall("1.3.0").error().message(),
            "the requested update is not the current newer signed Skelda release");
  EXPECT_EQ(testing::ReadFile(exe_), kOldProgram);
}

// Every refusal leaves the executable as it was and shows its text in the status.
TEST_F(InstallerTest, TamperedFeedsAndArchivesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(InstallerTest&)> publish;
    const char* error;
    // False marks archive problems, which only show once the archive is downloaded; feed problems
    // already fail CheckForUpdates.
    bool refused_by_check = true;  // the check already fails (else only the installation)
  };
  // Serves the given archive and signs normally, optionally changing the release after checksum
  // and size were taken from that archive.
  auto archive_case = [](const char* name, std::string archive, std::function<void(SkeldaRelease&)> change,
                         const char* error) {
    return Case{name,
                [archive, change](InstallerTest& t) {
                  auto release = t.Release("1.4.0", archive);
                  if (change) change(release);
                  t.Publish(release, archive);
                },
                error, false};
  };
  // A release with one field broken, correctly signed: the field's own rule refuses it.
  auto field_case = [](const char* name, std::function<void(SkeldaRelease&)> change, const char* error) {
    return Case{name,
                [change](InstallerTest& t) {
                  auto release = t.Release("1.4.0", t.GoodArchive());
                  change(release);
                  t.Publish(release, t.GoodArchive());
                },
                error};
  };
  // The right fields, signed over a payload built the wrong way.
  auto misbuilt_case = [](const char* name, bool product_first, bool little_endian) {
    return Case{name,
                [product_first, little_endian](InstallerTest& t) {
                  auto release = t.Release("1.4.0", t.GoodArchive());
                  // The same fields are signed but serialized differently, so only the exact field
                  // order and big-endian length encoding verify.
                  release.signature = t.signer_.Sign(testing::MisbuiltPayload(release, product_first, little_endian));
                  t.Publish(release, t.GoodArchive(), false);
                },
                "Skelda update signature is invalid"};
  };
  const std::string good = GoodArchive();
  // Messages are compared verbatim, so rewording one in the updater means changing it here too.
  std::vector<Case> cases = {
      misbuilt_case("signed in another field order", true, false),
      misbuilt_case("signed with little-endian lengths", false, true),
      field_case("schema", [](SkeldaRelease& r) { r.schema = 2; }, "invalid Skelda release identity"),
      field_case("product", [](SkeldaRelease& r) { r.product = "skelda"; }, "invalid Skelda release identity"),
      field_case("version", [](SkeldaRelease& r) { r.version = "1.4"; }, "invalid Skelda release identity"),
      field_case("date", [](SkeldaRelease& r) { r.published_at = "2026-03-01T12:00:00"; }, "invalid release date"),
      field_case("checksum", [](SkeldaRelease& r) { r.sha256.pop_back(); }, "invalid release checksum"),
      field_case("website revision", [](SkeldaRelease& r) { r.website_revision = std::string(64, 'g'); },
                 "invalid release checksum"),
      field_case("size", [](SkeldaRelease& r) { r.asset_size = 0; }, "invalid release size"),
      field_case("asset address with a query", [](SkeldaRelease& r) { r.asset_url += "?x=1"; },
                 "update asset is not the expected versioned Skelda download"),
      {"wrong key",
       [](InstallerTest& t) {
         testing::TestSigner other;
         auto release = t.Release("1.4.0", t.GoodArchive());
         other.SignRelease(release);
         t.Publish(release, t.GoodArchive(), false);
       },
       "Skelda update signature is invalid"},
      {"field changed after signing",
       [](InstallerTest& t) {
         auto release = t.Release("1.4.0", t.GoodArchive());
         t.signer_.SignRelease(release);
         // Changed after signing, so the signature no longer covers the published fields.
         release.asset_size += 1;
         t.Publish(release, t.GoodArchive(), false);
       },
       "Skelda update signature is invalid"},
      {"upper-case checksum",
       [](InstallerTest& t) {
         auto release = t.Release("1.4.0", t.GoodArchive());
         // The checksum digits are made upper-case; the updater refuses this as an invalid
         // checksum.
         for (auto& c : release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.Publish(release, t.GoodArchive());
       },
       "invalid release checksum"},
      {"asset on another host",
       [](InstallerTest& t) {
         auto release = t.Release("1.4.0", t.GoodArchive());
         release.asset_url = t.site_.OtherHostOrigin() + t.AssetPath("1.4.0");
         t.Publish(release, t.GoodArchive());
       },
       "update asset is not the expected versioned Skelda download"},
      {"oversize feed",
       [](InstallerTest& t) {
         auto release = t.Release("1.4.0", t.GoodArchive());
         // 70000 characters of notes push the feed response past the size the updater accepts.
         release.release_notes = std::string(70000, 'x');
         t.Publish(release, t.GoodArchive());
       },
       "invalid update feed response"},
      {"feed missing", [](InstallerTest& t) { t.site_.Serve("/updates/latest.json", 404, "gone"); },
       "Skelda update feed returned HTTP 404"},
      {"fifth redirect",
       [](InstallerTest& t) {
         const std::string origin = t.site_.Origin();
         t.site_.Redirect("/updates/latest.json", origin + "/r1");
         // Feed to r1, then r1 to r2 up to r4 to r5: five redirects in all, and the fifth is
         // refused.
         for (int i = 1; i <= 4; ++i) {
           t.site_.Redirect("/r" + std::to_string(i), origin + "/r" + std::to_string(i + 1));
         }
         t.site_.Serve("/r5", 200, "{}");
       },
       "too many update redirects"},
      {"redirect to http",
       [](InstallerTest& t) { t.site_.Redirect("/updates/latest.json", t.site_.PlainOrigin() + "/feed"); },
       "update redirect left the trusted HTTPS host"},
      {"redirect to another host",
       [](InstallerTest& t) { t.site_.Redirect("/updates/latest.json", t.site_.OtherHostOrigin() + "/feed"); },
       "update redirect left the trusted HTTPS host"},
      archive_case("archive one byte short", good.substr(0, good.size() - 1),
                   [&](SkeldaRelease& r) { r.asset_size = static_cast<std::int64_t>(good.size()); },
                   "update download was incomplete or oversized"),
      archive_case("archive one byte long", good + "x",
                   [&](SkeldaRelease& r) { r.asset_size = static_cast<std::int64_t>(good.size()); },
                   "update download was incomplete or oversized"),
      archive_case("wrong checksum", good, [](SkeldaRelease& r) { r.sha256 = std::string(64, 'c'); },
                   "update download checksum mismatch"),
      archive_case("folder entry", ZipWriter().Add("skelda/", "").Bytes(), nullptr,
                   "expected Skelda executable missing or oversized"),
      archive_case("duplicate", ZipWriter().Add("skelda", kNewProgram).Add("skelda", kNewProgram).Bytes(), nullptr,
                   "duplicate executable in update archive"),
      archive_case("name with a path", ZipWriter().Add("bin/skelda", kNewProgram).Bytes(), nullptr,
                   "expected Skelda executable missing or oversized"),
      archive_case("Windows program in a Linux release", ZipWriter().Add("skelda", "MZ windows").Bytes(), nullptr,
                   "invalid Linux executable in update"),
  };
  // Each publish overwrites the site's feed and asset, and each case gets a fresh updater, while
  // the event log is shared across cases.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish(*this);
    auto updater = Make();
    auto found = updater->CheckForUpdates();
    if (c.refused_by_check) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), c.error);
      EXPECT_EQ(updater->GetStatus().error, c.error);
      EXPECT_FALSE(updater->GetStatus().checking);
    } else {
      ASSERT_TRUE(found.ok()) << found.error().message();
    }
    // Installing is attempted even after a failed check, showing DownloadAndInstall applies the
    // same checks itself.
    auto installed = updater->DownloadAndInstall("1.4.0");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message(), c.error);
    auto status = updater->GetStatus();
    EXPECT_EQ(status.error, c.error);
    EXPECT_FALSE(status.downloading || status.installing);
    EXPECT_EQ(testing::ReadFile(exe_), kOldProgram);
    EXPECT_TRUE(TempFolderEmpty());
    // The ready event must not appear in the shared log from any case so far.
    updater->Shutdown();
    EXPECT_FALSE(events_.Saw(kEventReady));
  }
}

TEST_F(InstallerTest, AnUnusableKeyRefusesEveryFeed) {
  const std::string archive = GoodArchive();
  Publish(Release("1.4.0", archive), archive);
  UpdaterOptions options = Options();
  options.verification_key.clear();
  Updater updater(options, logger_);  // no key, as in a build without one
  auto found = updater.CheckForUpdates();
  ASSERT_FALSE(found.ok());
  // A missing key refuses the feed outright, before its signature is examined.
  EXPECT_EQ(found.error().message(), "this build has no valid Skelda update verification key");
}

TEST_F(InstallerTest, AFailedReplacementIsReportedAndNotMarkedInstalled) {
  const std::string archive = GoodArchive();
  Publish(Release("1.4.0", archive), archive);
  UpdaterOptions options = Options();
  // The executable's folder does not exist, so replacement fails after download and verification
  // have passed.
  options.executable_path = dir_.File("missing/skelda");
  Updater updater(options, logger_);
  auto installed = updater.DownloadAndInstall("1.4.0");
  ASSERT_FALSE(installed.ok());
  // Only the prefix is fixed; the rest is the underlying filesystem error.
  EXPECT_TRUE(installed.error().message().starts_with("could not apply the update: ")) << installed.error().message();
  // Not installed, so a retry downloads again.
  const int requests = site_.Count(AssetPath("1.4.0"));
  EXPECT_FALSE(updater.DownloadAndInstall("1.4.0").ok());
  // One more asset download shows the failed attempt was not recorded as installed.
  EXPECT_EQ(site_.Count(AssetPath("1.4.0")), requests + 1);
}

// Without a feed, updates come from the release host, checked only by the
// archive's published SHA-256: what the archive holds must still be a program.
TEST_F(InstallerTest, ReleaseHostInstallsOnlyAnExecutable) {
  const std::string asset = "/assets/Halden_linux_amd64.zip";
  // Serves a release list in the shape of a hosted releases API, the archive, and a checksum file
  // beside it.
  auto publish = [&](const std::string& archive) {
    core::Json release{{"tag_name", "v1.4.0"},
                       {"name", "Skelda 1.4.0"},
                       {"body", ""},
                       {"draft", false},
                       {"prerelease", false},
                       {"html_url", site_.Origin() + "/owner/Halden/releases/tag/v1.4.0"},
                       {"published_at", "2026-03-01T12:00:00Z"},
                       {"assets", core::Json::array({core::Json{{"name", "Halden_linux_amd64.zip"},
                                                                {"browser_download_url", site_.Origin() + asset},
                                                                {"size", archive.size()}}})}};
    site_.Serve("/repos/owner/Halden/releases", 200, core::Json::array({release}).dump());
    site_.Serve(asset, 200, archive);
    site_.Serve(asset + ".sha256", 200, testing::Sha256Hex(archive) + "  Halden_linux_amd64.zip\n");
  };
  UpdaterOptions options = Options();
  options.feed_url.clear();
  options.release_host = ReleaseHost{site_.Origin(), site_.Origin(), "owner"};
  Updater updater(options, logger_);

  // Both an empty file and a shell script are refused even with a matching checksum: only content
  // recognized as a Linux executable is installed.
  for (const std::string& content : {std::string(), std::string("#!/bin/sh\nrm -rf ~\n")}) {
    publish(ZipWriter().Add("Halden/skelda", content).Bytes());
    EXPECT_FALSE(updater.DownloadAndInstall("1.4.0").ok());
    // On this path the error carries an "Extraction failed: " prefix.
    EXPECT_EQ(updater.GetStatus().error, "Extraction failed: invalid Linux executable in update");
    EXPECT_EQ(testing::ReadFile(exe_), kOldProgram);
  }
  // An entry inside a folder is accepted here, unlike the feed path's "bin/skelda" case.
  publish(ZipWriter().Add("Halden/skelda", kNewProgram).Bytes());
  ASSERT_TRUE(updater.DownloadAndInstall("1.4.0").ok()) << updater.GetStatus().error;
  EXPECT_EQ(testing::ReadFile(exe_), kNewProgram);
  EXPECT_TRUE(TempFolderEmpty());
}

// The Linux restart script; Windows' batch file is run under Wine by tests/e2e/windows/update.test.js.
#ifndef _WIN32
// Whether the shell running `script` has a `sleep` child: the restart script
// has found its process alive at least once and waits in its loop.
bool RestartScriptWaits(const std::string& script) {
  std::set<std::string> shells;
  std::vector<std::pair<std::string, std::string>> sleeps;  // pid, parent pid
  std::error_code ec;
  // Numeric entries under /proc are processes. One whose command line contains the script path
  // counts as its shell, and each process named sleep is recorded with its parent.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Skips non-process entries such as self.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::ReadFile(entry.path() / "cmdline").find(script) != std::string::npos) shells.insert(pid);
    const std::string stat = testing::ReadFile(entry.path() / "stat");
    // The last ')' ends the command name, which may itself contain spaces or parentheses; state
    // and parent pid follow it.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.find("(sleep)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state, parent;
    rest >> state >> parent;
    sleeps.emplace_back(pid, parent);
  }
  // True if any sleep process is a child of one of the script's shells.
  return std::any_of(sleeps.begin(), sleeps.end(), [&](const auto& s) { return shells.count(s.second) > 0; });
}

TEST(RestartScriptTest, WaitsForTheProcessThenStartsTheExecutableWithItsArguments) {
  testing::TempDir dir;
  const std::string marker = dir.File("started");
  const std::string program = dir.File("new program");
  // The program writes each argument followed by '|' to the marker, so the exact argument split
  // can be checked.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << marker << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  // A process that is still running when the script starts.
  pid_t waiting = fork();
  // The child blocks in pause until killed; _exit skips exit handlers and the test framework's
  // teardown inside the forked copy.
  if (waiting == 0) {
    ::pause();
    _exit(0);
  }
  // Arguments include spaces, quotes and $HOME to check the script passes them on without
  // splitting or expanding them.
  auto script = platform::WriteRestartScript(dir.path(), program, {"-headless", "it's \"quoted\" $HOME"}, waiting);
  ASSERT_TRUE(script.ok()) << script.error().message();
  ASSERT_TRUE(platform::LaunchRestartScript(*script).ok());
  // Nothing starts while the process lives; the script is still there.
  ASSERT_TRUE(testing::Eventually([&] { return RestartScriptWaits(script->path); }));
  EXPECT_TRUE(std::filesystem::exists(script->path));
  EXPECT_FALSE(std::filesystem::exists(marker));
  ::kill(waiting, SIGKILL);
  ::waitpid(waiting, nullptr, 0);
  // After the child is killed and reaped, the script sees the pid gone and starts the program.
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ReadFile(marker).empty(); }));
  // Every argument arrived intact, with $HOME still literal.
  EXPECT_EQ(testing::ReadFile(marker), "-headless|it's \"quoted\" $HOME|");
  // The script removes itself after starting the program.
  EXPECT_FALSE(std::filesystem::exists(script->path));
}

#endif

}  // namespace
}  // namespace skelda::updater
