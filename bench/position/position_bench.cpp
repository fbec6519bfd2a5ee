// Position detector throughput: screenshot names analysed per second by the
// detector (RE2, patterns compiled once) side by side with the same patterns
// and steps run through std::regex (the baseline; its only use in the
// project), then the ratio of the two.
//
//   position_bench [google-benchmark flags, e.g. --benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "position/detector.h"

namespace {

using namespace skelda;

// Every name in Names() starts with this folder, written with backslashes; Analyze matches against
// its lowercased copy.
const std::string kFolder = "C:\\Users\\Player\\Documents\\Escape from Tarkov\\Screenshots\\";

// One name of each scheme and one that matches none, in the game's folder.
const std::vector<std::string>& Names() {
  // Built once on the first call; each benchmark iteration walks all seven names, so each
  // iteration counts as seven items.
  static const std::vector<std::string> names = {
      kFolder + "2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png",
      kFolder + "2024-06-11[21-07]_-45.13, 12.02, 98.40_-0.01, -0.70711, 0.02, 0.70711 (1).png",
      kFolder + "EscapeFromTarkov_2024-05-01_13-45-02_100.5_-200_45.png",
      kFolder + "screenshot_12.5x-40r90.png",
      kFolder + "tarkov_interchange_2024_10_-20.5_30.png",
      kFolder + "customs_coords_10_20_rot_45.png",
      kFolder + "holiday photo 0042.png",
  };
  return names;
}

// Only bytes A to Z are changed, so bytes outside ASCII pass through untouched.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The whole text must be one number: "12.5" gives 12.5, while "12.5x", an empty group or "+3" give
// NaN, which Analyze later turns into a rejection.
double ParseNumber(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

// The detector's steps with std::regex in place of RE2.
class StdRegexDetector {
 public:
  // The schemes are tried in order and the first match decides. For example,
  // "screenshot_12.5x-40r90.png" fails tarkov_monitor_ and standard_, then matches alt_, giving x
  // 12.5, y -40, rotation 90 and source "filename". A name that matches no scheme returns nullopt.
  std::optional<position::PositionData> Analyze(const std::string& path) const {
    std::string lower = AsciiLower(path);
    position::PositionData p;
    std::smatch m;
    // m[1] is the text between "]_" and " (n).png". For the first sample name it is "120.50, 4.25,
    // -310.75_0.0, 0.70711, 0.0, 0.70711", which game_body_ splits into three coordinates and four
    // quaternion parts for QuaternionToYaw.
    if (std::regex_search(lower, m, tarkov_monitor_)) {
      std::string inner = m[1];
      std::smatch b;
      if (!std::regex_search(inner, b, game_body_)) return std::nullopt;
      p.x = ParseNumber(b[1]);
      p.y = ParseNumber(b[2]);
      p.z = ParseNumber(b[3]);
      p.rotation = position::QuaternionToYaw(ParseNumber(b[4]), ParseNumber(b[5]), ParseNumber(b[6]),
                                             ParseNumber(b[7]));
      p.map = position::DetectMapFromContext(lower);
      p.source = "tarkovmonitor";
    } else if (std::regex_search(lower, m, standard_) || std::regex_search(lower, m, alt_)) {
      p.x = ParseNumber(m[1]);
      p.y = ParseNumber(m[2]);
      p.rotation = ParseNumber(m[3]);
      p.map = position::DetectMapFromContext(lower);
      p.source = "filename";
    } else if (std::regex_search(lower, m, map_)) {
      p.x = ParseNumber(m[2]);
      p.y = ParseNumber(m[3]);
      p.rotation = ParseNumber(m[4]);
      p.map = m[1];
      p.source = "filename_map";
    } else if (std::regex_search(lower, m, metadata_)) {
      p.x = ParseNumber(m[1]);
      p.y = ParseNumber(m[2]);
      std::smatch r;
      // A name with coordinates but no rotation word gets rotation 0 instead of being rejected.
      p.rotation = std::regex_search(lower, r, rotation_word_) ? ParseNumber(r[1]) : 0;
      p.map = position::DetectMapFromContext(lower);
      p.source = "metadata";
    } else {
      return std::nullopt;
    }
    // A coordinate or rotation that ParseNumber could not read in full rejects the whole name
    // here.
    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.rotation)) return std::nullopt;
    p.filepath = p.filename = path;
    p.processed = true;
    return p;
  }

  bool IsEFTScreenshot(const std::string& name) const {
    // The game's own naming scheme is checked on the name as given, before lowercasing. The
    // mention patterns are then tried on the lowercased name, and any single hit is enough.
    if (std::regex_search(name, game_scheme_)) return true;
    std::string lower = AsciiLower(name);
    for (const auto& re : mentions_) {
      if (std::regex_search(lower, re)) return true;
    }
    return false;
  }

