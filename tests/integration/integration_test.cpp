// The integration with its real components: a watched temporary folder, the
// game log watcher on a copy of the log fixtures, the remote-control
// stand-in, and a fake clock for debounce, throttle and reconnection.
#include "integration/integration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "config/endpoints.h"
#include "fakes/recording_logger.h"
#include "fakes/remote_control_service.h"
#include "fakes/tunnel_relays.h"
#include "common/event_recorder.h"
#include "common/eventually.h"
#include "fakes/temp_dir.h"
#include "game/quest_notification.h"
#include "game/raid_info.h"
#include "platform/folder_notifier.h"

namespace skelda::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingLogger;
using testing::RemoteControlService;

// Runs the Integration end to end against real folders, a copy of the game log fixtures, the
// remote-control service and a test-driven clock. Each test configures a temporary root in SetUp,
// starts the integration through Start, then drives it: Shoot renames files into the watched
// folder and advances the clock past the debounce, AppendLog and Tick feed the log pollers, and
// the service sends or refuses remote traffic. Results are read back from the EventLog, the
// RecordingLogger, the overlay sink, the messages the service received and GetStatus. The link
// keeps message order, so a map command sent last works as a barrier proving nothing else was sent
// before it. TearDown shuts down and flushes events before it destroys the notifier and deletes
// the folder.
const fs::path kFixtures = fs::path(SKELDA_FIXTURES_DIR) / "gamelogs";
// kSession names the session folder under the copied Logs folder; AppendLog writes into it, and
// kPrefix is put before each log file name, so "application_000.log" becomes kPrefix followed by
// that name.
constexpr char kSession[] = "log_2025.01.05_20-15-33_0.16.0.2.34510";
constexpr char kPrefix[] = "2025.01.05_20-15-33_0.16.0.2.34510 ";
// The game's own naming scheme: x 120.5, y 4.25, z -310.75, heading about 90.
constexpr char kGameShot[] = "2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png";
// Further shots in the same naming scheme with other positions and other names, so a test can send
// a second or third position without repeating a file name.
constexpr char kOtherShot[] = "2024-05-01[13-46]_-20.00, 1.50, 33.25_0.0, 0.0, 0.0, 1.0 (1).png";
constexpr char kThirdShot[] = "2024-05-01[13-47]_5.00, 6.00, 7.00_0.0, 1.0, 0.0, 0.0 (2).png";

using testing::ReadFile;

// Records the integration's events in emission order (the shared recorder).
class EventLog {
 public:
  // Only the names listed here are recorded; waiting on any other event name would never succeed,
  // so a new event a test relies on must be added to this list.
  void Attach(Integration& integration) {
    recorder_.Attach(integration,
                     {"initialized", "connected", "disconnected", "error", "monitorReady", "existingFilesProcessed",
                      "screenshotProcessed", "mapDetected", "raidStarted", "raidEnded", "raidExited",
                      "questStatusChanged", "mapRequested", "party:welcome", "party:memberJoined", "party:memberLeft",
                      "party:positionReceived", "party:error", "party:disconnected", "shutdown"});
  }
  // Named returns the recorded payloads of one event in emission order; WaitFor reports whether
  // `count` of them arrived, and callers assert on that result.
  std::vector<std::any> Named(const std::string& name) const { return recorder_.Named(name); }
  bool WaitFor(const std::string& name, std::size_t count = 1) const { return recorder_.WaitFor(name, count); }
  // Casts every recorded screenshotProcessed payload to ScreenshotResult, in emission order, so
  // .back() is the newest result.
  std::vector<ScreenshotResult> Screenshots() const { return recorder_.Payloads<ScreenshotResult>("screenshotProcessed"); }
  // Barrier for checks that something did not happen: every event the
  // integration emitted so far has been recorded.
  void Flush() const { recorder_.Flush(); }

 private:
  testing::EventRecorder recorder_;
};

// Keeps every message the integration broadcasts to the overlay; the mutex is needed because
// broadcasts come from integration threads while the test thread reads them.
class RecordingOverlay final : public OverlaySink {
 public:
  void Broadcast(const core::Json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  // Returns a copy taken under the lock, so the caller can iterate without racing later
  // broadcasts.
  std::vector<core::Json> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::Json> messages_;
};

// A party client whose answers the test chooses; it keeps the handler so the
// test can play the party server.
class FakePartyClient final : public PartyClient {
 public:
  // The arguments of one SendPosition call, kept so a test can check what the integration sent to
  // the party.
  struct Sent {
    std::string map;
    double x, y, z, rotation;
  };
  // Returned as is by Connect and JoinParty; a test sets an error here to make that step fail, and
  // the default value lets the step succeed, as LocalParty shows.
  core::Status connect_result;
  core::Status join_result;

  // The handler is kept so the test can play the party server by calling its On* methods directly
  // through handler().
  void SetEventHandler(std::shared_ptr<PartyEventHandler> handler) override { handler_ = std::move(handler); }
  core::Status Connect() override { return connect_result; }
  // joined_with_ records "code|remote_id|name" even when the join fails; code_ is set only on
  // success, and IsInParty and GetPartyCode read nothing else, so a rejected join leaves the
  // client outside any party.
  core::Status JoinParty(const std::string& code, const std::string& remote_id, const std::string& name) override {
    std::lock_guard lock(mutex_);
    joined_with_ = code + "|" + remote_id + "|" + name;
    if (join_result.ok()) code_ = code;
    return join_result;
  }
  // Always succeeds and appends to sent_, so sent() lists every position in the order it was sent.
  core::Status SendPosition(const std::string& map, double x, double y, double z, double rotation) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({map, x, y, z, rotation});
    return core::Status::Ok();
  }
  // Counts calls and clears code_, so IsInParty turns false; PartyJoinFailures expects exactly one
  // call after a rejected join.
  core::Status Disconnect() override {
    std::lock_guard lock(mutex_);
    ++disconnects_;
    code_.clear();
    return core::Status::Ok();
  }
  bool IsInParty() const override {
    std::lock_guard lock(mutex_);
    return !code_.empty();
  }
  std::string GetPartyCode() const override {
    std::lock_guard lock(mutex_);
    return code_;
  }

