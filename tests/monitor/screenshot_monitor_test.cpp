/*
 * Tests the screenshot monitor. It takes folder-change events from a notifier and waits a debounce
 * per path on a clock. It then checks the file, announces it through named events and remembers
 * processed paths for an hour. MonitorTestBase gives each test a fresh temporary folder, a fake
 * clock, a recording logger and an EventRecorder attached to every event name, and tears the
 * monitor down before the folder is removed. MonitorTest scripts the notifier's events by hand,
 * RealNotifierMonitorTest uses the platform notifier with the fake clock, and the last test also
 * uses real time.
 */
#include "monitor/screenshot_monitor.h"


#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/eventually.h"
#include "core/task_pool.h"
#include "core/timefmt.h"
#include "fakes/recording_logger.h"
#include "monitor/test_notifiers.h"

namespace skelda::monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeFolderNotifier;
using testing::ObservedNotifier;

constexpr auto kDebounce = 500ms;
// A name the monitor classifies as a game screenshot, as the tests expecting eftScreenshot for it
// show.
constexpr char kGameName[] = "2024-05-01[13-45]_1.00, 2.00, 3.00_0.0, 0.0, 0.0, 1.0 (0).png";

// Every announcement the monitor makes, in arrival order.
class EventRecorder {
 public:
  struct Event {
    std::string name;
    std::any payload;
  };

