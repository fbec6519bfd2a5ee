// Log map catalogue: the map table the game log watcher uses to turn the name
// ids written in the game's logs into the web map's normalized names and the
// display names. Unlike game::MapResolver it matches name ids only and has no
// "the-lab" name id.
//
// A Resolver is immutable after construction; every member is const and safe
// to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace skelda::maps {

struct MapData {
  std::string name_id;
  std::string normalized_name;
  std::string name;  // display name

  bool operator==(const MapData&) const = default;
};

// {"nameId", "normalizedName", "name"}.
core::Json ToJson(const MapData& map);

class Resolver {
 public:
  Resolver();

  // The first row whose name id equals `name` (case-insensitive); none for an
  // empty name.
  std::optional<MapData> FindByNameID(std::string_view name) const;
  // The found row's normalized name, or "".
  std::string GetNormalizedName(std::string_view name) const;
  // The found row's display name, or "".
  std::string GetDisplayName(std::string_view name) const;
  bool IsValidMap(std::string_view name) const;
  // Every row in table order.
  std::vector<MapData> GetAllMaps() const;

 private:
  std::vector<MapData> maps_;
};

Resolver NewResolver();

}  // namespace skelda::maps
