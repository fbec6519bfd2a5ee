/*
 * Builds two immutable map catalogues from static tables and answers name lookups over them.
 * GameCatalogue holds the game rows as listed and falls back to matching normalized names.
 * LogCatalogue drops the "the-lab" name id, appends the scene-preset names and matches name ids
 * only. Both are function-local statics built on first use. Every lookup goes through
 * FindByNameID, a linear case-insensitive scan in table order, so the earlier of two matching rows
 * wins.
 */
#include "maps/catalogue.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "core/strings.h"

namespace skelda::maps {

namespace {

// The name ids both catalogues know, in table order; "the-lab" is the game
// catalogue's only.
const MapData kGameMaps[] = {
    {"factory", "factory", "Factory"},
    {"factory_day", "factory", "Factory Day"},
    {"factory_night", "factory", "Factory Night"},
    {"factory4_day", "factory", "Factory 4 Day"},
    {"factory4_night", "factory", "Factory 4 Night"},
    {"bigmap", "customs", "Customs"},
    {"customs", "customs", "Customs"},
    {"woods", "woods", "Woods"},
    {"shoreline", "shoreline", "Shoreline"},
    {"interchange", "interchange", "Interchange"},
    {"rezervbase", "reserve", "Reserve"},
    {"reserve", "reserve", "Reserve"},
    {"lighthouse", "lighthouse", "Lighthouse"},
    {"tarkovstreets", "streets-of-tarkov", "Streets of Tarkov"},
    {"streets", "streets-of-tarkov", "Streets of Tarkov"},
    {"laboratory", "the-lab", "The Lab"},
    {"the-lab", "the-lab", "The Lab"},
    {"labs", "the-lab", "The Lab"},
    {"groundzero", "ground-zero", "Ground Zero"},
    {"ground-zero", "ground-zero", "Ground Zero"},
    {"sandbox", "ground-zero", "Ground Zero"},
    {"sandbox_high", "ground-zero", "Ground Zero"},
};

// Filtered out of the log table. Since LogCatalogue compares name ids only, "the-lab" finds no row
// there, while "laboratory" and "labs" still do.
constexpr std::string_view kGameOnlyNameID = "the-lab";

// Scene names of the game's scene-preset lines that are no name id above.
const MapData kSceneMaps[] = {
    {"shopping_mall", "interchange", "Interchange"},
    {"rezerv_base", "reserve", "Reserve"},
    {"city", "streets-of-tarkov", "Streets of Tarkov"},
    {"labyrinth", "the-labyrinth", "The Labyrinth"},
    {"sandbox_start", "ground-zero", "Ground Zero"},
};

// The game rows come first and the scene rows after them, so a game name id always wins over a
// scene name.
std::vector<MapData> LogRows() {
  std::vector<MapData> rows;
  std::copy_if(std::begin(kGameMaps), std::end(kGameMaps), std::back_inserter(rows),
               [](const MapData& map) { return map.name_id != kGameOnlyNameID; });
  rows.insert(rows.end(), std::begin(kSceneMaps), std::end(kSceneMaps));
  return rows;
}

}  // namespace

core::Json ToJson(const MapData& map) {
  return core::Json{{"nameId", map.name_id}, {"normalizedName", map.normalized_name}, {"name", map.display_name}};
}

MapCatalogue::MapCatalogue(std::vector<MapData> rows, Lookup lookup) : rows_(std::move(rows)), lookup_(lookup) {}

std::optional<MapData> MapCatalogue::FindByNameID(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (const auto& map : rows_) {
    if (core::EqualsIgnoringAsciiCase(map.name_id, name)) return map;
  }
  // This second pass runs only when no name id matched; e.g. in GameCatalogue "streets-of-tarkov"
  // is no name id, so it returns the "tarkovstreets" row, the first with that normalized name.
  if (lookup_ == Lookup::kNameIdsThenNormalizedNames) {
    for (const auto& map : rows_) {
      if (core::EqualsIgnoringAsciiCase(map.normalized_name, name)) return map;
    }
  }
  return std::nullopt;
}

std::string MapCatalogue::GetNormalizedName(std::string_view name) const {
  auto map = FindByNameID(name);
  return map ? map->normalized_name : std::string();
}

std::string MapCatalogue::GetDisplayName(std::string_view name) const {
  auto map = FindByNameID(name);
  return map ? map->display_name : std::string();
}

bool MapCatalogue::IsValidMap(std::string_view name) const { return FindByNameID(name).has_value(); }

std::vector<SelectableMap> MapCatalogue::GetSelectableMaps() const {
  std::vector<SelectableMap> selectable;
  std::set<std::string> seen;
  for (const auto& map : rows_) {
    // The first row of each normalized name supplies its display name; e.g. "factory" keeps
    // "Factory", and the later "Factory Day" rows are skipped. Rows with an empty normalized name
    // are left out.
    if (map.normalized_name.empty() || !seen.insert(map.normalized_name).second) continue;
    selectable.push_back({map.normalized_name, map.display_name});
  }
  // The comparison is plain byte order, so uppercase sorts before lowercase; stable_sort keeps
  // table order among equal display names.
  std::stable_sort(selectable.begin(), selectable.end(),
                   [](const SelectableMap& a, const SelectableMap& b) { return a.display_name < b.display_name; });
  return selectable;
}

const MapCatalogue& GameCatalogue() {
  // The whole game table, "the-lab" included, with the normalized-name fallback.
  static const MapCatalogue catalogue(std::vector<MapData>(std::begin(kGameMaps), std::end(kGameMaps)),
                                      MapCatalogue::Lookup::kNameIdsThenNormalizedNames);
  return catalogue;
}

const MapCatalogue& LogCatalogue() {
  static const MapCatalogue catalogue(LogRows(), MapCatalogue::Lookup::kNameIds);
  return catalogue;
}

}  // namespace skelda::maps