  // Dereferences the stored handler, so it may be called only after the integration has passed one
  // through SetEventHandler.
  PartyEventHandler& handler() { return *handler_; }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Read under the same mutex as Disconnect, so a count taken while the integration disconnects is
  // never torn.
  int disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  std::string joined_with() const {
    std::lock_guard lock(mutex_);
    return joined_with_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PartyEventHandler> handler_;
  std::vector<Sent> sent_;
  std::string code_;
  std::string joined_with_;
  int disconnects_ = 0;
};

// The real folder notifier, counting per path the notifications the monitor
// has finished handling: it asks for the next one only when it is done with
// the last (its debounce timer is set by then). Paths are counted in their
// generic form: the test names files with "/" where the Windows notifier
// joins folder and name with "\\".
class CountingNotifier final : public platform::FolderNotifier {
 public:
  // If the platform notifier cannot be created, real_ stays empty and Watch returns the "no
  // notifier" error, which makes the integration's start fail instead of waiting on nothing.
  CountingNotifier() {
    auto real = platform::NewFolderNotifier();
    if (real.ok()) real_ = *real;
  }
  core::Status Watch(const std::string& folder) override {
    if (!real_) return core::Error("no notifier");
    return real_->Watch(folder);
  }
  // Credits the notification handed out last time only when the monitor asks for the next one.
  // Because the monitor asks only once it has finished the last one, a count of n means n
  // notifications for that path are fully handled, with the debounce timer already set. The lock
  // is released around the blocking real Next so Handled and WaitHandled never stall.
  std::optional<platform::FolderNotification> Next() override {
    {
      std::lock_guard lock(mutex_);
      if (in_hand_) ++handled_[*in_hand_];
      in_hand_.reset();
      cv_.notify_all();
    }
    auto next = real_->Next();
    std::lock_guard lock(mutex_);
    if (next) {
      // Only FolderEvent notifications are tracked by path; any other variant leaves nothing in
      // hand, so it is never counted.
      if (const auto* event = std::get_if<platform::FolderEvent>(&*next)) in_hand_ = Key(event->path);
    }
    return next;
  }
  void Close() override { real_->Close(); }

  // Gives 0 for a path never seen, which is the baseline Shoot reads before the first rename of a
  // name.
  int Handled(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = handled_.find(Key(path));
    return it == handled_.end() ? 0 : it->second;
  }
  // Waits at most 5 seconds for the count to reach `count` and returns false on timeout, which the
  // callers turn into a failed assertion naming the file.
  bool WaitHandled(const std::string& path, int count) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] {
      auto it = handled_.find(Key(path));
      return it != handled_.end() && it->second >= count;
    });
  }

 private:
  // The generic form makes "dir\\a.png" and "dir/a.png" one key, so paths the test builds match
  // paths the Windows notifier reports.
  static std::string Key(const std::string& path) { return std::filesystem::path(path).generic_string(); }

  std::shared_ptr<platform::FolderNotifier> real_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  // The path of the notification the monitor is working on, counted on the next call to Next.
  std::optional<std::string> in_hand_;
  // Handled notifications per path; a screenshot that is deleted adds 2 here, one for its arrival
  // and one for its removal.
  std::map<std::string, int> handled_;
};

// Each test gets its own root folder, service, clock, logger, overlay and notifier; the helpers
// below assume SetUp has run and are meant to be called in the order configure, Start, then drive.
class IntegrationTest : public ::testing::Test {
 protected:
  // Written into the monitor options in SetUp; Shoot advances the clock by exactly this, so the
  // two must stay equal or shots would never leave the debounce.
  static constexpr auto kDebounce = 100ms;

  // The root name joins a per-process random number with a per-test counter, so parallel test
  // processes and successive tests never share a folder. Files are first written into the "stage"
  // sibling and then renamed, so the watched folder sees a complete file in a single notification.
  void SetUp() override {
    static std::atomic<int> counter{0};
    static const unsigned run = std::random_device()();
    // A root without letters of its own, so only the sub-folder names can
    // suggest a map.
    root_ = fs::temp_directory_path() / ("skelda-" + std::to_string(run) + "-" + std::to_string(++counter));
    fs::create_directories(root_ / "stage");
    // A service that fails to start ends SetUp here; gtest then skips the test body.
    ASSERT_TRUE(service_.Start().ok());
    config_ = config::CreateDefaultConfig();
    // The remote id shows up on the link as the session id "AB12-tm" in the handshake and as
    // "AB12" in every command's sessionID.
    config_.remote_id = "AB12";
    config_.monitor_options.debounce_time_ms = kDebounce.count();
    config_.position_update_throttle_ms = 1000;
    config_.debug_logging = true;
    // "shots" names no map, so without logs or an override a shot there has no map; tests that
    // want a map from the path pick a map-named folder instead.
    UseShotFolder("shots");
  }

