/*
 * Tests the map window's geometry helpers. These are Rect arithmetic, Clamp (which fits a saved
 * placement onto one of the monitor work areas), the pickMonitor and slideInside steps it relies
 * on, and CircleResizeRect (which scales a circular window about its centre with a DPI-dependent
 * minimum). PlaceExactly and ResizeCircle run against a fake window geometry that records each
 * rectangle set. The fake can move the window after a set and can fail reads or DPI queries, so
 * the tests see how many sets happen and which errors come back.
 */
#include "mapwindow/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/fake_window_geometry.h"

namespace skelda::mapwindow {
namespace {

constexpr int kMax = std::numeric_limits<int>::max();
constexpr int kMin = std::numeric_limits<int>::min();

TEST(RectTest, DerivedValues) {
  // The overlap runs from x max(10,25)=25 to min(40,125)=40, so its width is 15, and from y 20 to
  // min(60,30)=30, so its height is 10; edges that only touch give an empty Rect.
  EXPECT_EQ((Rect{10, 20, 30, 40}.Intersect(Rect{25, 0, 100, 30})), (Rect{25, 20, 15, 10}));
  EXPECT_EQ((Rect{0, 0, 10, 10}.Intersect(Rect{10, 0, 10, 10})), Rect{}) << "touching edges do not overlap";
  EXPECT_EQ((Rect{kMax - 5, 0, 10, 10}.Right()), std::int64_t{kMax} + 5) << "no 32-bit overflow";
  // Iconic is true for the -32000,-32000 position that a minimised window reports, and one pixel
  // off is not; Zero is true when either side is zero or negative.
  EXPECT_TRUE((Rect{-32000, -32000, 160, 28}.Iconic()));
  EXPECT_FALSE((Rect{-31999, 0, 10, 10}.Iconic()));
  EXPECT_TRUE((Rect{0, 0, 0, 10}.Zero()));
  EXPECT_TRUE((Rect{0, 0, 10, -1}.Zero()));
}

struct ClampCase {
  const char* name;
  std::optional<Rect> placement;
  std::vector<Rect> areas;
  std::size_t primary;
  Rect want;
};

TEST(ClampTest, Table) {
  const Rect screen{0, 0, 1920, 1040};
  const Rect left_screen{-1280, 0, 1280, 984};
  // With no usable placement the result is 500x500 centred on the primary area: (1920-500)/2=710
  // and (1040-500)/2=270. In the too-big case, 800x600 fits neither area, so it is centred on area
  // 1: 1024+(700-500)/2=1124 and (900-500)/2=200. A placement at -300 with width 400 overlaps the
  // left screen by 300, so it is slid right-edge-to-0, giving x=-400.
  const std::vector<ClampCase> cases = {
      {"no monitors", Rect{100, 100, 400, 400}, {}, 0, {0, 0, 500, 500}},
      {"nothing saved: centred on the primary", std::nullopt, {left_screen, screen}, 1, {710, 270, 500, 500}},
      {"primary out of range counts as the first", std::nullopt, {screen, left_screen}, 7, {710, 270, 500, 500}},
      {"zero-sized placement", Rect{10, 10, 0, 300}, {screen}, 0, {710, 270, 500, 500}},
      {"fits inside: unchanged", Rect{100, 200, 640, 480}, {screen}, 0, {100, 200, 640, 480}},
      {"too big for every monitor in one dimension", Rect{0, 0, 800, 600},
       {{0, 0, 1024, 580}, {1024, 0, 700, 900}}, 1, {1124, 200, 500, 500}},
      {"half off the right edge: slid left, size kept", Rect{1520, 100, 800, 600}, {screen}, 0,
       {1120, 100, 800, 600}},
      {"above and left of the monitor", Rect{-50, -70, 300, 300}, {screen}, 0, {0, 0, 300, 300}},
      {"below the bottom edge", Rect{10, 900, 300, 300}, {screen}, 0, {10, 740, 300, 300}},
      {"mostly on the second monitor", Rect{-300, 10, 400, 300}, {screen, left_screen}, 0,
       {-400, 10, 400, 300}},
      {"fits the big monitor only but overlaps the small one: shrunk to it",
       Rect{0, 0, 1600, 900}, {{0, 0, 1280, 720}, {1280, 0, 1920, 1080}}, 0, {0, 0, 1280, 720}},
      {"overlaps nothing: nearest monitor by centre", Rect{5000, 100, 400, 300}, {left_screen, screen}, 0,
       {1520, 100, 400, 300}},
      {"minimised position goes to the nearest monitor", Rect{-32000, -32000, 160, 28}, {screen, left_screen},
       0, {-1280, 0, 160, 28}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clamp(c.placement, c.areas, c.primary), c.want) << c.name;
  }
}

// The largest overlap wins; when nothing overlaps, the nearest centre wins. An equal score keeps
// the earlier index: at y 500 the centre (100,550) is equally far from (50,50) and (150,50).
TEST(PickMonitorTest, TiesGoToTheFirst) {
  const std::vector<Rect> areas = {{0, 0, 100, 100}, {100, 0, 100, 100}};
  EXPECT_EQ(pickMonitor(Rect{50, 0, 100, 100}, areas), 0u) << "equal overlap";
  EXPECT_EQ(pickMonitor(Rect{60, 0, 100, 100}, areas), 1u) << "larger overlap";
  EXPECT_EQ(pickMonitor(Rect{50, 500, 100, 100}, areas), 0u) << "equal centre distance";
  EXPECT_EQ(pickMonitor(Rect{51, 500, 100, 100}, areas), 1u) << "nearer centre";
}

TEST(SlideInsideTest, MovesOnlyTheOffendingEdges) {
  const Rect area{100, 100, 1000, 800};
  // Each edge that sticks out is moved back by its overshoot and the size is kept: the bottom at
  // 950 exceeds 900, so y becomes 800, and the left at 50 becomes 100.
  EXPECT_EQ(slideInside(Rect{50, 850, 200, 100}, area), (Rect{100, 800, 200, 100}));
  EXPECT_EQ(slideInside(Rect{1000, 50, 200, 100}, area), (Rect{900, 100, 200, 100}));
  EXPECT_EQ(slideInside(Rect{300, 300, 200, 100}, area), (Rect{300, 300, 200, 100}));
}

struct CircleCase {
  const char* name;
  Rect rect;
  std::uint32_t dpi;
  double scale;
  std::optional<Rect> want;  // nullopt: refused
};

TEST(CircleResizeRectTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<CircleCase> cases = {
      {"enlarge around the centre", {100, 100, 400, 400}, 96, 1.5, Rect{0, 0, 600, 600}},
      {"shrink to the 200 px minimum", {100, 100, 400, 400}, 96, 0.25, Rect{200, 200, 200, 200}},
      {"minimum at 144 DPI is 300", {100, 100, 400, 400}, 144, 0.25, Rect{150, 150, 300, 300}},
      {"minimum follows the smaller side", {0, 0, 400, 300}, 96, 0.1, Rect{67, 50, 267, 200}},
      {"negative halves round away from zero", {-1, 0, 201, 201}, 96, 1.5, Rect{-52, -51, 302, 302}},
      {"odd growth rounds half away from zero", {0, 0, 201, 201}, 96, 1.5, Rect{-51, -51, 302, 302}},
      {"scale 0", {100, 100, 400, 400}, 96, 0, std::nullopt},
      {"negative scale", {100, 100, 400, 400}, 96, -1, std::nullopt},
      {"infinite scale", {100, 100, 400, 400}, 96, inf, std::nullopt},
      {"NaN scale", {100, 100, 400, 400}, 96, std::nan(""), std::nullopt},
      {"DPI 0", {100, 100, 400, 400}, 0, 1, std::nullopt},
      {"zero width", {100, 100, 0, 400}, 96, 1, std::nullopt},
      {"right edge beyond 32 bits", {kMax - 100, 0, 400, 400}, 96, 1, std::nullopt},
      {"result too large", {0, 0, 400, 400}, 96, 1e8, std::nullopt},
      {"result left of the 32-bit range", {kMin, 0, 400, 400}, 96, 2, std::nullopt},
      {"minimum diameter beyond 32 bits", {0, 0, 400, 400}, std::numeric_limits<std::uint32_t>::max(), 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = CircleResizeRect(c.rect, c.dpi, c.scale);
    if (!c.want) {
      // Every refusal, whatever the cause, carries this one message.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "mapwindow: invalid circle resize") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

// PlaceExactly sets the rectangle and, when the system put the window
// elsewhere, sets it once more.
TEST(PlaceExactlyTest, SetsAgainOnlyWhenTheSystemMovedTheWindow) {
  const Rect want{100, 80, 640, 480};
  {
    testing::FakeWindowGeometry geometry;
    ASSERT_TRUE(PlaceExactly(geometry, geometry.kWindow, want).ok());
    EXPECT_EQ(geometry.Sets(), std::vector<Rect>{want});
  }
  {
    testing::FakeWindowGeometry geometry;
    int calls = 0;  // the first placement lands a few pixels off, as after a DPI change
    // Only the first set lands 8 px right and 16 px narrower, so the read-back differs and want is
    // set again; the second set sticks.
    geometry.SetPlacement([&](const Rect& r) { return ++calls == 1 ? Rect{r.x + 8, r.y, r.w - 16, r.h} : r; });
    ASSERT_TRUE(PlaceExactly(geometry, geometry.kWindow, want).ok());
    EXPECT_EQ(geometry.Sets(), (std::vector<Rect>{want, want}));
    EXPECT_EQ(geometry.Current(), want);
  }
  {
    testing::FakeWindowGeometry geometry;
    geometry.SetReadError("mapwindow: GetWindowRect: access denied");
    auto placed = PlaceExactly(geometry, geometry.kWindow, want);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().message(), "mapwindow: GetWindowRect: access denied");
    // The single set happens before the read-back fails, and the read error is returned unchanged
    // with no second set.
    EXPECT_EQ(geometry.Sets().size(), 1u);
  }
}

TEST(ResizeCircleTest, ScalesAtTheWindowsDpiAndReportsADpiFailure) {
  testing::FakeWindowGeometry geometry;
  geometry.SetDPI(144);
  ASSERT_TRUE(ResizeCircle(geometry, geometry.kWindow, Rect{100, 100, 400, 400}, 0.25).ok());
  EXPECT_EQ(geometry.Current(), (Rect{150, 150, 300, 300}));  // 200 logical pixels at 144 DPI

  // A zero scale is refused by CircleResizeRect before anything is set.
  auto refused = ResizeCircle(geometry, geometry.kWindow, Rect{100, 100, 400, 400}, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mapwindow: invalid circle resize");

  geometry.SetDPI(0);
  // With DPI 0 the fake's DPI query fails, and its error comes back prefixed with "circle resize:
  // ". The single recorded set shows that neither failing call touched the window.
  auto failed = ResizeCircle(geometry, geometry.kWindow, Rect{100, 100, 400, 400}, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "circle resize: mapwindow: GetDpiForWindow unavailable: not here");
  EXPECT_EQ(geometry.Sets().size(), 1u);
}

}  // namespace
}  // namespace skelda::mapwindow
