// The App's update, release-notes and notice methods over the bridge, with a
// signed feed and a notices document served by stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "bridge/registry.h"
#include "common/eventually.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "net/http_server.h"
#include "updater/test_support.h"

namespace skelda::app {
namespace {

using core::Json;

// Runs the App against a local HTTPS site that serves a signed update feed and a local HTTP server
// for notices, with restart and quit recorded instead of carried out.
class AppUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Start();
    // The handler runs on the server's thread, so the body is read under the mutex.
    notices_->Handle("/notices.json", [this](const net::HttpRequest&) {
      std::lock_guard lock(mutex_);
      return net::HttpResponse::Json(200, notices_body_);
    });
    // Port 0 picks a free port, which is read later through Port().
    ASSERT_TRUE(notices_->Listen("127.0.0.1", 0).ok());
    exe_ = dir_.File("bin/skelda");
    // The running executable is a file in the temporary folder, so an installed update can be read
    // back.
    dir_.Write("bin/skelda", "\x7f" "ELF old");
    services_.clock = &core::SystemClock();
    // open_url, restart and quit may be called off the test thread, so each records its call under
    // the mutex.
    services_.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return core::Status::Ok();
    };
    services_.endpoints.update_feed_url = site_.Origin() + "/updates/latest.json";
    // The App verifies feeds with the test signer's public key, so releases signed by that signer
    // verify.
    services_.endpoints.update_public_key = signer_.PublicHex();
    services_.endpoints.release_web_url = "https://releases.example";
    services_.endpoints.site_url = "https://skelda.example";
    services_.executable_path = exe_;
    // These arguments must be handed back unchanged when the App restarts itself.
    services_.arguments = {"-headless", "-ui-listen", "127.0.0.1:0"};
    services_.restart = [this](const std::string& executable, const std::vector<std::string>& arguments) {
      std::lock_guard lock(mutex_);
      restarted_ = executable;
      restart_arguments_ = arguments;
      return core::Status::Ok();
    };
    services_.quit = [this] {
      std::lock_guard lock(mutex_);
      quit_ = true;
    };
    // Background checks stay off so that only the test's calls reach the stand-ins.
    dir_.Write("data/config.json", R"({"remoteId":"AB12","updateSettings":{"enableAutoCheck":false,"checkIntervalHours":1,"updateChannel":"stable"}})");
  }
  // The App is shut down before the notices server stops. app_ is null when a test has already
  // reset it.
  void TearDown() override {
    if (app_) app_->Shutdown();
    notices_->Stop();
  }
  // Methods are bound before Startup so the registry can route calls from the start, and Startup
  // receives the event sink.
  void Start() {
    app_ = std::make_unique<App>(dir_.File("data"), services_);
    app_->BindMethods(registry_);
    app_->Startup(&events_);
  }
  core::Result<Json> Call(const std::string& method, Json args = Json::array()) {
    return registry_.Call(method, args);
  }
  // Builds a one-file zip and describes it in a release whose hash and size come from those exact
  // bytes. It then signs the release and serves both the feed and the archive from the site.
  void PublishUpdate(const std::string& version) {
    const std::string archive = testing::ZipWriter().Add("skelda", "\x7f" "ELF new " + version).Bytes();
    updater::SkeldaRelease r;
    r.schema = 1;
    r.product = "Skelda";
    r.version = version;
    r.published_at = "2026-03-01T12:00:00Z";
    r.asset_url = site_.Origin() + "/downloads/Skelda-" + version + "-Linux-x64.zip";
    r.sha256 = testing::Sha256Hex(archive);
    r.asset_size = static_cast<std::int64_t>(archive.size());
    r.website_revision = std::string(64, 'e');
    r.release_notes = "New things";
    signer_.SignRelease(r);
    site_.Serve("/updates/latest.json", 200, testing::FeedJson(r).dump());
    site_.Serve("/downloads/Skelda-" + version + "-Linux-x64.zip", 200, archive);
  }
  // Counts exact matches in the App's memory log.
  int LogCount(const std::string& message) {
    int n = 0;
    const Json logs = *Call("GetLogs");
    for (const auto& e : logs) n += e["message"] == message;
    return n;
  }

  testing::TempDir dir_;
  testing::HttpsSite site_;
  testing::TestSigner signer_;
  std::shared_ptr<net::HttpServer> notices_ = net::HttpServer::Create();
  std::mutex mutex_;
  std::string notices_body_ = R"({"notices":[]})";
  std::vector<std::string> opened_;
  std::string restarted_;
  std::vector<std::string> restart_arguments_;
  bool quit_ = false;
  std::string exe_;
  AppServices services_;
  bridge::Registry registry_;
  testing::RecordingEventSink events_;
  // Held by pointer so a test can build the App without Startup, or drop it before TearDown.
  std::unique_ptr<App> app_;
};

