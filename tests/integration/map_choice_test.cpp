// Where a screenshot's map comes from, and the map state it is read from.
#include "integration/map_choice.h"

#include <gtest/gtest.h>

#include "integration/map_state.h"

namespace skelda::integration {
namespace {

using namespace std::chrono_literals;

// ChooseMap takes the first non-empty of the log map, the file-name map and the manual choice, in
// that order, and tags it with its source "logs", "filename" or "manual"; when all three are
// empty, both map and source are empty.
TEST(ChooseMapTest, LogsThenFileNameThenManualChoice) {
  struct Case {
    const char* from_logs;
    const char* from_file_name;
    const char* manual;
    MapChoice want;
  } cases[] = {
      {"customs", "factory", "woods", {"customs", "logs"}},
      {"customs", "", "", {"customs", "logs"}},
      {"", "woods", "shoreline", {"woods", "filename"}},
      {"", "", "shoreline", {"shoreline", "manual"}},
      {"", "", "", {"", ""}},
  };
  for (const auto& c : cases) {
    MapChoice got = ChooseMap(c.from_logs, c.from_file_name, c.manual);
    EXPECT_EQ(got.map, c.want.map) << c.from_logs << "|" << c.from_file_name << "|" << c.manual;
    EXPECT_EQ(got.source, c.want.source) << c.from_logs << "|" << c.from_file_name << "|" << c.manual;
  }
}

TEST(MapStateTest, LogsClearTheManualChoiceAndTheRaidEndClearsTheLogs) {
  MapState state;
  state.SetManualOverride("woods");
  EXPECT_EQ(state.MapToShow(), "woods");
  // MapLoaded returns true here because it empties the manual override set just before, so
  // MapToShow then follows the map loaded from the logs.
  EXPECT_TRUE(state.MapLoaded("bigmap", "customs"));
  EXPECT_EQ(state.ManualOverride(), "");
  EXPECT_EQ(state.MapToShow(), "customs");
  EXPECT_FALSE(state.MapLoaded("Woods", "woods"));  // nothing left to clear
  // RaidOver empties both the raw and the normalized current map, so once the override is gone
  // there is nothing left to show.
  state.RaidOver();
  auto snapshot = state.Get();
  EXPECT_EQ(snapshot.current_map, "");
  EXPECT_EQ(snapshot.current_normalized_map, "");
  EXPECT_EQ(state.MapToShow(), "");
}

TEST(MapStateTest, ThrottleCountsMonotonicTimeFromTheLastPositionSent) {
  MapState state;
  const core::MonoTime t0(1h);
  // Throttled is true only while less than the interval has passed since the monotonic time given
  // to the last PositionSent: 999 ms after it is throttled, exactly 1 s after it is not.
  EXPECT_FALSE(state.Throttled(t0, 1s));  // nothing sent yet
  position::PositionData position;
  position.x = 1;
  state.PositionSent(position, core::Time(), t0);
  EXPECT_TRUE(state.Throttled(t0 + 999ms, 1s));
  EXPECT_FALSE(state.Throttled(t0 + 1s, 1s));
  EXPECT_EQ(state.LastPosition()->x, 1);
}

}  // namespace
}  // namespace skelda::integration
