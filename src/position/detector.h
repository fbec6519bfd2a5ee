// Position detector: reads the player's position and heading out of a
// screenshot's file name (the game names each screenshot after its position and
// camera rotation; a few other naming schemes are read too) and guesses the map
// from words in the path. It never opens the file.
//
// Used by the screenshot monitor (IsEFTScreenshot, to route files) and by the
// integration (AnalyzeScreenshot, for every game screenshot).
//
// A Detector compiles its patterns once, in its constructor; afterwards every
// member is const and safe to call from many threads at once. The free
// functions are thread-safe. File names are treated as bytes: any byte
// sequence is accepted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace skelda::position {

// One position read from a screenshot name.
struct PositionData {
  double x = 0;
  double y = 0;
  double z = 0;          // 0 for schemes with only two coordinates
  double rotation = 0;   // heading in degrees; [0, 360) for the game's own scheme
  std::string map;       // context keyword, the map scheme's word, or later a normalized map name
  std::string source;    // "tarkovmonitor", "filename_standard", "filename_alt", "filename_map", "metadata"
  double confidence = 0; // fixed per scheme; informational only
  std::string filepath;  // the analysed path, unchanged
  std::string filename;  // the same unchanged path
  core::Time timestamp;  // when the name was analysed
  bool processed = false;
};

// {"x","y","z","rotation","map","source","confidence","filepath","filename","timestamp","processed"};
// texts that are not valid UTF-8 have each bad byte replaced by U+FFFD.
core::Json ToJson(const PositionData& position);

class Detector {
 public:
  // `clock` gives the analysis time stamps and must outlive the detector.
  explicit Detector(core::Clock& clock = core::SystemClock());
  ~Detector();
  Detector(Detector&&) noexcept;
  Detector& operator=(Detector&&) noexcept;

  // Fails with "no position data found in filename" when no scheme matches and
  // with "invalid position data extracted" when a coordinate or the heading is
  // not a finite number.
  core::Result<PositionData> AnalyzeScreenshot(std::string_view path) const;

 private:
  struct Patterns;
  std::unique_ptr<const Patterns> patterns_;
  core::Clock* clock_;
};

// Whether a file (the full path is passed) looks like a game screenshot: the
// game's naming scheme ending in ".png", or a path mentioning the game.
bool IsEFTScreenshot(std::string_view name);

// The first map keyword (factory, customs, woods, shoreline, interchange,
// reserve, lighthouse, streets, labs, ground-zero) found anywhere in `text`, in
// that order of preference, else the keyword of an alias found, else "".
std::string DetectMapFromContext(std::string_view text);

// Heading in degrees, in [0, 360), of the game's rotation quaternion written
// as (a, b, c, d).
double QuaternionToYaw(double a, double b, double c, double d);

}  // namespace skelda::position
