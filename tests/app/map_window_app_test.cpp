#include "app/map_window_app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/eventually.h"
#include "fakes/fake_window_geometry.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

using core::Json;
using mapwindow::Rect;
using namespace std::chrono_literals;

class RecordingShell final : public MapWindowShell {
 public:
  void Show() override { Record("show"); }
  void SetAlwaysOnTop(bool on_top) override { Record(on_top ? "on top" : "not on top"); }
  void RunScript(const std::string& script) override { Record("script " + script); }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class MapWindowAppTest : public ::testing::Test {
 protected:
  std::unique_ptr<MapWindowApp> Make(mapwindow::State state, std::string path = "") {
    MapWindowOptions options;
    options.remote_id = "AB12";
    options.map_name = "woods";
    options.overlay_port = 45555;
    options.clock = &clock_;
    options.print = [this](const std::string& line) {
      std::lock_guard lock(printed_mutex_);
      printed_.push_back(line);
    };
    auto app = std::make_unique<MapWindowApp>(options, mapwindow::Store(path.empty() ? StateFile() : path), state,
                                              geometry_);
    app->BindMethods(registry_);
    return app;
  }
  std::string StateFile() const { return dir_.File("Skelda/mapwindow.json"); }
  Json Saved() const { return Json::parse(dir_.Read("Skelda/mapwindow.json"), nullptr, false); }
  std::vector<std::string> Printed() {
    std::lock_guard lock(printed_mutex_);
    return printed_;
  }
  static mapwindow::State Pinned(std::optional<Rect> placement = std::nullopt) {
    mapwindow::State state = mapwindow::DefaultState();
    mapwindow::Normalize(state);
    state.placement = placement;
    return state;
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
  testing::FakeWindowGeometry geometry_;
  RecordingShell shell_;
  bridge::Registry registry_;
  std::mutex printed_mutex_;
  std::vector<std::string> printed_;
};

TEST_F(MapWindowAppTest, RestoresOntoTheMonitorShowsPinnedAndSavesWhatTheUserMoves) {
  // Half off the right edge of the only work area: slid back inside at its size.
  auto app = Make(Pinned(Rect{1500, 100, 800, 600}));
  app->Startup(&shell_);
  const Rect restored{1120, 100, 800, 600};
  EXPECT_EQ(geometry_.Sets(), (std::vector<Rect>{restored, restored}));  // placed, and again once visible
  EXPECT_EQ(shell_.Calls(), (std::vector<std::string>{"show", "on top"}));
  EXPECT_TRUE(Printed().empty());

  geometry_.Move(Rect{300, 200, 640, 480});
  clock_.AdvanceAndRun(1s);
  ASSERT_TRUE(clock_.WaitForWaiters(2));  // the next reading and the debounced save
  clock_.AdvanceAndRun(500ms);
  const Json moved{{"x", 300}, {"y", 200}, {"w", 640}, {"h", 480}};
  ASSERT_TRUE(testing::Eventually([&] {
    const Json saved = Saved();
    return saved.is_object() && saved.value("placement", Json()) == moved;
  }));
  EXPECT_EQ(Saved()["pinned"], true);

  // Closed while minimised: the last saved placement stays.
  geometry_.SetIconic(true);
  geometry_.Move(Rect{-32000, -32000, 160, 28});
  EXPECT_FALSE(app->BeforeClose());
  app->Shutdown();
  EXPECT_EQ(Saved()["placement"], moved);
}

TEST_F(MapWindowAppTest, PlacementProblemsArePrintedAndTheWindowStillShows) {
  struct Case {
    const char* name;
    bool has_window;
    bool has_monitors;
    std::optional<Rect> saved;
    std::vector<Rect> sets;
    std::vector<std::string> printed;
  } cases[] = {
      {"no window", false, true, Rect{10, 10, 300, 300}, {},
       {"map window: placement skipped: mapwindow: no window with class \"Skelda.MapWindow\" in process 1"}},
      {"no monitors: the saved placement unclamped", true, false, Rect{5000, 10, 300, 300},
       {Rect{5000, 10, 300, 300}, Rect{5000, 10, 300, 300}},
       {"map window: monitors unavailable, restoring unclamped: mapwindow: no monitors enumerated"}},
      {"no monitors and nothing saved", true, false, std::nullopt, {},
       {"map window: monitors unavailable, restoring unclamped: mapwindow: no monitors enumerated"}},
      {"nothing saved: 500 x 500 centred", true, true, std::nullopt,
       {Rect{710, 270, 500, 500}, Rect{710, 270, 500, 500}}, {}},
  };
  for (const auto& c : cases) {
    testing::FakeWindowGeometry geometry;
    geometry.SetHasWindow(c.has_window);
    if (!c.has_monitors) geometry.SetMonitors(std::nullopt);
    RecordingShell shell;
    std::vector<std::string> printed;
    MapWindowOptions options;
    options.clock = &clock_;
    options.print = [&](const std::string& line) { printed.push_back(line); };
    MapWindowApp app(options, mapwindow::Store(StateFile()), Pinned(c.saved), geometry);
    app.Startup(&shell);
    EXPECT_EQ(geometry.Sets(), c.sets) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(shell.Calls(), (std::vector<std::string>{"show", "on top"})) << c.name;
    if (!c.has_window) {
      auto bounds = app.GetResizeBounds();
      EXPECT_FALSE(bounds.ok()) << c.name;
    }
    app.Shutdown();
  }
}

TEST_F(MapWindowAppTest, PinToggleAppliesAndSavesAndSurvivesAFailedSave) {
  auto app = Make(Pinned());
  app->Startup(&shell_);
  EXPECT_EQ(*registry_.Call("ToggleAlwaysOnTop", Json::array()), false);
  EXPECT_EQ(*registry_.Call("GetPinned", Json::array()), false);
  EXPECT_EQ(shell_.Calls().back(), "not on top");
  EXPECT_EQ(Saved()["pinned"], false);
  EXPECT_EQ(Saved()["overlayDefaultsApplied"], true);

  // A store that cannot write: the new pin state holds in memory, the failure is printed.
  dir_.Write("file", "x");
  auto stuck = Make(Pinned(), dir_.File("file/mapwindow.json"));
  stuck->Startup(&shell_);
  EXPECT_FALSE(stuck->ToggleAlwaysOnTop());
  EXPECT_FALSE(stuck->GetPinned());
  ASSERT_FALSE(Printed().empty());
  EXPECT_EQ(Printed().back().rfind("map window: could not save state: ", 0), 0u) << Printed().back();
  stuck->Shutdown();
  app->Shutdown();
}

TEST_F(MapWindowAppTest, AppearanceWithSequenceNumbers) {
  auto app = Make(Pinned());
  auto set = [&](Json appearance, std::int64_t sequence) {
    return registry_.Call("SetAppearance", Json::array({appearance, sequence}));
  };
  EXPECT_EQ(*registry_.Call("GetAppearance", Json::array()),
            (Json{{"shape", "square"}, {"opacity", 100}, {"sequence", 0}, {"hideHud", false}, {"followPlayer", false}}));

  auto five = set({{"shape", "circle"}, {"opacity", 23}, {"hideHud", true}, {"followPlayer", true}}, 5);
  ASSERT_TRUE(five.ok()) << five.error().message();
  const Json accepted{{"shape", "circle"}, {"opacity", 25}, {"sequence", 5}, {"hideHud", true}, {"followPlayer", true}};
  EXPECT_EQ(*five, accepted);
  const std::string file = dir_.Read("Skelda/mapwindow.json");
  EXPECT_EQ(Saved()["shape"], "circle");
  EXPECT_EQ(Saved()["opacity"], 25);

  // An older request that arrives late changes and saves nothing.
  EXPECT_EQ(*set({{"shape", "square"}, {"opacity", 80}}, 3), accepted);
  EXPECT_EQ(dir_.Read("Skelda/mapwindow.json"), file);

  // The same sequence again is accepted; shapes and opacities are made effective.
  EXPECT_EQ(*set({{"shape", "triangle"}, {"opacity", 7}}, 5),
            (Json{{"shape", "square"}, {"opacity", 20}, {"sequence", 5}, {"hideHud", false}, {"followPlayer", false}}));

  // Malformed requests are refused.
  EXPECT_FALSE(set({{"shape", 3}}, 6).ok());
  EXPECT_FALSE(registry_.Call("SetAppearance", Json::array({Json::object(), "six"})).ok());

  // A failed save is returned and changes nothing.
  dir_.Write("file", "x");
  auto stuck = Make(Pinned(), dir_.File("file/mapwindow.json"));
  EXPECT_FALSE(stuck->SetAppearance(Appearance{"circle", 50, 0, true, false}, 1).ok());
  EXPECT_EQ(stuck->GetAppearance().shape, "square");
  EXPECT_EQ(stuck->GetAppearance().sequence, 0);
}

TEST_F(MapWindowAppTest, FramesTheProxiedWebMapOnTheOverlayServer) {
  auto app = Make(Pinned());
  app->Startup(&shell_);
  app->DomReady();
  EXPECT_EQ(shell_.Calls().back(),
            "script document.getElementById(\"map-frame\").src = \"http://localhost:45555/map/woods?connection=AB12\";");
  // A page on the loopback bridge asks for the same address.
  EXPECT_EQ(*registry_.Call("GetFrameAddress", Json::array()), "http://localhost:45555/map/woods?connection=AB12");

  MapWindowOptions bare;
  bare.clock = &clock_;
  bare.overlay_port = 44444;
  MapWindowApp defaults(bare, mapwindow::Store(StateFile()), Pinned(), geometry_);
  EXPECT_EQ(defaults.FrameAddress(), "http://localhost:44444/map/customs");
  MapWindowOptions quoted = bare;
  quoted.map_name = "a\"b</script>";
  MapWindowApp odd(quoted, mapwindow::Store(StateFile()), Pinned(), geometry_);
  RecordingShell shell;
  odd.Startup(&shell);
  odd.DomReady();
  EXPECT_EQ(shell.Calls().back(),
            "script document.getElementById(\"map-frame\").src = \"http://localhost:44444/map/a\\\"b</script>\";");
  odd.Shutdown();
  app->Shutdown();
}

TEST_F(MapWindowAppTest, CircleResizeThroughTheBoundMethods) {
  auto app = Make(Pinned(Rect{100, 100, 400, 400}));
  app->Startup(&shell_);
  EXPECT_EQ(*registry_.Call("GetResizeBounds", Json::array()), (Json{{"x", 100}, {"y", 100}, {"w", 400}, {"h", 400}}));
  ASSERT_TRUE(registry_.Call("ResizeCircle", Json::array({Json{{"x", 100}, {"y", 100}, {"w", 400}, {"h", 400}}, 1.5})).ok());
  EXPECT_EQ(geometry_.Current(), (Rect{0, 0, 600, 600}));
  auto refused = registry_.Call("ResizeCircle", Json::array({Json{{"x", 100}, {"y", 100}, {"w", 400}, {"h", 400}}, 0}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mapwindow: invalid circle resize");
  EXPECT_FALSE(registry_.Call("ResizeCircle", Json::array({Json{{"x", 1}}, 1})).ok());
  app->Shutdown();
}

}  // namespace
}  // namespace skelda::app
