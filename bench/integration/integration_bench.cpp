// End-to-end overhead of the integration: from the end of a screenshot's
// write (into a temporary folder watched by the real monitor through inotify,
// on the system clock) to the arrival of its playerPosition command at the
// remote-control stand-in over a real WebSocket, minus the configured
// debounce.
//
//   integration_bench [shots=200] [debounce_ms=100] [spacing_ms=20]
//
// Side by side, the baseline: the bare folder notifier feeding one timer per
// file, whose expiry sends a prepared command over a plain WebSocket
// connection to the same stand-in and deletes the file (the least any
// debounced forwarder does). Prints p50 and p99 of both, their ratios, and
// the CPU time (user + system) per screenshot of each run; the
// stand-in runs in the same process, so both CPU figures include it.
//
// A third run goes through the whole application as a user's screenshot
// travels in a headless run: the App started on a data folder (overlay
// server, services, relays to the page, the log), the loopback bridge with a
// page connected that reads every event, and the integration started over the
// bridge's StartIntegration.
//
// The three run side by side, each on its own folder, and take turns in
// blocks of 25 screenshots, so that a change of the machine's pace during the
// run falls on all three alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bridge/loopback.h"
#include "bridge/registry.h"
#include "common/screenshots.h"
#include "common/stats.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/logger.h"
#include "fakes/remote_control_service.h"
#include "integration/integration.h"
#include "monitor/screenshot_monitor.h"
#include "net/ws_client.h"
#include "platform/folder_notifier.h"
#include "platform/process.h"

namespace {

using namespace skelda;
using bench::ShotName;
using bench::WriteShot;
using SteadyTime = std::chrono::steady_clock::time_point;
namespace fs = std::filesystem;

// The folder's name gives the shots their map ("woods").
fs::path MakeFolder(const char* name) {
  auto folder = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(platform::CurrentProcessId())) / "woods";
  fs::remove_all(folder.parent_path());
  fs::create_directories(folder);
  return folder;
}


// The index written into a shot's name (its x).
int IndexOf(const std::string& path) {
  auto at = path.rfind("]_");
  return at == std::string::npos ? -1 : std::atoi(path.c_str() + at + 2);
}


// The files still in `folder` once its deletions had a moment to finish: the
// command of the last shot can arrive just before its file is deleted.
std::size_t FilesLeft(const fs::path& folder) {
  std::size_t left = 0;
  for (int tries = 0; tries < 100; ++tries) {
    left = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return left;
}

struct Run {
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t measured = 0;
  double cpu_ms_per_shot = 0;
};

// What one forwarder's blocks gathered.
struct Samples {
  std::vector<double> overheads_ms;
  double cpu_seconds = 0;
  int shots = 0;

  Run Figures() const {
    Run run;
    run.measured = overheads_ms.size();
    run.cpu_ms_per_shot = shots > 0 ? cpu_seconds * 1000 / shots : 0;
    if (overheads_ms.empty()) return run;
    run.p50_ms = bench::Percentile(overheads_ms, 0.50);
    run.p99_ms = bench::Percentile(overheads_ms, 0.99);
    return run;
  }
};

// The shots numbered [first, first + count) at the stand-in on `connection`:
// when each arrived.
std::map<int, SteadyTime> Arrivals(const testing::RemoteControlService& service, int connection, int first, int count) {
  std::map<int, SteadyTime> arrived;
  for (const auto& message : service.Messages()) {
    if (message.connection != connection) continue;
    auto json = core::Json::parse(message.text, nullptr, false);
    if (!json.is_object() || json.value("type", "") != "command") continue;
    const auto& data = json["data"];
    if (data.value("type", "") != "playerPosition") continue;
    int index = static_cast<int>(data["position"].value("x", -1.0));
    if (index >= first && index < first + count) arrived.emplace(index, message.at);
  }
  return arrived;
}

// Writes the shots numbered [first, first + count) `spacing` apart into
// `folder`, waits for their commands at the stand-in on `connection`, and adds
// their overheads and the process's CPU time to `samples`.
void MeasureBlock(const fs::path& folder, int first, int count, std::chrono::milliseconds debounce,
                  std::chrono::milliseconds spacing, const testing::RemoteControlService& service, int connection,
                  Samples& samples) {
  std::vector<SteadyTime> written(count);
  double cpu_before = platform::ProcessCpuSeconds();
  for (int i = 0; i < count; ++i) {
    written[i] = WriteShot((folder / ShotName(first + i)).string());
    std::this_thread::sleep_for(spacing);
  }
  // The last commands are due a debounce after the last write: waiting that
  // long before counting keeps the counting off the processor while they travel.
  std::this_thread::sleep_for(debounce * 2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto arrived = Arrivals(service, connection, first, count);
  while (static_cast<int>(arrived.size()) < count && std::chrono::steady_clock::now() < deadline) {
    service.WaitForMessages(service.Messages().size() + 1, std::chrono::milliseconds(100));
    arrived = Arrivals(service, connection, first, count);
  }
  samples.cpu_seconds += platform::ProcessCpuSeconds() - cpu_before;
  samples.shots += count;
  for (const auto& [index, at] : arrived) {
    samples.overheads_ms.push_back(std::chrono::duration<double, std::milli>(at - written[index - first] - debounce).count());
  }
}

// The baseline forwarder.
class BareForwarder {
 public:
  BareForwarder(const fs::path& folder, std::chrono::milliseconds debounce, const std::string& url)
      : debounce_(debounce) {
    net::DialFailure failure;
    auto parsed = net::ParseWebSocketUrl(url);
    conn_ = parsed.ok() ? net::DialWebSocket(*parsed, {}, nullptr, failure) : nullptr;
    auto notifier = platform::NewFolderNotifier();
    if (!conn_ || !notifier.ok() || !(*notifier)->Watch(folder.string()).ok()) {
      std::fprintf(stderr, "baseline cannot start\n");
      std::exit(1);
    }
    notifier_ = *notifier;
    reader_ = std::thread([this] { Run(); });
  }
  ~BareForwarder() {
    notifier_->Close();
    reader_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& [path, timer] : timers_) timer->Stop();
    }
    conn_->Close(1000);
  }

 private:
  void Run() {
    while (auto next = notifier_->Next()) {
      auto* event = std::get_if<platform::FolderEvent>(&*next);
      if (event == nullptr || event->other || !monitor::IsSupportedScreenshotFile(event->path)) continue;
      std::lock_guard lock(mutex_);
      auto& timer = timers_[event->path];
      if (timer) timer->Stop();
      timer = core::SystemClock().AfterFunc(debounce_, [this, path = event->path] { Forward(path); });
    }
  }
  void Forward(const std::string& path) {
    char command[160];
    std::snprintf(command, sizeof(command),
                  "{\"sessionID\":\"AB12\",\"type\":\"command\",\"data\":{\"type\":\"playerPosition\",\"map\":"
                  "\"woods\",\"position\":{\"x\":%d,\"y\":4.25,\"z\":-310.75},\"rotation\":90.0}}\n",
                  IndexOf(path));
    (void)conn_->WriteText(command);
    ::unlink(path.c_str());
  }

  std::chrono::milliseconds debounce_;
  std::shared_ptr<net::WebSocketConnection> conn_;
  std::shared_ptr<platform::FolderNotifier> notifier_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<core::Timer>> timers_;
  std::thread reader_;
};