  // Shutdown comes first so no new events start; Flush then lets queued event jobs finish before
  // the recorder goes away. The integration and the notifier are destroyed before remove_all
  // because Windows cannot remove a folder that is still watched. The error_code form keeps a
  // failed removal from throwing in TearDown.
  void TearDown() override {
    if (integration_) (void)integration_->Shutdown();
    events_.Flush();  // no event job outlives the recorder
    service_.Stop();
    // The notifier holds its folder open until it is destroyed; Windows cannot remove it before.
    integration_.reset();
    notifier_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Must be called before Start, since the integration reads screenshot_dir from config_ only when
  // it is created; the folder's name is what the filename map choice looks at.
  void UseShotFolder(const std::string& name) {
    fs::create_directories(root_ / name);
    config_.screenshot_dir = (root_ / name).string();
  }

  // A copy of the log fixtures as the configured logs folder: three log files
  // polled every 5 seconds on the fake clock.
  void UseGameLogs() {
    // The fixtures are copied so appended lines never change the originals; every test has a fresh
    // root, so the copy never meets an existing Logs folder.
    fs::copy(kFixtures / "Logs", root_ / "Logs", fs::copy_options::recursive);
    config_.logs_dir = (root_ / "Logs").string();
    // Three log files each get a poller on the clock; Tick relies on this count, and it stays 0
    // when logs are not configured.
    pollers_ = 3;
  }
  // Appends the fixture's bytes to the end of a log file in the session folder, unchanged in
  // binary mode, so the pollers read them as new lines on their next poll.
  void AppendLog(const std::string& file, const std::string& fixture) {
    std::ofstream(root_ / "Logs" / kSession / (std::string(kPrefix) + file), std::ios::binary | std::ios::app)
        << ReadFile(kFixtures / "live" / fixture);
  }
  // One poll of every log file.
  void Tick() {
    // Advancing before every poller waits would let one of them sleep through this 5 seconds and
    // miss the appended lines; the extra 1 counts one more waiter the integration keeps on the
    // clock while running.
    ASSERT_TRUE(clock_.WaitForWaiters(pollers_ + 1));
    clock_.Advance(5s);
  }

  // The integration gets the shared CountingNotifier in place of a new notifier, so the test can
  // count what the monitor handled. The overlay and the event log are attached before Initialize
  // so events emitted during start, such as initialized and connected, are recorded. An ASSERT
  // here ends only this helper, so callers put no work after it that would break on a failed
  // start.
  void Start(Collaborators collaborators = {}) {
    collaborators.notifier_factory = [notifier = notifier_]() -> core::Result<std::shared_ptr<platform::FolderNotifier>> {
      return std::shared_ptr<platform::FolderNotifier>(notifier);
    };
    integration_ = Integration::New(config_, logger_, clock_, service_.Url(), std::move(collaborators));
    integration_->SetOverlayServer(overlay_);
    events_.Attach(*integration_);
    auto status = integration_->Initialize();
    ASSERT_TRUE(status.ok()) << status.error().message();
  }
  // Waits for the connected event and one open connection on the service, so a test's first sends
  // go over a live link.
  void StartConnected(Collaborators collaborators = {}) {
    Start(std::move(collaborators));
    ASSERT_TRUE(events_.WaitFor("connected"));
    ASSERT_TRUE(service_.WaitForOpen(1));
  }

  // Reads pendingCount from the status report; WaitPending polls it until it equals `count`, with
  // the patience of Eventually.
  int Pending() const { return integration_->GetStatus()["screenshot"]["pendingCount"].get<int>(); }
  bool WaitPending(int count) const {
    return testing::Eventually([&] { return Pending() == count; });
  }

  // Moves a screenshot into the watched folder (one notification), lets its
  // debounce run out, waits until the integration has deleted it, then lets
  // the monitor settle the removal (its own debounce) so the next shot starts
  // from rest.
  // With `kept`, the screenshot is expected to be reported and left in place.
  void Shoot(const std::string& name, bool kept = false) {
    // Shots are written in "stage" and renamed into the watched folder, so the monitor gets one
    // notification for a complete file.
    fs::path staged = root_ / "stage" / name;
    std::string target = (fs::path(config_.screenshot_dir) / name).string();
    // Counts taken before the shot make the waits below work when the same name is shot again
    // later in a test.
    int seen = notifier_->Handled(target);
    const std::size_t reported = events_.Named("screenshotProcessed").size();
    std::ofstream(staged, std::ios::binary) << "\x89PNG fake image";
    fs::rename(staged, target);
    // The clock may only move once the notification is handled, since the debounce timer is set by
    // then; advancing earlier would leave the shot waiting on a timer that never fires.
    ASSERT_TRUE(notifier_->WaitHandled(target, seen + 1)) << name;
    clock_.Advance(kDebounce);
    // A kept shot is reported and stays in place, and no removal follows, so only one notification
    // and one debounce are needed.
    if (kept) {
      ASSERT_TRUE(events_.WaitFor("screenshotProcessed", reported + 1)) << name;
      ASSERT_TRUE(fs::exists(target)) << name << " was deleted";
      ASSERT_TRUE(WaitPending(0));
      return;
    }
    // Deletion raises a second notification for the same path; handling it and letting its
    // debounce pass leaves the monitor idle, so the clock moves by 2 × 100 ms per deleted shot.
    ASSERT_TRUE(testing::Eventually([&] { return !fs::exists(target); })) << name << " was not deleted";
    ASSERT_TRUE(notifier_->WaitHandled(target, seen + 2)) << name << ": removal not seen";
    clock_.Advance(kDebounce);
    ASSERT_TRUE(WaitPending(0));
  }

  // Keeps only messages the service received whose type is "command" and whose data.type equals
  // `type`, in arrival order, e.g. "playerPosition" or "map".
  std::vector<core::Json> Commands(const std::string& type) const {
    std::vector<core::Json> out;
    for (const auto& message : service_.JsonMessages()) {
      if (message.value("type", "") == "command" && message["data"].value("type", "") == type) out.push_back(message);
    }
    return out;
  }

  // The fields are declared in dependency order: logger, clock and service outlive the integration
  // built from them, since members are destroyed in reverse order.
  fs::path root_;
  RecordingLogger logger_;
  core::FakeClock clock_;
  RemoteControlService service_;
  config::Config config_;
  EventLog events_;
  std::shared_ptr<RecordingOverlay> overlay_ = std::make_shared<RecordingOverlay>();
  std::shared_ptr<CountingNotifier> notifier_ = std::make_shared<CountingNotifier>();
  std::shared_ptr<Integration> integration_;
  // Log pollers on the clock; 0 unless UseGameLogs ran, in which case Tick waits for 3 + 1
  // waiters.
  std::size_t pollers_ = 0;
};

// Checks the handshake built from remote_id, then that one game shot becomes exactly one position
// command with the map taken from the folder name, one overlay message and a deleted file.
TEST_F(IntegrationTest, GameScreenshotBecomesOnePositionCommandAndIsDeleted) {
  UseShotFolder("woods");
  StartConnected();
  auto handshakes = service_.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/?sessionid=AB12-tm");
  EXPECT_EQ(handshakes[0].query.at("sessionid"), "AB12-tm");
  EXPECT_EQ(handshakes[0].origin, "Halden");
  EXPECT_EQ(handshakes[0].user_agent, std::string("Halden/") + config::Version());

  Shoot(kGameShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  // A map change sent afterwards is the sentinel: the link keeps its order,
  // so nothing else came before it.
  integration_->SetManualMapOverride("woods");
  // Exactly two messages prove the position command was the only one before the map sentinel.
  ASSERT_TRUE(service_.WaitForMessages(2));
  auto messages = service_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(core::Json::parse(messages[1].text)["data"]["type"], "map");
  auto command = core::Json::parse(messages[0].text);
  // The heading is computed with the same function the integration uses, so the JSON comparison
  // below can be exact.
  double heading = position::QuaternionToYaw(0.0, 0.70711, 0.0, 0.70711);
  core::Json want = {{"sessionID", "AB12"},
                     {"type", "command"},
                     {"data",
                      {{"type", "playerPosition"},
                       {"map", "woods"},
                       {"position", {{"x", 120.5}, {"y", 4.25}, {"z", -310.75}}},
                       {"rotation", heading}}}};
  EXPECT_EQ(command.dump(), want.dump());  // ordered: keys in the same order

  auto results = events_.Screenshots();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(fs::path(results[0].file_info.filepath), fs::path(config_.screenshot_dir) / kGameShot);
  ASSERT_TRUE(results[0].position_data);
  EXPECT_EQ(results[0].position_data->map, "woods");
  EXPECT_EQ(results[0].position_data->x, 120.5);
  EXPECT_EQ(results[0].position_data->source, "tarkovmonitor");
  auto json = ToJson(results[0]);
  EXPECT_EQ(json["positionData"]["map"], "woods");
  EXPECT_FALSE(json.contains("reason"));

  // No logs are configured, so the filename is the map's source and the log lines say so.
  EXPECT_TRUE(logger_.HasLine("debug", "📍 Using map from filename: woods -> woods (logs not available)"));
  EXPECT_TRUE(logger_.HasLine("debug", "    Map source: filename"));
  EXPECT_TRUE(logger_.Contains("🗑️  Deleted screenshot: " + results[0].file_info.filepath + " (processed)"));

  // The overlay gets a flat object with x, y, z, rotation and map, unlike the nested position of
  // the link command.
  auto overlay = overlay_->Messages();
  ASSERT_EQ(overlay.size(), 1u);
  EXPECT_EQ(overlay[0].dump(), core::Json({{"type", "position"},
                                           {"data",
                                            {{"x", 120.5},
                                             {"y", 4.25},
                                             {"z", -310.75},
                                             {"rotation", heading},
                                             {"map", "woods"}}}})
                                   .dump());
  auto status = integration_->GetStatus();
  EXPECT_EQ(status["lastPosition"]["map"], "woods");
  EXPECT_NE(status["lastUpdate"], "Never");
}

// With debug lines off the screenshot takes the same way and logs the same
// info lines; none of its debug lines is even built, so none reaches the logger.
TEST_F(IntegrationTest, ScreenshotWithDebugLinesOffLogsNoDebugLine) {
  logger_.SetDebugEnabled(false);
  UseShotFolder("woods");
  StartConnected();
  ASSERT_TRUE(logger_.WaitFor("Screenshot monitor ready"));  // the start's own lines are all in
  const std::size_t before = logger_.Lines().size();
  Shoot(kGameShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  ASSERT_TRUE(service_.WaitForMessages(1));
  EXPECT_EQ(core::Json::parse(service_.Messages()[0].text)["data"]["type"], "playerPosition");
  const std::string path = (fs::path(config_.screenshot_dir) / kGameShot).string();
  EXPECT_TRUE(logger_.HasLine("info", "✅ Detected as EFT screenshot: " + path)) << logger_.Joined();
  EXPECT_TRUE(logger_.Contains("Processing screenshot: " + path));
  const auto lines = logger_.Lines();
  // Checked line by line, so a failure prints the offending debug message.
  for (std::size_t i = before; i < lines.size(); ++i) EXPECT_NE(lines[i].level, "debug") << lines[i].message;
}

// A file outside the game's naming scheme is seen and rejected, then left in the folder without a
// screenshotProcessed event.
TEST_F(IntegrationTest, OtherImagesAreLeftAlone) {
  StartConnected();
  fs::path other = fs::path(config_.screenshot_dir) / "holiday.jpg";
  std::ofstream(root_ / "stage" / "holiday.jpg") << "jpeg";
  fs::rename(root_ / "stage" / "holiday.jpg", other);
  ASSERT_TRUE(notifier_->WaitHandled(other.string(), 1));
  clock_.Advance(kDebounce);
  // The rejection line marks the end of handling; Flush then makes sure no late event was still on
  // its way before the absence is checked.
  ASSERT_TRUE(logger_.WaitFor("❌ Not detected as EFT screenshot"));
  events_.Flush();
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(events_.Named("screenshotProcessed").empty());
}

// One map-choice scenario: the folder that may name a map, the shot's file name, an optional
// manual override and the expected outcome.
struct MapChoiceCase {
  std::string folder;
  std::string shot;
  std::string manual;  // override set before the shot
  bool success;        // the position was used and the file deleted; else reported and kept
  // The map when success is true, else the reason reported in the result and in its JSON.
  std::string map_or_reason;
  std::string line;  // a line telling where the map came from, or why there is none
};

class MapChoiceTest : public IntegrationTest, public ::testing::WithParamInterface<MapChoiceCase> {};

// Sets the override before the shot, then checks which source won and how the result reads. For
// the first case the folder "woods" beats the override "shoreline"; in "shots" the override is
// used; with neither, the result is no_map_detected and the file is kept.
TEST_P(MapChoiceTest, WithoutLogsTheFileNameComesBeforeTheManualChoice) {
  const auto& c = GetParam();
  UseShotFolder(c.folder);
  StartConnected();
  if (!c.manual.empty()) integration_->SetManualMapOverride(c.manual);
  // Failed shots are kept in place, so Shoot must not wait for a deletion that never comes.
  Shoot(c.shot, /*kept=*/!c.success);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  auto result = events_.Screenshots().at(0);
  EXPECT_EQ(result.success, c.success);
  EXPECT_TRUE(logger_.Contains(c.line)) << logger_.Joined();
  auto json = ToJson(result);
  if (c.success) {
    ASSERT_TRUE(result.position_data);
    EXPECT_EQ(result.position_data->map, c.map_or_reason);
    EXPECT_EQ(json["positionData"]["map"], c.map_or_reason);
  } else {
    EXPECT_EQ(result.reason, c.map_or_reason);
    EXPECT_EQ(json["reason"], c.map_or_reason);
    EXPECT_FALSE(json.contains("positionData"));
    // A shot that failed must not have sent any position command.
    EXPECT_TRUE(Commands("playerPosition").empty());
  }
  if (c.map_or_reason == "no_map_detected") {
    EXPECT_TRUE(
        logger_.HasLine("warning", "⚠️  No map available - set manual map override in Dashboard or enable logs"));
  }
}

// The cases, traced: folder beats override; override used when the folder names nothing; "streets"
// maps to its full normalized name; no source at all gives no_map_detected; a name outside the
// scheme gives no_position_data even with an override; the scheme around a non-position body gives
// no_position_data as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapChoiceTest,
    ::testing::Values(
        MapChoiceCase{"woods", kGameShot, "shoreline", true, "woods", "    Map source: filename"},
        MapChoiceCase{"shots", kGameShot, "shoreline", true, "shoreline", "    Map source: manual"},
        MapChoiceCase{"streets", kGameShot, "", true, "streets-of-tarkov", "📍 Using map from filename: streets"},
        MapChoiceCase{"shots", kGameShot, "", false, "no_map_detected",
                      "    Current map: , Normalized: , Filename: , Manual: "},
        MapChoiceCase{"shots", "tarkov snapshot.png", "woods", false, "no_position_data",
                      "⚠️  No position data found in tarkov snapshot.png"},
        // The game's naming scheme around a body that holds no position.
        MapChoiceCase{"woods", "2024-05-01[13-45]_not a position (0).png", "", false, "no_position_data",
                      "📁 Screenshot kept, its position was not used: "}));

// Logs win over the override and the path; once a raid ends the logs no longer give a map, and the
// path decides again.
TEST_F(IntegrationTest, LogsComeFirstAndRaidEndFallsBackToTheFileName) {
  UseGameLogs();
  UseShotFolder("factory");
  StartConnected();
  // Set before the logs speak, so it is sent as the first map command and later cleared by the
  // logs.
  integration_->SetManualMapOverride("woods");
  ASSERT_TRUE(service_.WaitForMessages(1));

  // The appended raid lines are read on the next poll, which Tick triggers by advancing 5 seconds
  // once all pollers wait.
  AppendLog("application_000.log", "raid_customs_online.log");
  Tick();
  ASSERT_TRUE(events_.WaitFor("mapDetected"));
  EXPECT_EQ(*core::PayloadAs<std::string>(events_.Named("mapDetected")[0]), "customs");
  ASSERT_TRUE(events_.WaitFor("raidStarted"));
  EXPECT_TRUE(logger_.HasLine("info", "🗺️  Game logs detected map: bigmap -> customs"));
  EXPECT_TRUE(logger_.HasLine("debug", "    Clearing manual map override (logs now available)"));
  EXPECT_EQ(integration_->GetManualMapOverride(), "");
  ASSERT_TRUE(service_.WaitForMessages(2));
  auto maps = Commands("map");
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]["data"]["value"], "woods");  // the override, sent when it was set
  EXPECT_EQ(maps[1]["data"]["value"], "customs");
  auto status = integration_->GetStatus();
  // The raw map name from the logs and its normalized form are reported separately.
  EXPECT_EQ(status["currentMap"], "bigmap");
  EXPECT_EQ(status["currentNormalizedMap"], "customs");

