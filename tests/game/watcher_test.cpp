// The game log watcher on real folders: folder search, initial read, polling on a fake clock.
#include "game/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/event_recorder.h"
#include "common/eventually.h"
#include "fakes/fake_file_system.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"

namespace skelda::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture logs live under the gamelogs subfolder of SKELDA_FIXTURES_DIR: Logs holds session
// folders that each test copies, and live holds text that tests append while the watcher runs.
const fs::path kFixtures = fs::path(SKELDA_FIXTURES_DIR) / "gamelogs";
// The newest session folder in the copied fixture, the one Start is expected to select from the
// three it finds.
constexpr char kSession[] = "log_2025.01.05_20-15-33_0.16.0.2.34510";
constexpr char kPrefix[] = "2025.01.05_20-15-33_0.16.0.2.34510 ";

using testing::ReadFile;
// Binary append mode keeps the existing bytes, so the watcher sees the file grow, and keeps \r\n
// as written. The temporary stream closes at the end of the statement, so the text is on disk
// before the next Tick.
void AppendFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}
std::string Live(const std::string& name) { return ReadFile(kFixtures / "live" / name); }

// Records the watcher's events in emission order (the shared recorder).
class EventLog {
 public:
  // Only these eight events are recorded; anything else the watcher emits is ignored by the tests.
  void Attach(Watcher& watcher) {
    recorder_.Attach(watcher, {kEventNewLogData, kEventQuestStatusChanged, kEventMapLoaded, kEventMatchingStarted,
                               kEventRaidStarted, kEventRaidEnded, kEventRaidExited, kEventProfileChanged});
  }
  std::vector<std::any> Named(const std::string& name) const { return recorder_.Named(name); }
  bool WaitFor(const std::string& name, std::size_t count = 1) const { return recorder_.WaitFor(name, count); }
  // Copies of the payloads of one event, in emission order.
  template <typename T>
  std::vector<T> Payloads(const std::string& name) const {
    std::vector<T> out;
    for (const auto& payload : Named(name)) {
      // A payload of another type fails the check but is skipped rather than dereferenced, so the
      // remaining payloads are still returned.
      const T* value = core::PayloadAs<T>(payload);
      EXPECT_NE(value, nullptr) << name;
      if (value != nullptr) out.push_back(*value);
    }
    return out;
  }
  void Clear() { recorder_.Clear(); }
  // For checks that something did not happen, once the pollers are asleep
  // again (Tick) or stopped: every event they emitted has been recorded.
  std::size_t CountAfterSettling(const std::string& name) const {
    // Flushing first makes the count complete. Without it, a count taken right after Tick could
    // miss events still being delivered and pass a "nothing happened" check by luck.
    recorder_.Flush();
    return Named(name).size();
  }
  void Flush() const { recorder_.Flush(); }

 private:
  testing::EventRecorder recorder_;
};

// Each test copies the fixture Logs folder into its own temporary directory, so appending,
// truncating or deleting files never touches the shared fixtures.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kFixtures / "Logs", Logs(), fs::copy_options::recursive);
  }
  void TearDown() override {
    // Stop comes before the flush, so no poller can emit a new event after the recorder has
    // drained.
    if (watcher_) watcher_->Stop();
    events_.Flush();  // no event job outlives the test
  }

  fs::path Logs() const { return fs::path(dir_.path()) / "Logs"; }
  fs::path SessionFile(const std::string& suffix) const { return Logs() / kSession / (kPrefix + suffix); }

  // Starts a watcher on the copied logs folder; answers Start's status.
  core::Status StartWatcher(const std::string& configured) {
    watcher_ = Watcher::Create(log_, clock_, files_);
    events_.Attach(*watcher_);
    if (!configured.empty()) watcher_->SetLogsPath(configured);
    return watcher_->Start();
  }
  void StartOnFixture() {
    // The status message is printed only when Start fails.
    auto status = StartWatcher(Logs().string());
    ASSERT_TRUE(status.ok()) << status.error().message();
    // Waiting for every poller to sleep on the fake clock means the initial read is done and each
    // file has its first poll pending.
    ASSERT_TRUE(clock_.WaitForWaiters(pollers_));
  }
  // One poll of every file: the pollers wake, read, and are asleep again afterwards.
  void Tick() {
    // The first wait makes sure all pollers are asleep, so one Advance of exactly kPollInterval
    // wakes each of them once. The second wait returns only after each has read and slept again,
    // so the poll's events are queued before the checks run.
    ASSERT_TRUE(clock_.WaitForWaiters(pollers_));
    clock_.Advance(Watcher::kPollInterval);
    ASSERT_TRUE(clock_.WaitForWaiters(pollers_));
  }

  testing::TempDir dir_;
  testing::RecordingLogger log_;
  core::FakeClock clock_;
  testing::FakeFileSystem files_;
  EventLog events_;
  std::shared_ptr<Watcher> watcher_;
  // One poller per watched file; backend_000.log is found but not polled, as the start test
  // checks.
  std::size_t pollers_ = 3;  // application_000, application_001, notifications_000
};

