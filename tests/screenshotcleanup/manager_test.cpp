/*
 * Drives the screenshot-cleanup Manager with a fake clock and hand-fed ticks, and checks when
 * cleanup passes run, which files they delete and what Status reports. The fixture builds the
 * Manager from a ManualTicks source and a FakeClock that starts at noon. TickAt first moves the
 * clock and then delivers a tick stamped with the new time, so a pass can only happen on a tick
 * whose time has reached the schedule. Shot writes a file and backdates it so that a pass treats
 * it as old. TearDown stops the Manager after every test, so ConfigureAfterStopFails calls Stop
 * twice.
 */
#include "screenshotcleanup/manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/manual_ticks.h"
#include "fakes/temp_dir.h"
#include "screenshotcleanup/cleanup.h"

namespace skelda::screenshotcleanup {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// 2024-05-01 12:00:00 UTC.
const core::Time kNoon = core::Time(seconds(1714564800));

class ManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { manager_->Stop(); }

  // Moves the clock to `at` after noon.
  void At(core::Duration at) { clock_.Advance(kNoon + at - clock_.Now()); }
  // The clock moves before the tick is sent, so the tick carries the new time.
  void TickAt(core::Duration at) {
    At(at);
    ticks_.Tick(clock_.Now());
  }
  // A screenshot written long before noon.
  void Shot(const std::string& name) {
    shots_.Write(name, "png");
    // Access and modification times are both set to the same fixed moment. With flags 0 the path
    // is followed. A failed ASSERT here returns only from this helper, not from the test.
    struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, shots_.File(name).c_str(), old, 0), 0);
  }

  core::FakeClock clock_{kNoon};
  testing::ManualTicks ticks_;
  // Declared after clock_ and ticks_ because members are initialised in declaration order and
  // Create reads both.
  std::shared_ptr<Manager> manager_ = Manager::Create(ticks_.Source(), clock_);
  testing::TempDir shots_;
};

// Judging by the fields read by name elsewhere, Status is built here from enabled, next pass, last
// pass, deleted count, a second count and error, in that order. Repeating the same switch with a
// folder that differs only by a trailing slash keeps the 12:30 schedule. A tick one second early
// does nothing.
TEST_F(ManagerTest, FirstPassThirtyMinutesAfterSwitchingOnAndEveryThirtyAfter) {
  EXPECT_EQ(manager_->Status(), Status{});
  ASSERT_TRUE(manager_->Configure(true, shots_.path()).ok());
  EXPECT_EQ(manager_->Status(), (Status{true, "2024-05-01T12:30:00Z", "", 0, 0, ""}));

  At(minutes(10));  // saving unrelated settings sends the same switch and folder again
  ASSERT_TRUE(manager_->Configure(true, shots_.path() + "/").ok());
  EXPECT_EQ(manager_->Status().next_cleanup_at, "2024-05-01T12:30:00Z");

  Shot("screenshot_1x2r3.png");
  TickAt(minutes(29) + seconds(59));
  EXPECT_EQ(manager_->Status().last_cleanup_at, "");
  EXPECT_TRUE(fs::exists(shots_.File("screenshot_1x2r3.png")));

  // A tick exactly at 12:30 runs the pass. The next pass is counted from the pass time (13:00),
  // and the backdated shot is deleted and counted once.
  TickAt(minutes(30));
  EXPECT_EQ(manager_->Status(), (Status{true, "2024-05-01T13:00:00Z", "2024-05-01T12:30:00Z", 1, 0, ""}));
  EXPECT_FALSE(fs::exists(shots_.File("screenshot_1x2r3.png")));

  Shot("screenshot_4x5r6.png");
  // The second shot survives the 12:59 tick and is removed by the 13:00 pass, which schedules
  // 13:30.
  TickAt(minutes(59));
  EXPECT_TRUE(fs::exists(shots_.File("screenshot_4x5r6.png")));
  TickAt(minutes(60));
  EXPECT_FALSE(fs::exists(shots_.File("screenshot_4x5r6.png")));
  EXPECT_EQ(manager_->Status().next_cleanup_at, "2024-05-01T13:30:00Z");
}

