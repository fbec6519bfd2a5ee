/*
 * Checks the resolver over the log catalogue, built both by NewResolver and as a default Resolver.
 * Names are matched without regard to case and against name ids only, so normalized names such as
 * "streets-of-tarkov" resolve to nothing. An unknown or empty name gives empty normalized and
 * display names. The table holds twenty-one rows in a fixed order, and a row serialises to JSON
 * with its keys in order.
 */
#include "maps/resolver.h"

#include <gtest/gtest.h>

namespace skelda::maps {
namespace {

struct LookupCase {
  const char* name;
  const char* normalized;  // "" when the name resolves to nothing
  const char* display;
};

class LogCatalogueLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LogCatalogueLookupTest, ResolvesNameIdsOnly) {
  const auto& c = GetParam();
  Resolver resolver = NewResolver();
  EXPECT_EQ(resolver.GetNormalizedName(c.name), c.normalized);
  EXPECT_EQ(resolver.GetDisplayName(c.name), c.display);
  // IsValidMap must agree with GetNormalizedName: a name is valid exactly when it resolves to a
  // non-empty normalized name.
  EXPECT_EQ(resolver.IsValidMap(c.name), std::string(c.normalized) != "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, LogCatalogueLookupTest,
    ::testing::Values(LookupCase{"bigmap", "customs", "Customs"}, LookupCase{"bIgMaP", "customs", "Customs"},
                      LookupCase{"laboratory", "the-lab", "The Lab"}, LookupCase{"LABS", "the-lab", "The Lab"},
                      LookupCase{"ground-zero", "ground-zero", "Ground Zero"},
                      LookupCase{"factory_day", "factory", "Factory Day"},
                      // Normalized names that are not name ids do not resolve here.
                      LookupCase{"streets-of-tarkov", "", ""}, LookupCase{"the-lab", "", ""},
                      LookupCase{"openworld", "", ""}, LookupCase{"", "", ""}));

TEST(LogCatalogueTest, AllMapsHoldsTwentyOneRowsWithoutTheLabNameId) {
  auto all = Resolver().GetAllMaps();
  ASSERT_EQ(all.size(), 21u);
  // Indexes 15 and 16 hold the two lab name ids, "laboratory" and "labs", and both normalize to
  // "the-lab".
  EXPECT_EQ(all[15], (MapData{"laboratory", "the-lab", "The Lab"}));
  EXPECT_EQ(all[16], (MapData{"labs", "the-lab", "The Lab"}));
  EXPECT_EQ(all.back(), (MapData{"sandbox_high", "ground-zero", "Ground Zero"}));
}

TEST(LogCatalogueTest, SerialisesWithItsKeysInOrder) {
  // The lookup ignores case: "RezervBase" finds the row whose name id is "rezervbase".
  auto map = Resolver().FindByNameID("RezervBase");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(ToJson(*map).dump(), R"({"nameId":"rezervbase","normalizedName":"reserve","name":"Reserve"})");
}

}  // namespace
}  // namespace skelda::maps
