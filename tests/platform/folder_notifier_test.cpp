/*
 * Tests the folder notifier on a fresh real folder per test: it reports creation, writes, renames
 * and removals directly inside one watched folder, ignores subfolders, accepts only one folder,
 * wakes a blocked reader on Close, and turns a kernel queue overflow into an error marking lost
 * events. Collector pulls notifications on a background thread into a list guarded by a mutex and
 * wakes waiters through a condition variable, so each test waits on a predicate over everything
 * seen so far. Notifications are a variant of FolderEvent and FolderError, and predicates pick out
 * the kind they need.
 */
#include "platform/folder_notifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/parked.h"

namespace skelda::platform {
namespace {

namespace fs = std::filesystem;

// Drains a notifier on its own thread, the way the screenshot monitor does.
class Collector {
 public:
  explicit Collector(std::shared_ptr<FolderNotifier> notifier)
      : notifier_(std::move(notifier)), thread_([this] { Run(); }) {}
  // Close makes the blocked Next return empty, which ends Run's loop; joining here keeps the
  // thread from outliving the list and mutex it writes to.
  ~Collector() {
    notifier_->Close();
    thread_.join();
  }

  // Waits (real time) until `done` holds for the notifications seen so far.
  template <typename Pred>
  bool WaitUntil(Pred done, std::chrono::seconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate checks it before sleeping, so a condition already met returns at
    // once, and a zero timeout only checks the current list.
    return cv_.wait_for(lock, timeout, [&] { return done(seen_); });
  }
  bool Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void Run() {
    // Next blocks until a notification arrives and returns empty once the notifier is closed,
    // which is the only way this loop ends.
    while (auto next = notifier_->Next()) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(*next));
      cv_.notify_all();
    }
    // ended_ is set under the lock only after delivery has stopped, so Ended turns true only once
    // Next has returned empty.
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<FolderNotifier> notifier_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<FolderNotification> seen_;
  bool ended_ = false;
  // Declared last so the thread starts only after the mutex, condition variable and list exist;
  // Run touches all three.
  std::thread thread_;
};

using Seen = std::vector<FolderNotification>;

// Builds a predicate that is true when any FolderEvent for exactly this path has the given flag
// set; errors are skipped, and the member pointer (e.g. &FolderEvent::created) chooses the flag.
auto HasEvent(const std::string& path, bool FolderEvent::*flag) {
  return [path, flag](const Seen& seen) {
    for (const auto& n : seen) {
      if (auto* e = std::get_if<FolderEvent>(&n); e && e->path == path && e->*flag) return true;
    }
    return false;
  };
}

class FolderNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and separate tests out of each other's folder;
    // removing first clears anything an earlier run left.
    dir_ = fs::temp_directory_path() / ("notifier_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<FolderNotifier> WatchedNotifier() {
    auto notifier = NewFolderNotifier();
    EXPECT_TRUE(notifier.ok());
    EXPECT_TRUE((*notifier)->Watch(dir_.string()).ok());
    return *notifier;
  }

  fs::path dir_;
};

TEST_F(FolderNotifierTest, ReportsCreationWritesAndRemovalInTheFolder) {
  Collector collector(WatchedNotifier());
  std::string path = (dir_ / "shot.png").string();
  { std::ofstream(path) << "pixels"; }
  EXPECT_TRUE(collector.WaitUntil(HasEvent(path, &FolderEvent::created)));
  EXPECT_TRUE(collector.WaitUntil(HasEvent(path, &FolderEvent::written)));
  fs::rename(path, dir_ / "moved.png");
  // A rename shows up as `other` on the old path and as `created` on the new one.
  EXPECT_TRUE(collector.WaitUntil(HasEvent(path, &FolderEvent::other)));
  EXPECT_TRUE(collector.WaitUntil(HasEvent((dir_ / "moved.png").string(), &FolderEvent::created)));
  fs::remove(dir_ / "moved.png");
  EXPECT_TRUE(collector.WaitUntil(HasEvent((dir_ / "moved.png").string(), &FolderEvent::other)));
}

