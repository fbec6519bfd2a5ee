// A window and monitors in memory, for tests of the map window's placement:
// the "system" places a requested rectangle through `place` (as asked, by
// default), and every rectangle set is recorded. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_geometry.h"

namespace skelda::testing {

// Every member locks the one mutex, so a test thread can move the window, change monitors or set
// errors while the code under test queries it.
class FakeWindowGeometry final : public platform::WindowGeometry {
 public:
  // FindWindow returns this handle whenever the window exists; the other methods ignore the handle
  // they are passed.
  static constexpr platform::WindowHandle kWindow = 0x51;

  core::Result<platform::WindowHandle> FindWindow(const std::string& class_name) override {
    std::lock_guard lock(mutex_);
    // SetHasWindow(false) makes the lookup fail.
    if (!has_window_) return core::Error("mapwindow: no window with class \"" + class_name + "\" in process 1");
    return kWindow;
  }
  core::Result<platform::Rect> WindowRect(platform::WindowHandle) override {
    std::lock_guard lock(mutex_);
    // Fails with the text set through SetReadError until it is cleared with std::nullopt.
    if (read_error_) return core::Error(*read_error_);
    return rect_;
  }
  bool IsIconic(platform::WindowHandle) override {
    std::lock_guard lock(mutex_);
    return iconic_;
  }
  core::Result<std::uint32_t> WindowDPI(platform::WindowHandle) override {
    std::lock_guard lock(mutex_);
    // A DPI of 0, set through SetDPI(0), makes the query fail; it is 96 otherwise.
    if (dpi_ == 0) return core::Error("mapwindow: GetDpiForWindow unavailable: not here");
    return dpi_;
  }
  core::Status SetWindowRect(platform::WindowHandle, const platform::Rect& rect) override {
    std::lock_guard lock(mutex_);
    // The request is recorded before placement, so Sets() lists what was asked and Current() what
    // the system made of it; with a place_ returning a fixed rectangle R, Current() is R after any
    // set.
    sets_.push_back(rect);
    rect_ = place_ ? place_(rect) : rect;
    return core::Status::Ok();
  }
  core::Result<platform::MonitorLayout> Monitors() override {
    std::lock_guard lock(mutex_);
    // SetMonitors(std::nullopt) makes enumeration fail.
    if (!monitors_) return core::Error("mapwindow: no monitors enumerated");
    return *monitors_;
  }

  // The user moves, resizes or minimises the window.
  void Move(const platform::Rect& rect) {
    std::lock_guard lock(mutex_);
    // Neither recorded in sets_ nor passed through place_, so Sets() holds only the requests of
    // the code under test.
    rect_ = rect;
  }
  void SetIconic(bool iconic) {
    std::lock_guard lock(mutex_);
    iconic_ = iconic;
  }
  void SetMonitors(std::optional<platform::MonitorLayout> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  void SetHasWindow(bool has) {
    std::lock_guard lock(mutex_);
    has_window_ = has;
  }
  void SetDPI(std::uint32_t dpi) {
    std::lock_guard lock(mutex_);
    dpi_ = dpi;
  }
  void SetReadError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
  }
  void SetPlacement(std::function<platform::Rect(const platform::Rect&)> place) {
    std::lock_guard lock(mutex_);
    place_ = std::move(place);
  }
  std::vector<platform::Rect> Sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  platform::Rect Current() const {
    std::lock_guard lock(mutex_);
    return rect_;
  }

 private:
  // Mutable so the const readers Sets and Current can lock it.
  mutable std::mutex mutex_;
  bool has_window_ = true;
  platform::Rect rect_{0, 0, 500, 500};
  bool iconic_ = false;
  std::uint32_t dpi_ = 96;
  std::optional<std::string> read_error_;
  // One monitor by default, so Monitors() succeeds until a test clears it.
  std::optional<platform::MonitorLayout> monitors_ = platform::MonitorLayout{{{0, 0, 1920, 1040}}, 0};
  std::function<platform::Rect(const platform::Rect&)> place_;
  std::vector<platform::Rect> sets_;
};

}  // namespace skelda::testing