TEST_F(WatcherTest, StartChoosesTheNewestSessionAndLearnsTheProfileQuietly) {
  StartOnFixture();
  EXPECT_TRUE(log_.HasLine("debug", std::string("📋 Selected most recent: ") + kSession)) << log_.Joined();
  EXPECT_TRUE(log_.HasLine("debug", "📋 Found 3 log folders:"));
  EXPECT_TRUE(log_.HasLine("debug", "📋 Found application log: " + std::string(kPrefix) + "application_000.log"));
  EXPECT_TRUE(log_.HasLine("debug", "📋 Found application log: " + std::string(kPrefix) + "application_001.log"));
  EXPECT_TRUE(log_.HasLine("debug", "📋 Found notifications log: " + std::string(kPrefix) + "notifications_000.log"));
  EXPECT_FALSE(log_.Contains("backend_000.log log"));
  EXPECT_TRUE(log_.HasLine("info", "📋 Watching logs in: " + (Logs() / kSession).string()));
  EXPECT_EQ(clock_.Waiters(), pollers_);

  // The profile comes from the initial read without a ProfileChanged event, which is checked after
  // the Tick below.
  EXPECT_EQ(watcher_->GetProfile(), (Profile{"64f1c2a9e8b7d6c5b4a39281", "Pve"}));
  EXPECT_EQ(watcher_->GetCurrentMap(), "");  // the raid in the old text is not taken
  // Only the two application logs produce initial NewLogData events, so two is the expected count.
  ASSERT_TRUE(events_.WaitFor(kEventNewLogData, 2));
  for (const auto& data : events_.Payloads<LogData>(kEventNewLogData)) {
    EXPECT_TRUE(data.initial_read);
    EXPECT_EQ(data.type, "application");
    EXPECT_EQ(data.data.find('\r'), std::string::npos);  // line ends normalised
  }

  // Nothing new: the first polls read nothing, the completion present at start is never announced.
  Tick();
  EXPECT_FALSE(log_.Contains("new bytes"));
  EXPECT_EQ(events_.CountAfterSettling(kEventNewLogData), 2u);
  EXPECT_EQ(events_.Named(kEventProfileChanged).size(), 0u);
  EXPECT_EQ(events_.Named(kEventQuestStatusChanged).size(), 0u);
  EXPECT_EQ(events_.Named(kEventMapLoaded).size(), 0u);
}