  // Every handler appends under the mutex and wakes WaitFor, because handlers may run off the test
  // thread.
  void Attach(ScreenshotMonitor& monitor) {
    for (const char* name : {"ready", "stopped", "error", "fileDetected", "eftScreenshot", "eftScreenshotSeen",
                             "genericScreenshot", "existingFilesProcessed"}) {
      monitor.OnEvent(name, [this, name](const std::any& payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({name, payload});
        cv_.notify_all();
      });
    }
  }
  // Waits up to five seconds for at least count events of that name and returns false on timeout,
  // so a missing event fails the test instead of hanging it.
  bool WaitFor(const std::string& name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return CountLocked(name) >= count; });
  }
  std::size_t Count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return CountLocked(name);
  }
  // Each payload is dereferenced as FileInfo, so this is only for events that carry one.
  std::vector<FileInfo> Files(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<FileInfo> files;
    for (const auto& e : events_) {
      if (e.name == name) files.push_back(*core::PayloadAs<FileInfo>(e.payload));
    }
    return files;
  }
  // Returns the first payload with that name, or an empty any if none has arrived.
  std::any Payload(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.name == name) return e.payload;
    }
    return {};
  }

 private:
  std::size_t CountLocked(const std::string& name) {
    return std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class MonitorTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // One random number per process, joined with the test name, keeps apart runs of this binary
    // that share the temp folder; any leftover folder is removed before it is made again.
    static const unsigned run = std::random_device()();
    dir_ = (fs::temp_directory_path() / ("monitor_test_" + std::to_string(run) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (monitor_) monitor_->StopMonitoring();
    monitor_.reset();
    core::TaskPool::Shared().WaitIdle();  // callbacks still running use the recorder and the logger
    fs::remove_all(dir_);
  }

  // Joined as the folder notifier joins a folder and a name: with the system's separator.
  std::string PathOf(const std::string& name) {
    return dir_ + static_cast<char>(fs::path::preferred_separator) + name;
  }
  std::string Write(const std::string& name, const std::string& content) {
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the path is returned and an event is pushed for it.
    std::ofstream(PathOf(name), std::ios::binary) << content;
    return PathOf(name);
  }
  std::shared_ptr<ScreenshotMonitor> NewMonitor(platform::FolderNotifierFactory factory) {
    monitor_ = NewScreenshotMonitor(dir_, kDebounce, logger_, clock_, std::move(factory));
    events_.Attach(*monitor_);
    return monitor_;
  }
  std::size_t Status(const char* key) { return monitor_->GetStatus()[key].get<std::size_t>(); }
  // Fires the due debounce timers and waits until their files are processed.
  void Fire(core::Duration step = kDebounce) {
    clock_.Advance(step);
    ASSERT_TRUE(testing::Eventually([&] { return Status("pendingCount") == 0; }));
  }

  std::string dir_;
  core::FakeClock clock_;
  testing::RecordingLogger logger_;
  EventRecorder events_;
  std::shared_ptr<ScreenshotMonitor> monitor_;
};

// The monitor over a scripted notifier.
class MonitorTest : public MonitorTestBase {
 protected:
  static platform::FolderNotifierFactory FactoryOf(std::shared_ptr<FakeFolderNotifier> notifier) {
    // Every call of the factory hands out the same scripted notifier.
    return [notifier]() -> core::Result<std::shared_ptr<platform::FolderNotifier>> {
      return std::shared_ptr<platform::FolderNotifier>(notifier);
    };
  }
  void Start() {
    NewMonitor(FactoryOf(notifier_));
    ASSERT_TRUE(monitor_->StartMonitoring().ok());
  }
  void Push(const std::string& path, bool created, bool written = false, bool other = false) {
    notifier_->PushEvent(path, created, written, other);
    // Returns only once the notifier has drained its queue, so a status check right after sees the
    // event consumed.
    ASSERT_TRUE(notifier_->WaitDrained());
  }
  // Announces `path` once through a create event.
  void Announce(const std::string& path) {
    Push(path, true);
    Fire();
  }

  std::shared_ptr<FakeFolderNotifier> notifier_ = std::make_shared<FakeFolderNotifier>();
};

// A create at 0 is followed by two writes at 499ms, which restart the debounce. At 500ms only 1ms
// has passed since the last write, so the file is still pending. At 999ms, 500ms after that write,
// it is processed with the last event's type, write. filename holds the full path too, and
// timestamp is the clock's time at processing.
TEST_F(MonitorTest, BurstIsAnnouncedOnceADebounceAfterItsLastEventWithThatEventsType) {
  Start();
  auto path = Write(kGameName, "png");
  Push(path, true);
  clock_.Advance(kDebounce - 1ms);
  Push(path, false, true);  // restarts the wait
  Push(path, false, true);
  clock_.Advance(1ms);
  EXPECT_EQ(Status("pendingCount"), 1u);
  EXPECT_EQ(Status("processedCount"), 0u);
  Fire(kDebounce - 1ms);

  ASSERT_TRUE(events_.WaitFor("eftScreenshot"));
  ASSERT_TRUE(events_.WaitFor("fileDetected"));
  auto files = events_.Files("fileDetected");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].event_type, "write");
  EXPECT_EQ(files[0].filepath, path);
  EXPECT_EQ(files[0].filename, path);
  EXPECT_EQ(files[0].size, 3);
  EXPECT_EQ(files[0].timestamp, clock_.Now());
  // The file's mtime is compared only to the precision the platform's filesystem clock provides.
  auto mtime = fs::file_time_type::clock::to_sys(fs::last_write_time(path));
#ifdef _WIN32
  using Precision = std::chrono::seconds;  // what libstdc++ for Windows reads
#else
  using Precision = std::chrono::microseconds;
#endif
  EXPECT_EQ(std::chrono::floor<Precision>(files[0].mod_time.time_since_epoch()),
            std::chrono::floor<Precision>(mtime.time_since_epoch()));
  EXPECT_EQ(events_.Count("genericScreenshot"), 0u);
  EXPECT_EQ(events_.Files("eftScreenshot").size(), 1u);
  EXPECT_TRUE(logger_.HasLine("info", "✅ Detected as EFT screenshot: " + path));
  EXPECT_TRUE(logger_.HasLine("info", "Processing screenshot: " + path + " (3 bytes)"));
}

