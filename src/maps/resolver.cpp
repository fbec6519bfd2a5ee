/*
 * Resolves map name ids against its own fixed table. Every query goes through FindByNameID, a
 * case-insensitive linear scan that returns the first matching row. There is no normalized-name
 * fallback, and the table has no "the-lab" name id and no scene names. Each Resolver gets its own
 * copy of the table at construction, and NewResolver simply returns a default-constructed one.
 */
#include "maps/resolver.h"

#include "core/strings.h"

namespace skelda::maps {

namespace {

const MapData kLogMaps[] = {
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
    {"labs", "the-lab", "The Lab"},
    {"groundzero", "ground-zero", "Ground Zero"},
    {"ground-zero", "ground-zero", "Ground Zero"},
    {"sandbox", "ground-zero", "Ground Zero"},
    {"sandbox_high", "ground-zero", "Ground Zero"},
};

}  // namespace

core::Json ToJson(const MapData& map) {
  return core::Json{{"nameId", map.name_id}, {"normalizedName", map.normalized_name}, {"name", map.name}};
}

Resolver::Resolver() : maps_(std::begin(kLogMaps), std::end(kLogMaps)) {}

Resolver NewResolver() { return Resolver(); }

// An empty name matches nothing; e.g. "BigMap" matches the "bigmap" row, whose normalized name is
// "customs".
std::optional<MapData> Resolver::FindByNameID(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (const auto& map : maps_) {
    if (core::EqualsIgnoringAsciiCase(map.name_id, name)) return map;
  }
  return std::nullopt;
}

std::string Resolver::GetNormalizedName(std::string_view name) const {
  auto map = FindByNameID(name);
  return map ? map->normalized_name : std::string();
}

std::string Resolver::GetDisplayName(std::string_view name) const {
  auto map = FindByNameID(name);
  return map ? map->name : std::string();
}

bool Resolver::IsValidMap(std::string_view name) const { return FindByNameID(name).has_value(); }

// Returns the table by value, so callers cannot alter this resolver's rows.
std::vector<MapData> Resolver::GetAllMaps() const { return maps_; }

}  // namespace skelda::maps