TEST_F(FolderNotifierTest, DoesNotSeeIntoSubFolders) {
  // The subfolder exists before watching starts, so only the later write into it could produce an
  // event.
  fs::create_directories(dir_ / "sub");
  Collector collector(WatchedNotifier());
  { std::ofstream(dir_ / "sub" / "hidden.png") << "x"; }
  { std::ofstream(dir_ / "marker.png") << "x"; }
  // The marker is written after the hidden file, so once the marker's event has arrived, the
  // zero-timeout check below only inspects what was already delivered.
  ASSERT_TRUE(collector.WaitUntil(HasEvent((dir_ / "marker.png").string(), &FolderEvent::written)));
  EXPECT_FALSE(collector.WaitUntil(
      [](const Seen& seen) {
        for (const auto& n : seen) {
          if (auto* e = std::get_if<FolderEvent>(&n); e && e->path.find("hidden") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(0)));
}

// Watch rejects a missing path and a plain file; after one successful Watch any second folder
// fails with "already watches".
TEST_F(FolderNotifierTest, WatchFailsForMissingFoldersFilesAndASecondFolder) {
  auto notifier = NewFolderNotifier();
  ASSERT_TRUE(notifier.ok());
  EXPECT_FALSE((*notifier)->Watch((dir_ / "missing").string()).ok());
  { std::ofstream(dir_ / "file.png") << "x"; }
  EXPECT_FALSE((*notifier)->Watch((dir_ / "file.png").string()).ok());
  ASSERT_TRUE((*notifier)->Watch(dir_.string()).ok());
  auto second = (*notifier)->Watch(fs::temp_directory_path().string());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("already watches"), std::string::npos);
}

TEST_F(FolderNotifierTest, CloseWakesABlockedReaderAndEndsDelivery) {
  auto notifier = WatchedNotifier();
  // `last` starts out holding a value, so the check after joining shows that Next really returned
  // empty rather than never being assigned.
  std::optional<FolderNotification> last = FolderEvent{};
  std::atomic<pid_t> reader_id{0};
  std::thread reader([&] {
    reader_id = testing::ThreadId();
    last = notifier->Next();
  });
  // Close runs only once the reader thread is seen parked, so the case covers waking a Next that
  // is already blocked.
  ASSERT_TRUE(testing::Eventually([&] { return reader_id != 0 && testing::Parked(reader_id); }));
  notifier->Close();
  reader.join();
  EXPECT_FALSE(last.has_value());
  // A second Close, and a Next after closing, both return without blocking.
  notifier->Close();
  EXPECT_FALSE(notifier->Next().has_value());
}

// Fills the kernel's queue while nobody reads: the overflow comes out as an
// error that asks for a rescan, and delivery goes on afterwards.
TEST_F(FolderNotifierTest, QueueOverflowIsReportedAsLostEvents) {
  // 16384 is used when the limit cannot be read from the kernel's setting.
  int max_queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  auto notifier = WatchedNotifier();
  // With two events per file, max/2 + 64 files give about 128 events more than the queue holds: a
  // limit of 16384 means 8256 files and 16512 events.
  for (int i = 0; i < max_queued / 2 + 64; ++i) {  // two events per file: create, close-after-write
    int fd = ::open((dir_ / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The collector starts only after all files are written, so nobody reads while the queue fills.
  Collector collector(notifier);
  // The overflow comes after the whole queue, so each wake-up looks only at
  // what arrived since the last one, and a slow (sanitized) build gets time.
  size_t checked = 0;
  EXPECT_TRUE(collector.WaitUntil(
      [&checked](const Seen& seen) {
        for (; checked < seen.size(); ++checked) {
          if (auto* e = std::get_if<FolderError>(&seen[checked]); e && e->events_lost) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  // After the overflow a new file is still reported, and the collector has not ended.
  std::string after = (dir_ / "after.png").string();
  { std::ofstream(after) << "x"; }
  EXPECT_TRUE(collector.WaitUntil(HasEvent(after, &FolderEvent::created)));
  EXPECT_FALSE(collector.Ended());
}

}  // namespace
}  // namespace skelda::platform