// eftScreenshotSeen fires once for the game file while it is still pending, despite further
// writes. Neither the other image nor the later delete event raises it.
TEST_F(MonitorTest, AGameScreenshotIsSeenOnceWhenItAppearsBeforeItIsAnnounced) {
  Start();
  auto game = Write(kGameName, "png");
  auto other = Write("holiday.png", "png");
  Push(game, true);
  Push(game, false, true);
  Push(other, true);
  Push(game, false, true);
  ASSERT_TRUE(events_.WaitFor("eftScreenshotSeen"));
  EXPECT_EQ(*core::PayloadAs<std::string>(events_.Payload("eftScreenshotSeen")), game);
  EXPECT_EQ(events_.Count("eftScreenshot"), 0u);

  Fire();
  ASSERT_TRUE(events_.WaitFor("eftScreenshot"));
  ASSERT_TRUE(events_.WaitFor("genericScreenshot"));
  fs::remove(game);  // as the integration deletes it once its position is sent
  Push(game, false, false, true);
  Fire();
  EXPECT_EQ(events_.Count("eftScreenshotSeen"), 1u);  // not for the other image, nor for the deletion
}

// Create wins when both create and write are set, and a change that is neither reports unknown;
// all four files share one debounce advance.
TEST_F(MonitorTest, EventTypeFollowsTheKindOfChange) {
  struct Case {
    const char* name;
    bool created, written, other;
    const char* type;
  };
  Start();
  for (const auto& c : {Case{"created.png", true, false, false, "create"},
                        Case{"created_and_written.png", true, true, false, "create"},
                        Case{"written.jpg", false, true, false, "write"},
                        Case{"attributes.jpeg", false, false, true, "unknown"}}) {
    Push(Write(c.name, "x"), c.created, c.written, c.other);
    EXPECT_TRUE(logger_.HasLine("debug", std::string("File ") + c.type + ": " + c.name)) << c.name;
  }
  Fire();
  ASSERT_TRUE(events_.WaitFor("genericScreenshot", 4));
  for (const auto& file : events_.Files("genericScreenshot")) {
    auto name = fs::path(file.filepath).filename().string();
    std::string expected = name == "written.jpg" ? "write" : name == "attributes.jpeg" ? "unknown" : "create";
    EXPECT_EQ(file.event_type, expected) << name;
  }
  EXPECT_TRUE(logger_.HasLine("debug", "❌ Not detected as EFT screenshot: " + PathOf("written.jpg")));
}

// Only png, jpg and jpeg count, compared in lower case and taken from the last element after a
// slash or backslash. A bare .png counts; a trailing dot, a second extension or an extension on a
// folder element does not.
TEST(IsSupportedScreenshotFileTest, LooksAtTheLowerCasedExtensionOfTheLastElement) {
  struct Case {
    const char* name;
    bool supported;
  };
  for (const auto& c : {Case{"shot.png", true}, Case{"/a/shot.JPG", true}, Case{"C:\\a\\shot.Jpeg", true},
                        Case{".png", true}, Case{"shot.gif", false}, Case{"shot", false}, Case{"shot.", false},
                        Case{"shot.png.bak", false}, Case{"/a.png/shot", false}, Case{"C:\\a.png\\shot", false},
                        Case{"", false}}) {
    EXPECT_EQ(IsSupportedScreenshotFile(c.name), c.supported) << c.name;
  }
}

// Unsupported names never become pending, but a folder named like an image does; at processing it
// is dropped without being counted or announced.
TEST_F(MonitorTest, IgnoresUnsupportedNamesAndSkipsFoldersSilently) {
  Start();
  Push(Write("shot.gif", "x"), true);
  Push(Write("noext", "x"), true);
  EXPECT_EQ(Status("pendingCount"), 0u);
  fs::create_directory(PathOf("album.png"));
  Push(PathOf("album.png"), true);
  EXPECT_EQ(Status("pendingCount"), 1u);
  Fire();
  EXPECT_EQ(Status("processedCount"), 0u);
  Announce(Write("upper.JPG", "x"));
  ASSERT_TRUE(events_.WaitFor("fileDetected"));
  EXPECT_EQ(events_.Files("fileDetected").at(0).filepath, PathOf("upper.JPG"));
  EXPECT_EQ(events_.Count("fileDetected"), 1u);
}