TEST_F(WatcherTest, RaidLinesAppendedWhileRunning) {
  StartOnFixture();
  // The raid text goes into the already-read application_000.log, so only the poll can see it.
  AppendFile(SessionFile("application_000.log"), Live("raid_customs_online.log"));
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventMapLoaded));
  ASSERT_TRUE(events_.WaitFor(kEventRaidStarted));
  const auto loaded = events_.Payloads<RaidEvent>(kEventMapLoaded).at(0);
  EXPECT_EQ(loaded.raid_info.map, "bigmap");
  EXPECT_EQ(loaded.raid_info.normalized_map, "customs");
  EXPECT_EQ(loaded.raid_info.raid_id, "K7Q2ZX");
  EXPECT_TRUE(loaded.raid_info.online);
  EXPECT_EQ(loaded.raid_info.profile_type, "Pve");
  EXPECT_EQ(loaded.profile.id, "64f1c2a9e8b7d6c5b4a39281");
  EXPECT_EQ(watcher_->GetCurrentMap(), "bigmap");
  EXPECT_TRUE(log_.Contains("📋 application log: read "));

  // Ending the raid needs the earlier MapLoaded state; the end event carries both the start and
  // end times.
  AppendFile(SessionFile("application_000.log"), Live("raid_end_selectprofile.log"));
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventRaidEnded));
  const auto ended = events_.Payloads<RaidEvent>(kEventRaidEnded).at(0);
  EXPECT_TRUE(ended.raid_info.started_time.has_value());
  EXPECT_TRUE(ended.raid_info.ended_time.has_value());

  // A new raid, ended the other way: the notifications log reports the match is over.
  AppendFile(SessionFile("application_000.log"), Live("raid_customs_online.log"));
  Tick();
  AppendFile(SessionFile("notifications_000.log"), Live("notifications_mixed.log"));
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventRaidExited));
  const auto exited = events_.Payloads<RaidInfo>(kEventRaidExited).at(0);
  EXPECT_EQ(exited.map, "bigmap");
  EXPECT_TRUE(exited.ended_time.has_value());
  EXPECT_EQ(watcher_->GetCurrentMap(), "");

  // Started and failed quests are announced; a chat message is not; the broken one is logged.
  ASSERT_TRUE(events_.WaitFor(kEventQuestStatusChanged, 2));
  EXPECT_EQ(events_.CountAfterSettling(kEventQuestStatusChanged), 2u);
  std::set<QuestStatus> statuses;
  for (const auto& event : events_.Payloads<QuestEvent>(kEventQuestStatusChanged)) statuses.insert(event.status);
  EXPECT_EQ(statuses, (std::set<QuestStatus>{QuestStatus::kStarted, QuestStatus::kFailed}));
  EXPECT_TRUE(log_.Contains("⚠️  Failed to parse quest notification in live monitoring: failed to parse quest "
                            "notification JSON"));
}

TEST_F(WatcherTest, LinesAndNotificationsSplitAcrossPolls) {
  StartOnFixture();
  const std::string raid = Live("raid_customs_online.log");
  // The cut falls right after "bigm", in the middle of the map name. The watcher must keep the
  // unfinished line until the rest arrives; parsing it early would log "bigm" as an unknown map.
  const std::size_t cut = raid.find("Location: bigm") + std::string("Location: bigm").size();
  AppendFile(SessionFile("application_000.log"), raid.substr(0, cut));
  Tick();
  EXPECT_EQ(events_.CountAfterSettling(kEventMapLoaded), 0u);
  EXPECT_FALSE(log_.Contains("Unknown map"));
  AppendFile(SessionFile("application_000.log"), raid.substr(cut));
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventMapLoaded));
  EXPECT_EQ(events_.Payloads<RaidEvent>(kEventMapLoaded).at(0).raid_info.map, "bigmap");

  const std::string quest = Live("quest_completed.log");
  // Each pass splits five bytes into a different marker: the notification header, the opening of
  // the message object, and the templateId key. A quest notification must survive a cut at any of
  // these points.
  for (const char* marker : {"Got notification", "\"message\": {", "\"templateId\""}) {
    SCOPED_TRACE(marker);
    const std::size_t split = quest.find(marker) + 5;
    AppendFile(SessionFile("notifications_000.log"), quest.substr(0, split));
    Tick();
    EXPECT_EQ(events_.CountAfterSettling(kEventQuestStatusChanged), 0u);
    AppendFile(SessionFile("notifications_000.log"), quest.substr(split));
    Tick();
    ASSERT_TRUE(events_.WaitFor(kEventQuestStatusChanged));
    EXPECT_EQ(events_.CountAfterSettling(kEventQuestStatusChanged), 1u);
    const auto event = events_.Payloads<QuestEvent>(kEventQuestStatusChanged).at(0);
    EXPECT_EQ(event.quest_id, "5967530a86f77462ba22226b");
    EXPECT_EQ(event.status, QuestStatus::kCompleted);
    // Clearing lets the next marker's pass count from zero again.
    events_.Clear();
  }
  EXPECT_FALSE(log_.Contains("Failed to parse quest notification"));
}

