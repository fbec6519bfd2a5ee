/*
 * Tests how OpenMapWindow starts the App's own executable as a map-window child. The fixture's
 * start_process records every attempt and either fails with spawn_error_ or hands back a FakeChild
 * that the test ends. The App keeps one child at a time, starts a new one once it exits, kills it
 * at shutdown and refuses after that. When the start fails, it opens the map site in the browser
 * instead.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "bridge/registry.h"
#include "common/eventually.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

using core::Json;

// A child that runs until it exits or is killed.
class FakeChild final : public platform::ChildProcess {
 public:
  void Wait() override {
    std::unique_lock lock(mutex_);
    // Blocks until Exit or Kill has ended the child.
    ended_cv_.wait(lock, [this] { return ended_; });
  }
  void Kill() override { End(true); }
  long Id() const override { return 0; }
  void Exit() { End(false); }
  bool killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
  }

 private:
  void End(bool killed) {
    std::lock_guard lock(mutex_);
    // Only the first end decides how the child ended: Exit followed by Kill leaves killed false.
    if (!ended_) killed_ = killed;
    ended_ = true;
    ended_cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  bool killed_ = false;
};

class OpenMapWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("config.json", R"({"remoteId":"AB12"})");
    services_.clock = &core::SystemClock();
    services_.endpoints.webmap_site_url = "https://map.test";
    services_.executable_path = "/opt/skelda/skelda";
    services_.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return core::Status::Ok();
    };
    // Every attempt is recorded, failed ones included; a set spawn_error_ makes the attempt fail
    // with no child created.
    services_.start_process = [this](const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment)
        -> core::Result<std::shared_ptr<platform::ChildProcess>> {
      std::lock_guard lock(mutex_);
      starts_.push_back(Start{executable, arguments, environment});
      if (spawn_error_) return core::Error(*spawn_error_);
      children_.push_back(std::make_shared<FakeChild>());
      return std::shared_ptr<platform::ChildProcess>(children_.back());
    };
  }
  std::unique_ptr<App> Make() {
    auto app = std::make_unique<App>(dir_.path(), services_);
    app->BindMethods(registry_);
    app->Startup(&events_);
    return app;
  }
  core::Status Open() {
    auto answer = registry_.Call("OpenMapWindow", Json::array());
    if (!answer.ok()) return answer.error();
    return core::Status::Ok();
  }
  int Count(const std::string& message) {
    int n = 0;
    const Json logs = *registry_.Call("GetLogs", Json::array());
    // Adds each comparison's bool, so every exact match counts as 1.
    for (const auto& entry : logs) n += entry["message"] == message;
    return n;
  }
  std::size_t Starts() {
    std::lock_guard lock(mutex_);
    return starts_.size();
  }
  std::shared_ptr<FakeChild> Child(std::size_t i) {
    std::lock_guard lock(mutex_);
    // at() throws if fewer children were started than asked for.
    return children_.at(i);
  }

  struct Start {
    std::string executable;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  testing::TempDir dir_;
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  // Cleared, leaving config.json's AB12 as the only remote ID in play for --remote-id.
  testing::ScopedEnv remote_env_{"TARKOV_REMOTE_ID", nullptr};
  AppServices services_;
  bridge::Registry registry_;
  testing::RecordingEventSink events_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<Start> starts_;
  std::vector<std::shared_ptr<FakeChild>> children_;
  std::optional<std::string> spawn_error_;
};

TEST_F(OpenMapWindowTest, KeepsOneChildUntilItEndsAndEndsItAtShutdown) {
  // A marker variable used to check that the App's environment is passed on to the child.
  testing::ScopedEnv marker("SKELDA_MAP_WINDOW_TEST", "passed on");
  // Asking for port 0 lets the system choose. The child must receive the port actually taken,
  // exactly once.
  testing::ScopedEnv asked_port("SKELDA_OVERLAY_PORT", "0");  // the child must hear the port really taken
  auto app = Make();
  ASSERT_TRUE(Open().ok());
  ASSERT_TRUE(Open().ok());
  // The second Open starts nothing and logs "already open" instead.
  ASSERT_EQ(Starts(), 1u);
  EXPECT_EQ(Count("Opened party map window"), 1);
  EXPECT_EQ(Count("Map window is already open"), 1);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(starts_[0].executable, "/opt/skelda/skelda");
    EXPECT_EQ(starts_[0].arguments, (std::vector<std::string>{"--map-window", "--remote-id=AB12"}));
    EXPECT_NE(std::find(starts_[0].environment.begin(), starts_[0].environment.end(),
                        "SKELDA_MAP_WINDOW_TEST=passed on"),
              starts_[0].environment.end());
    const auto& environment = starts_[0].environment;
    ASSERT_NE(app->OverlayPort(), 0);
    EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                            [](const std::string& e) { return e.rfind("SKELDA_OVERLAY_PORT=", 0) == 0; }),
              1);
    EXPECT_NE(std::find(environment.begin(), environment.end(),
                        "SKELDA_OVERLAY_PORT=" + std::to_string(app->OverlayPort())),
              environment.end());
    // No browser fallback happens while the child starts successfully.
    EXPECT_TRUE(opened_.empty());
  }

  // The user closed it: the next call starts a new one.
  Child(0)->Exit();
  // The App notices the exit asynchronously, so Open is retried until a second start is recorded.
  ASSERT_TRUE(testing::Eventually([&] {
    EXPECT_TRUE(Open().ok());
    return Starts() == 2u;
  }));
  // The child that exited by itself was never killed.
  EXPECT_FALSE(Child(0)->killed());

  app->Shutdown();
  // Shutdown kills the running child, and any later Open is refused without starting one.
  EXPECT_TRUE(Child(1)->killed());
  // None is started once the application is going.
  EXPECT_FALSE(Open().ok());
  EXPECT_EQ(Starts(), 2u);
}

TEST_F(OpenMapWindowTest, FallsBackToTheBrowserWhenTheChildCannotStart) {
  spawn_error_ = "start /opt/skelda/skelda: no such file or directory";
  auto app = Make();
  // Open still succeeds: the failure is logged and the browser fallback runs.
  ASSERT_TRUE(Open().ok());
  EXPECT_EQ(Count("Failed to spawn map window: start /opt/skelda/skelda: no such file or directory"), 1);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://map.test/?connection=AB12"}));
}

}  // namespace
}  // namespace skelda::app
