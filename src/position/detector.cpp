#include "position/detector.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/strings.h"
#include "core/timefmt.h"
#include "core/utf8.h"

namespace skelda::position {

namespace {

// File names are bytes, not necessarily UTF-8: with Latin-1 every byte is one
// character, so "." matches any byte and no input is rejected.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// Searches `re` anywhere in `text`; groups[0] is the whole match, groups[i] group i.
template <std::size_t N>
bool Search(const RE2& re, re2::StringPiece text, std::array<re2::StringPiece, N>& groups) {
  return re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()));
}

// A decimal text as matched by the patterns ("-12", "3.", "0.70711"); NaN when
// it is not a number or too large for a double; an underflow reads as zero.
double ParseNumber(re2::StringPiece text) {
  const char* first = text.data();
  const char* last = first + text.size();
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range && end == last) {
    bool below_one = true;
    for (const char* p = first; p != last && *p != '.'; ++p) below_one = below_one && (*p == '-' || *p == '0');
    if (below_one) return (*first == '-') ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != last) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

struct ContextAliases {
  const char* keyword;
  std::array<const char*, 2> aliases;  // nullptr when unused
};

// Keywords in order of preference, each with its aliases.
constexpr ContextAliases kContextKeywords[] = {
    {"factory", {"zavod", nullptr}},        {"customs", {"tamozhennya", nullptr}},
    {"woods", {"les", nullptr}},            {"shoreline", {"berezhok", nullptr}},
    {"interchange", {"razvyazka", nullptr}}, {"reserve", {"rezerv", nullptr}},
    {"lighthouse", {"mayak", nullptr}},     {"streets", {"ulitsy", nullptr}},
    {"labs", {"laboratoriya", nullptr}},    {"ground-zero", {"groundzero", "gz"}},
};

std::string ContextMapOfLowerText(std::string_view lower) {
  for (const auto& entry : kContextKeywords) {
    if (lower.find(entry.keyword) != std::string_view::npos) return entry.keyword;
  }
  for (const auto& entry : kContextKeywords) {
    for (const char* alias : entry.aliases) {
      if (alias != nullptr && lower.find(alias) != std::string_view::npos) return entry.keyword;
    }
  }
  return "";
}

}  // namespace

// The game's own scheme: "2024-05-01[13-45]_" (date and time), the position
// "120.50, 4.25, -310.75", "_", the rotation quaternion "0.0, 0.70711, 0.0,
// 0.70711", on recent game versions "_" and one more number (not read: the
// body is searched, not anchored), then a counter " (0)" and ".png". Game
// versions differ in the number of decimals they write (one or two for the
// position, one to five for the quaternion), and the counter passes 9 when a
// minute holds more than ten screenshots.
struct Detector::Patterns {
  RE2 tarkov_monitor{R"(\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_(.+) \(\d+\)\.png)", ByteOptions()};
  RE2 game_body{R"((-?\d+\.\d+), (-?\d+\.\d+), (-?\d+\.\d+)_)"
                R"((-?\d+\.\d+), (-?\d+\.\d+), (-?\d+\.\d+), (-?\d+\.\d+))",
                ByteOptions()};
  RE2 standard{R"((?i)EscapeFromTarkov_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_(-?\d+\.?\d*)_(-?\d+\.?\d*)_(-?\d+\.?\d*))",
               ByteOptions()};
  RE2 alt{R"(screenshot_(-?\d+\.?\d*)x(-?\d+\.?\d*)r(-?\d+\.?\d*))", ByteOptions()};
  RE2 map{R"(tarkov_(\w+)_\d{4}_(-?\d+\.?\d*)_(-?\d+\.?\d*)_(-?\d+\.?\d*))", ByteOptions()};
  RE2 metadata{R"(coord[s]?[_-]?(-?\d+\.?\d*)[_,-](-?\d+\.?\d*))", ByteOptions()};
  RE2 rotation_word{R"(rot[ation]?[_-]?(-?\d+\.?\d*))", ByteOptions()};