TEST_F(WatcherTest, LineBeingWrittenAtStartIsCompletedByThePoll) {
  const std::string line =
      "2025-01-05 20:22:45.900 +01:00|0.16.0.2.34510|Info|application|TRACE-NetworkGameCreate RaidMode: Online, "
      "Location: Lighthouse, shortId: LH0001\r\n";
  // The partial line, ending in "Light", is on disk before Start. The initial read must leave it
  // unconsumed so the poll joins it with the rest and sees the whole map name.
  const std::size_t cut = line.find("Lighthouse") + 5;
  AppendFile(SessionFile("application_001.log"), line.substr(0, cut));
  StartOnFixture();
  AppendFile(SessionFile("application_001.log"), line.substr(cut));
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventMapLoaded));
  EXPECT_EQ(events_.Payloads<RaidEvent>(kEventMapLoaded).at(0).raid_info.map, "Lighthouse");
  EXPECT_FALSE(log_.Contains("Unknown map"));
}

TEST_F(WatcherTest, QuestInTheInitialTextIsSkippedAndAnnouncedWhenItComesAgain) {
  const std::string quest = Live("quest_completed.log");
  // The completed quest is written before Start, so the initial read logs it as skipped instead of
  // announcing it.
  AppendFile(SessionFile("application_001.log"), quest);
  StartOnFixture();
  EXPECT_TRUE(log_.HasLine("debug", "📋 Skipping quest from initial read: Quest 5967530a86f77462ba22226b: Quest "
                                    "Completed (completed)"));
  // The same text appended later is new data to the poller and is announced once.
  AppendFile(SessionFile("application_001.log"), quest);
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventQuestStatusChanged));
  EXPECT_EQ(events_.CountAfterSettling(kEventQuestStatusChanged), 1u);
}

TEST_F(WatcherTest, OverlongLinesAreSkippedWithoutLosingTheRest) {
  // The 70 * 1024 = 71680 filler bytes put this line past the 65536-byte limit that the initial
  // read enforces.
  const std::string huge = "2025-01-05 20:16:00.000 +01:00|0.16.0.2.34510|Info|application|SelectProfile ProfileId:huge " +
                           std::string(70 * 1024, 'x') + "\r\n";
  AppendFile(SessionFile("application_001.log"),
             huge + "2025-01-05 20:16:05.000 +01:00|0.16.0.2.34510|Info|application|SelectProfile ProfileId:after\r\n");
  StartOnFixture();
  // The initial read skips only the long line; the next line still sets the profile, so the id is
  // "after".
  EXPECT_EQ(watcher_->GetProfile().id, "after");
  EXPECT_TRUE(log_.Contains("Failed to process existing log content: skipped 1 line(s) longer than 65536 bytes"));

  // While polling, a long line is read like any other and the lines after it still count.
  AppendFile(SessionFile("application_000.log"),
             huge + Live("raid_customs_online.log"));
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventRaidStarted));
}

TEST_F(WatcherTest, ShrunkFileIsNotReadUntilItGrowsPastTheOldPosition) {
  StartOnFixture();
  const fs::path file = SessionFile("application_001.log");
  const auto old_size = fs::file_size(file);
  // Truncating to zero puts the file below the watcher's remembered position.
  fs::resize_file(file, 0);
  Tick();
  // Rewritten to old_size - 10 bytes, the file is still shorter than the old position, so the poll
  // reads nothing.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(old_size - 10, '\n');
  Tick();
  EXPECT_FALSE(log_.Contains("📋 application log: read"));

  // Grown past the old position: only the bytes after it are read.
  const std::string started = "2025-01-05 20:22:45.900 +01:00|0.16.0.2.34510|Info|application|GameStarted:0.000\r\n";
  // The ten newlines bring the size back to old_size exactly. Only the started line past that
  // point is read, so the log shows started.size() bytes moving from old_size to old_size +
  // started.size().
  AppendFile(file, std::string(10, '\n') + started);
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventRaidStarted));
  EXPECT_TRUE(log_.Contains(fmt::format("read {} new bytes (pos {} -> {})", started.size(), old_size,
                                        old_size + started.size())));
}

TEST_F(WatcherTest, VanishedFileIsReportedAndPollingGoesOn) {
  StartOnFixture();
  const fs::path file = SessionFile("application_001.log");
  const std::string content = ReadFile(file);
  // With the file gone, the poll reports an error but the poller keeps running for the next Tick.
  fs::remove(file);
  Tick();
  EXPECT_TRUE(log_.Contains("Error checking application log for new data: "));
  // The recreated file repeats the old content, so the remembered position lands at the start of
  // the appended raid text.
  std::ofstream(file, std::ios::binary) << content << Live("raid_customs_online.log");
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventMapLoaded));
}

