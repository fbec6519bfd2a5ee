// AppHarness: one App for the App's suites, started on a data folder and
// driven over its bound methods the way the page drives it, with the events
// to the page recorded. Set `services` before Start; Stop (or the
// destructor) shuts the App down. Start may follow a Stop: the bound methods
// then reach the new App only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "bridge/registry.h"
#include "fakes/recording_event_sink.h"
#include "fakes/remote_control_service.h"
#include "fakes/temp_dir.h"
#include "net/ws_client.h"

namespace skelda::testing {

// An overlay page on the App's overlay server at `port`: its WebSocket, past
// the first fullState; null when it could not connect.
inline std::shared_ptr<net::WebSocketConnection> OpenOverlayPage(std::uint16_t port) {
  auto url = net::ParseWebSocketUrl("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  net::WebSocketDialOptions options;
  options.handshake_timeout = std::chrono::seconds(5);
  options.proxy_from_environment = false;
  net::DialFailure failure;
  auto page = net::DialWebSocket(*url, options, nullptr, failure);
  if (!page) return nullptr;
  auto first = page->Read();
  if (!first.ok() || core::Json::parse(*first, nullptr, false).value("type", "") != "fullState") return nullptr;
  return page;
}

class AppHarness {
 public:
  explicit AppHarness(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  ~AppHarness() { Stop(); }

  void Start() {
    registry_ = bridge::Registry();
    app_ = std::make_unique<app::App>(data_dir_, services);
    app_->BindMethods(registry_);
    app_->Startup(&events);
  }
  void Stop() {
    if (app_) app_->Shutdown();
    app_.reset();
  }
  // The running App, for what the page cannot reach (its log, the map link).
  app::App& app() { return *app_; }
  core::Result<core::Json> Call(const std::string& method, core::Json args = core::Json::array()) {
    return registry_.Call(method, args);
  }
  // Whether the application log holds a line of that level and text.
  bool Logged(const std::string& level, const std::string& message) {
    const core::Json logs = *Call("GetLogs");
    for (const auto& entry : logs) {
      if (entry["level"] == level && entry["message"] == message) return true;
    }
    return false;
  }

  app::AppServices services;
  RecordingEventSink events;

 private:
  const std::string data_dir_;
  bridge::Registry registry_;
  std::unique_ptr<app::App> app_;
};

// AppOnWebMapTest: the fixture of the suites whose App runs the integration
// against a web-map remote-control stand-in. The data folder is also HOME and
// holds the quest records; the screenshot folder is `shots_`; the clock is the
// wall clock. A suite's SetUp adds its own services after this one.
class AppOnWebMapTest : public ::testing::Test {
 protected:
  explicit AppOnWebMapTest(const std::string& shots_folder = "shots") : shots_(dir_.File(shots_folder)) {}

  void SetUp() override {
    ASSERT_TRUE(remote_.Start().ok());
    setenv("HOME", dir_.path().c_str(), 1);
    std::filesystem::create_directories(shots_);
    app_.services.clock = &core::SystemClock();
    app_.services.endpoints.webmap_remote_url = remote_.Url();
    app_.services.quest_storage_folder = dir_.path();
  }
  void TearDown() override {
    app_.Stop();
    remote_.Stop();
  }
  // config.json: remote ID AB12, the screenshot folder, no game logs and a
  // 50 ms debounce, with `extra` on top.
  void WriteConfig(core::Json extra = core::Json::object()) {
    core::Json c{{"remoteId", "AB12"}, {"screenshotDir", shots_}, {"logsDir", dir_.File("no-logs")},
                 {"monitorOptions", {{"debounceTimeMs", 50}}}};
    c.update(extra);
    dir_.Write("config.json", c.dump());
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", nullptr};
  const std::string shots_;
  RemoteControlService remote_;
  AppHarness app_{dir_.path()};
};

}  // namespace skelda::testing