// An empty file is skipped without being recorded as processed, so a later write to it is
// announced with the write type and its new size of 6.
TEST_F(MonitorTest, EmptyFileIsSkippedUntilItIsWritten) {
  Start();
  auto path = Write(kGameName, "");
  Announce(path);
  EXPECT_TRUE(logger_.HasLine("debug", "Skipping empty file: " + path));
  EXPECT_EQ(Status("processedCount"), 0u);
  Write(kGameName, "pixels");
  Push(path, false, true);
  Fire();
  ASSERT_TRUE(events_.WaitFor("eftScreenshot"));
  EXPECT_EQ(events_.Files("eftScreenshot").at(0).event_type, "write");
  EXPECT_EQ(events_.Files("eftScreenshot").at(0).size, 6);
}

// The file vanishes between its event and the debounce, so processing logs a warning and records
// nothing.
TEST_F(MonitorTest, FileGoneBeforeItsTimerFiresIsLoggedAndSkipped) {
  Start();
  auto path = Write("gone.png", "x");
  Push(path, true);
  fs::remove(path);
  Fire();
  EXPECT_TRUE(logger_.HasLine("warning", "File no longer exists or is not readable: " + path));
  EXPECT_EQ(Status("processedCount"), 0u);
}

// A repeat create of a processed path is dropped before debouncing, while a repeat write is
// debounced and then skipped as already processed.
TEST_F(MonitorTest, ProcessedPathIsNotAnnouncedAgainUntilTheHourlyHistoryDropsIt) {
  Start();
  auto path = Write("shot.png", "x");
  Announce(path);
  ASSERT_TRUE(events_.WaitFor("fileDetected"));

  Push(path, true);  // created again: ignored outright
  EXPECT_EQ(Status("pendingCount"), 0u);
  Push(path, false, true);  // written again: debounced, then skipped
  Fire();
  EXPECT_TRUE(logger_.HasLine("debug", "File already processed, skipping: " + path));

  // The clean-up runs every 10 minutes from the start and drops entries older
  // than an hour: the path, marked one debounce after the start, is still kept
  // at the pass of minute 60 and gone at the pass of minute 70.
  clock_.Advance(10min - 2 * kDebounce);  // two debounces have passed
  // Announce's Fire marked the path at 500ms and the next Fire brought the clock to 1s, so this
  // advance lands on minute 10. Each WaitForWaiters(1) returns once the clean-up loop sleeps again
  // after its pass.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  // Passes run at minutes 20 to 60; at minute 60 the entry is 60 minutes minus 500ms old, so it
  // stays.
  for (int pass = 2; pass <= 6; ++pass) {
    clock_.Advance(10min);
    ASSERT_TRUE(clock_.WaitForWaiters(1));
  }
  EXPECT_EQ(Status("processedCount"), 1u);
  clock_.Advance(10min);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(Status("processedCount"), 0u);
  EXPECT_TRUE(logger_.HasLine("debug", "Cleaned up 1 old processed file entries"));

  // Once forgotten, the path is announced again.
  Announce(path);
  ASSERT_TRUE(events_.WaitFor("fileDetected", 2));
}

// a.png and c.png are new, b.jpg is already processed, notes.txt is not an image and folder.png is
// a folder. The log and the payload report 3, but only a and c are announced, with the existing
// type, in name order.
TEST_F(MonitorTest, ProcessExistingFilesAnnouncesUnprocessedImagesInNameOrderWithPauses) {
  Start();
  Write("c.png", "c");
  Write("a.png", "a");
  Announce(Write("b.jpg", "b"));
  ASSERT_TRUE(events_.WaitFor("fileDetected"));
  Write("notes.txt", "n");
  fs::create_directory(PathOf("folder.png"));

  core::Status result;
  // ProcessExistingFiles blocks through its pauses on the fake clock, so it runs on its own thread
  // while the test advances time.
  std::thread replay([&] { result = monitor_->ProcessExistingFiles(); });
  // The clean-up loop sleeps too, so a pause shows as a second waiter.
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  ASSERT_TRUE(events_.WaitFor("fileDetected", 2));
  EXPECT_EQ(events_.Count("existingFilesProcessed"), 0u);
  // Each 50ms advance ends one pause; existingFilesProcessed stays absent until the second pause
  // has passed.
  clock_.Advance(50ms);
  ASSERT_TRUE(events_.WaitFor("fileDetected", 3));
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  EXPECT_EQ(events_.Count("existingFilesProcessed"), 0u);
  clock_.Advance(50ms);
  replay.join();
  ASSERT_TRUE(result.ok());

  auto files = events_.Files("fileDetected");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].filepath, PathOf("a.png"));
  EXPECT_EQ(files[1].event_type, "existing");
  EXPECT_EQ(files[2].filepath, PathOf("c.png"));
  ASSERT_TRUE(events_.WaitFor("existingFilesProcessed"));
  EXPECT_EQ(*core::PayloadAs<int>(events_.Payload("existingFilesProcessed")), 3);
  EXPECT_TRUE(logger_.HasLine("info", "Found 3 existing image files"));
  EXPECT_TRUE(logger_.HasLine("info", "Finished processing existing files"));
}

