/*
 * Reads and writes the map window's State as a versioned JSON object. Decode checks each field's
 * JSON type through Field and fails as a whole on any mismatch. Load replaces a failed decode with
 * DefaultState, drops a zero placement, applies the one-time pin default and normalizes shape and
 * opacity. Save encodes the State, leaving out optional fields that hold their default values,
 * creates the folder and writes the file with an atomic replace.
 */
#include "mapwindow/state.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/json.h"
#include "platform/file_system.h"
#include "platform/fs.h"

namespace skelda::mapwindow {

namespace {

// Written as "v", and the only value Decode accepts.
constexpr int kFormatVersion = 1;

// A value of `object[key]` when present and not null; nullopt when absent;
// an error when it has another type or does not fit.
template <typename T>
core::Result<std::optional<T>> Field(const core::Json& object, const char* key) {
  auto it = object.find(key);
  // A null value reads the same as an absent key.
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return core::Error(std::string(key) + ": not a boolean");
    return std::optional<T>{it->get<bool>()};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return core::Error(std::string(key) + ": not a string");
    return std::optional<T>{it->get<std::string>()};
  } else {
    if (!it->is_number_integer()) return core::Error(std::string(key) + ": not an integer");
    // An unsigned JSON value above the int maximum is rejected before it is read as int64, because
    // a value above the int64 range would not fit in that type.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<int>::max()) {
      return core::Error(std::string(key) + ": out of range");
    }
    const auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return core::Error(std::string(key) + ": out of range");
    }
    return std::optional<T>{static_cast<int>(value)};
  }
}

core::Result<State> Decode(const std::string& text) {
  // Parsing with exceptions off turns malformed text into a discarded value instead of a throw.
  core::Json doc = core::Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Error("not a JSON object");
  State state;
  auto version = Field<int>(doc, "v");
  if (!version.ok()) return version.error();
  // A missing "v" reads as 0, so a file without a version is refused.
  if (version->value_or(0) != kFormatVersion) return core::Error("unknown format version");

  if (auto it = doc.find("placement"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return core::Error("placement: not an object");
    Rect rect;
    // Missing coordinates become 0. When all four are missing, the result is a zero rectangle,
    // which Load later drops.
    for (auto [key, field] : {std::pair{"x", &rect.x}, {"y", &rect.y}, {"w", &rect.w}, {"h", &rect.h}}) {
      auto value = Field<int>(*it, key);
      if (!value.ok()) return value.error();
      *field = value->value_or(0);
    }
    state.placement = rect;
  }
  auto read_bool = [&](const char* key, bool& out) -> core::Status {
    auto value = Field<bool>(doc, key);
    if (!value.ok()) return value.error();
    out = value->value_or(false);
    return core::Status::Ok();
  };
  // A missing or null flag reads as false.
  for (auto [key, field] : {std::pair{"pinned", &state.pinned}, {"hideHud", &state.hide_hud},
                            {"followPlayer", &state.follow_player},
                            {"overlayDefaultsApplied", &state.overlay_defaults_applied}}) {
    if (auto status = read_bool(key, *field); !status.ok()) return status.error();
  }
  auto shape = Field<std::string>(doc, "shape");
  if (!shape.ok()) return shape.error();
  // Shape and opacity are kept raw here; Normalize maps them to their effective values in Load.
  state.shape = shape->value_or("");
  auto opacity = Field<int>(doc, "opacity");
  if (!opacity.ok()) return opacity.error();
  state.opacity = opacity->value_or(0);
  return state;
}

// state.v is ignored: kFormatVersion is always written.
core::Json Encode(const State& state) {
  core::Json doc;
  doc["v"] = kFormatVersion;
  if (state.placement) {
    const Rect& r = *state.placement;
    doc["placement"] = core::Json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
  }
  // pinned is written even when false, and overlayDefaultsApplied is always written as true, so
  // Load never forces the pin on a file this wrote.
  doc["pinned"] = state.pinned;
  // An empty shape and a zero opacity are left out; they decode back to the same defaults.
  if (!state.shape.empty()) doc["shape"] = state.shape;
  if (state.opacity != 0) doc["opacity"] = state.opacity;
  if (state.hide_hud) doc["hideHud"] = true;
  if (state.follow_player) doc["followPlayer"] = true;
  doc["overlayDefaultsApplied"] = true;
  return doc;
}

}  // namespace

std::string EffectiveShape(const std::string& shape) {
  // The match is exact and case-sensitive, so "Circle" gives "square".
  return shape == "circle" ? "circle" : "square";
}

int EffectiveOpacity(int opacity) {
  if (opacity == 0) return 100;
  const int clamped = std::clamp(opacity, 20, 100);
  // Rounds to the nearest multiple of 5, with halves going up: 47 gives 45, 48 gives 50, and 7 or
  // -5 first clamp to 20.
  return (clamped + 2) / 5 * 5;
}

void Normalize(State& state) {
  state.shape = EffectiveShape(state.shape);
  state.opacity = EffectiveOpacity(state.opacity);
}

State DefaultState() {
  State state;
  state.pinned = true;
  state.overlay_defaults_applied = true;
  return state;
}

LoadResult Store::Load() const {
  // A missing or unopenable file takes the same defaults path as a failed decode.
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  auto decoded = in ? Decode(text.str()) : core::Result<State>(core::Error("unreadable"));
  if (!decoded.ok()) {
    State state = DefaultState();
    // The defaults are normalized too, so they come out as shape "square" and opacity 100.
    Normalize(state);
    return LoadResult{state, false};
  }
  State state = std::move(decoded.value());
  // A zero placement is dropped so that Clamp falls back to the centred default.
  if (state.placement && state.placement->Zero()) state.placement.reset();
  // A file without the flag gets pinned once; the next Save records the flag, so the pin is not
  // forced again.
  if (!state.overlay_defaults_applied) {
    state.pinned = true;
    state.overlay_defaults_applied = true;
  }
  Normalize(state);
  return LoadResult{state, true};
}

core::Status Store::Save(const State& state) const {
  const std::filesystem::path folder = platform::NativePath(path_).parent_path();
  // The parent is empty for a bare file name such as StatePath's fallback, and then no folder is
  // created.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return core::Error("mapwindow: create " + platform::Utf8Path(folder) + ": " + ec.message());
  }
  // Written with two-space indentation and mode 0644.
  return platform::AtomicWrite(path_, Encode(state).dump(2), 0644);
}

std::string StatePath() {
  auto config = platform::UserConfigDir();
  // The fallback is a relative name, resolved against the process's current folder.
  if (!config.ok()) return "mapwindow.json";
  return platform::Utf8Path(platform::NativePath(*config) / "Skelda" / "mapwindow.json");
}

}  // namespace skelda::mapwindow
