// The map window's saved state (placement, pin, appearance) and the store that
// keeps it in "mapwindow.json" across runs.
//
// Used by the map-window process. State is a plain value; a Store only holds
// its file's path, so concurrent Saves are safe (the last writer wins) but the
// caller serialises access to the State it saves.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "mapwindow/geometry.h"

namespace skelda::mapwindow {

struct State {
  int v = 1;
  std::optional<Rect> placement;
  bool pinned = false;
  std::string shape;  // "square" or "circle"; empty means the default
  int opacity = 0;    // percent; 0 means the default
  bool hide_hud = false;
  bool follow_player = false;
  bool overlay_defaults_applied = false;
};

// "circle" or "square" when `shape` is exactly one of them, else "square".
std::string EffectiveShape(const std::string& shape);
// 100 for 0; otherwise clamped to 20...100 and rounded to a multiple of 5.
int EffectiveOpacity(int opacity);
// Replaces shape and opacity by their effective values.
void Normalize(State& state);

// What the window starts with when nothing usable is saved: pinned.
State DefaultState();

struct LoadResult {
  State state;
  bool found = false;  // false when the defaults stand in for a missing or unusable file
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // The saved state, normalised; the defaults when the file cannot be read,
  // is not the expected JSON, or has another format version.
  LoadResult Load() const;
  // Rewrites the whole file (creating its folder) through an atomic replace.
  core::Status Save(const State& state) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "Skelda/mapwindow.json" in the user configuration folder, or
// "mapwindow.json" in the current folder when there is none.
std::string StatePath();

}  // namespace skelda::mapwindow