TEST_F(MonitorTest, ProcessExistingFilesFailsForAMissingFolder) {
  // Checked without starting, after the folder has been removed.
  NewMonitor(FactoryOf(notifier_));
  fs::remove_all(dir_);
  auto result = monitor_->ProcessExistingFiles();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "screenshot directory does not exist: " + dir_);
}

// Stopping closes the notifier and drops the pending file, so the later timer processes nothing;
// stopped is announced once, even after a second stop.
TEST_F(MonitorTest, StopDropsPendingFilesUnprocessed) {
  Start();
  ASSERT_TRUE(events_.WaitFor("ready"));
  Push(Write("shot.png", "x"), true);
  monitor_->StopMonitoring();
  EXPECT_TRUE(notifier_->closed());
  EXPECT_EQ(monitor_->GetStatus(), (core::Json{{"isMonitoring", false},
                                               {"directory", dir_},
                                               {"processedCount", 0},
                                               {"pendingCount", 0},
                                               {"watcherActive", false}}));
  clock_.Advance(kDebounce);
  core::TaskPool::Shared().WaitIdle();
  EXPECT_EQ(Status("processedCount"), 0u);
  EXPECT_EQ(events_.Count("fileDetected"), 0u);
  ASSERT_TRUE(events_.WaitFor("stopped"));
  EXPECT_TRUE(logger_.HasLine("info", "Stopping screenshot monitoring"));
  monitor_->StopMonitoring();  // a second stop does nothing
  EXPECT_EQ(events_.Count("stopped"), 1u);
}

// The throwing handler is registered before the counting one. The exception is logged with the
// event name, the later handler still runs for both files, and monitoring stays on.
TEST_F(MonitorTest, FailingCallbackIsLoggedWithTheEventNameAndNothingElseIsAffected) {
  Start();
  monitor_->OnEvent("fileDetected", [](const std::any&) { throw std::runtime_error("handler broke"); });
  std::atomic<int> after{0};
  monitor_->OnEvent("fileDetected", [&](const std::any&) { ++after; });
  Announce(Write("one.png", "x"));
  ASSERT_TRUE(logger_.WaitFor("Panic in screenshot monitor event handler [fileDetected]: handler broke"));
  EXPECT_TRUE(logger_.HasLine("error", "Panic in screenshot monitor event handler [fileDetected]: handler broke"));
  Announce(Write("two.png", "x"));
  ASSERT_TRUE(events_.WaitFor("fileDetected", 2));
  ASSERT_TRUE(testing::Eventually([&] { return after == 2; }));
  EXPECT_TRUE(monitor_->IsMonitoring());
}

TEST_F(MonitorTest, StartFailsWhenAlreadyActive) {
  Start();
  auto again = monitor_->StartMonitoring();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "screenshot monitoring is already active");
  EXPECT_TRUE(logger_.HasLine("info", "Starting screenshot monitoring: " + dir_));
  EXPECT_TRUE(logger_.HasLine("info", "Screenshot monitoring is ready"));
  EXPECT_EQ(notifier_->watched(), dir_);
}

