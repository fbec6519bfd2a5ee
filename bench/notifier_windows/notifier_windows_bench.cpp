// Delivery time of the Windows folder notifier against a bare ReadDirectoryChangesW loop.
//
//   notifier_windows_bench [files=500] [spacing_ms=5]
//     Moves `files` screenshots, one every `spacing_ms`, from a staging folder into a watched one
//     and takes for each the time from the end of its move to the arrival of its notification.
//     The baseline, run first on a folder of its own, is a thread blocked in a synchronous
//     ReadDirectoryChangesW on the folder's handle: the least any watcher on Windows does. Then
//     the same with platform::NewFolderNotifier (overlapped reads, its own thread, a queue).
//     Prints p50 and p99 of both, their ratios and the notifications that never came.
//
// The baseline calls Win32 itself, as it is what the notifier is measured against.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"
#include "platform/file_system.h"
#include "platform/folder_notifier.h"

namespace {

using namespace skelda;
namespace fs = std::filesystem;
using bench::NowMicros;
using bench::Percentile;

// "shot-<index>.png"; the index of such a name, or -1.
std::string ShotName(int index) { return "shot-" + std::to_string(index) + ".png"; }
int ShotIndex(const std::string& name) {
  if (name.rfind("shot-", 0) != 0 || name.size() < 10 || name.substr(name.size() - 4) != ".png") return -1;
  return std::atoi(name.c_str() + 5);
}

struct Run {
  std::vector<double> delays_ms;  // of the files whose notification came
  int missing = 0;
};

// Moves the shots into `watched`, with `arrived(index)` stamped by a watcher started before,
// and waits (at most 10 s after the last move) for every arrival. `stop` ends the watcher.
Run Measure(const fs::path& root, int files, int spacing_ms, std::vector<std::atomic<double>>& arrived,
            const std::function<void()>& stop) {
  const fs::path staging = root / "staging";
  const fs::path watched = root / "watched";
  // Changes are recorded from a watcher's first read on: give it time to issue that read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> moved(files);
  const std::string content(64 * 1024, 'p');
  for (int i = 0; i < files; ++i) {
    const fs::path staged = staging / ShotName(i);
    std::ofstream(staged, std::ios::binary) << content;
    fs::rename(staged, watched / ShotName(i));
    moved[i] = NowMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(spacing_ms));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_arrived = [&] {
    for (int i = 0; i < files; ++i) {
      if (arrived[i].load() < 0) return false;
    }
    return true;
  };
  while (!all_arrived() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  Run run;
  for (int i = 0; i < files; ++i) {
    const double at = arrived[i].load();
    if (at < 0) {
      ++run.missing;
    } else {
      run.delays_ms.push_back((at > moved[i] ? at - moved[i] : 0) / 1000.0);
    }
  }
  return run;
}

fs::path FreshRoot(const std::string& name) {
  const fs::path root = fs::temp_directory_path() / name;
  fs::remove_all(root);
  fs::create_directories(root / "staging");
  fs::create_directories(root / "watched");
  return root;
}

// A thread blocked in ReadDirectoryChangesW, stamping each file added or moved in.
Run Baseline(int files, int spacing_ms) {
  const fs::path root = FreshRoot("skelda-notifier-bench-baseline");
  std::vector<std::atomic<double>> arrived(files);
  for (auto& a : arrived) a = -1;
  HANDLE folder = CreateFileW((root / "watched").wstring().c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the watched folder\n");
    std::exit(1);
  }
  std::atomic<bool> stopping{false};
  std::thread watcher([&] {
    alignas(DWORD) static char buffer[64 * 1024];
    while (!stopping) {
      DWORD bytes = 0;
      if (!ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                                 &bytes, nullptr, nullptr)) {
        return;
      }
      const double now = NowMicros();
      for (DWORD offset = 0; bytes > 0;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + offset);
        if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
          std::string name;
          for (DWORD k = 0; k < info->FileNameLength / sizeof(WCHAR); ++k) name += static_cast<char>(info->FileName[k]);
          const int index = ShotIndex(name);
          double unset = -1;
          if (index >= 0 && index < files) arrived[index].compare_exchange_strong(unset, now);
        }
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
      }
    }
  });
  Run run = Measure(root, files, spacing_ms, arrived, [&] {
    stopping = true;
    // One more file wakes the blocked read so that the thread sees the flag.
    std::ofstream(root / "watched" / "stop.txt") << "stop";
  });
  watcher.join();
  CloseHandle(folder);
  fs::remove_all(root);
  return run;
}

// platform::NewFolderNotifier, stamping each created entry its consumer takes.
Run Notifier(int files, int spacing_ms) {
  const fs::path root = FreshRoot("skelda-notifier-bench-notifier");
  std::vector<std::atomic<double>> arrived(files);
  for (auto& a : arrived) a = -1;
  auto notifier = platform::NewFolderNotifier();
  if (!notifier.ok() || !(*notifier)->Watch(platform::Utf8Path(root / "watched")).ok()) {
    std::fprintf(stderr, "cannot watch the folder\n");
    std::exit(1);
  }
  std::thread consumer([&] {
    while (auto next = (*notifier)->Next()) {
      const double now = NowMicros();
      const auto* event = std::get_if<platform::FolderEvent>(&*next);
      if (event == nullptr || !event->created) continue;
      const int index = ShotIndex(platform::Utf8Path(platform::NativePath(event->path).filename()));
      double unset = -1;
      if (index >= 0 && index < files) arrived[index].compare_exchange_strong(unset, now);
    }
  });
  Run run = Measure(root, files, spacing_ms, arrived, [&] { (*notifier)->Close(); });
  consumer.join();
  notifier->reset();  // lets go of the folder's handle
  fs::remove_all(root);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 500;
  const int spacing_ms = argc > 2 ? std::atoi(argv[2]) : 5;
  if (files <= 0 || spacing_ms < 0) {
    std::fprintf(stderr, "usage: notifier_windows_bench [files=500] [spacing_ms=5]\n");
    return 2;
  }
  const Run baseline = Baseline(files, spacing_ms);
  const Run notifier = Notifier(files, spacing_ms);
  if (baseline.delays_ms.empty() || notifier.delays_ms.empty()) {
    std::fprintf(stderr, "no notification arrived (baseline missing %d, notifier missing %d)\n", baseline.missing,
                 notifier.missing);
    return 1;
  }
  const double b50 = Percentile(baseline.delays_ms, 0.5), b99 = Percentile(baseline.delays_ms, 0.99);
  const double n50 = Percentile(notifier.delays_ms, 0.5), n99 = Percentile(notifier.delays_ms, 0.99);
  std::printf("%d files, one every %d ms, moved into the watched folder\n", files, spacing_ms);
  std::printf("baseline (ReadDirectoryChangesW loop): p50 %.3f ms  p99 %.3f ms  missing %d\n", b50, b99,
              baseline.missing);
  std::printf("notifier (platform::NewFolderNotifier): p50 %.3f ms  p99 %.3f ms  missing %d\n", n50, n99,
              notifier.missing);
  std::printf("ratio notifier/baseline: p50 %.2f  p99 %.2f\n", n50 / b50, n99 / b99);
  return notifier.missing == 0 && baseline.missing == 0 ? 0 : 1;
}