  // The path says factory; the logs say customs.
  Shoot(kGameShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  EXPECT_EQ(events_.Screenshots().back().position_data->map, "customs");

  // The raid-end fixture clears the normalized map, so the next shot has only the "factory" folder
  // name left.
  AppendLog("application_000.log", "raid_end_selectprofile.log");
  Tick();
  ASSERT_TRUE(events_.WaitFor("raidEnded"));
  EXPECT_EQ(integration_->GetStatus()["currentNormalizedMap"], "");
  // Two seconds keep the second position clear of the 1000 ms throttle counted from the first one
  // sent.
  clock_.Advance(2s);  // past the throttle
  Shoot(kOtherShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed", 2));
  EXPECT_EQ(events_.Screenshots().back().position_data->map, "factory");
}

// A quest change in the notifications log is relayed as an event and logged, even though quest
// tracking is off.
TEST_F(IntegrationTest, QuestChangesAreRelayed) {
  UseGameLogs();
  StartConnected();
  AppendLog("notifications_000.log", "quest_completed.log");
  Tick();
  ASSERT_TRUE(events_.WaitFor("questStatusChanged"));
  auto quests = events_.Named("questStatusChanged");
  const auto* event = core::PayloadAs<game::QuestEvent>(quests[0]);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->quest_id, "5967530a86f77462ba22226b");
  EXPECT_TRUE(logger_.HasLine("info", "🎯 Quest status changed: " + event->Summary()));
  EXPECT_EQ(integration_->GetStatus()["questTracking"], core::Json({{"enabled", false}}));
}

// A shot inside the 1000 ms throttle window is deleted without a screenshotProcessed event or a
// position command; its log line ends in "(throttled)".
TEST_F(IntegrationTest, ThrottledScreenshotsAreDeletedSilently) {
  config_.position_update_throttle_ms = 1000;
  UseShotFolder("woods");
  StartConnected();
  Shoot(kGameShot);  // handled at +100 ms
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  clock_.Advance(200ms);
  Shoot(kOtherShot);  // handled 400 ms after the first
  EXPECT_TRUE(logger_.HasLine("debug", "⏳ Position update throttled (1000ms)"));
  EXPECT_TRUE(logger_.Contains("(throttled)"));
  events_.Flush();
  EXPECT_EQ(events_.Named("screenshotProcessed").size(), 1u);
  // Sent after the throttled shot, this map command proves that no second position went out before
  // it.
  integration_->SetManualMapOverride("woods");  // the sentinel on the link
  ASSERT_TRUE(service_.WaitForMessages(2));
  EXPECT_EQ(Commands("playerPosition").size(), 1u);

  // The quiet period counts from the last position sent, not from the throttled one.
  clock_.Advance(500ms);  // the next one is handled 1000 ms after the first
  Shoot(kThirdShot);  // a new name: the monitor announces a name once an hour
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed", 2));
  ASSERT_TRUE(service_.WaitForMessages(3));
  EXPECT_EQ(Commands("playerPosition").size(), 2u);
}

// The throttle must not be measured on the wall clock: moving it back an hour then waiting 1 s
// would otherwise make the second shot look an hour early and throttle it.
TEST_F(IntegrationTest, ThrottleIgnoresAWallClockSetBack) {
  config_.position_update_throttle_ms = 1000;
  UseShotFolder("woods");
  StartConnected();
  Shoot(kGameShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  clock_.SetWallTime(clock_.Now() - 1h);  // a time sync moves the wall clock back
  clock_.Advance(1s);
  Shoot(kOtherShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed", 2));
  EXPECT_TRUE(events_.Screenshots().at(1).success);
  EXPECT_FALSE(logger_.Contains("⏳ Position update throttled"));
  ASSERT_TRUE(service_.WaitForMessages(2));
  EXPECT_EQ(Commands("playerPosition").size(), 2u);
}

// Initialize blocks on a connection that accepts TCP but never upgrades; GetStatus must still
// answer, and Shutdown must end the blocked start with an error and leave no timer on the clock.
TEST_F(IntegrationTest, ShutdownEndsAStartThatWaitsOnASilentLink) {
  testing::SilentListener silent;  // accepts TCP, never answers the upgrade
  integration_ = Integration::New(config_, logger_, clock_, silent.Url("ws"));
  auto started = std::async(std::launch::async, [&] { return integration_->Initialize(); });
  ASSERT_TRUE(testing::Eventually([&] { return silent.Accepted() == 1; }));
  // The status answers meanwhile.
  auto status = std::async(std::launch::async, [&] { return integration_->GetStatus(); });
  // kPatience bounds the wait, so a status call stuck behind the start fails the test instead of
  // hanging it.
  ASSERT_EQ(status.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_FALSE(status.get()["connected"].get<bool>());

  ASSERT_TRUE(integration_->Shutdown().ok());
  auto result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "integration has been shut down");
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_FALSE(integration_->GetStatus()["monitoring"].get<bool>());
}

// A refused upgrade still lets Initialize succeed with reconnection pending; a shot taken
// meanwhile is processed, stored as the last position and shown on the overlay, and only the send
// fails.
TEST_F(IntegrationTest, ScreenshotWhileTheLinkIsDownStillCounts) {
  service_.RefuseWith(503);
  UseShotFolder("woods");
  Start();
  ASSERT_TRUE(events_.WaitFor("error"));
  auto errors = events_.Named("error");
  const auto* error = core::PayloadAs<core::Error>(errors[0]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message(),
            "WebSocket connection failed: failed to connect to WebSocket (HTTP 503 Service Unavailable): server "
            "declined the WebSocket upgrade");
  EXPECT_TRUE(logger_.HasLine("warning", "   WebSocket will attempt to reconnect automatically"));
  EXPECT_TRUE(integration_->GetStatus()["initialized"].get<bool>());

  Shoot(kGameShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  auto result = events_.Screenshots().at(0);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(logger_.HasLine("error", "Failed to update position: WebSocket not connected"));
  EXPECT_EQ(integration_->GetStatus()["lastPosition"]["x"], 120.5);
  EXPECT_EQ(overlay_->Messages().size(), 1u);  // the overlay still hears of it

  // The link keeps trying: the first retry after 5 seconds gets through.
  service_.RefuseWith(0);
  clock_.Advance(5s);
  ASSERT_TRUE(events_.WaitFor("connected"));
}

// The override is normalized when set, e.g. "BIGMAP" becomes "customs", and after the link drops
// and reconnects the stored map is sent again on the new connection.
TEST_F(IntegrationTest, MapIsReplayedAfterAReconnection) {
  StartConnected();
  integration_->SetManualMapOverride("BIGMAP");
  EXPECT_EQ(integration_->GetManualMapOverride(), "customs");
  EXPECT_TRUE(logger_.HasLine("info", "🗺️  Manual map override set to: customs"));
  ASSERT_TRUE(service_.WaitForMessages(1));

  // The number of clock waiters before the drop; the reconnection wait is one more, and advancing
  // before it exists would skip the retry.
  const auto timers = clock_.Waiters();
  service_.CloseConnections(1001);
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  EXPECT_TRUE(logger_.HasLine("warning", "❌ Disconnected from Cartograph"));
  ASSERT_TRUE(logger_.WaitFor("🔄 Attempting to reconnect (1/10)..."));
  // The attempt is logged just before its wait starts: advance only once it waits.
  ASSERT_TRUE(clock_.WaitForWaiters(timers + 1));
  clock_.Advance(5s);
  ASSERT_TRUE(events_.WaitFor("connected", 2));
  ASSERT_TRUE(service_.WaitForMessages(2));
  auto messages = service_.Messages();
  // Connection 2 is the reconnected link; the replayed map must arrive there, not on the closed
  // one.
  EXPECT_EQ(messages[1].connection, 2);
  EXPECT_EQ(core::Json::parse(messages[1].text)["data"]["value"], "customs");
  EXPECT_TRUE(logger_.HasLine("info", "🌐 Restored Cartograph map after reconnect: customs"));
}

// An unknown name is refused and keeps the previous override; an empty name clears it. Two map
// commands in total, shoreline and woods, show that neither the refused name nor the clearing sent
// one.
TEST_F(IntegrationTest, ManualOverrideAcceptsKnownNamesOnly) {
  StartConnected();
  integration_->SetManualMapOverride("shoreline");
  integration_->SetManualMapOverride("atlantis");
  EXPECT_EQ(integration_->GetManualMapOverride(), "shoreline");
  EXPECT_TRUE(logger_.HasLine("warning", "⚠️  Invalid map name for manual override: atlantis"));
  integration_->SetManualMapOverride("");
  EXPECT_EQ(integration_->GetManualMapOverride(), "");
  EXPECT_TRUE(logger_.HasLine("debug", "🗺️  Manual map override cleared"));
  integration_->SetManualMapOverride("woods");  // the sentinel: nothing was sent before it
  ASSERT_TRUE(service_.WaitForMessages(2));
  ASSERT_EQ(Commands("map").size(), 2u);
  EXPECT_EQ(Commands("map")[1]["data"]["value"], "woods");
}

// A position request with no position stored sends nothing; once a position was injected, a
// request repeats exactly the same command. A map request only raises mapRequested.
TEST_F(IntegrationTest, RemoteRequests) {
  StartConnected();
  service_.SendPositionRequest();  // no position yet: nothing to send
  service_.SendMapRequest("interchange");
  ASSERT_TRUE(events_.WaitFor("mapRequested"));
  EXPECT_EQ(*core::PayloadAs<core::Json>(events_.Named("mapRequested")[0]), "interchange");
  EXPECT_TRUE(logger_.WaitFor("📨 Received message from Cartograph: {\"type\":\"position_request\"}"));
  EXPECT_TRUE(service_.Messages().empty());

  position::PositionData injected;
  injected.x = 1;
  injected.y = 2;
  injected.z = 3;
  injected.rotation = 45;
  injected.map = "the-labyrinth";
  ASSERT_TRUE(integration_->InjectPosition(injected).ok());
  ASSERT_TRUE(service_.WaitForMessages(1));
  service_.SendPositionRequest();
  ASSERT_TRUE(service_.WaitForMessages(2));
  auto positions = Commands("playerPosition");
  ASSERT_EQ(positions.size(), 2u);
  // The whole command is compared, so the repeated position must match the first in every field.
  EXPECT_EQ(positions[1], positions[0]);
  EXPECT_EQ(positions[1]["data"]["map"], "the-labyrinth");

  // Injected maps must be one of the web map's names; the refusal comes back as an error and
  // nothing is sent.
  injected.map = "labyrinth";  // not one of the web map's names
  auto refused = integration_->InjectPosition(injected);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refusing to send position update: \"labyrinth\" is not a known Cartograph map");
}

// The report's keys come out in a fixed order, and after Shutdown it says the integration is
// neither initialized, connected nor monitoring.
TEST_F(IntegrationTest, StatusReport) {
  UseShotFolder("woods");
  StartConnected();
  auto status = integration_->GetStatus();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"initialized", "connected", "monitoring", "currentMap",
                                            "currentNormalizedMap", "manualMapOverride", "availableMaps",
                                            "lastPosition", "lastUpdate", "screenshot", "websocket", "questTracking",
                                            "config"}));
  EXPECT_TRUE(status["initialized"].get<bool>());
  EXPECT_TRUE(status["connected"].get<bool>());
  EXPECT_TRUE(status["monitoring"].get<bool>());
  // availableMaps lists the resolver's maps in its own order, each as id and display name.
  EXPECT_EQ(status["availableMaps"].size(), integration_->GetMapResolver().GetAllMaps().size());
  auto first_row = integration_->GetMapResolver().GetAllMaps()[0];
  EXPECT_EQ(status["availableMaps"][0], core::Json({{"id", first_row.normalized_name},
                                                    {"displayName", first_row.display_name}}));
  EXPECT_TRUE(status["lastPosition"].is_null());
  EXPECT_EQ(status["lastUpdate"], "Never");
  EXPECT_EQ(status["screenshot"]["directory"], config_.screenshot_dir);
  EXPECT_EQ(status["websocket"]["totalReconnects"], 0);
  EXPECT_EQ(status["config"], core::Json({{"screenshotDir", config_.screenshot_dir},
                                          {"remoteIdPresent", true},
                                          {"questTrackingEnabled", false},
                                          {"questTrackingConfigured", false}}));