TEST_F(MonitorTest, StartFailuresLeaveTheMonitorStopped) {
  struct Case {
    const char* what;
    bool remove_folder;
    platform::FolderNotifierFactory factory;
    std::string error;
  };
  // Created but refusing to watch, so it must end up closed by the failed start.
  auto refusing = std::make_shared<FakeFolderNotifier>(core::Error("permission denied"));
  std::vector<Case> cases = {
      {"missing folder", true, FactoryOf(notifier_), "screenshot directory does not exist: " + dir_},
      {"notifier not created", false,
       [] { return core::Result<std::shared_ptr<platform::FolderNotifier>>(core::Error("too many instances")); },
       "failed to create file watcher: too many instances"},
      {"folder not watched", false,
       FactoryOf(refusing),
       "failed to watch directory: permission denied"},
  };
  // Each failure must leave the monitor stopped with no active watcher; the folder is recreated
  // after each case for the next one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remove_folder) fs::remove_all(dir_);
    NewMonitor(c.factory);
    auto started = monitor_->StartMonitoring();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_FALSE(monitor_->IsMonitoring());
    EXPECT_FALSE(monitor_->GetStatus()["watcherActive"].get<bool>());
    fs::create_directories(dir_);
  }
  EXPECT_TRUE(refusing->closed());
}

// A notifier error is logged and announced with its Error payload, but monitoring continues.
TEST_F(MonitorTest, NotifierErrorIsLoggedAndAnnouncedAndMonitoringGoesOn) {
  Start();
  notifier_->Push(platform::FolderError{core::Error("disk hiccup")});
  ASSERT_TRUE(events_.WaitFor("error"));
  EXPECT_EQ(core::PayloadAs<core::Error>(events_.Payload("error"))->message(), "disk hiccup");
  EXPECT_TRUE(logger_.HasLine("error", "File watcher error: disk hiccup"));
  Announce(Write("after.png", "x"));
  ASSERT_TRUE(events_.WaitFor("fileDetected"));
}

TEST_F(MonitorTest, NotifierThatStopsIsReportedAndTheFolderIsWatchedAgain) {
  auto second = std::make_shared<FakeFolderNotifier>();
  auto made = std::make_shared<std::atomic<int>>(0);
  // The factory hands out the first notifier, then fails once, then hands out the second.
  NewMonitor([first = notifier_, second, made]() -> core::Result<std::shared_ptr<platform::FolderNotifier>> {
    switch ((*made)++) {
      case 0: return std::shared_ptr<platform::FolderNotifier>(first);
      case 1: return core::Error("too many open files");
      default: return std::shared_ptr<platform::FolderNotifier>(second);
    }
  });
  ASSERT_TRUE(monitor_->StartMonitoring().ok());
  notifier_->Push(platform::FolderError{core::Error("poll: bad file descriptor")});
  notifier_->End();
  // The poll failure, the stop, and the first attempt to watch again.
  ASSERT_TRUE(events_.WaitFor("error", 3));
  EXPECT_TRUE(logger_.HasLine("error", "File watcher error: the file watcher stopped; watching the folder again"));
  EXPECT_TRUE(logger_.HasLine("error", "File watcher error: failed to create file watcher: too many open files"));
  EXPECT_FALSE(monitor_->GetStatus()["watcherActive"].get<bool>());
  EXPECT_TRUE(monitor_->IsMonitoring());

  // Written while no notifier watches, so only a rescan after the folder is watched again can make
  // it pending.
  auto missed = Write("missed.png", "written while nobody watched");
  ASSERT_TRUE(clock_.WaitForWaiters(2));  // the history sweep and the pause before the next attempt
  // Ends the pause before the next attempt, which gets the second notifier.
  clock_.Advance(5s);
  ASSERT_TRUE(testing::Eventually([&] { return second->watched() == dir_ && Status("pendingCount") == 1; }));
  EXPECT_TRUE(monitor_->GetStatus()["watcherActive"].get<bool>());
  Fire();
  ASSERT_TRUE(events_.WaitFor("fileDetected"));
  EXPECT_EQ(events_.Files("fileDetected")[0].filepath, missed);

  second->PushEvent(Write("after.png", "x"), true);
  ASSERT_TRUE(second->WaitDrained());
  Fire();
  ASSERT_TRUE(events_.WaitFor("fileDetected", 2));
  monitor_->StopMonitoring();
  EXPECT_TRUE(second->closed());
}

