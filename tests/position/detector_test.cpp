/*
 * Tests the position detector, which reads x, y, z, a heading, a map keyword and a scheme label
 * from a screenshot path. Parameterised cases fix each scheme's source label and confidence, and
 * failure cases fix the two error messages. A fixture table and a seeded name generator check
 * today's parsing against names the game writes and against the first game-scheme patterns.
 * Smaller tests cover QuaternionToYaw's range, map keyword lookup, IsEFTScreenshot and the JSON
 * key order. A FakeClock is passed in wherever the timestamp is checked, so it can be compared
 * with clock.Now().
 */
#include "position/detector.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "fakes/temp_dir.h"
#include "maps/catalogue.h"

namespace skelda::position {
namespace {

// The game's own scheme is a date with [hour-minute], three position numbers, four quaternion
// parts, then a counter in parentheses. The parts 0, 0.70711, 0, 0.70711 give the heading of about
// 90.0005 degrees that the cases below expect.
constexpr char kGameExample[] = "2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png";

// One expected reading per path. Map and source are compared as strings and confidence exactly, so
// each scheme's confidence value is fixed by these cases.
struct SchemeCase {
  std::string path;
  double x, y, z, rotation;
  const char* map;
  const char* source;
  double confidence;
};

// Lets gtest name a failing case by its path instead of printing the struct's raw bytes.
void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.path; }

class DetectorSchemeTest : public ::testing::TestWithParam<SchemeCase> {};

// Both filepath and filename must equal the path as passed in, with no cut to the last component.
// The timestamp must equal the fake clock's time, so the detector has to read the clock it was
// given.
TEST_P(DetectorSchemeTest, ReadsPositionHeadingMapAndSource) {
  const auto& c = GetParam();
  core::FakeClock clock;
  Detector detector(clock);
  auto result = detector.AnalyzeScreenshot(c.path);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_DOUBLE_EQ(result->x, c.x);
  EXPECT_DOUBLE_EQ(result->y, c.y);
  EXPECT_DOUBLE_EQ(result->z, c.z);
  // Rotation gets a tolerance because it comes through trigonometry: 0.70711 is not exactly one
  // over root two, so the expected value is 90.0005 and not 90.
  EXPECT_NEAR(result->rotation, c.rotation, 1e-3);
  EXPECT_EQ(result->map, c.map);
  EXPECT_EQ(result->source, c.source);
  EXPECT_DOUBLE_EQ(result->confidence, c.confidence);
  EXPECT_EQ(result->filepath, c.path);
  EXPECT_EQ(result->filename, c.path);
  EXPECT_EQ(result->timestamp, clock.Now());
  EXPECT_TRUE(result->processed);
}

// With no map word in the path, map is empty. A folder such as Reserve fills it in. The metadata
// cases show that "rota45" is accepted, and that in "coord-1.5,2" a comma also separates the
// numbers.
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

// The whole error message text is compared, not just the failure.
struct FailureCase {
  std::string path;
  const char* error;
};

// Cut to 80 characters because some paths carry 400 repeated digits.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.path.substr(0, 80); }

class DetectorFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DetectorFailureTest, Fails) {
  // A default-built Detector is enough here, since no timestamp is checked.
  auto result = Detector().AnalyzeScreenshot(GetParam().path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), GetParam().error);
}

// "no position data" means no scheme read the name. "invalid position data" means a scheme matched
// but a number ran past double range, as 1 followed by 400 nines does. Compare the 400-zero
// underflow case above, which reads as zero.
INSTANTIATE_TEST_SUITE_P(
    Names, DetectorFailureTest,
    ::testing::Values(
        FailureCase{"", "no position data found in filename"},
        FailureCase{"/shots/holiday.png", "no position data found in filename"},
        // A name in the game's scheme whose body does not parse extracts
        // nothing, even though the metadata scheme would read the same name.
        FailureCase{"coords_1_2 2024-05-01[13-45]_120, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png",
                    "no position data found in filename"},
        FailureCase{"2024-05-01[13-45]_1.00, 2.00, 3.00_..5, 0.0, 0.0, 1.0 (0).png",
                    "no position data found in filename"},
        FailureCase{"2024-05-01[13-45]_1.00, 2.00, 3.00_0.0, 0.0, 0.0 (0).png", "no position data found in filename"},
        FailureCase{"/shots/screenshot_1" + std::string(400, '9') + "x2r3.png", "invalid position data extracted"},
        FailureCase{"2024-05-01[13-45]_1.00, 2.00, 3" + std::string(400, '0') + ".00_0.0, 0.0, 0.0, 1.0 (0).png",
                    "invalid position data extracted"}));