// The App in a headless run with a page on its loopback bridge reading every event.
class HeadlessApp {
 public:
  HeadlessApp(const fs::path& folder, std::chrono::milliseconds debounce, const std::string& remote_url)
      : data_(folder.parent_path() / "data") {
    fs::create_directories(data_);
    config::Config cfg = config::CreateDefaultConfig();
    cfg.remote_id = "AB12";
    cfg.screenshot_dir = folder.string();
    cfg.logs_dir = (data_ / "no-logs").string();
    cfg.monitor_options.debounce_time_ms = debounce.count();
    cfg.position_update_throttle_ms = 0;  // every shot is sent
    cfg.update_settings.enable_auto_check = false;
    (void)config::WriteConfigFile((data_ / "config.json").string(), *config::Serialize(cfg));
    app::AppServices services;
    services.endpoints.webmap_remote_url = remote_url;
    services.quest_storage_folder = data_.string();
    app_ = std::make_unique<app::App>(data_.string(), services);
    app_->BindMethods(registry_);
    auto bridge = bridge::LoopbackBridge::Start(registry_, "127.0.0.1:0", bridge::BridgeToken(), nullptr, 0);
    if (!bridge.ok()) {
      std::fprintf(stderr, "%s\n", bridge.error().message().c_str());
      std::exit(1);
    }
    bridge_ = *bridge;
    // The page: the bridge's WebSocket, read to the end like the user interface does.
    std::string url = bridge_->Url();
    url.replace(0, 4, "ws");
    url.replace(url.find("/?token="), 8, "/bridge?token=");
    net::DialFailure failure;
    auto parsed = net::ParseWebSocketUrl(url);
    page_ = parsed.ok() ? net::DialWebSocket(*parsed, {}, nullptr, failure) : nullptr;
    if (!page_) {
      std::fprintf(stderr, "the page cannot connect to the bridge\n");
      std::exit(1);
    }
    reader_ = std::thread([this] {
      while (page_->Read().ok()) {
      }
    });
    app_->Startup(bridge_.get());
    if (auto started = registry_.Call("StartIntegration", core::Json::array()); !started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      std::exit(1);
    }
  }
  ~HeadlessApp() {
    app_->Shutdown();
    page_->Close(1000);
    reader_.join();
    bridge_->Stop();
    app_.reset();
  }