TEST_F(WatcherTest, RaidStateAnswersWhileAPollWaitsOnTheDiskAndFailedReadsAreReported) {
  StartOnFixture();
  const fs::path file = SessionFile("application_001.log");
  AppendFile(file, Live("raid_customs_online.log"));
  // Held reads block inside the fake file system until released, keeping one poll stuck mid-read.
  files_.HoldReads(true);
  ASSERT_TRUE(clock_.WaitForWaiters(pollers_));
  clock_.Advance(Watcher::kPollInterval);
  ASSERT_TRUE(files_.WaitForHeldRead());
  // The raid state is asked for from another thread while the poll is blocked on the disk. It must
  // answer within ten seconds, so the raid-state lock is not held across the read.
  auto raid = std::async(std::launch::async, [&] { return watcher_->GetRaidInfo(); });
  EXPECT_EQ(raid.wait_for(10s), std::future_status::ready);
  files_.HoldReads(false);
  ASSERT_TRUE(events_.WaitFor(kEventMapLoaded));
  // All pollers must be asleep again before the read error is set, so the error hits the next poll
  // and not the one just finished.
  ASSERT_TRUE(clock_.WaitForWaiters(pollers_));

  // While read_error is set, reads fail with this error; the test expects that text in the logged
  // message.
  files_.read_error = core::Error("read " + file.string() + ": Input/output error");
  AppendFile(file, Live("raid_customs_online.log"));
  Tick();
  EXPECT_TRUE(log_.HasLine("error", "Error checking application log for new data: read " + file.string() +
                                        ": Input/output error"));
  files_.read_error.reset();
  Tick();  // the position did not move: the same text is read again
  // The second MapLoaded comes from the raid appended before the failed read; it is read only once
  // the error is cleared.
  ASSERT_TRUE(events_.WaitFor(kEventMapLoaded, 2));
}

TEST_F(WatcherTest, InvalidBytesInLinesAreTolerated) {
  // The garbage line holds bytes that are not valid text and an embedded zero byte.
  static const char kGarbage[] = "\xff\xfe garbage \x00 line\r\n";
  StartOnFixture();
  AppendFile(SessionFile("application_000.log"),
             std::string(kGarbage, sizeof(kGarbage) - 1) +
                 "2025-01-05 20:21:51.002 +01:00|0.16.0.2.34510|Debug|application|TRACE-NetworkGameCreate "
                 "\xC3\x28 RaidMode: Online, Location: factory4_night, shortId: F4N001 \xE2\x82\r\n");
  Tick();
  ASSERT_TRUE(events_.WaitFor(kEventMapLoaded));
  EXPECT_EQ(events_.Payloads<RaidEvent>(kEventMapLoaded).at(0).raid_info.normalized_map, "factory");
}

TEST_F(WatcherTest, OldLogFileIsReportedAsPossiblyOutdated) {
  const fs::path file = SessionFile("application_000.log");
  // Backdating by 3 hours 1 minute (181 minutes, about 3.017 hours) shows the age is printed with
  // one decimal, as 3.0.
  fs::last_write_time(file, fs::file_time_type::clock::now() - 3h - 1min);
  StartOnFixture();
  EXPECT_TRUE(log_.Contains("📋 Processing old log file (age: 3.0 hours) - map state may be outdated"))
      << log_.Joined();
}

TEST_F(WatcherTest, StopEndsThePollersAndNothingIsReadAfterwards) {
  StartOnFixture();
  watcher_->Stop();
  // After Stop, no poller waits on the clock, so the Advance below wakes nothing.
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_TRUE(log_.HasLine("info", "📋 Stopped all log monitoring"));
  AppendFile(SessionFile("application_000.log"), Live("raid_customs_online.log"));
  clock_.Advance(Watcher::kPollInterval);
  EXPECT_EQ(events_.CountAfterSettling(kEventMapLoaded), 0u);
  // A stopped watcher cannot be started again, and the failed Start launches no pollers.
  EXPECT_FALSE(watcher_->Start().ok());
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(WatcherTest, DroppingTheLastReferenceEndsThePollers) {
  StartOnFixture();
  // Releasing the test's pointer must end the pollers, so they do not keep the watcher alive.
  // Eventually retries because they wind down on their own threads.
  watcher_.reset();
  EXPECT_TRUE(skelda::testing::Eventually([&] { return clock_.Waiters() == 0; }));
}

// HOME points to an empty temporary folder and TARKOV_LOGS_PATH is cleared, so the folder search
// sees only what each test places there.
class WatcherSearchTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    fs::create_directories(home_);
  }
  // This works because base-class members such as dir_ are built before this initializer runs.
  fs::path home_ = fs::path(dir_.path()) / "home";
  testing::ScopedEnv home_env_{"HOME", home_.c_str()};
  testing::ScopedEnv logs_env_{"TARKOV_LOGS_PATH", nullptr};
};

