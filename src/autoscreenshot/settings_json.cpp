#include "autoscreenshot/settings_json.h"

namespace skelda::autoscreenshot {

using core::Json;

core::Result<std::optional<Binding>> ParseBinding(const Json& json) {
  if (json.is_null()) return std::optional<Binding>();
  if (!json.is_object()) return core::JsonReader().Mismatch("binding", "an object or null");
  const core::JsonReader r("binding.");
  Binding b;
  SKELDA_RETURN_IF_ERROR(r.String(json, "kind", b.kind));
  SKELDA_RETURN_IF_ERROR(r.String(json, "code", b.code));
  SKELDA_RETURN_IF_ERROR(r.String(json, "keyLabel", b.key_label));
  SKELDA_RETURN_IF_ERROR(r.Int(json, "mouseButton", b.mouse_button));
  SKELDA_RETURN_IF_ERROR(r.Bool(json, "ctrl", b.ctrl));
  SKELDA_RETURN_IF_ERROR(r.Bool(json, "alt", b.alt));
  SKELDA_RETURN_IF_ERROR(r.Bool(json, "shift", b.shift));
  return std::optional<Binding>(std::move(b));
}

core::Result<Settings> ParseSettings(const Json& json) {
  if (!json.is_object()) return core::Error("automatic screenshot settings must be an object");
  Settings s;
  s.interval_seconds = 0;
  const core::JsonReader r;
  SKELDA_RETURN_IF_ERROR(r.Bool(json, "enabled", s.enabled));
  SKELDA_RETURN_IF_ERROR(r.Int(json, "intervalSeconds", s.interval_seconds));
  auto binding = ParseBinding(json.value("binding", Json(nullptr)));
  if (!binding.ok()) return binding.error();
  s.binding = std::move(binding).value();
  return s;
}

Json ToJson(const Binding& b) {
  Json j{{"kind", b.kind}, {"code", b.code}};
  if (!b.key_label.empty()) j["keyLabel"] = b.key_label;
  j["mouseButton"] = b.mouse_button;
  j["ctrl"] = b.ctrl;
  j["alt"] = b.alt;
  j["shift"] = b.shift;
  return j;
}

Json ToJson(const Settings& s) {
  return Json{{"enabled", s.enabled},
              {"intervalSeconds", s.interval_seconds},
              {"binding", s.binding ? ToJson(*s.binding) : Json(nullptr)}};
}

Json ToJson(const Status& s) {
  return Json{{"enabled", s.enabled},
              {"state", s.state},
              {"secondsUntilNext", s.seconds_until_next},
              {"lastPressedAt", s.last_pressed_at},
              {"error", s.error}};
}

}  // namespace skelda::autoscreenshot