// Switching off clears the next time but keeps the last pass and its count. Switching back on at
// 13:00 schedules 13:30, thirty minutes from the switch. Changing folder at 13:10 restarts the
// wait, giving 13:40.
TEST_F(ManagerTest, OffAndOnOrAnotherFolderRestartsTheWaitAndKeepsTheLastPass) {
  ASSERT_TRUE(manager_->Configure(true, shots_.path()).ok());
  Shot("screenshot_1x2r3.png");
  TickAt(minutes(30));
  ASSERT_EQ(manager_->Status().deleted_count, 1);

  At(minutes(40));
  ASSERT_TRUE(manager_->Configure(false, shots_.path()).ok());
  EXPECT_EQ(manager_->Status(), (Status{false, "", "2024-05-01T12:30:00Z", 1, 0, ""}));
  Shot("screenshot_4x5r6.png");
  TickAt(minutes(60));  // switched off: no pass
  EXPECT_TRUE(fs::exists(shots_.File("screenshot_4x5r6.png")));

  ASSERT_TRUE(manager_->Configure(true, shots_.path()).ok());
  EXPECT_EQ(manager_->Status().next_cleanup_at, "2024-05-01T13:30:00Z");

  testing::TempDir other;
  At(minutes(70));
  ASSERT_TRUE(manager_->Configure(true, other.path()).ok());
  EXPECT_EQ(manager_->Status().next_cleanup_at, "2024-05-01T13:40:00Z");
  // 13:30 is before the restarted 13:40 schedule, so no pass runs in either folder at this tick.
  TickAt(minutes(90));
  EXPECT_TRUE(fs::exists(shots_.File("screenshot_4x5r6.png")));  // the old folder is no longer cleaned
}

// The refused relative folder is reported both in the result and in Status.error, while enabled
// and the 12:30 schedule from the earlier call stay as they were. Check also writes its refusal
// into Status.error.
TEST_F(ManagerTest, AFailedSwitchOnIsShownAndChangesNothingElse) {
  ASSERT_TRUE(manager_->Configure(true, shots_.path()).ok());
  auto refused = manager_->Configure(true, "Screenshots");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "choose the complete screenshot-folder path before enabling cleanup");
  Status status = manager_->Status();
  EXPECT_EQ(status.error, "choose the complete screenshot-folder path before enabling cleanup");
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.next_cleanup_at, "2024-05-01T12:30:00Z");

  auto root = manager_->Check("/");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(manager_->Status().error, "choose a dedicated screenshot folder, not a drive root");
}

// A pass on a vanished folder still counts as a pass: last and next advance and the error text is
// stored. The following tick reports a different message. Once the folder returns, the 13:30 pass
// succeeds and the error goes back to empty.
TEST_F(ManagerTest, ARemovedFolderRecordsTheErrorAndTheNextPassRetries) {
  const std::string path = shots_.path() + "/shots";
  fs::create_directory(path);
  ASSERT_TRUE(manager_->Configure(true, path).ok());
  fs::remove(path);
  TickAt(minutes(30));
  Status failed = manager_->Status();
  EXPECT_EQ(failed.error, "readdir " + path + ": the folder has been removed");
  EXPECT_EQ(failed.last_cleanup_at, "2024-05-01T12:30:00Z");
  EXPECT_EQ(failed.next_cleanup_at, "2024-05-01T13:00:00Z");

  TickAt(minutes(60));  // still gone
  EXPECT_EQ(manager_->Status().error, "screenshot folder is unavailable: open " + path + ": no such file or directory");

  fs::create_directory(path);
  // Shot takes a name relative to shots_, so the file lands inside the recreated subfolder.
  Shot("shots/screenshot_1x2r3.png");
  TickAt(minutes(90));
  EXPECT_EQ(manager_->Status(), (Status{true, "2024-05-01T14:00:00Z", "2024-05-01T13:30:00Z", 1, 0, ""}));
  EXPECT_FALSE(fs::exists(path + "/screenshot_1x2r3.png"));
}

// Compared against kStoppedText so the test does not restate the message.
TEST_F(ManagerTest, ConfigureAfterStopFails) {
  manager_->Stop();
  auto late = manager_->Configure(true, shots_.path());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), kStoppedText);
}

}  // namespace
}  // namespace skelda::screenshotcleanup