TEST_F(AppUpdatesTest, MethodsBeforeStartUpSayTheUpdaterIsMissing) {
  // The App is bound but never started, so the updater does not exist yet.
  app_ = std::make_unique<App>(dir_.File("data"), services_);
  app_->BindMethods(registry_);
  auto status = *Call("GetUpdateStatus");
  // The status still reports the running version alongside the error.
  EXPECT_EQ(status["error"], "Updater not initialized");
  EXPECT_EQ(status["currentVersion"], App::GetVersion());
  EXPECT_EQ(Call("CheckForUpdates").error().message(), "updater not initialized");
  EXPECT_EQ(Call("DownloadUpdate", {"1.0.0"}).error().message(), "updater not initialized");
  EXPECT_EQ(Call("SetAutoUpdateCheck", {true}).error().message(), "update checker not initialized");
  EXPECT_EQ(Call("RefreshReleaseNotes", {"1.0.0"}).error().message(), "release notes are not initialized");
  EXPECT_EQ(Call("OpenReleaseNotesLink", {"https://a.example"}).error().message(),
            "application context is unavailable");
  // Notices answer with an empty list rather than an error.
  EXPECT_EQ(*Call("GetActiveNotices"), Json::array());
  // Resetting here means TearDown finds no App to shut down.
  app_.reset();
}

TEST_F(AppUpdatesTest, CheckInstallAndRestartOverTheBridge) {
  PublishUpdate("9.0.0");
  Start();
  auto found = Call("CheckForUpdates");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ((*found)["version"], "9.0.0");
  // The asset name is the last path segment of the published URL.
  EXPECT_EQ((*found)["assetName"], "Skelda-9.0.0-Linux-x64.zip");
  ASSERT_TRUE(events_.WaitFor("update:available"));
  EXPECT_EQ(events_.Named("update:available")[0]["releaseBody"], "New things");
  EXPECT_EQ((*Call("GetUpdateStatus"))["updateAvailable"], true);

  // A version with a leading v is accepted, and the ready event echoes it as given.
  ASSERT_TRUE(Call("DownloadUpdate", {"v9.0.0"}).ok());
  // The executable file now holds the archive's entry.
  EXPECT_EQ(testing::ReadFile(exe_), "\x7f" "ELF new 9.0.0");
  ASSERT_TRUE(events_.WaitFor("update:ready"));
  EXPECT_EQ(events_.Named("update:ready")[0], (Json{{"version", "v9.0.0"}, {"needsRestart", true}}));
  auto status = *Call("GetUpdateStatus");
  EXPECT_EQ(status["downloadProgress"], 100);
  EXPECT_EQ(status["updateAvailable"], false);

  ASSERT_TRUE(Call("RestartApplication").ok());
  {
    std::lock_guard lock(mutex_);
    // Restart is asked for with the canonical executable path and the original arguments.
    EXPECT_EQ(restarted_, std::filesystem::canonical(exe_).string());
    EXPECT_EQ(restart_arguments_, services_.arguments);
  }
  // Quit follows asynchronously, so it is polled.
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mutex_);
    return quit_;
  })) << "the shell was never asked to quit";
}

TEST_F(AppUpdatesTest, ARefusedFeedShowsItsErrorAndLeavesTheExecutable) {
  // A feed whose signature does not verify is refused.
  site_.Serve("/updates/latest.json", 200, R"({"schema":1,"signature":"AAAA"})");
  Start();
  EXPECT_EQ(Call("CheckForUpdates").error().message(), "Skelda update signature is invalid");
  // The refusal is kept as the status error and also blocks a download, leaving the executable as
  // it was.
  EXPECT_EQ((*Call("GetUpdateStatus"))["error"], "Skelda update signature is invalid");
  EXPECT_EQ(Call("DownloadUpdate", {"9.0.0"}).error().message(), "Skelda update signature is invalid");
  EXPECT_EQ(testing::ReadFile(exe_), "\x7f" "ELF old");
}

