// The JSON forms of the automatic-screenshot records, as the configuration
// file and the user interface carry them.
//
// Reading takes the object the page or config.json holds: absent or null keys
// keep their zero value, unknown keys are ignored, a value of the wrong type
// fails naming the key. Pure functions; thread-safe.
#pragma once

#include <optional>

#include "autoscreenshot/binding.h"
#include "autoscreenshot/controller.h"
#include "core/error.h"
#include "core/json.h"

namespace skelda::autoscreenshot {

// `json` null answers no binding.
core::Result<std::optional<Binding>> ParseBinding(const core::Json& json);
core::Result<Settings> ParseSettings(const core::Json& json);

// Keys kind, code, keyLabel (left out when empty), mouseButton, ctrl, alt, shift.
core::Json ToJson(const Binding& binding);
// Keys enabled, intervalSeconds, binding (null when none).
core::Json ToJson(const Settings& settings);
// Keys enabled, state, secondsUntilNext, lastPressedAt, error.
core::Json ToJson(const Status& status);

}  // namespace skelda::autoscreenshot
