// Screenshot names are outside input (any bytes the file system allows): the
// detector must answer every one without crashing, and a result must always
// serialise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/clock.h"
#include "position/detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static skelda::core::FakeClock clock;
  static const skelda::position::Detector detector(clock);
  std::string_view name(reinterpret_cast<const char*>(data), size);

  skelda::position::IsEFTScreenshot(name);
  skelda::position::DetectMapFromContext(name);
  auto result = detector.AnalyzeScreenshot(name);
  if (result.ok()) {
    if (!std::isfinite(result->x) || !std::isfinite(result->y) || !std::isfinite(result->z) ||
        !std::isfinite(result->rotation)) {
      std::abort();
    }
    if (result->filepath != name) std::abort();
    skelda::position::ToJson(*result).dump();
  }
  return 0;
}
