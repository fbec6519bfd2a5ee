// Geometry of the map window: window rectangles in physical screen pixels,
// fitting a saved placement onto the monitors, and the circle-shape resize.
//
// Used by the map-window process when it restores and resizes its window.
// Pure functions on plain values, and two that apply their result through the
// platform's window geometry; thread-safe as far as that geometry is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "platform/window_geometry.h"

namespace skelda::mapwindow {

using Rect = platform::Rect;

// Size of the window when there is nothing usable to restore.
inline constexpr int kDefaultSide = 500;

// Fits a saved placement onto the monitors' work areas: kept on the monitor it
// overlaps most (or the nearest one), shrunk to it and slid inside; 500 x 500
// centred on the primary work area when it fits none (or there is none).
Rect Clamp(const std::optional<Rect>& placement, const std::vector<Rect>& work_areas, std::size_t primary);

// Index of the work area that overlaps `rect` most; when none overlaps, the one
// whose centre is nearest to the rectangle's. First one on ties. `work_areas`
// must not be empty.
std::size_t pickMonitor(const Rect& rect, const std::vector<Rect>& work_areas);

// Moves `rect` (size unchanged) so that it starts no further left or up than
// `area` and ends no further right or down.
Rect slideInside(const Rect& rect, const Rect& area);

// The window rectangle of the circle shape scaled by `scale` around its centre,
// never smaller than 200 logical pixels at `dpi`. "mapwindow: invalid circle
// resize" for input or results outside 32-bit screen coordinates, a scale that
// is not a finite number above 0, or a DPI of 0.
core::Result<Rect> CircleResizeRect(const Rect& rect, std::uint32_t dpi, double scale);

// Sets the window's rectangle and reads it back; when the system placed it
// elsewhere, sets it once more and answers that result.
core::Status PlaceExactly(platform::WindowGeometry& geometry, platform::WindowHandle window, const Rect& rect);

// Scales the window's `rect` (the one the resize drag started from) around its
// centre for the circle shape at the window's DPI and places it exactly.
core::Status ResizeCircle(platform::WindowGeometry& geometry, platform::WindowHandle window, const Rect& rect,
                          double scale);

}  // namespace skelda::mapwindow