  // Fills position, map, source and confidence; false when no scheme matches.
  bool Extract(const std::string& lower, PositionData& out) const {
    re2::StringPiece text(lower);
    std::array<re2::StringPiece, 8> g;
    if (Search(tarkov_monitor, text, g)) {
      // The game's own scheme decides alone: a name that looks like it but
      // whose body does not parse is not tried against the other schemes.
      re2::StringPiece inner = g[1];
      if (!Search(game_body, inner, g)) return false;
      out.x = ParseNumber(g[1]);
      out.y = ParseNumber(g[2]);
      out.z = ParseNumber(g[3]);
      out.rotation = QuaternionToYaw(ParseNumber(g[4]), ParseNumber(g[5]), ParseNumber(g[6]), ParseNumber(g[7]));
      out.map = ContextMapOfLowerText(lower);
      out.source = "tarkovmonitor";
      out.confidence = 0.95;
      return true;
    }
    for (auto [re, source, confidence] : {std::tuple{&standard, "filename_standard", 0.9},
                                          std::tuple{&alt, "filename_alt", 0.8}}) {
      if (Search(*re, text, g)) {
        out.x = ParseNumber(g[1]);
        out.y = ParseNumber(g[2]);
        out.z = 0;
        out.rotation = ParseNumber(g[3]);
        out.map = ContextMapOfLowerText(lower);
        out.source = source;
        out.confidence = confidence;
        return true;
      }
    }
    if (Search(map, text, g)) {
      out.x = ParseNumber(g[2]);
      out.y = ParseNumber(g[3]);
      out.z = 0;
      out.rotation = ParseNumber(g[4]);
      out.map = std::string(g[1]);
      out.source = "filename_map";
      out.confidence = 0.95;
      return true;
    }
    if (Search(metadata, text, g)) {
      out.x = ParseNumber(g[1]);
      out.y = ParseNumber(g[2]);
      out.z = 0;
      std::array<re2::StringPiece, 2> rotation;
      out.rotation = Search(rotation_word, text, rotation) ? ParseNumber(rotation[1]) : 0;
      out.map = ContextMapOfLowerText(lower);
      out.source = "metadata";
      out.confidence = 0.7;
      return true;
    }
    return false;
  }
};

Detector::Detector(core::Clock& clock) : patterns_(std::make_unique<const Patterns>()), clock_(&clock) {}
Detector::~Detector() = default;
Detector::Detector(Detector&&) noexcept = default;
Detector& Detector::operator=(Detector&&) noexcept = default;

core::Result<PositionData> Detector::AnalyzeScreenshot(std::string_view path) const {
  PositionData position;
  if (!patterns_->Extract(core::AsciiLower(path), position)) {
    return core::Error("no position data found in filename");
  }
  // An unreadable or overflowing number would otherwise travel on as NaN or
  // infinity (which JSON cannot carry).
  if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z) ||
      !std::isfinite(position.rotation)) {
    return core::Error("invalid position data extracted");
  }
  position.filepath = std::string(path);
  position.filename = std::string(path);
  position.timestamp = clock_->Now();
  position.processed = true;
  return position;
}

core::Json ToJson(const PositionData& p) {
  return core::Json{{"x", p.x},
                    {"y", p.y},
                    {"z", p.z},
                    {"rotation", p.rotation},
                    {"map", core::SanitizeUtf8(p.map)},
                    {"source", p.source},
                    {"confidence", p.confidence},
                    {"filepath", core::SanitizeUtf8(p.filepath)},
                    {"filename", core::SanitizeUtf8(p.filename)},
                    {"timestamp", core::FormatRFC3339Nano(p.timestamp)},
                    {"processed", p.processed}};
}

bool IsEFTScreenshot(std::string_view name) {
  struct Patterns {
    RE2 game_scheme{R"(\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_.*\(\d+\)\.png$)", ByteOptions()};
    std::array<RE2, 5> mentions{{
        {R"((?i)escapefromtarkov)", ByteOptions()},
        {R"((?i)tarkov)", ByteOptions()},
        {R"((?i)eft)", ByteOptions()},
        {R"((?i)screenshot.*\d{4}-\d{2}-\d{2})", ByteOptions()},
        {R"((?i)\d+\.\d+_\d+\.\d+_\d+\.\d+)", ByteOptions()},
    }};
  };
  static const Patterns patterns;
  re2::StringPiece text(name.data(), name.size());
  if (RE2::PartialMatch(text, patterns.game_scheme)) return true;
  std::string lower = core::AsciiLower(name);
  for (const auto& re : patterns.mentions) {
    if (RE2::PartialMatch(lower, re)) return true;
  }
  return false;
}

std::string DetectMapFromContext(std::string_view text) { return ContextMapOfLowerText(core::AsciiLower(text)); }

double QuaternionToYaw(double a, double b, double c, double d) {
  double heading = std::atan2(2 * (a * c + d * b), 1 - 2 * (b * b + c * c)) * 57.29577951308232;
  // atan2 answers within [-180, 180] degrees (or NaN), so each loop runs at most once.
  while (heading < 0) heading += 360;
  while (heading >= 360) heading -= 360;
  return heading;
}

}  // namespace skelda::position
