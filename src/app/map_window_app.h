// MapWindowApp: the application object of the map-window process.
//
// It restores the window's saved placement onto the monitors, shows the
// window pinned on top as saved, points the page's frame at the proxied web
// map on the overlay server (or tells a page that asks where it is), keeps the
// placement saved while the user moves or resizes the window (through a
// Poller), and answers the map window page's bound methods: pin, appearance
// (shape, opacity, HUD, follow) with sequence numbers, and the circle shape's
// resize.
//
// Thread-safety: the life-cycle callbacks run on the window shell's main
// thread; bound methods run concurrently on the task pool. `mu_` guards the
// state; every change to it that is saved also holds `save_mu_`, so saves are
// written one at a time in the order of the changes and status calls never
// wait for the disk. `pin_mu_` serialises pin toggles; `resize_mu_` guards the
// window handle and serialises resizes and is never held with the others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/registry.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "mapwindow/geometry.h"
#include "mapwindow/poller.h"
#include "mapwindow/state.h"
#include "platform/window_geometry.h"

namespace skelda::app {

// The class name the map window is created with and found by.
inline constexpr const char* kMapWindowClass = "Skelda.MapWindow";

// What the map window page shows and sets.
struct Appearance {
  std::string shape;
  int opacity = 0;
  std::int64_t sequence = 0;
  bool hide_hud = false;
  bool follow_player = false;
};
core::Json ToJson(const Appearance& appearance);

// The window shell's side of the map window: showing it, keeping it on top
// and running a script in its page. Callable from any thread.
class MapWindowShell {
 public:
  virtual ~MapWindowShell() = default;
  virtual void Show() = 0;
  virtual void SetAlwaysOnTop(bool on_top) = 0;
  virtual void RunScript(const std::string& script) = 0;
};

struct MapWindowOptions {
  std::string remote_id;
  std::string map_name;
  std::uint16_t overlay_port = 44444;
  core::Clock* clock = &core::SystemClock();  // the placement poller's time
  // Where the process's messages go (standard output when empty).
  std::function<void(const std::string&)> print;
};

class MapWindowApp {
 public:
  MapWindowApp(MapWindowOptions options, mapwindow::Store store, mapwindow::State state,
               platform::WindowGeometry& geometry);
  ~MapWindowApp();
  MapWindowApp(const MapWindowApp&) = delete;
  MapWindowApp& operator=(const MapWindowApp&) = delete;

  // Window-shell callbacks.
  void Startup(MapWindowShell* shell);
  void DomReady();
  // Saves the placement; the window may close (always false: nothing prevents it).
  bool BeforeClose();
  void Shutdown();

  void BindMethods(bridge::Registry& registry);

  bool ToggleAlwaysOnTop();
  bool GetPinned() const;
  Appearance GetAppearance() const;
  core::Result<Appearance> SetAppearance(const Appearance& requested, std::int64_t sequence);
  core::Result<mapwindow::Rect> GetResizeBounds();
  core::Status ResizeCircle(const mapwindow::Rect& rect, double scale);

  // "http://localhost:PORT/map/NAME" with "?connection=ID" when an ID was given.
  std::string FrameAddress() const;
  mapwindow::State CurrentState() const;

 private:
  void Print(const std::string& message) const;
  Appearance AppearanceLocked() const;
  core::Status SavePlacement(const mapwindow::Rect& rect);
  void FlushPlacement();

  const MapWindowOptions options_;
  platform::WindowGeometry& geometry_;
  MapWindowShell* shell_ = nullptr;  // set by Startup

  mutable std::mutex mu_;
  std::mutex save_mu_;
  std::mutex pin_mu_;
  std::mutex resize_mu_;
  const mapwindow::Store store_;
  mapwindow::State state_;
  std::int64_t appearance_seq_ = 0;
  platform::WindowHandle hwnd_ = 0;  // guarded by resize_mu_

  std::mutex poller_mu_;
  std::unique_ptr<mapwindow::Poller> poller_;
};

}  // namespace skelda::app
