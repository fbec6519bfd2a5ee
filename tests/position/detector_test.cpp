#include "position/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/clock.h"
#include "core/timefmt.h"
#include "game/map_resolver.h"

namespace skelda::position {
namespace {

constexpr char kGameExample[] = "2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png";

struct SchemeCase {
  std::string path;
  double x, y, z, rotation;
  const char* map;
  const char* source;
  double confidence;
};

void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.path; }

class DetectorSchemeTest : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(DetectorSchemeTest, ReadsPositionHeadingMapAndSource) {
  const auto& c = GetParam();
  core::FakeClock clock;
  Detector detector(clock);
  auto result = detector.AnalyzeScreenshot(c.path);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_DOUBLE_EQ(result->x, c.x);
  EXPECT_DOUBLE_EQ(result->y, c.y);
  EXPECT_DOUBLE_EQ(result->z, c.z);
  EXPECT_NEAR(result->rotation, c.rotation, 1e-3);
  EXPECT_EQ(result->map, c.map);
  EXPECT_EQ(result->source, c.source);
  EXPECT_DOUBLE_EQ(result->confidence, c.confidence);
  EXPECT_EQ(result->filepath, c.path);
  EXPECT_EQ(result->filename, c.path);
  EXPECT_EQ(result->timestamp, clock.Now());
  EXPECT_TRUE(result->processed);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, DetectorSchemeTest,
    ::testing::Values(
        SchemeCase{kGameExample, 120.5, 4.25, -310.75, 90.0005, "", "tarkovmonitor", 0.95},
        // Folders count for the map; the path is answered with its upper-case letters.
        SchemeCase{std::string("C:\\Games\\Shoreline Runs\\") + kGameExample, 120.5, 4.25, -310.75, 90.0005,
                   "shoreline", "tarkovmonitor", 0.95},
        SchemeCase{"2024-05-01[13-45]_-1.00, 2.00, 3.00_0.0, 0.0, 0.0, 1.0 (3).png", -1, 2, 3, 0, "",
                   "tarkovmonitor", 0.95},
        SchemeCase{"/shots/EscapeFromTarkov_2024-05-01_13-45-02_100.5_-200_45.png", 100.5, -200, 0, 45, "",
                   "filename_standard", 0.9},
        SchemeCase{"/shots/screenshot_12.5x-40r90.png", 12.5, -40, 0, 90, "", "filename_alt", 0.8},
        SchemeCase{"/shots/Reserve/screenshot_3.x4r5.jpg", 3, 4, 0, 5, "reserve", "filename_alt", 0.8},
        // The map scheme's word is taken as written (lower-cased), not from the folders.
        SchemeCase{"/woods/Tarkov_Interchange_2024_10_-20.5_30.png", 10, -20.5, 0, 30, "interchange",
                   "filename_map", 0.95},
        SchemeCase{"/shots/coords_10_20_rot_45.png", 10, 20, 0, 45, "", "metadata", 0.7},
        SchemeCase{"/shots/coords_10_20_rota45.png", 10, 20, 0, 45, "", "metadata", 0.7},
        // "rot" takes at most one of the letters a, t, i, o, n: rotation_45 is no rotation word.
        SchemeCase{"/shots/coords_10_20_rotation_45.png", 10, 20, 0, 0, "", "metadata", 0.7},
        SchemeCase{"/shots/coord-1.5,2.png", 1.5, 2, 0, 0, "", "metadata", 0.7},
        // Keyword order decides, not the place in the text.
        SchemeCase{"/data/customs/factory_run/screenshot_1x2r3.png", 1, 2, 0, 3, "factory", "filename_alt", 0.8},
        // "les" (woods' alias) hides in names such as Charles.
        SchemeCase{"/home/Charles/screenshot_1x2r3.png", 1, 2, 0, 3, "woods", "filename_alt", 0.8},
        SchemeCase{"/home/x/GZ/screenshot_1x2r3.png", 1, 2, 0, 3, "ground-zero", "filename_alt", 0.8},
        // A coordinate too small for a double reads as zero.
        SchemeCase{"/shots/screenshot_0." + std::string(400, '0') + "1x2r3.png", 0, 2, 0, 3, "", "filename_alt",
                   0.8}));

struct FailureCase {
  std::string path;
  const char* error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.path.substr(0, 80); }

class DetectorFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DetectorFailureTest, Fails) {
  auto result = Detector().AnalyzeScreenshot(GetParam().path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DetectorFailureTest,
    ::testing::Values(
        FailureCase{"", "no position data found in filename"},
        FailureCase{"/shots/holiday.png", "no position data found in filename"},
        // The game's scheme with a one-decimal position extracts nothing, even
        // though the metadata scheme would read the same name.
        FailureCase{"coords_1_2 2024-05-01[13-45]_120.5, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png",
                    "no position data found in filename"},
        // "..5" fits the quaternion pattern but is no number.
        FailureCase{"2024-05-01[13-45]_1.00, 2.00, 3.00_..5, 0.0, 0.0, 1.0 (0).png",
                    "invalid position data extracted"},
        FailureCase{"/shots/screenshot_1" + std::string(400, '9') + "x2r3.png", "invalid position data extracted"},
        FailureCase{"2024-05-01[13-45]_1.00, 2.00, 3" + std::string(400, '0') + ".00_0.0, 0.0, 0.0, 1.0 (0).png",
                    "invalid position data extracted"}));

TEST(QuaternionToYawTest, GivesHeadingsInZeroTo360) {
  struct Case {
    double a, b, c, d, degrees;
  };
  for (const auto& c : {Case{0, 0, 0, 1, 0}, Case{0, 1, 0, 0, 180}, Case{0, 0.70711, 0, 0.70711, 90.0005},
                        Case{0, -0.70711, 0, 0.70711, 269.9995}}) {
    double yaw = QuaternionToYaw(c.a, c.b, c.c, c.d);
    EXPECT_NEAR(yaw, c.degrees, 1e-3) << c.a << ", " << c.b << ", " << c.c << ", " << c.d;
    EXPECT_GE(yaw, 0);
    EXPECT_LT(yaw, 360);
  }
}

TEST(DetectMapFromContextTest, AnswersKeywordsThatTheGameCatalogueResolves) {
  struct Case {
    const char* text;
    const char* keyword;
  };
  for (const auto& c : {Case{"/x/Customs/Factory.png", "factory"}, Case{"LIGHTHOUSE", "lighthouse"},
                        Case{"tamozhennya", "customs"}, Case{"ulitsy", "streets"}, Case{"laboratoriya", "labs"},
                        Case{"razvyazka", "interchange"}, Case{"groundzero", "ground-zero"},
                        Case{"mayak", "lighthouse"}, Case{"nothing here", ""}, Case{"", ""}}) {
    EXPECT_EQ(DetectMapFromContext(c.text), c.keyword) << c.text;
  }
  game::MapResolver catalogue;
  for (const char* keyword : {"factory", "customs", "woods", "shoreline", "interchange", "reserve", "lighthouse",
                              "streets", "labs", "ground-zero"}) {
    EXPECT_TRUE(catalogue.IsValidMap(keyword)) << keyword;
  }
}

TEST(IsEFTScreenshotTest, RecognisesTheGameSchemeAndPathsMentioningTheGame) {
  struct Case {
    const char* name;
    bool expected;
  };
  for (const auto& c : {
           Case{"/pics/2024-05-01[13-45]_1.00, 2.00, 3.00_0.0, 0.0, 0.0, 1.0 (0).png", true},
           Case{"/pics/2024-05-01[13-45]_anything (7).png", true},
           // Upper-case extension fails the game-scheme test...
           Case{"/pics/2024-05-01[13-45]_anything (7).PNG", false},
           // ...but a path mentioning the game still counts.
           Case{"/Escape from Tarkov/Screenshots/2024-05-01[13-45]_anything (7).PNG", true},
           Case{"/pics/2024-05-01[13-45]_anything (7).png.bak", false},
           Case{"/home/me/left/holiday.png", true},
           Case{"/pics/EscapeFromTarkov_shot.jpg", true},
           Case{"/pics/Screenshot from 2024-05-01.png", true},
           Case{"/pics/1.5_22.25_3.0.jpg", true},
           Case{"/pics/holiday.png", false},
           Case{"", false},
       }) {
    EXPECT_EQ(IsEFTScreenshot(c.name), c.expected) << c.name;
  }
}

TEST(PositionDataTest, SerialisesKeysInOrder) {
  core::FakeClock clock;
  auto result = Detector(clock).AnalyzeScreenshot("/shots/Screenshot_12.5x-40r90.png");
  ASSERT_TRUE(result.ok());
  auto json = ToJson(*result);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "z", "rotation", "map", "source", "confidence", "filepath",
                                            "filename", "timestamp", "processed"}));
  EXPECT_EQ(json["x"], 12.5);
  EXPECT_EQ(json["y"], -40.0);
  EXPECT_EQ(json["source"], "filename_alt");
  EXPECT_EQ(json["filepath"], "/shots/Screenshot_12.5x-40r90.png");
  EXPECT_EQ(json["timestamp"], core::FormatRFC3339Nano(clock.Now()));
  EXPECT_EQ(json["processed"], true);
}

TEST(PositionDataTest, NameThatIsNotUtf8SerialisesWithReplacementCharacters) {
  std::string path = "/shots/\xff\xfe/screenshot_1x2r3.png";
  auto result = Detector().AnalyzeScreenshot(path);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->filepath, path);
  auto text = ToJson(*result).dump();
  EXPECT_NE(text.find("/shots/\xEF\xBF\xBD\xEF\xBF\xBD/screenshot_1x2r3.png"), std::string::npos) << text;
}

}  // namespace
}  // namespace skelda::position
