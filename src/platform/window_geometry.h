// Window and monitor geometry in physical screen pixels: finding a window of
// this process by its class name, reading and setting its rectangle, its DPI
// and whether it is minimised, and the monitors' work areas.
//
// Used by the map window to restore, watch and resize its placement. The
// Windows implementation (windows/) wraps the Win32 window functions; the
// Linux one (linux/, GTK 3) tracks the GTK windows of this process.
// Thread-safety: WindowRect, IsIconic, WindowDPI and SetWindowRect may be
// called from any thread; on Linux FindWindow and Monitors run on the GTK main
// thread (they fail elsewhere).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace skelda::platform {

// A window rectangle in physical screen pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  std::int64_t Right() const { return std::int64_t{x} + w; }
  std::int64_t Bottom() const { return std::int64_t{y} + h; }
  std::int64_t Area() const { return std::int64_t{w} * h; }
  bool Zero() const { return w <= 0 || h <= 0; }
  // Where Windows parks minimised windows.
  bool Iconic() const { return x < -31999 || y < -31999; }
  // The overlapping rectangle, or all zeros when the two do not overlap.
  Rect Intersect(const Rect& other) const {
    const std::int64_t left = std::max(x, other.x), top = std::max(y, other.y);
    const std::int64_t right = std::min(Right(), other.Right()), bottom = std::min(Bottom(), other.Bottom());
    if (right <= left || bottom <= top) return Rect{};
    return Rect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                static_cast<int>(bottom - top)};
  }

  bool operator==(const Rect&) const = default;
};

// A native window: the HWND on Windows, the GtkWindow on Linux; 0 for none.
using WindowHandle = std::uintptr_t;

struct MonitorLayout {
  std::vector<Rect> work_areas;  // in enumeration order
  std::size_t primary = 0;       // index of the primary monitor (0 when none is marked)
};

class WindowGeometry {
 public:
  virtual ~WindowGeometry() = default;

  // The first top-level window of `class_name` owned by this process; else
  // "mapwindow: no window with class %q in process %d".
  virtual core::Result<WindowHandle> FindWindow(const std::string& class_name) = 0;
  virtual core::Result<Rect> WindowRect(WindowHandle window) = 0;
  virtual bool IsIconic(WindowHandle window) = 0;
  virtual core::Result<std::uint32_t> WindowDPI(WindowHandle window) = 0;
  // Moves and sizes the window without changing its stacking or activating it.
  virtual core::Status SetWindowRect(WindowHandle window, const Rect& rect) = 0;
  // The monitors' work areas; "mapwindow: no monitors enumerated" when there are none.
  virtual core::Result<MonitorLayout> Monitors() = 0;
};

// The platform's implementation.
std::unique_ptr<WindowGeometry> NewWindowGeometry();

// Windows: the first visible top-level window of process `process_id` whose
// title begins with `title` (a browser may add its own name after the page's);
// else "mapwindow: no window titled %q in process %d". For a window another
// program draws (the map window's browser). Any thread.
core::Result<WindowHandle> FindWindowOfProcess(long process_id, const std::string& title);
// Windows: keeps `window` above every window that is not topmost (HWND_TOPMOST),
// or puts it back among them; neither moves nor activates it. Any thread.
core::Status SetWindowTopmost(WindowHandle window, bool topmost);
// Windows: whether `window` still names a window. Any thread.
bool WindowExists(WindowHandle window);

// Gives a GTK window the class name that FindWindow looks for (on Windows the
// class is the one the window was created with).
void SetWindowClass(void* gtk_window, const std::string& class_name);

}  // namespace skelda::platform
