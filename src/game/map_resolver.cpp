/*
 * Holds a fixed table linking each game name id to a normalized name and a display name. Several
 * name ids may share one normalized name. FindByNameID is the single lookup: name id first, then
 * normalized name, both ignoring ASCII case. The name, display and validity queries go through it,
 * and GetSelectableMaps reduces the table to one choice per normalized name.
 */
#include "game/map_resolver.h"

#include <algorithm>
#include <set>

#include "core/strings.h"

namespace skelda::game {

namespace {

// Row order matters: the first row of a normalized name supplies its display name in the map list
// and is the row returned when a lookup matches by normalized name.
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

}  // namespace

// Each resolver gets its own copy of the table.
MapResolver::MapResolver() : maps_(std::begin(kGameMaps), std::end(kGameMaps)) {}

MapResolver NewMapResolver() { return MapResolver(); }

// Example: "streets-of-tarkov" is no row's name id, so the second pass returns the first row with
// that normalized name, the "tarkovstreets" row.
std::optional<MapData> MapResolver::FindByNameID(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (const auto& map : maps_) {
    if (core::EqualsIgnoringAsciiCase(map.name_id, name)) return map;
  }
  for (const auto& map : maps_) {
    if (core::EqualsIgnoringAsciiCase(map.normalized_name, name)) return map;
  }
  return std::nullopt;
}

std::string MapResolver::GetNormalizedName(std::string_view name) const {
  auto map = FindByNameID(name);
  return map ? map->normalized_name : std::string();
}

std::string MapResolver::GetDisplayName(std::string_view name) const {
  auto map = FindByNameID(name);
  return map ? map->display_name : std::string();
}

bool MapResolver::IsValidMap(std::string_view name) const { return FindByNameID(name).has_value(); }

std::vector<SelectableMap> MapResolver::GetSelectableMaps() const {
  std::vector<SelectableMap> selectable;
  std::set<std::string> seen;
  for (const auto& map : maps_) {
    // insert reports false for a normalized name already seen, so later rows sharing it are
    // skipped.
    if (map.normalized_name.empty() || !seen.insert(map.normalized_name).second) continue;
    selectable.push_back({map.normalized_name, map.display_name});
  }
  // Plain byte comparison, so capital letters sort before lower case; stable, so equal display
  // names keep table order.
  std::stable_sort(selectable.begin(), selectable.end(),
                   [](const SelectableMap& a, const SelectableMap& b) { return a.display_name < b.display_name; });
  return selectable;
}

// Returns a copy; callers cannot change the table.
std::vector<MapData> MapResolver::GetAllMaps() const { return maps_; }

}  // namespace skelda::game