 private:
  const fs::path data_;
  bridge::Registry registry_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<bridge::LoopbackBridge> bridge_;
  std::shared_ptr<net::WebSocketConnection> page_;
  std::thread reader_;
};

void Print(const char* name, const Run& run, int shots) {
  std::printf("  %-28s p50 %.3f ms  p99 %.3f ms  cpu %.3f ms/shot  (%zu of %d arrived)\n", name, run.p50_ms,
              run.p99_ms, run.cpu_ms_per_shot, run.measured, shots);
}

}  // namespace

int main(int argc, char** argv) {
  int shots = argc > 1 ? std::atoi(argv[1]) : 200;
  std::chrono::milliseconds debounce(argc > 2 ? std::atoi(argv[2]) : 100);
  std::chrono::milliseconds spacing(argc > 3 ? std::atoi(argv[3]) : 20);
  if (shots <= 0) {
    std::fprintf(stderr, "usage: %s [shots] [debounce_ms] [spacing_ms]\n", argv[0]);
    return 2;
  }

  testing::RemoteControlService service;
  if (!service.Start().ok()) return 1;

  auto base_folder = MakeFolder("integration-bench-baseline");
  auto folder = MakeFolder("integration-bench");
  auto app_folder = MakeFolder("integration-bench-app");
  Samples base_samples, run_samples, app_samples;
  std::size_t left = 0;
  std::size_t app_left = 0;
  {
    BareForwarder baseline(base_folder, debounce, service.Url());
    if (!service.WaitForAccepted(1)) {
      std::fprintf(stderr, "the baseline did not connect\n");
      return 1;
    }
    config::Config cfg = config::CreateDefaultConfig();
    cfg.remote_id = "AB12";
    cfg.screenshot_dir = folder.string();
    cfg.monitor_options.debounce_time_ms = debounce.count();
    cfg.position_update_throttle_ms = 0;  // every shot is sent
    core::NullLogger logger;
    auto integration = integration::Integration::New(cfg, logger, core::SystemClock(), service.Url());
    if (auto started = integration->Initialize(); !started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      return 1;
    }
    if (!service.WaitForAccepted(2)) {
      std::fprintf(stderr, "the integration did not connect\n");
      return 1;
    }
    HeadlessApp headless(app_folder, debounce, service.Url());
    if (!service.WaitForAccepted(3)) {
      std::fprintf(stderr, "the application did not connect\n");
      return 1;
    }
    // Turns, in blocks; the pause lets the last block's deletions settle.
    constexpr int kBlock = 25;
    const auto pause = debounce * 2;
    for (int first = 0; first < shots; first += kBlock) {
      const int count = std::min(kBlock, shots - first);
      MeasureBlock(base_folder, first, count, debounce, spacing, service, 1, base_samples);
      std::this_thread::sleep_for(pause);
      MeasureBlock(folder, first, count, debounce, spacing, service, 2, run_samples);
      std::this_thread::sleep_for(pause);
      MeasureBlock(app_folder, first, count, debounce, spacing, service, 3, app_samples);
      std::this_thread::sleep_for(pause);
    }
    left = FilesLeft(folder);
    app_left = FilesLeft(app_folder);
    (void)integration->Shutdown();
  }
  for (const auto& f : {base_folder, folder, app_folder}) fs::remove_all(f.parent_path());
  service.Stop();
  const Run base = base_samples.Figures();
  const Run run = run_samples.Figures();
  const Run through_app = app_samples.Figures();

  std::printf("integration: %d screenshots, debounce %lld ms, one every %lld ms\n", shots,
              static_cast<long long>(debounce.count()), static_cast<long long>(spacing.count()));
  Print("baseline (notifier + timer):", base, shots);
  Print("integration:", run, shots);
  if (base.p50_ms > 0 && base.p99_ms > 0 && base.cpu_ms_per_shot > 0) {
    std::printf("  ratio integration/baseline:  p50 %.2f  p99 %.2f  cpu %.2f\n", run.p50_ms / base.p50_ms,
                run.p99_ms / base.p99_ms, run.cpu_ms_per_shot / base.cpu_ms_per_shot);
  }
  Print("application (headless):", through_app, shots);
  if (base.p50_ms > 0 && base.p99_ms > 0 && base.cpu_ms_per_shot > 0) {
    std::printf("  ratio application/baseline:  p50 %.2f  p99 %.2f  cpu %.2f\n", through_app.p50_ms / base.p50_ms,
                through_app.p99_ms / base.p99_ms, through_app.cpu_ms_per_shot / base.cpu_ms_per_shot);
  }
  std::printf("  screenshots left undeleted: %zu (integration), %zu (application)\n", left, app_left);
  const auto all = static_cast<std::size_t>(shots);
  return run.measured == all && through_app.measured == all && left == 0 && app_left == 0 ? 0 : 1;
}