// Names as game versions from 0.12 to 1.3 write them (fixture table).
TEST(RealScreenshotNamesTest, EveryEraGivesAPosition) {
  // Each data row holds seven tab-separated cells: a label, the name, x, y, z, rotation and the
  // expected map.
  const std::string table =
      testing::ReadFile(std::filesystem::path(SKELDA_FIXTURES_DIR) / "screenshots" / "names.tsv");
  ASSERT_FALSE(table.empty());
  core::FakeClock clock;
  Detector detector(clock);
  std::istringstream lines(table);
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank lines and lines starting with '#' are not rows.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
    // getline yields no final empty field after a trailing tab, so an empty map cell would be
    // lost. Appending "" restores the seventh cell.
    if (line.back() == '\t') f.push_back("");
    ASSERT_EQ(f.size(), 7u) << line;
    SCOPED_TRACE(f[0] + " " + f[1]);
    ++rows;
    // Every fixture name must be recognised as a game screenshot and be read by the game scheme,
    // not by a fallback.
    EXPECT_TRUE(IsEFTScreenshot(f[1]));
    auto result = detector.AnalyzeScreenshot(f[1]);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->source, "tarkovmonitor");
    EXPECT_DOUBLE_EQ(result->x, std::stod(f[2]));
    EXPECT_DOUBLE_EQ(result->y, std::stod(f[3]));
    EXPECT_DOUBLE_EQ(result->z, std::stod(f[4]));
    EXPECT_NEAR(result->rotation, std::stod(f[5]), 1e-3);
    EXPECT_EQ(result->map, f[6]);
  }
  // Stops a table holding only comments from passing with nothing checked.
  EXPECT_GT(rows, 0);
}

// The game scheme as first read (two-decimal positions, one-digit counter):
// every name it read gives exactly the same result with today's patterns.
TEST(RealScreenshotNamesTest, NamesReadBeforeGiveTheSameResult) {
  // Matched against the lower-cased name, so ".PNG" passes, but a two-digit counter such as (10)
  // or a .jpg extension does not, and those names are skipped.
  const RE2 old_name(R"(\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_(.+) \(\d\)\.png)");
  // Positions need exactly two decimals, so "0.5", "12" and "3.456" are skipped. Each quaternion
  // part is one digit or dot, a dot, then 1 to 5 digits, so "..5" matches here and is only dropped
  // later by strtod.
  const RE2 old_body(R"((-?[\d]+\.[\d]{2}), (-?[\d]+\.[\d]{2}), (-?[\d]+\.[\d]{2})_)"
                     R"((-?[\d.]{1}\.[\d]{1,5}), (-?[\d.]{1}\.[\d]{1,5}), (-?[\d.]{1}\.[\d]{1,5}), (-?[\d.]{1}\.[\d]{1,5}))");
  // Applied to the name as written, so it is case-sensitive. It only decides where IsEFTScreenshot
  // must also agree.
  const RE2 old_scheme(R"(\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_.*\(\d\)\.png$)");

  // Names built from the parts each game version writes, with a fixed seed.
  std::mt19937 random(20241213);
  // Uses a modulo pick from a fixed-seed generator, so the 4000 names are the same on every run.
  auto pick = [&](std::initializer_list<const char*> parts) {
    return std::string(parts.begin()[random() % parts.size()]);
  };
  std::vector<std::string> names = {kGameExample};
  for (int i = 0; i < 4000; ++i) {
    std::string position = pick({"120.50", "-1.00", "4.25", "0.5", "-310.75", "12", "3.456", "-0.07"});
    std::string name = pick({"", "/shots/", "C:\\Tarkov\\Woods\\"}) + "2024-05-01[13-45]_" + position + ", " +
                       pick({"4.25", "-2.10", "1.5"}) + ", " + pick({"-310.75", "0.00", "7.1"}) + "_";
    for (int q = 0; q < 4; ++q) {
      name += (q ? ", " : "") + pick({"0.0", "-0.70711", "0.70711", "1.0", "-0.4", "..5", "0.00000"});
    }
    // A suffix such as "_9.91" stays inside the captured body. old_body is a partial match, so it
    // still reads the seven numbers before it.
    name += pick({"", "_9.91", "_13.27"}) + " (" + pick({"0", "7", "10"}) + ")" + pick({".png", ".PNG", ".jpg"});
    names.push_back(name);
  }
  int compared = 0;
  Detector detector;
  for (const auto& name : names) {
    const std::string lower = core::AsciiLower(name);
    std::string inner;
    std::string g[7];
    // Only names both old patterns read are compared. The rest are skipped, not failed.
    if (!RE2::PartialMatch(lower, old_name, &inner) ||
        !RE2::PartialMatch(inner, old_body, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6])) {
      continue;
    }
    double v[7];
    bool finite = true;
    // strtod must consume the whole group and give a finite value. For "..5" it stops at the first
    // character, so end does not reach the terminator and the name is skipped.
    for (int i = 0; i < 7; ++i) {
      char* end = nullptr;
      v[i] = std::strtod(g[i].c_str(), &end);
      finite = finite && *end == '\0' && std::isfinite(v[i]);
    }
    if (!finite) continue;
    SCOPED_TRACE(name);
    ++compared;
    auto result = detector.AnalyzeScreenshot(name);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // Exact equality, not a tolerance: today's parse must give the same doubles and the same
    // QuaternionToYaw value as the old patterns.
    EXPECT_EQ(result->x, v[0]);
    EXPECT_EQ(result->y, v[1]);
    EXPECT_EQ(result->z, v[2]);
    EXPECT_EQ(result->rotation, QuaternionToYaw(v[3], v[4], v[5], v[6]));
    if (RE2::PartialMatch(name, old_scheme)) {
      EXPECT_TRUE(IsEFTScreenshot(name));
    }
  }
  // Makes sure enough generated names survive the old patterns for the comparison to mean
  // something.
  EXPECT_GT(compared, 100);
}

