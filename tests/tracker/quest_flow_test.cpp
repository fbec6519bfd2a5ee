// From the notifications log to TarkovTracker: the watcher's quest events handed to the tracker,
// the way the integration wires them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/eventually.h"
#include "core/clock.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"
#include "fakes/tracker_service.h"
#include "game/watcher.h"
#include "tracker/quest_tracker.h"

namespace skelda::tracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(SKELDA_FIXTURES_DIR) / "gamelogs";
constexpr char kToken[] = "flow-token-5f3a9c";

using testing::ReadFile;

class QuestFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture logs are copied into the temporary folder, so appends never touch the originals.
    fs::copy(kFixtures / "Logs", logs_, fs::copy_options::recursive);
    fs::create_directories(app_folder_);
    service_.SetToken(kToken, {"WP"});
    ASSERT_TRUE(service_.Start().ok());
  }

  // One run of the application: a watcher and a tracker wired together.
  struct Run {
    std::shared_ptr<game::Watcher> watcher;
    std::shared_ptr<QuestTracker> tracker;
  };
  Run StartRun() {
    Run run;
    run.tracker = QuestTracker::Create(service_.BaseUrl(), kToken, true, app_folder_.string(), log_, clock_);
    run.watcher = game::Watcher::Create(log_, clock_);
    run.watcher->SetLogsPath(logs_.string());
    // The tracker is captured by value, so the handler keeps it alive on its own. The counters are
    // atomic because the test thread reads them while the handler may run elsewhere.
    run.watcher->OnEvent(game::kEventQuestStatusChanged, [this, tracker = run.tracker](const std::any& payload) {
      if (const auto* event = core::PayloadAs<game::QuestEvent>(payload)) {
        if (auto status = tracker->HandleQuestEvent(*event); !status.ok()) failures_++;
        handled_++;
      }
    });
    EXPECT_TRUE(run.watcher->Start().ok());
    EXPECT_TRUE(run.tracker->ValidateToken().ok());
    return run;
  }
  // The watcher stops first, so no event reaches a closed tracker.
  void StopRun(Run& run) {
    run.watcher->Stop();
    run.tracker->Close();
  }
  // handled_before is the count before the append; waiting ends as soon as handled_ differs from
  // it.
  void AppendAndPoll(const std::string& text, int handled_before) {
    std::ofstream(Notifications(), std::ios::binary | std::ios::app) << text;
    // A poller may still be between two polls when time moves on, so keep
    // moving it until the event arrives; extra polls find nothing new.
    const auto handled = [&] { return handled_ != handled_before; };
    ASSERT_TRUE(testing::Eventually([&] {
      if (handled()) return true;
      // The clock is advanced only once it reports waiters. Otherwise this attempt returns false
      // and the outer Eventually tries again.
      if (!clock_.WaitForWaiters(3)) return false;
      clock_.Advance(game::Watcher::kPollInterval);
      return testing::Eventually(handled, 50ms);
    })) << "the quest event was never handled";
  }
  fs::path Notifications() const {
    return logs_ / "log_2025.01.05_20-15-33_0.16.0.2.34510" /
           "2025.01.05_20-15-33_0.16.0.2.34510 notifications_000.log";
  }
  std::vector<testing::TrackerService::Request> Updates() const {
    return service_.RequestsTo("/api/v2/progress/task/");
  }

  testing::TempDir dir_;
  fs::path logs_ = fs::path(dir_.path()) / "Logs";
  fs::path app_folder_ = fs::path(dir_.path()) / "app";
  testing::TrackerService service_;
  testing::RecordingLogger log_;
  core::FakeClock clock_;
  std::atomic<int> handled_{0};
  std::atomic<int> failures_{0};
};

// Three appends of the same completion across two runs produce a single update, while handled_
// still rises each time. The second run is a fresh watcher and tracker sharing only app_folder_,
// where the processed-quest file is kept. The token never appears in the log.
TEST_F(QuestFlowTest, CompletionIsSentOnceAndNotAgainAfterARestart) {
  const std::string completion = ReadFile(kFixtures / "live" / "quest_completed.log");
  Run first = StartRun();
  AppendAndPoll(completion, 0);
  ASSERT_EQ(handled_, 1);
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 1u);  // the completion already in the log at start was not sent
  EXPECT_EQ(updates[0].target, "/api/v2/progress/task/5967530a86f77462ba22226b");
  EXPECT_EQ(core::Json::parse(updates[0].body), core::Json::parse(R"({"state":"completed"})"));
  EXPECT_EQ(updates[0].authorization, std::string("Bearer ") + kToken);

  AppendAndPoll(completion, 1);
  ASSERT_EQ(handled_, 2);
  StopRun(first);

  Run second = StartRun();
  // A new run starting over the same log does not resend earlier completions, so only the appended
  // line is handled.
  AppendAndPoll(completion, 2);
  ASSERT_EQ(handled_, 3);
  StopRun(second);

  EXPECT_EQ(Updates().size(), 1u);
  EXPECT_EQ(failures_, 0);
  EXPECT_TRUE(fs::exists(app_folder_ / storage::kQuestStorageFileName));
  // The log must not contain the token, even though it is used in every update's authorization
  // header.
  EXPECT_FALSE(log_.Contains(kToken));
}

}  // namespace
}  // namespace skelda::tracker