  ASSERT_TRUE(integration_->Shutdown().ok());
  status = integration_->GetStatus();
  EXPECT_FALSE(status["initialized"].get<bool>());
  EXPECT_FALSE(status["connected"].get<bool>());
  EXPECT_FALSE(status["monitoring"].get<bool>());
}

// The tracker URL points at port 1 on the local host, so the token check fails; quest tracking is
// then switched off for the session and the token never appears in any log line.
TEST_F(IntegrationTest, FailedTokenCheckSwitchesQuestTrackingOff) {
  config_.enable_quest_tracking = true;
  config_.tarkov_tracker_url = "http://127.0.0.1:1/api/v2";
  config_.tarkov_tracker_token = "secret-token";
  testing::TempDir storage;
  Collaborators collaborators;
  collaborators.quest_storage_folder = storage.path();
  StartConnected(collaborators);
  EXPECT_TRUE(logger_.Contains("⚠️  Quest tracking validation failed: "));
  EXPECT_TRUE(logger_.HasLine("warning", "Quest tracking will be disabled for this session"));
  EXPECT_FALSE(logger_.Contains("secret-token"));
  auto tracking = integration_->GetStatus()["questTracking"];
  EXPECT_FALSE(tracking["enabled"].get<bool>());
  EXPECT_EQ(tracking["baseURL"], "http://127.0.0.1:1/api/v2");
}

