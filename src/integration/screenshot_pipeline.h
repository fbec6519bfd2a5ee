// ScreenshotPipeline: what becomes of one game screenshot. The position
// detector reads the name; the throttle may drop it; the map comes from the
// logs, the file name or the manual choice (ChooseMap); the position is sent
// on; the file is deleted once its position was used or deliberately
// throttled. A screenshot that yields no position, or no map, is reported
// and kept for the user.
//
// The integration owns one and hands it every "eftScreenshot" of its monitor,
// and every "eftScreenshotSeen" to Prepare, so that the name is read while the
// file is still being written rather than on the way to sending. Handle and
// Prepare are safe to call from several threads; the collaborators it is given
// must outlive it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "maps/catalogue.h"
#include "integration/map_state.h"
#include "monitor/screenshot_monitor.h"
#include "platform/file_system.h"
#include "position/detector.h"

namespace skelda::integration {

// Payload of "screenshotProcessed".
struct ScreenshotResult {
  monitor::FileInfo file_info;
  // A position and a map were found and the position was handed on (also
  // when the web map link was down).
  bool success = false;
  // With success; its map is the chosen normalized map.
  std::optional<position::PositionData> position_data;
  // Without success: "no_position_data" or "no_map_detected".
  std::string reason;
};

// {"fileInfo", "success", "positionData"} or {"fileInfo", "success", "reason"}.
core::Json ToJson(const ScreenshotResult& result);

// Sends a position on (web map, party, overlay); answers the web map's result.
using PositionSender = std::function<core::Status(const position::PositionData& position)>;

class ScreenshotPipeline {
 public:
  struct Collaborators {
    const position::Detector& detector;
    const maps::MapCatalogue& map_resolver;
    MapState& map_state;
    core::Logger& logger;
    core::Clock& clock;
    platform::FileSystem& files;
  };
  ScreenshotPipeline(Collaborators collaborators, core::Duration throttle, int throttle_ms_setting,
                     PositionSender send);

  // The result to announce, or nothing when the screenshot was throttled.
  std::optional<ScreenshotResult> Handle(const monitor::FileInfo& file);
  // Reads the position from the name of a screenshot that is still being
  // written; its Handle then uses what was read. The last few are kept.
  void Prepare(const std::string& path);

 private:
  // What Prepare read for `path`, taken out; or the name read now.
  core::Result<position::PositionData> ReadName(const std::string& path);

  void Delete(const std::string& path, const std::string& reason);
  void Keep(const std::string& path, const std::string& reason);

  Collaborators c_;
  const core::Duration throttle_;
  const int throttle_ms_setting_;
  const PositionSender send_;
  std::mutex prepared_mutex_;  // guards prepared_
  std::deque<std::pair<std::string, core::Result<position::PositionData>>> prepared_;  // oldest first
};

}  // namespace skelda::integration
