// ChooseMap: which map a screenshot's position is placed on.
//
// The game's logs win; without them the map the file name suggests (already
// resolved to a normalized name); without that the user's manual choice.
// Used by the screenshot pipeline. A pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace skelda::integration {

struct MapChoice {
  std::string map;     // a normalized map name; empty when no source gave one
  std::string source;  // "logs", "filename" or "manual"; empty with no map
};

MapChoice ChooseMap(std::string_view from_logs, std::string_view from_file_name, std::string_view manual);

}  // namespace skelda::integration
