#include "game/map_resolver.h"

#include <gtest/gtest.h>

namespace skelda::game {
namespace {

struct LookupCase {
  const char* name;
  const char* normalized;  // "" when the name resolves to nothing
  const char* display;
};

class GameCatalogueLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GameCatalogueLookupTest, ResolvesNormalizedAndDisplayName) {
  const auto& c = GetParam();
  MapResolver resolver = NewMapResolver();
  EXPECT_EQ(resolver.GetNormalizedName(c.name), c.normalized);
  EXPECT_EQ(resolver.GetDisplayName(c.name), c.display);
  EXPECT_EQ(resolver.IsValidMap(c.name), std::string(c.normalized) != "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, GameCatalogueLookupTest,
    ::testing::Values(LookupCase{"bigmap", "customs", "Customs"}, LookupCase{"BigMap", "customs", "Customs"},
                      LookupCase{"BIGMAP", "customs", "Customs"}, LookupCase{"factory4_night", "factory", "Factory 4 Night"},
                      LookupCase{"RezervBase", "reserve", "Reserve"},
                      LookupCase{"tarkovstreets", "streets-of-tarkov", "Streets of Tarkov"},
                      // No name id: found by the second pass over normalized names (first row of that name).
                      LookupCase{"streets-of-tarkov", "streets-of-tarkov", "Streets of Tarkov"},
                      LookupCase{"the-lab", "the-lab", "The Lab"}, LookupCase{"labs", "the-lab", "The Lab"},
                      LookupCase{"ground-zero", "ground-zero", "Ground Zero"},
                      LookupCase{"Sandbox_High", "ground-zero", "Ground Zero"},
                      LookupCase{"openworld", "", ""}, LookupCase{"the-labyrinth", "", ""},
                      LookupCase{"", "", ""}, LookupCase{"bigmap ", "", ""}));

TEST(GameCatalogueTest, NameIdBeatsNormalizedNameAndAnswersACopyOfTheRow) {
  MapResolver resolver;
  // "factory" is both a name id (row 1) and the normalized name of rows 1-5: row 1 wins.
  EXPECT_EQ(resolver.FindByNameID("FACTORY"), (MapData{"factory", "factory", "Factory"}));
  // "customs" is the name id of row 7, which wins over row 6 whose normalized name matches.
  EXPECT_EQ(resolver.FindByNameID("customs"), (MapData{"customs", "customs", "Customs"}));
  // The second pass answers the first row with that normalized name.
  EXPECT_EQ(resolver.FindByNameID("streets-of-tarkov"),
            (MapData{"tarkovstreets", "streets-of-tarkov", "Streets of Tarkov"}));
  EXPECT_EQ(resolver.FindByNameID(""), std::nullopt);

  auto all = resolver.GetAllMaps();
  all[5].normalized_name = "changed";
  EXPECT_EQ(resolver.GetNormalizedName("bigmap"), "customs");
}

TEST(GameCatalogueTest, AllMapsHoldsTheTwentyTwoRowsInOrder) {
  auto all = MapResolver().GetAllMaps();
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.front(), (MapData{"factory", "factory", "Factory"}));
  EXPECT_EQ(all[16], (MapData{"the-lab", "the-lab", "The Lab"}));
  EXPECT_EQ(all.back(), (MapData{"sandbox_high", "ground-zero", "Ground Zero"}));
}

TEST(GameCatalogueTest, SelectableMapsAreTheTenMapsSortedByDisplayName) {
  std::vector<SelectableMap> expected = {
      {"customs", "Customs"},         {"factory", "Factory"},
      {"ground-zero", "Ground Zero"}, {"interchange", "Interchange"},
      {"lighthouse", "Lighthouse"},   {"reserve", "Reserve"},
      {"shoreline", "Shoreline"},     {"streets-of-tarkov", "Streets of Tarkov"},
      {"the-lab", "The Lab"},         {"woods", "Woods"},
  };
  EXPECT_EQ(MapResolver().GetSelectableMaps(), expected);
}

}  // namespace
}  // namespace skelda::game