TEST_F(AppUpdatesTest, ChannelAndAutomaticChecksAreSaved) {
  Start();
  // Beta in capitals is answered ok but changes nothing; only the lowercase beta is saved.
  ASSERT_TRUE(Call("SetUpdateChannel", {"Beta"}).ok());
  EXPECT_EQ((*Call("GetConfig"))["updateSettings"]["updateChannel"], "stable");
  ASSERT_TRUE(Call("SetUpdateChannel", {"beta"}).ok());
  EXPECT_EQ(Json::parse(dir_.Read("data/config.json"))["updateSettings"]["updateChannel"], "beta");
  // With the signed feed built in there is no beta list.
  EXPECT_EQ(*Call("ListBetaVersions"), Json::array());

  ASSERT_TRUE(Call("SetAutoUpdateCheck", {true}).ok());
  EXPECT_EQ(Json::parse(dir_.Read("data/config.json"))["updateSettings"]["enableAutoCheck"], true);
  // Enabling logs the new setting exactly once.
  EXPECT_EQ(LogCount("Auto-update checking: true"), 1);
  ASSERT_TRUE(Call("SetAutoUpdateCheck", {false}).ok());
  EXPECT_EQ(Json::parse(dir_.Read("data/config.json"))["updateSettings"]["enableAutoCheck"], false);

  // The release page opened is the site URL, not the release web URL.
  ASSERT_TRUE(Call("OpenReleaseURL").ok());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://skelda.example"});
}

TEST_F(AppUpdatesTest, ReleaseNotesMethods) {
  Start();
  auto missing = *Call("GetSavedReleaseNotes", {"1.4"});
  EXPECT_EQ(missing["lookup"], "missing");
  // Missing notes point at a releases page built from the release web URL.
  EXPECT_EQ(missing["releaseUrl"], "https://releases.example/skelda-app/Halden/releases");
  // Links must be HTTP or HTTPS; other schemes are refused.
  EXPECT_EQ(Call("OpenReleaseNotesLink", {"javascript:alert(1)"}).error().message(),
            "release notes links must be HTTP or HTTPS without credentials");
  ASSERT_TRUE(Call("OpenReleaseNotesLink", {"HTTPS://example.com/x"}).ok());
  std::lock_guard lock(mutex_);
  // An accepted link is opened with its scheme in lowercase.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/x"});
}

TEST_F(AppUpdatesTest, NoticesAreFilteredAndADismissalIsSavedOnce) {
  notices_body_ = R"({"notices":[{"id":"n1","title":"One"},{"id":"n2","title":"Two","severity":"warning"}]})";
  // The notices URL is set before Start, which builds the App from services_.
  services_.endpoints.notices_url = "http://127.0.0.1:" + std::to_string(notices_->Port()) + "/notices.json";
  Start();
  // Notices are fetched in the background, and this event signals that they have arrived.
  ASSERT_TRUE(events_.WaitFor("notice:updated"));
  EXPECT_EQ(Call("GetActiveNotices")->size(), 2u);
  EXPECT_EQ(Call("DismissNotice", {""}).error().message(), "notice id is required");
  const int saves = LogCount("Configuration saved successfully");
  ASSERT_TRUE(Call("DismissNotice", {"n1"}).ok());
  // A second dismissal of the same id changes nothing: there is still one save and one log line.
  ASSERT_TRUE(Call("DismissNotice", {"n1"}).ok());
  EXPECT_EQ(LogCount("Configuration saved successfully"), saves + 1);
  EXPECT_EQ(LogCount("Notice dismissed: n1"), 1);
  auto active = *Call("GetActiveNotices");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], "n2");
  // The last notice event carries the filtered list.
  EXPECT_EQ(events_.Named("notice:updated").back(), active);
  // The dismissed id is saved once.
  EXPECT_EQ(Json::parse(dir_.Read("data/config.json"))["dismissedNotices"], Json::array({"n1"}));
}

}  // namespace
}  // namespace skelda::app