TEST(QuaternionToYawTest, GivesHeadingsInZeroTo360) {
  struct Case {
    double a, b, c, d, degrees;
  };
  // (0,0,0,1) gives 0 and (0,1,0,0) gives 180. A negative second part gives 269.9995 instead of
  // -90.0005, which shows the wrap into 0 to 360.
  for (const auto& c : {Case{0, 0, 0, 1, 0}, Case{0, 1, 0, 0, 180}, Case{0, 0.70711, 0, 0.70711, 90.0005},
                        Case{0, -0.70711, 0, 0.70711, 269.9995}}) {
    double yaw = QuaternionToYaw(c.a, c.b, c.c, c.d);
    EXPECT_NEAR(yaw, c.degrees, 1e-3) << c.a << ", " << c.b << ", " << c.c << ", " << c.d;
    EXPECT_GE(yaw, 0);
    EXPECT_LT(yaw, 360);
  }
}

// Lookup ignores case, accepts transliterated names as aliases and returns "" when nothing
// matches, including for empty text. In the first case "factory" wins over "customs" even though
// Customs comes first.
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
  // The keywords listed here must each be a valid map in the game catalogue, so a new keyword also
  // needs a catalogue entry.
  for (const char* keyword : {"factory", "customs", "woods", "shoreline", "interchange", "reserve", "lighthouse",
                              "streets", "labs", "ground-zero"}) {
    EXPECT_TRUE(maps::GameCatalogue().IsValidMap(keyword)) << keyword;
  }
}

TEST(IsEFTScreenshotTest, RecognisesTheGameSchemeAndPathsMentioningTheGame) {
  struct Case {
    const char* name;
    bool expected;
  };
  // Path mentions are plain substrings: the folder "left" is enough to accept holiday.png, while
  // "/pics/holiday.png" alone is not accepted.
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

// The eleven keys must come out in this order. The timestamp is written with nanosecond RFC 3339
// formatting of the clock's time. "Screenshot_" with a capital S is still read by the alternative
// scheme.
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

// The result keeps the raw path bytes in filepath. Only the serialised text puts a replacement
// sequence in place of each byte that is not UTF-8.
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
