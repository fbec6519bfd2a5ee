// Screenshot monitor benchmarks on the real inotify notifier and the system clock.
//
//   monitor_bench latency [files=1000] [debounce_ms=100] [spacing_ms=5]
//     Writes `files` screenshots, one every `spacing_ms`, and measures for each
//     the time from the end of its last write to its announcement, minus the
//     debounce: the monitor's own overhead. Side by side, the baseline: the
//     bare notifier feeding one system-clock timer per file (the least any
//     debounced watcher does). Prints p50 and p99 of both and their ratios.
//
//   monitor_bench burst [files=1000] [debounce_ms=100]
//     Writes `files` new screenshots as fast as possible and checks that each
//     is announced exactly once and none is lost. Above about 5,000 files the
//     kernel's event queue overflows and the monitor recovers by rescanning.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/screenshots.h"
#include "common/stats.h"
#include "core/clock.h"
#include "core/logger.h"
#include "monitor/screenshot_monitor.h"
#include "platform/folder_notifier.h"

namespace {

using namespace skelda;
using bench::ShotName;
using bench::WriteShot;
using SteadyTime = std::chrono::steady_clock::time_point;
namespace fs = std::filesystem;

// Announcement times by path.
class Announcements {
 public:
  // Only the first announcement of a path keeps its time. Later ones for the same path leave the
  // stored time alone and only add to the duplicate count. Waiters are woken on every call.
  void Record(const std::string& path) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto [it, inserted] = first_.emplace(path, now);
    if (!inserted) ++duplicates_;
    cv_.notify_all();
  }
  // True as soon as the number of distinct paths reaches `count`; duplicates never bring it
  // closer. False on timeout. The predicate also guards against spurious wakeups.
  bool WaitForCount(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return first_.size() >= count; });
  }
  // Answers a copy taken under the lock, so the caller can read it while timers keep recording.
  std::map<std::string, SteadyTime> Times() {
    std::lock_guard lock(mutex_);
    return first_;
  }
  std::size_t Duplicates() {
    std::lock_guard lock(mutex_);
    return duplicates_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // First announcement time per path.
  std::map<std::string, SteadyTime> first_;
  // Announcements of a path after its first.
  std::size_t duplicates_ = 0;
};

// The process id keeps concurrent runs apart. Anything left over from an earlier run with the same
// name is removed first.
fs::path MakeFolder(const char* name) {
  auto folder = fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}



// Writes `files` screenshots `spacing` apart; answers the end of each one's last write.
std::map<std::string, SteadyTime> WriteShots(const fs::path& folder, int files, std::chrono::milliseconds spacing) {
  // ShotName differs for each index, so there is one entry per file.
  std::map<std::string, SteadyTime> written;
  for (int i = 0; i < files; ++i) {
    auto path = (folder / ShotName(i)).string();
    written[path] = WriteShot(path);
    // A spacing of zero (the burst) writes back to back without sleeping.
    if (spacing.count() > 0) std::this_thread::sleep_for(spacing);
  }
  return written;
}

struct Percentiles {
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t measured = 0;
};

// Paths never announced are skipped, so `measured` tells how many went into the percentiles.
// Example: a write ending at t and announced at t + 100.4 ms with a 100 ms debounce gives 0.4 ms.
// No announcements at all yields zeros.
Percentiles Overheads(const std::map<std::string, SteadyTime>& written, const std::map<std::string, SteadyTime>& seen,
                      std::chrono::milliseconds debounce) {
  std::vector<double> ms;
  for (const auto& [path, end] : written) {
    auto it = seen.find(path);
    if (it == seen.end()) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(it->second - end - debounce).count());
  }
  if (ms.empty()) return {};
  return {bench::Percentile(ms, 0.50), bench::Percentile(ms, 0.99), ms.size()};
}

// The baseline: the notifier's events debounced by one system-clock timer per path.
class BareDebouncer {
 public:
  // Exits the process when the folder cannot be watched. The reader thread starts last because
  // Run() uses notifier_.
  BareDebouncer(const fs::path& folder, std::chrono::milliseconds debounce, Announcements& seen)
      : debounce_(debounce), seen_(seen) {
    auto notifier = platform::NewFolderNotifier();
    if (!notifier.ok() || !(*notifier)->Watch(folder.string()).ok()) {
      std::fprintf(stderr, "cannot watch %s\n", folder.c_str());
      std::exit(1);
    }
    notifier_ = *notifier;
    reader_ = std::thread([this] { Run(); });
  }
  // Closing the notifier ends Run()'s loop so the join can return. Only then are the pending
  // timers stopped, under the lock, so no new timer can appear while they are being stopped.
  ~BareDebouncer() {
    notifier_->Close();
    reader_.join();
    std::lock_guard lock(mutex_);
    for (auto& [path, timer] : timers_) timer->Stop();
  }

 private:
  // Each event on a supported screenshot stops that path's pending timer and starts a new one. A
  // path is recorded only after `debounce` with no further event. WriteShot's two writes therefore
  // collapse into one announcement.
  void Run() {
    while (auto next = notifier_->Next()) {
      auto* event = std::get_if<platform::FolderEvent>(&*next);
      if (event == nullptr || !monitor::IsSupportedScreenshotFile(event->path)) continue;
      std::lock_guard lock(mutex_);
      // The first event for a path creates an empty entry. Entries are never removed, so the map
      // holds every path seen.
      auto& timer = timers_[event->path];
      if (timer) timer->Stop();
      // The callback holds `this` and, through it, seen_. Both must outlive any timer still
      // pending, which the destructor's stops and Latency's declaration order provide.
      timer = core::SystemClock().AfterFunc(debounce_, [this, path = event->path] { seen_.Record(path); });
    }
  }