// The screenshot folder is missing, so the start fails after the log pollers were started; the
// failure stops them, and no handshake reaches the service, so monitoring starts before the link.
TEST_F(IntegrationTest, FailedStartStopsWhatItStarted) {
  UseGameLogs();
  config_.screenshot_dir = (root_ / "missing").string();
  integration_ = Integration::New(config_, logger_, clock_, service_.Url());
  auto status = integration_->Initialize();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "failed to start screenshot monitoring: screenshot directory does not exist: " + config_.screenshot_dir);
  EXPECT_EQ(clock_.Waiters(), 0u);  // the log pollers are gone
  EXPECT_TRUE(service_.Handshakes().empty());
  EXPECT_FALSE(integration_->GetStatus()["initialized"].get<bool>());
}

// A second Initialize is a no-op. Shutdown closes the link, logs its steps in order and leaves no
// clock waiter, so advancing an hour opens no new connection. After that, Initialize is refused
// for good while Connect still tries and fails.
TEST_F(IntegrationTest, ShutdownStopsEverythingForGood) {
  StartConnected();
  ASSERT_TRUE(integration_->Initialize().ok());  // a second call changes nothing
  EXPECT_TRUE(logger_.HasLine("debug", "Integration already initialized"));
  EXPECT_EQ(service_.AcceptedConnections(), 1);

  ASSERT_TRUE(integration_->Shutdown().ok());
  ASSERT_TRUE(events_.WaitFor("shutdown"));
  EXPECT_TRUE(service_.WaitForOpen(0));
  auto lines = logger_.Lines();
  auto index = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].message == text) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(index("🛑 Shutting down integration..."), index("Stopping screenshot monitoring"));
  EXPECT_LT(index("Stopping screenshot monitoring"), index("✅ Shutdown complete"));
  ASSERT_EQ(clock_.Waiters(), 0u);  // nothing is left to wake: no reconnection can follow
  clock_.Advance(1h);
  EXPECT_EQ(service_.AcceptedConnections(), 1);

  auto again = integration_->Initialize();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "integration has been shut down");
  // rfind at position 0 checks only that the message starts with this text.
  EXPECT_EQ(integration_->Connect().error().message().rfind("failed to connect to WebSocket", 0), 0u);
}