 private:
  std::regex tarkov_monitor_{R"(\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_(.+) \(\d\)\.png)"};
  std::regex game_body_{R"((-?[\d]+\.[\d]{2}), (-?[\d]+\.[\d]{2}), (-?[\d]+\.[\d]{2})_)"
                        R"((-?[\d.]{1}\.[\d]{1,5}), (-?[\d.]{1}\.[\d]{1,5}), (-?[\d.]{1}\.[\d]{1,5}), (-?[\d.]{1}\.[\d]{1,5}))"};
  std::regex standard_{R"(EscapeFromTarkov_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_(-?\d+\.?\d*)_(-?\d+\.?\d*)_(-?\d+\.?\d*))",
                       std::regex::icase};
  std::regex alt_{R"(screenshot_(-?\d+\.?\d*)x(-?\d+\.?\d*)r(-?\d+\.?\d*))"};
  std::regex map_{R"(tarkov_(\w+)_\d{4}_(-?\d+\.?\d*)_(-?\d+\.?\d*)_(-?\d+\.?\d*))"};
  std::regex metadata_{R"(coord[s]?[_-]?(-?\d+\.?\d*)[_,-](-?\d+\.?\d*))"};
  std::regex rotation_word_{R"(rot[ation]?[_-]?(-?\d+\.?\d*))"};
  std::regex game_scheme_{R"(\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_.*\(\d\)\.png$)"};
  std::array<std::regex, 5> mentions_{
      std::regex("escapefromtarkov", std::regex::icase), std::regex("tarkov", std::regex::icase),
      std::regex("eft", std::regex::icase), std::regex(R"(screenshot.*\d{4}-\d{2}-\d{2})", std::regex::icase),
      std::regex(R"(\d+\.\d+_\d+\.\d+_\d+\.\d+)", std::regex::icase)};
};

void BM_AnalyzeScreenshot_RE2(benchmark::State& state) {
  position::Detector detector;
  std::size_t found = 0;
  // found is summed and passed to DoNotOptimize so that the calls are not dropped as unused.
  for (auto _ : state) {
    for (const auto& name : Names()) found += detector.AnalyzeScreenshot(name).ok();
  }
  benchmark::DoNotOptimize(found);
  // Items processed becomes the items_per_second counter that RatioReporter reads, with each name
  // counted as one item.
  state.SetItemsProcessed(state.iterations() * Names().size());
}
BENCHMARK(BM_AnalyzeScreenshot_RE2);

void BM_AnalyzeScreenshot_StdRegex(benchmark::State& state) {
  StdRegexDetector detector;
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& name : Names()) found += detector.Analyze(name).has_value();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * Names().size());
}
BENCHMARK(BM_AnalyzeScreenshot_StdRegex);

// IsEFTScreenshot on names outside the game's folder, so every pattern is tried.
const std::vector<std::string>& PlainNames() {
  static const std::vector<std::string> names = {
      "/home/player/Pictures/2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png",
      "/home/player/Pictures/holiday photo 0042.png",
      "/home/player/Pictures/Screenshot from 2024-05-01 13-45-02.png",
  };
  return names;
}

void BM_IsEFTScreenshot_RE2(benchmark::State& state) {
  std::size_t yes = 0;
  for (auto _ : state) {
    for (const auto& name : PlainNames()) yes += position::IsEFTScreenshot(name);
  }
  benchmark::DoNotOptimize(yes);
  state.SetItemsProcessed(state.iterations() * PlainNames().size());
}
BENCHMARK(BM_IsEFTScreenshot_RE2);

void BM_IsEFTScreenshot_StdRegex(benchmark::State& state) {
  StdRegexDetector detector;
  std::size_t yes = 0;
  for (auto _ : state) {
    for (const auto& name : PlainNames()) yes += detector.IsEFTScreenshot(name);
  }
  benchmark::DoNotOptimize(yes);
  state.SetItemsProcessed(state.iterations() * PlainNames().size());
}
BENCHMARK(BM_IsEFTScreenshot_StdRegex);

// Prints the usual table, then names per second of each pair (the median when
// repeated) and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Rates are keyed by function name, such as "BM_IsEFTScreenshot_RE2". Aggregates other than the
  // median, such as the mean or standard deviation, are skipped. Plain runs still write the entry,
  // so the last qualifying run in the list stands.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions, the median speaks for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* pair : {"AnalyzeScreenshot", "IsEFTScreenshot"}) {
      // operator[] yields 0 for a benchmark that did not run, for instance one excluded by a
      // filter, so the check below skips that pair instead of dividing by zero.
      double re2 = rates_[std::string("BM_") + pair + "_RE2"];
      double std_regex = rates_[std::string("BM_") + pair + "_StdRegex"];
      if (re2 > 0 && std_regex > 0) {
        std::printf("%-18s RE2 %12.0f names/s   std::regex (baseline) %12.0f names/s   ratio %.1fx\n", pair, re2,
                    std_regex, re2 / std_regex);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter replaces the default console display with RatioReporter, whose Finalize
  // prints the ratio lines after the usual table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