  std::chrono::milliseconds debounce_;
  Announcements& seen_;
  std::shared_ptr<platform::FolderNotifier> notifier_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<core::Timer>> timers_;
  std::thread reader_;
};

// Both handlers are registered before StartMonitoring, so no early event is lost. They keep
// references to `seen` and `errors`, which must outlive the monitor. Exits the process if
// monitoring cannot start.
std::shared_ptr<monitor::ScreenshotMonitor> StartMonitor(const fs::path& folder, std::chrono::milliseconds debounce,
                                                         core::Logger& logger, Announcements& seen,
                                                         std::atomic<int>& errors) {
  auto m = monitor::NewScreenshotMonitor(folder.string(), debounce, logger);
  m->OnEvent("fileDetected", [&seen](const std::any& payload) {
    seen.Record(core::PayloadAs<monitor::FileInfo>(payload)->filepath);
  });
  m->OnEvent("error", [&errors](const std::any&) { ++errors; });
  if (auto started = m->StartMonitoring(); !started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    std::exit(1);
  }
  return m;
}

// The baseline runs to completion in its own scope, and its destructor stops it, before the
// monitor's run begins, so the two never share the processor. A timeout from WaitForCount is not
// treated as failure; missing files show up in the announced counts instead. Only the monitor's
// count decides the exit code.
int Latency(int files, std::chrono::milliseconds debounce, std::chrono::milliseconds spacing) {
  core::NullLogger logger;
  auto timeout = std::chrono::seconds(30) + std::chrono::duration_cast<std::chrono::seconds>(debounce);

  auto base_folder = MakeFolder("monitor_bench_baseline");
  Announcements base_seen;
  std::map<std::string, SteadyTime> base_written;
  {
    BareDebouncer baseline(base_folder, debounce, base_seen);
    base_written = WriteShots(base_folder, files, spacing);
    base_seen.WaitForCount(files, timeout);
  }
  auto base = Overheads(base_written, base_seen.Times(), debounce);
  fs::remove_all(base_folder);

  auto folder = MakeFolder("monitor_bench_latency");
  Announcements seen;
  std::atomic<int> errors{0};
  auto m = StartMonitor(folder, debounce, logger, seen, errors);
  auto written = WriteShots(folder, files, spacing);
  seen.WaitForCount(files, timeout);
  // Stopped before reading the times, so no announcement lands during the copy.
  m->StopMonitoring();
  auto mon = Overheads(written, seen.Times(), debounce);
  fs::remove_all(folder);

  std::printf("latency: %d files, debounce %lld ms, one every %lld ms\n", files,
              static_cast<long long>(debounce.count()), static_cast<long long>(spacing.count()));
  std::printf("  baseline (notifier + timer): p50 %.3f ms  p99 %.3f ms  (%zu announced)\n", base.p50_ms, base.p99_ms,
              base.measured);
  std::printf("  screenshot monitor:          p50 %.3f ms  p99 %.3f ms  (%zu announced)\n", mon.p50_ms, mon.p99_ms,
              mon.measured);
  // Ratios are printed only when the baseline's figures are positive, which keeps them from
  // dividing by zero.
  if (base.p50_ms > 0 && base.p99_ms > 0) {
    std::printf("  ratio monitor/baseline:      p50 %.2f  p99 %.2f\n", mon.p50_ms / base.p50_ms,
                mon.p99_ms / base.p99_ms);
  }
  return mon.measured == static_cast<std::size_t>(files) ? 0 : 1;
}

// Every file is written before last_write is taken, so the reported span runs from the end of the
// last write to the moment all files had been announced. That span is printed only when every file
// was announced within 60 s.
int Burst(int files, std::chrono::milliseconds debounce) {
  core::NullLogger logger;
  auto folder = MakeFolder("monitor_bench_burst");
  Announcements seen;
  std::atomic<int> errors{0};
  auto m = StartMonitor(folder, debounce, logger, seen, errors);
  auto written = WriteShots(folder, files, std::chrono::milliseconds(0));
  auto last_write = std::chrono::steady_clock::now();
  bool complete = seen.WaitForCount(files, std::chrono::seconds(60));
  auto all_seen = std::chrono::steady_clock::now();
  // Waits three debounces so that duplicates arriving after the last first-announcement are still
  // counted.
  std::this_thread::sleep_for(debounce * 3);  // room for late duplicates
  m->StopMonitoring();
  auto times = seen.Times();
  std::size_t missing = 0;
  // Each path with no recorded announcement adds 1.
  for (const auto& [path, end] : written) missing += times.count(path) == 0;
  fs::remove_all(folder);

  std::printf("burst: %d files written back to back, debounce %lld ms\n", files,
              static_cast<long long>(debounce.count()));
  std::printf("  announced %zu, duplicates %zu, missing %zu, notifier errors %d\n", times.size(), seen.Duplicates(),
              missing, errors.load());
  if (complete) {
    std::printf("  last write to last announcement: %.1f ms\n",
                std::chrono::duration<double, std::milli>(all_seen - last_write).count());
  }
  // Notifier errors are printed but do not affect the exit code.
  return (missing == 0 && seen.Duplicates() == 0) ? 0 : 1;
}

}  // namespace

// A spacing argument is read only in latency mode. std::atoi gives 0 for text that is not a
// number.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int files = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::chrono::milliseconds debounce(argc > 3 ? std::atoi(argv[3]) : 100);
  if (mode == "latency") {
    return Latency(files, debounce, std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 5));
  }
  if (mode == "burst") return Burst(files, debounce);
  std::fprintf(stderr, "usage: %s latency|burst [files] [debounce_ms] [spacing_ms]\n", argv[0]);
  return 2;
}