// Connect needs the WebSocket client that Initialize creates, so calling it first fails.
TEST_F(IntegrationTest, ConnectBeforeInitialize) {
  integration_ = Integration::New(config_, logger_, clock_, service_.Url());
  auto status = integration_->Connect();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "WebSocket client not initialized");
}

// The factory records the URL it was given and returns the test's client; the join passes the
// code, the configured remote id and the display name. The test then plays the party server
// through the stored handler and checks events, log lines and overlay messages.
TEST_F(IntegrationTest, LocalParty) {
  auto party = std::make_shared<FakePartyClient>();
  std::string created_for;
  Collaborators collaborators;
  collaborators.party_client_factory = [&](const std::string& url, core::Logger&) {
    created_for = url;
    return party;
  };
  UseShotFolder("woods");
  StartConnected(collaborators);

  ASSERT_TRUE(integration_->ConnectToParty("ws://192.0.2.1:8765/party", "123456", "Nika").ok());
  EXPECT_EQ(created_for, "ws://192.0.2.1:8765/party");
  EXPECT_EQ(party->joined_with(), "123456|AB12|Nika");
  EXPECT_TRUE(integration_->IsInParty());
  EXPECT_EQ(integration_->GetPartyCode(), "123456");
  EXPECT_TRUE(logger_.HasLine("info", "✅ Successfully joined party: 123456"));

  Shoot(kGameShot);
  ASSERT_TRUE(events_.WaitFor("screenshotProcessed"));
  auto sent = party->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].map, "woods");
  EXPECT_EQ(sent[0].x, 120.5);
  EXPECT_EQ(sent[0].z, -310.75);

  auto& handler = party->handler();
  // Two entries in members give the "with 2 members" line, whatever they contain.
  handler.OnWelcome({{"partyCode", "123456"}, {"isHost", false}, {"members", core::Json::array({{}, {}})}});
  handler.OnMemberJoined({{"member", {{"remoteId", "ZZ99"}, {"displayName", "Ivo"}}}});
  handler.OnPositionUpdate({{"remoteId", "ZZ99"},
                            {"displayName", "Ivo"},
                            {"map", "bigmap"},
                            {"position", {{"x", 1.0}, {"y", 2.0}, {"z", 3.0}, {"rotation", 90.0}}}});
  // An update without a position is dropped: no event and no overlay message follow.
  handler.OnPositionUpdate({{"remoteId", "ZZ99"}, {"displayName", "Ivo"}, {"map", "bigmap"}, {"position", nullptr}});
  handler.OnMemberLeft({{"remoteId", "ZZ99"}});
  handler.OnError({{"code", "PARTY_FULL"}, {"message", "party is full (max 5 members)"}});
  handler.OnDisconnected();
  for (const char* name : {"party:welcome", "party:memberJoined", "party:positionReceived", "party:memberLeft",
                           "party:error", "party:disconnected"}) {
    EXPECT_TRUE(events_.WaitFor(name)) << name;
  }
  events_.Flush();
  EXPECT_EQ(events_.Named("party:positionReceived").size(), 1u);  // not the one without a position
  EXPECT_TRUE(logger_.HasLine("info", "🎉 Joined party: 123456 with 2 members"));
  EXPECT_TRUE(logger_.HasLine("info", "👥 Ivo joined the party"));
  EXPECT_TRUE(logger_.HasLine("info", "📍 Received position update from Ivo on bigmap at (1.00, 2.00, 3.00)"));
  EXPECT_TRUE(logger_.HasLine("error", "❌ Party error [PARTY_FULL]: party is full (max 5 members)"));
  EXPECT_TRUE(logger_.HasLine("warning", "⚠️  Disconnected from party server"));

  auto overlay = overlay_->Messages();
  // The player's own position, Ivo's position and his leaving; the error, welcome and disconnect
  // reach no overlay.
  ASSERT_EQ(overlay.size(), 3u);  // own position, party position, member left
  // The member's raw map "bigmap" reaches the overlay normalized as "customs", with the rotation
  // kept outside the position.
  EXPECT_EQ(overlay[1].dump(), core::Json({{"type", "partyPosition"},
                                           {"data",
                                            {{"remoteId", "ZZ99"},
                                             {"displayName", "Ivo"},
                                             {"position", {{"x", 1.0}, {"y", 2.0}, {"z", 3.0}}},
                                             {"rotation", 90.0},
                                             {"map", "customs"}}}})
                                   .dump());
  EXPECT_EQ(overlay[2], core::Json({{"type", "partyMemberLeft"}, {"data", {{"remoteId", "ZZ99"}}}}));

  ASSERT_TRUE(integration_->DisconnectFromParty().ok());
  EXPECT_FALSE(integration_->IsInParty());
  EXPECT_TRUE(logger_.HasLine("info", "👋 Disconnected from party"));
}

