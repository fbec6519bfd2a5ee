// Map catalogue: the fixed tables that tie each map's three names together —
// the game's name id ("bigmap"), the web map's normalized name ("customs") and
// the display name ("Customs") — with the lookups the rest of the system needs.
//
// One type, two tables, named by what reads them:
//   GameCatalogue() — map words from screenshot names and the user's map
//     choice; used by the integration and the application. A name that is no
//     name id is also looked up among the normalized names.
//   LogCatalogue()  — the map names in the game's log lines (game-create and
//     scene-preset lines); used by the game log rules. Name ids only; it lacks
//     the "the-lab" name id and adds the scene names of the scene-preset lines.
//
// Catalogues are immutable; every member is const and safe to call from any
// thread.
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
  std::string display_name;

  bool operator==(const MapData&) const = default;
};

// {"nameId", "normalizedName", "name"}.
core::Json ToJson(const MapData& map);

// One choice in the user's map list.
struct SelectableMap {
  std::string normalized_name;
  std::string display_name;

  bool operator==(const SelectableMap&) const = default;
};

class MapCatalogue {
 public:
  // Which names FindByNameID compares.
  enum class Lookup {
    kNameIds,                     // name ids only
    kNameIdsThenNormalizedNames,  // name ids, then (when none matched) normalized names
  };

  MapCatalogue(std::vector<MapData> rows, Lookup lookup);

  // The first row whose name id equals `name` (case-insensitive), then, for
  // kNameIdsThenNormalizedNames, the first row whose normalized name does;
  // none for an empty name.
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
  const std::vector<MapData>& GetAllMaps() const { return rows_; }

 private:
  std::vector<MapData> rows_;
  Lookup lookup_;
};

const MapCatalogue& GameCatalogue();
const MapCatalogue& LogCatalogue();

}  // namespace skelda::maps
