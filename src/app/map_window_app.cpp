/*
 * Runs the map window's own process. Startup restores the saved placement, clamped to the
 * monitors, then shows the window and starts a Poller that saves each window reading through
 * SavePlacement. BeforeClose and Shutdown stop the poller and save the final rectangle. Bound
 * methods change the pinned flag and appearance, writing each change to the Store while holding
 * save_mu_ and touching state_ only under mu_. Circle resizes use the handle found at startup,
 * under resize_mu_.
 */
#include "app/map_window_app.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

namespace skelda::app {

namespace {

using core::Json;
using core::Result;
using mapwindow::Rect;

Json RectJson(const Rect& rect) { return Json{{"x", rect.x}, {"y", rect.y}, {"w", rect.w}, {"h", rect.h}}; }

// Reads argument `index` as an object with integer x, y, w and h that each fit in 32 bits; a
// missing key, a fraction such as 1.5 or a value such as 3000000000 makes the whole rectangle
// invalid.
Result<Rect> RectArg(const Json& args, std::size_t index, const char* method) {
  auto object = bridge::Arg<Json>(args, index, method);
  if (!object.ok()) return object.error();
  Rect rect;
  for (auto [key, field] : {std::pair{"x", &rect.x}, {"y", &rect.y}, {"w", &rect.w}, {"h", &rect.h}}) {
    auto it = object->find(key);
    if (it == object->end() || !it->is_number_integer() || it->get<std::int64_t>() < INT32_MIN ||
        it->get<std::int64_t>() > INT32_MAX) {
      return core::Error(std::string(method) + ": invalid rectangle");
    }
    *field = static_cast<int>(it->get<std::int64_t>());
  }
  return rect;
}

// The page's appearance: shape text, opacity number, two flags; absent keys take their zero values.
Result<Appearance> AppearanceArg(const Json& args) {
  auto object = bridge::Arg<Json>(args, 0, "SetAppearance");
  if (!object.ok()) return object.error();
  const core::Error invalid("SetAppearance: invalid appearance");
  if (!object->is_object()) return invalid;
  Appearance appearance;
  const Json& given = *object;
  if (auto it = given.find("shape"); it != given.end()) {
    if (!it->is_string()) return invalid;
    appearance.shape = it->get<std::string>();
  }
  if (auto it = given.find("opacity"); it != given.end()) {
    if (!it->is_number() || !std::isfinite(it->get<double>())) return invalid;
    // Clamped first, then cut toward zero: 2500 becomes 1000, -7 becomes -1 and 0.9 becomes 0;
    // non-finite values were already rejected, so the clamp always gets a real number.
    appearance.opacity = static_cast<int>(std::clamp(it->get<double>(), -1.0, 1000.0));
  }
  // Each flag stays false unless given, and any non-boolean such as 1 fails the whole appearance.
  for (auto [key, flag] : {std::pair{"hideHud", &appearance.hide_hud}, {"followPlayer", &appearance.follow_player}}) {
    if (auto it = given.find(key); it != given.end()) {
      if (!it->is_boolean()) return invalid;
      *flag = it->get<bool>();
    }
  }
  return appearance;
}

// A reading the poller may keep: a real, visible, not minimised rectangle.
bool Usable(const Rect& rect) { return !rect.Zero() && !rect.Iconic(); }

}  // namespace

Json ToJson(const Appearance& appearance) {
  return Json{{"shape", appearance.shape},       {"opacity", appearance.opacity},
              {"sequence", appearance.sequence}, {"hideHud", appearance.hide_hud},
              {"followPlayer", appearance.follow_player}};
}

MapWindowApp::MapWindowApp(MapWindowOptions options, mapwindow::Store store, mapwindow::State state,
                           platform::WindowGeometry& geometry)
    : options_(std::move(options)), geometry_(geometry), store_(std::move(store)), state_(std::move(state)) {}

MapWindowApp::~MapWindowApp() {
  std::lock_guard lock(poller_mu_);
  if (poller_) poller_->Stop();
}

void MapWindowApp::Print(const std::string& message) const {
  if (options_.print) {
    options_.print(message);
  } else {
    std::cout << message << std::endl;
  }
}

mapwindow::State MapWindowApp::CurrentState() const {
  std::lock_guard lock(mu_);
  return state_;
}

// ---- life cycle ----------------------------------------------------------------

void MapWindowApp::Startup(MapWindowShell* shell) {
  shell_ = shell;
  // A handle of 0 means the window was not found: it is still shown and pinned, but nothing is
  // placed and no poller starts.
  platform::WindowHandle handle = 0;
  std::optional<Rect> restored;
  if (auto found = geometry_.FindWindow(kMapWindowClass); !found.ok()) {
    Print("map window: placement skipped: " + found.error().message());
  } else {
    handle = *found;
    std::optional<Rect> saved;
    {
      std::lock_guard lock(mu_);
      saved = state_.placement;
    }
    std::optional<Rect> target;
    if (auto monitors = geometry_.Monitors(); !monitors.ok()) {
      Print("map window: monitors unavailable, restoring unclamped: " + monitors.error().message());
      target = saved;
    } else {
      target = mapwindow::Clamp(saved, monitors->work_areas, monitors->primary);
    }
    // With no target nothing is placed and nothing counts as restored.
    if (target) {
      if (auto placed = mapwindow::PlaceExactly(geometry_, handle, *target); !placed.ok()) {
        Print("map window: placement skipped: " + placed.error().message());
      } else {
        restored = target;
      }
    }
  }
  {
    // The handle is published before the window shows, so resize calls that arrive later find it;
    // it is stored even when it is 0.
    std::lock_guard lock(resize_mu_);
    hwnd_ = handle;
  }
  shell_->Show();
  shell_->SetAlwaysOnTop(GetPinned());
  if (handle == 0) return;
  if (restored) {
    // The restored rectangle is placed a second time after Show, so the shown window ends at it; a
    // failure here is only printed.
    if (auto placed = mapwindow::PlaceExactly(geometry_, handle, *restored); !placed.ok()) {
      Print("map window: re-place after show failed: " + placed.error().message());
    }
  }
  // Each poll reads the rectangle and the minimised flag of the handle found above; a failed
  // rectangle read hands its error to the poller.
  auto read = [this, handle]() -> Result<mapwindow::WindowReading> {
    auto rect = geometry_.WindowRect(handle);
    if (!rect.ok()) return rect.error();
    return mapwindow::WindowReading{*rect, geometry_.IsIconic(handle)};
  };
  mapwindow::PollerOptions poller_options;
  poller_options.clock = options_.clock;
  // The poller is created under poller_mu_, so the destructor or FlushPlacement on another thread
  // sees either no poller or a complete one to stop.
  std::lock_guard lock(poller_mu_);
  poller_ = std::make_unique<mapwindow::Poller>(read, [this](const Rect& rect) { return SavePlacement(rect); },
                                                poller_options);
  poller_->Start();
}

std::string MapWindowApp::FrameAddress() const {
  // The name and ID go in as given: the main process passes its own map name and remote ID.
  std::string address = "http://localhost:" + std::to_string(options_.overlay_port) + "/map/" +
                        (options_.map_name.empty() ? std::string("customs") : options_.map_name);
  if (!options_.remote_id.empty()) address += "?connection=" + options_.remote_id;
  return address;
}

void MapWindowApp::DomReady() {
  if (shell_ == nullptr) return;
  // Dumping the address as JSON makes it a quoted, escaped script string; before Startup sets
  // shell_, nothing runs.
  shell_->RunScript("document.getElementById(\"map-frame\").src = " + Json(FrameAddress()).dump() + ";");
}

bool MapWindowApp::BeforeClose() {
  FlushPlacement();
  return false;
}

void MapWindowApp::Shutdown() { FlushPlacement(); }

core::Status MapWindowApp::SavePlacement(const Rect& rect) {
  // save_mu_ is held across the write and mu_ only while copying, so saves go out in change order
  // and readers never wait for the disk; the in-memory placement changes even when the write
  // fails.
  std::lock_guard save(save_mu_);
  mapwindow::State snapshot;
  {
    std::lock_guard lock(mu_);
    state_.placement = rect;
    snapshot = state_;
  }
  return store_.Save(snapshot);
}

void MapWindowApp::FlushPlacement() {
  {
    // Stops the poller, then saves the window's rectangle once more unless the handle is 0, the
    // window is minimised, or the reading fails or is not Usable.
    std::lock_guard lock(poller_mu_);
    if (poller_) poller_->Stop();
  }
  platform::WindowHandle handle = 0;
  {
    std::lock_guard lock(resize_mu_);
    handle = hwnd_;
  }
  if (handle == 0 || geometry_.IsIconic(handle)) return;
  auto rect = geometry_.WindowRect(handle);
  if (!rect.ok() || !Usable(*rect)) return;
  if (auto saved = SavePlacement(*rect); !saved.ok()) {
    Print("map window: could not save state: " + saved.error().message());
  }
}

// ---- bound methods ---------------------------------------------------------------

bool MapWindowApp::ToggleAlwaysOnTop() {
  // Lock order is pin_mu_, save_mu_, then mu_. The flag flips in memory and on the window even if
  // the save fails, which is only printed, and the new flag is returned.
  std::lock_guard pin(pin_mu_);
  std::lock_guard save(save_mu_);
  mapwindow::State snapshot;
  {
    std::lock_guard lock(mu_);
    state_.pinned = !state_.pinned;
    snapshot = state_;
  }
  if (shell_ != nullptr) shell_->SetAlwaysOnTop(snapshot.pinned);
  if (auto saved = store_.Save(snapshot); !saved.ok()) {
    Print("map window: could not save state: " + saved.error().message());
  }
  return snapshot.pinned;
}

bool MapWindowApp::GetPinned() const {
  std::lock_guard lock(mu_);
  return state_.pinned;
}

Appearance MapWindowApp::AppearanceLocked() const {
  // Shape and opacity pass through the Effective helpers, so the page sees their results rather
  // than the raw stored values; sequence is the last one applied.
  return Appearance{mapwindow::EffectiveShape(state_.shape), mapwindow::EffectiveOpacity(state_.opacity),
                    appearance_seq_, state_.hide_hud, state_.follow_player};
}

Appearance MapWindowApp::GetAppearance() const {
  std::lock_guard lock(mu_);
  return AppearanceLocked();
}

Result<Appearance> MapWindowApp::SetAppearance(const Appearance& requested, std::int64_t sequence) {
  std::lock_guard save(save_mu_);
  mapwindow::State candidate;
  {
    std::lock_guard lock(mu_);
    // A request older than the last applied sequence changes nothing and answers the current
    // appearance: after 5 is applied, a late 4 returns sequence 5. An equal sequence is applied
    // again.
    if (sequence < appearance_seq_) return AppearanceLocked();
    candidate = state_;
  }
  candidate.shape = mapwindow::EffectiveShape(requested.shape);
  candidate.opacity = mapwindow::EffectiveOpacity(requested.opacity);
  candidate.hide_hud = requested.hide_hud;
  candidate.follow_player = requested.follow_player;
  // The candidate is written before state_ changes, so a failed save leaves memory and the
  // sequence untouched and returns the error.
  if (auto saved = store_.Save(candidate); !saved.ok()) return saved.error();
  std::lock_guard lock(mu_);
  state_ = candidate;
  appearance_seq_ = sequence;
  return AppearanceLocked();
}

Result<Rect> MapWindowApp::GetResizeBounds() {
  std::lock_guard lock(resize_mu_);
  if (hwnd_ == 0) return core::Error("map window: the window was not found");
  return geometry_.WindowRect(hwnd_);
}

core::Status MapWindowApp::ResizeCircle(const Rect& rect, double scale) {
  std::lock_guard lock(resize_mu_);
  if (hwnd_ == 0) return core::Error("map window: the window was not found");
  return mapwindow::ResizeCircle(geometry_, hwnd_, rect, scale);
}

void MapWindowApp::BindMethods(bridge::Registry& r) {
  r.Bind("ToggleAlwaysOnTop", [this](const Json&) -> Result<Json> { return Json(ToggleAlwaysOnTop()); });
  r.Bind("GetPinned", [this](const Json&) -> Result<Json> { return Json(GetPinned()); });
  r.Bind("GetFrameAddress", [this](const Json&) -> Result<Json> { return Json(FrameAddress()); });
  r.Bind("GetAppearance", [this](const Json&) -> Result<Json> { return ToJson(GetAppearance()); });
  // Arguments are the appearance object and an integer sequence; the reply is the appearance
  // actually in effect, which for a stale sequence is the current one.
  r.Bind("SetAppearance", [this](const Json& args) -> Result<Json> {
    auto requested = AppearanceArg(args);
    if (!requested.ok()) return requested.error();
    auto sequence = bridge::Arg<Json>(args, 1, "SetAppearance");
    if (!sequence.ok()) return sequence.error();
    if (!sequence->is_number_integer()) return core::Error("SetAppearance: invalid sequence");
    auto applied = SetAppearance(*requested, sequence->get<std::int64_t>());
    if (!applied.ok()) return applied.error();
    return ToJson(*applied);
  });
  r.Bind("GetResizeBounds", [this](const Json&) -> Result<Json> {
    auto rect = GetResizeBounds();
    if (!rect.ok()) return rect.error();
    return RectJson(*rect);
  });
  // Arguments are a rectangle object and a number scale; the reply is the resize's status.
  r.Bind("ResizeCircle", [this](const Json& args) -> Result<Json> {
    auto rect = RectArg(args, 0, "ResizeCircle");
    if (!rect.ok()) return rect.error();
    auto scale = bridge::Arg<double>(args, 1, "ResizeCircle");
    if (!scale.ok()) return scale.error();
    return bridge::Reply(ResizeCircle(*rect, *scale));
  });
}

}  // namespace skelda::app