// The factory hands out the prepared clients in order: the first fails to connect, the second
// connects but the join is rejected and is then disconnected once. Afterwards no party is held,
// and leaving one that was never joined still succeeds.
TEST_F(IntegrationTest, PartyJoinFailures) {
  auto refused = std::make_shared<FakePartyClient>();
  refused->connect_result = core::Error("dial refused");
  auto rejected = std::make_shared<FakePartyClient>();
  rejected->join_result = core::Error("Party not found");
  std::vector<std::shared_ptr<FakePartyClient>> next = {refused, rejected};
  Collaborators collaborators;
  collaborators.party_client_factory = [&](const std::string&, core::Logger&) {
    auto client = next.front();
    next.erase(next.begin());
    return client;
  };
  StartConnected(collaborators);
  auto status = integration_->ConnectToParty("ws://192.0.2.1:1/party", "111111", "Nika");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to connect to party server: dial refused");
  status = integration_->ConnectToParty("ws://192.0.2.1:1/party", "222222", "Nika");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to join party: Party not found");
  EXPECT_EQ(rejected->disconnects(), 1);
  EXPECT_FALSE(integration_->IsInParty());
  EXPECT_EQ(integration_->GetPartyCode(), "");
  EXPECT_TRUE(integration_->DisconnectFromParty().ok());
}

// Without a party client factory, joining fails before any connection is attempted.
TEST_F(IntegrationTest, JoiningWithoutAPartyClientFactoryFails) {
  StartConnected();
  auto status = integration_->ConnectToParty("ws://192.0.2.1:1/party", "111111", "Nika");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to connect to party server: local party client is not available");
}

}  // namespace
}  // namespace skelda::integration