// After an error flagged as lost events the monitor rescans. a.png stays processed, b.png keeps
// its pending write, c.jpg is added as a create, and d.txt and the folder e.png are left out,
// giving two pending.
TEST_F(MonitorTest, LostEventsMakeTheMonitorRescanTheFolder) {
  Start();
  auto processed = Write("a.png", "a");
  Announce(processed);
  ASSERT_TRUE(events_.WaitFor("fileDetected"));
  auto pending = Write("b.png", "b");
  Push(pending, false, true);
  Write("c.jpg", "c");
  Write("d.txt", "d");
  fs::create_directory(PathOf("e.png"));

  notifier_->Push(platform::FolderError{core::Error("inotify event queue overflowed: changes were lost"), true});
  ASSERT_TRUE(notifier_->WaitDrained());
  EXPECT_EQ(Status("pendingCount"), 2u);  // b keeps its own timer, c is new
  Fire();
  ASSERT_TRUE(events_.WaitFor("fileDetected", 3));
  std::map<std::string, std::string> types;
  for (const auto& f : events_.Files("fileDetected")) types[f.filepath] = f.event_type;
  EXPECT_EQ(types, (std::map<std::string, std::string>{
                       {processed, "create"}, {pending, "write"}, {PathOf("c.jpg"), "create"}}));
  EXPECT_TRUE(logger_.HasLine("error", "File watcher error: inotify event queue overflowed: changes were lost"));
}

// Clearing the history resets processedCount but keeps the pending b.png; afterwards a.png can be
// announced again, giving the third fileDetected.
TEST_F(MonitorTest, StatusCountsAndClearingTheHistory) {
  Start();
  Announce(Write("a.png", "a"));
  Push(Write("b.png", "b"), true);
  EXPECT_EQ(monitor_->GetStatus(), (core::Json{{"isMonitoring", true},
                                               {"directory", dir_},
                                               {"processedCount", 1},
                                               {"pendingCount", 1},
                                               {"watcherActive", true}}));
  monitor_->ClearProcessedHistory();
  EXPECT_TRUE(logger_.HasLine("info", "Cleared processed file history"));
  EXPECT_EQ(Status("processedCount"), 0u);
  Fire();
  Announce(PathOf("a.png"));  // announced again once forgotten
  ASSERT_TRUE(events_.WaitFor("fileDetected", 3));
}

// Dropping the last reference closes the notifier, and the pending file's timer, fired afterwards,
// announces nothing.
TEST_F(MonitorTest, MonitorDroppedWhileAFileIsPendingRunsNothingMore) {
  Start();
  Push(Write("shot.png", "x"), true);
  monitor_.reset();
  EXPECT_TRUE(notifier_->closed());
  clock_.Advance(kDebounce);
  core::TaskPool::Shared().WaitIdle();
  EXPECT_EQ(events_.Count("fileDetected"), 0u);
}

// Keys come out in this order with RFC 3339 nanosecond times, and a path byte that is not valid
// UTF-8 becomes the replacement character U+FFFD.
TEST(FileInfoTest, SerialisesItsKeysInOrder) {
  FileInfo info{"/s/a.png", "/s/a.png", 42, core::Time(std::chrono::seconds(1714563902)), "existing",
                core::Time(std::chrono::seconds(1714563903)) + 500ms};
  auto json = ToJson(info);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filepath", "filename", "size", "modTime", "eventType", "timestamp"}));
  EXPECT_EQ(json["size"], 42);
  EXPECT_EQ(json["eventType"], "existing");
  EXPECT_EQ(json["modTime"], core::FormatRFC3339Nano(info.mod_time));
  EXPECT_EQ(json["timestamp"], core::FormatRFC3339Nano(info.timestamp));
  info.filepath = "/s/\xff.png";
  EXPECT_EQ(ToJson(info)["filepath"], "/s/\xEF\xBF\xBD.png");
}

