#include "maps/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "websocket/client.h"

namespace skelda::maps {
namespace {

struct LookupCase {
  const char* name;
  const char* game;  // normalized name in the game catalogue, "" when not found
  const char* log;   // normalized name in the log catalogue, "" when not found
  const char* display = "";  // display name of the game catalogue's row (or the log's when only it knows the name)
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class CatalogueLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(CatalogueLookupTest, ResolvesInEachCatalogue) {
  const auto& c = GetParam();
  for (const auto* catalogue : {&GameCatalogue(), &LogCatalogue()}) {
    const std::string expected = catalogue == &GameCatalogue() ? c.game : c.log;
    SCOPED_TRACE(catalogue == &GameCatalogue() ? "game catalogue" : "log catalogue");
    EXPECT_EQ(catalogue->GetNormalizedName(c.name), expected);
    EXPECT_EQ(catalogue->IsValidMap(c.name), !expected.empty());
    EXPECT_EQ(catalogue->GetDisplayName(c.name), expected.empty() ? "" : c.display);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, CatalogueLookupTest,
    ::testing::Values(
        LookupCase{"bigmap", "customs", "customs", "Customs"}, LookupCase{"BigMap", "customs", "customs", "Customs"},
        LookupCase{"bIgMaP", "customs", "customs", "Customs"},
        LookupCase{"factory4_night", "factory", "factory", "Factory 4 Night"},
        LookupCase{"factory_day", "factory", "factory", "Factory Day"},
        LookupCase{"RezervBase", "reserve", "reserve", "Reserve"},
        LookupCase{"tarkovstreets", "streets-of-tarkov", "streets-of-tarkov", "Streets of Tarkov"},
        LookupCase{"laboratory", "the-lab", "the-lab", "The Lab"}, LookupCase{"LABS", "the-lab", "the-lab", "The Lab"},
        LookupCase{"ground-zero", "ground-zero", "ground-zero", "Ground Zero"},
        LookupCase{"Sandbox_High", "ground-zero", "ground-zero", "Ground Zero"},
        // Normalized names that are no name id: only the game catalogue looks at them.
        LookupCase{"streets-of-tarkov", "streets-of-tarkov", "", "Streets of Tarkov"},
        // "the-lab" is a name id of the game catalogue alone.
        LookupCase{"the-lab", "the-lab", "", "The Lab"},
        // Scene names of the scene-preset lines: the log catalogue alone.
        LookupCase{"Shopping_Mall", "", "interchange", "Interchange"},
        LookupCase{"rezerv_base", "", "reserve", "Reserve"},
        LookupCase{"city", "", "streets-of-tarkov", "Streets of Tarkov"},
        LookupCase{"labyrinth", "", "the-labyrinth", "The Labyrinth"},
        LookupCase{"sandbox_start", "", "ground-zero", "Ground Zero"},
        LookupCase{"openworld", "", ""}, LookupCase{"the-labyrinth", "", ""}, LookupCase{"", "", ""},
        LookupCase{"bigmap ", "", ""}));

TEST(GameCatalogueTest, NameIdBeatsNormalizedNameAndAnswersACopyOfTheRow) {
  const auto& catalogue = GameCatalogue();
  // "factory" is both a name id (row 1) and the normalized name of rows 1-5: row 1 wins.
  EXPECT_EQ(catalogue.FindByNameID("FACTORY"), (MapData{"factory", "factory", "Factory"}));
  // "customs" is the name id of row 7, which wins over row 6 whose normalized name matches.
  EXPECT_EQ(catalogue.FindByNameID("customs"), (MapData{"customs", "customs", "Customs"}));
  // The second pass answers the first row with that normalized name.
  EXPECT_EQ(catalogue.FindByNameID("streets-of-tarkov"),
            (MapData{"tarkovstreets", "streets-of-tarkov", "Streets of Tarkov"}));
  EXPECT_EQ(catalogue.FindByNameID(""), std::nullopt);

  auto all = catalogue.GetAllMaps();
  all[5].normalized_name = "changed";
  EXPECT_EQ(catalogue.GetNormalizedName("bigmap"), "customs");
}

TEST(GameCatalogueTest, AllMapsHoldsTheTwentyTwoRowsInOrder) {
  const auto& all = GameCatalogue().GetAllMaps();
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
  EXPECT_EQ(GameCatalogue().GetSelectableMaps(), expected);
}

TEST(LogCatalogueTest, SerialisesWithItsKeysInOrder) {
  auto map = LogCatalogue().FindByNameID("RezervBase");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(ToJson(*map).dump(), R"({"nameId":"rezervbase","normalizedName":"reserve","name":"Reserve"})");
}

// The two tables differ in exactly two ways: the log catalogue has no
// "the-lab" name id, and it adds the game's scene names at its end.
TEST(CatalogueConsistencyTest, LogTableIsTheGameTableWithoutTheLabNameIdPlusTheSceneNames) {
  std::vector<MapData> expected;
  for (const auto& row : GameCatalogue().GetAllMaps()) {
    if (row.name_id != "the-lab") expected.push_back(row);
  }
  ASSERT_EQ(expected.size(), 21u);
  for (MapData scene : {MapData{"shopping_mall", "interchange", "Interchange"},
                        MapData{"rezerv_base", "reserve", "Reserve"},
                        MapData{"city", "streets-of-tarkov", "Streets of Tarkov"},
                        MapData{"labyrinth", "the-labyrinth", "The Labyrinth"},
                        MapData{"sandbox_start", "ground-zero", "Ground Zero"}}) {
    expected.push_back(scene);
  }
  EXPECT_EQ(LogCatalogue().GetAllMaps(), expected);

  // Every row of a table is found by its own name id, as itself.
  for (const auto* catalogue : {&GameCatalogue(), &LogCatalogue()}) {
    std::set<std::string> ids;
    for (const auto& row : catalogue->GetAllMaps()) {
      EXPECT_TRUE(ids.insert(row.name_id).second) << "name id twice: " << row.name_id;
      EXPECT_EQ(catalogue->FindByNameID(row.name_id), row);
    }
  }
}

// What either catalogue resolves is a map the remote-control client sends, and
// every map the client sends is produced by a catalogue, except the web map's
// whole-world view "openworld", which no game scene is.
TEST(CatalogueConsistencyTest, NormalizedNamesAreExactlyTheWebMapNamesTheClientSends) {
  const auto& known = websocket::KnownMaps();
  std::set<std::string> normalized;
  for (const auto* catalogue : {&GameCatalogue(), &LogCatalogue()}) {
    for (const auto& row : catalogue->GetAllMaps()) normalized.insert(row.normalized_name);
  }
  for (const auto& name : normalized) {
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name << " would be refused";
  }
  std::set<std::string> sent_but_not_produced;
  for (const auto& name : known) {
    if (!normalized.count(name)) sent_but_not_produced.insert(name);
  }
  EXPECT_EQ(sent_but_not_produced, std::set<std::string>{"openworld"});
}

}  // namespace
}  // namespace skelda::maps
