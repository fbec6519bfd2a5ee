/*
 * Fits a saved window rectangle onto the monitors' work areas and computes and applies the
 * circle-shape resize. Clamp picks a work area with pickMonitor, shrinks the placement to that
 * area and moves it in with slideInside, or falls back to a default square centred by
 * CentredDefault. ResizeCircle reads the window's DPI, gets the target rectangle from
 * CircleResizeRect and hands it to PlaceExactly. All functions except those two take and return
 * plain Rect values.
 */
#include "mapwindow/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace skelda::mapwindow {

namespace {

// The int range held as int64, so that sums and products computed in 64 bits or in double can be
// checked against it before casting back to int.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int32_t>::min();

// Integer division rounds toward zero; for example, the area {0, 0, 1920, 1080} gives {710, 290,
// 500, 500}.
Rect CentredDefault(const Rect& area) {
  return Rect{area.x + (area.w - kDefaultSide) / 2, area.y + (area.h - kDefaultSide) / 2, kDefaultSide,
              kDefaultSide};
}

}  // namespace

// Two passes. The first keeps the largest overlap; the strict comparison keeps the earliest index
// on ties, and a zero overlap never wins.
std::size_t pickMonitor(const Rect& rect, const std::vector<Rect>& work_areas) {
  std::size_t best = 0;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < work_areas.size(); ++i) {
    const std::int64_t area = rect.Intersect(work_areas[i]).Area();
    if (area > best_area) best = i, best_area = area;
  }
  // With no overlap at all, best is still 0 and the centre-distance pass decides.
  if (best_area > 0) return best;

  // Centres are computed in 64 bits so that x + w / 2 cannot overflow int.
  auto centre = [](const Rect& r) {
    return std::pair<std::int64_t, std::int64_t>{std::int64_t{r.x} + r.w / 2, std::int64_t{r.y} + r.h / 2};
  };
  const auto [cx, cy] = centre(rect);
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < work_areas.size(); ++i) {
    const auto [ax, ay] = centre(work_areas[i]);
    // The squared distance is enough because only the order of the distances matters.
    const std::int64_t distance = (ax - cx) * (ax - cx) + (ay - cy) * (ay - cy);
    if (distance < best_distance) best = i, best_distance = distance;
  }
  return best;
}

// Each axis is moved independently, and only when the rectangle sticks out on that axis. Clamp
// shrinks the size first, so a rectangle it passes in always fits.
Rect slideInside(const Rect& rect, const Rect& area) {
  Rect out = rect;
  if (rect.x < area.x) {
    out.x = area.x;
  } else if (rect.Right() > area.Right()) {
    out.x = static_cast<int>(area.Right() - rect.w);
  }
  if (rect.y < area.y) {
    out.y = area.y;
  } else if (rect.Bottom() > area.Bottom()) {
    out.y = static_cast<int>(area.Bottom() - rect.h);
  }
  return out;
}

Rect Clamp(const std::optional<Rect>& placement, const std::vector<Rect>& work_areas, std::size_t primary) {
  // With no monitors there is nothing to centre on, so the default square goes to the origin.
  if (work_areas.empty()) return Rect{0, 0, kDefaultSide, kDefaultSide};
  // An out-of-range primary index falls back to the first work area.
  if (primary >= work_areas.size()) primary = 0;
  if (placement && !placement->Zero()) {
    // The placement is kept only when at least one work area is as large as it on both axes;
    // otherwise the default square is used rather than shrinking the placement.
    const bool fits_somewhere = std::any_of(work_areas.begin(), work_areas.end(), [&](const Rect& area) {
      return area.w >= placement->w && area.h >= placement->h;
    });
    if (fits_somewhere) {
      // The monitor chosen by overlap can still be smaller than the placement, even though another
      // one fits it, so the size is capped to this area.
      const Rect& area = work_areas[pickMonitor(*placement, work_areas)];
      Rect sized = *placement;
      sized.w = std::min(sized.w, area.w);
      sized.h = std::min(sized.h, area.h);
      return slideInside(sized, area);
    }
  }
  return CentredDefault(work_areas[primary]);
}

core::Result<Rect> CircleResizeRect(const Rect& rect, std::uint32_t dpi, double scale) {
  const core::Error invalid("mapwindow: invalid circle resize");
  // Rejects empty rectangles and ones whose far edge lies beyond the int range.
  if (rect.w < 1 || rect.h < 1 || rect.Right() > kMaxInt || rect.Bottom() > kMaxInt) return invalid;
  if (!std::isfinite(scale) || scale <= 0 || dpi == 0) return invalid;
  // 200 logical pixels at the 96 DPI baseline, rounded up to physical pixels; for example, dpi 100
  // gives (20000 + 95) / 96 = 209.
  const std::int64_t min_diameter = (200 * std::int64_t{dpi} + 95) / 96;
  if (min_diameter > kMaxInt) return invalid;

  const double smaller_side = std::min(rect.w, rect.h);
  // Raises the scale so that the smaller side reaches the minimum. For example, 300 x 400 at 96
  // DPI with scale 0.5 becomes scale 0.667, giving 200 x 267.
  scale = std::max(scale, static_cast<double>(min_diameter) / smaller_side);
  const double w = std::round(rect.w * scale), h = std::round(rect.h * scale);
  if (w > kMaxInt || h > kMaxInt) return invalid;
  // Keeps the old centre: the new edge is the old centre minus half the new size, rounded.
  const double x = std::round(rect.x + rect.w * 0.5 - w * 0.5);
  const double y = std::round(rect.y + rect.h * 0.5 - h * 0.5);
  if (x < kMinInt || y < kMinInt || x + w > kMaxInt || y + h > kMaxInt) return invalid;
  return Rect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
}

core::Status PlaceExactly(platform::WindowGeometry& geometry, platform::WindowHandle window, const Rect& rect) {
  if (auto set = geometry.SetWindowRect(window, rect); !set.ok()) return set;
  auto placed = geometry.WindowRect(window);
  if (!placed.ok()) return placed.error();
  if (*placed == rect) return core::Status::Ok();
  // The second attempt's status is returned as it is; its result is not read back.
  return geometry.SetWindowRect(window, rect);
}

core::Status ResizeCircle(platform::WindowGeometry& geometry, platform::WindowHandle window, const Rect& rect,
                          double scale) {
  auto dpi = geometry.WindowDPI(window);
  // A DPI failure is wrapped with context, while a CircleResizeRect failure is returned unchanged.
  if (!dpi.ok()) return core::Wrap("circle resize", dpi.error());
  auto resized = CircleResizeRect(rect, *dpi, scale);
  if (!resized.ok()) return resized.error();
  return PlaceExactly(geometry, window, *resized);
}

}  // namespace skelda::mapwindow
