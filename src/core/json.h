// The JSON type used across the system: nlohmann's ordered_json, so objects
// keep their keys in the order they were written.
#pragma once

#include <nlohmann/json.hpp>

namespace skelda::core {

using Json = nlohmann::ordered_json;

}  // namespace skelda::core