// The monitor over the real inotify notifier, with the debounce on the fake clock.
class RealNotifierMonitorTest : public MonitorTestBase {
 protected:
  void Start() {
    NewMonitor([this]() -> core::Result<std::shared_ptr<platform::FolderNotifier>> {
      auto real = platform::NewFolderNotifier();
      if (!real.ok()) return real.error();
      observed_ = std::make_shared<ObservedNotifier>(*real);
      return std::shared_ptr<platform::FolderNotifier>(observed_);
    });
    ASSERT_TRUE(monitor_->StartMonitoring().ok());
  }
  // Waits until the monitor has handled every change made so far.
  void Settle() {
    // The sentinel is a folder with no extension, so it never becomes pending and leaves the
    // counts untouched.
    auto sentinel = PathOf("sentinel" + std::to_string(++sentinels_));
    fs::create_directory(sentinel);
    ASSERT_TRUE(observed_->WaitHandled(sentinel));
  }
  void Append(const std::string& name, const std::string& content) {
    std::ofstream(PathOf(name), std::ios::binary | std::ios::app) << content;
  }

  std::shared_ptr<ObservedNotifier> observed_;
  int sentinels_ = 0;
};

// Three appends of four bytes give one pending file, announced once as a write of 12 bytes.
TEST_F(RealNotifierMonitorTest, ThreeWritesAreAnnouncedOnceAsAWrite) {
  Start();
  for (int i = 0; i < 3; ++i) Append(kGameName, "part");
  Settle();
  EXPECT_EQ(Status("pendingCount"), 1u);
  Fire();
  ASSERT_TRUE(events_.WaitFor("eftScreenshot"));
  auto files = events_.Files("fileDetected");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].event_type, "write");
  EXPECT_EQ(files[0].size, 12);
  EXPECT_EQ(files[0].filepath, PathOf(kGameName));
}

TEST_F(RealNotifierMonitorTest, EmptyFileIsAnnouncedOnceWritten) {
  Start();
  // Opening the stream creates the empty file, which is skipped at processing; the append then
  // makes it pending again as a write of 6 bytes.
  ASSERT_TRUE(std::ofstream(PathOf("shot.png"), std::ios::binary));
  Settle();
  Fire();
  EXPECT_TRUE(logger_.HasLine("debug", "Skipping empty file: " + PathOf("shot.png")));
  Append("shot.png", "pixels");
  Settle();
  Fire();
  ASSERT_TRUE(events_.WaitFor("genericScreenshot"));
  EXPECT_EQ(events_.Files("genericScreenshot").at(0).event_type, "write");
  EXPECT_EQ(events_.Files("genericScreenshot").at(0).size, 6);
}

// A change inside a subfolder is not reported and a gif is not supported; only seen.jpeg becomes
// pending.
TEST_F(RealNotifierMonitorTest, SubFoldersAndOtherExtensionsAreNotSeen) {
  fs::create_directory(PathOf("sub"));
  Start();
  Append("sub/inner.png", "x");
  Append("notes.gif", "x");
  Settle();
  EXPECT_EQ(Status("pendingCount"), 0u);
  Append("seen.jpeg", "x");
  Settle();
  EXPECT_EQ(Status("pendingCount"), 1u);
}

TEST_F(MonitorTestBase, RealClockAndNotifierAnnounceAGameScreenshot) {
  // Uses the default clock and notifier with a 20ms debounce, so the file is announced without any
  // time being advanced by hand.
  monitor_ = NewScreenshotMonitor(dir_, 20ms, logger_);
  events_.Attach(*monitor_);
  ASSERT_TRUE(monitor_->StartMonitoring().ok());
  Write(kGameName, "png");
  ASSERT_TRUE(events_.WaitFor("eftScreenshot"));
  EXPECT_EQ(events_.Files("eftScreenshot").at(0).filepath, PathOf(kGameName));
  monitor_->StopMonitoring();
  ASSERT_TRUE(events_.WaitFor("stopped"));
}

}  // namespace
}  // namespace skelda::monitor