TEST_F(WatcherSearchTest, NothingFoundMeansMonitoringIsOffButStartSucceeds) {
  ASSERT_TRUE(StartWatcher("").ok());
  EXPECT_TRUE(log_.HasLine("warning", "⚠️  EFT logs directory not found. Game events will not be detected."));
  EXPECT_TRUE(log_.HasLine("warning", "⚠️  Logs directory does not exist: " +
                                          (home_ / "Documents" / "Battlestate Games" / "EscapeFromTarkov" / "Logs").string()));
  EXPECT_TRUE(log_.HasLine("info", "📋 Log monitoring disabled - logs directory not found"));
  // The registry lookup is part of the search but fails here, so only the home and environment
  // places are tried.
  EXPECT_TRUE(log_.HasLine("debug", "📋 Registry query failed: no registry on this platform"));
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(WatcherSearchTest, MissingConfiguredFolderFallsBackToTheEnvironment) {
  // The configured path is missing, so the search moves on to the environment variable, which
  // points at the copied fixture.
  testing::ScopedEnv env("TARKOV_LOGS_PATH", Logs().c_str());
  const std::string missing = (fs::path(dir_.path()) / "nowhere").string();
  ASSERT_TRUE(StartWatcher(missing).ok());
  EXPECT_TRUE(log_.HasLine("warning", "⚠️  Configured logs directory not found: " + missing));
  EXPECT_TRUE(log_.HasLine("info", "📋 Watching logs in: " + (Logs() / kSession).string()));
}

TEST_F(WatcherSearchTest, UsualInstallPlaceUnderTheHomeFolder) {
  const fs::path documents = home_ / "Documents" / "Battlestate Games" / "EscapeFromTarkov" / "Logs";
  fs::create_directories(documents.parent_path());
  // Moving the fixture to the usual place under HOME lets the search find it with no configured
  // path and no environment variable.
  fs::rename(Logs(), documents);
  ASSERT_TRUE(StartWatcher("").ok());
  EXPECT_TRUE(log_.HasLine("debug", "📋 Found EFT logs directory: " + documents.string()));
  EXPECT_TRUE(clock_.WaitForWaiters(pollers_));
}

TEST_F(WatcherSearchTest, FolderProblems) {
  // Only files and foreign folders: no session to watch.
  const fs::path flat = fs::path(dir_.path()) / "flat";
  // Neither a foreign folder nor a file with a session-like name counts as a session, so Start
  // fails with an error status.
  fs::create_directories(flat / "notalog");
  std::ofstream(flat / "log_2025.01.05_20-15-33.txt") << "a file, not a folder";
  auto status = StartWatcher(flat.string());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to find latest log folder: no log folders found");

  // A session without log files: warned about, nothing polled, Start succeeds.
  const fs::path empty = fs::path(dir_.path()) / "empty";
  // A session folder that holds only a non-log file is warned about and polled by no one, yet
  // Start still succeeds.
  fs::create_directories(empty / "log_2025.02.01_10-00-00_0.16.1.0.35000");
  std::ofstream(empty / "log_2025.02.01_10-00-00_0.16.1.0.35000" / "readme.txt") << "x";
  ASSERT_TRUE(StartWatcher(empty.string()).ok());
  EXPECT_TRUE(log_.HasLine("warning", "⚠️  No log files found in " +
                                          (empty / "log_2025.02.01_10-00-00_0.16.1.0.35000").string()));
  EXPECT_EQ(clock_.Waiters(), 0u);
}

}  // namespace
}  // namespace skelda::game
