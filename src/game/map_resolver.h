// Game map catalogue: the fixed table tying every map's three names together —
// the game's name id ("bigmap"), the web map's normalized name ("customs") and
// the display name ("Customs") — with the lookups the integration and the
// application need (the log watcher uses its own table in maps/resolver.h).
//
// A MapResolver is immutable after construction; every member is const and
// safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::game {

struct MapData {
  std::string name_id;
  std::string normalized_name;
  std::string display_name;

  bool operator==(const MapData&) const = default;
};

// One choice in the user's map list.
struct SelectableMap {
  std::string normalized_name;
  std::string display_name;

  bool operator==(const SelectableMap&) const = default;
};

class MapResolver {
 public:
  MapResolver();

  // The row whose name id equals `name` (case-insensitive), else the first row
  // whose normalized name does; none for an empty name.
  std::optional<MapData> FindByNameID(std::string_view name) const;
  // The found row's normalized name, or "".
  std::string GetNormalizedName(std::string_view name) const;
  // The found row's display name, or "".
  std::string GetDisplayName(std::string_view name) const;
  bool IsValidMap(std::string_view name) const;
  // One entry per normalized name (display name of its first row), sorted by
  // display name byte by byte.
  std::vector<SelectableMap> GetSelectableMaps() const;
  // Every row in table order.
  std::vector<MapData> GetAllMaps() const;

 private:
  std::vector<MapData> maps_;
};

MapResolver NewMapResolver();

}  // namespace skelda::game
