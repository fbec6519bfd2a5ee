// IntegrationStatus: the integration's state as the application reports it
// to the page (GetStatus), as one typed record serialised in one place.
//
// A running integration fills it (Integration::Status); the application uses
// Stopped() while none runs. Plain data; safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "position/detector.h"

namespace skelda::integration {

struct IntegrationStatus {
  struct MapEntry {
    std::string id;            // normalized name
    std::string display_name;
  };
  struct ConfigSummary {
    std::string screenshot_dir;
    bool remote_id_present = false;
    bool quest_tracking_enabled = false;
    bool quest_tracking_configured = false;
  };

  // False: the shape of an application without an integration (no map list,
  // no override, no configuration summary, components reported as idle).
  bool running = false;
  bool initialized = false;
  bool connected = false;
  bool monitoring = false;
  std::string current_map;
  std::string current_normalized_map;
  std::string manual_map_override;
  std::vector<MapEntry> available_maps;
  std::optional<position::PositionData> last_position;
  std::optional<core::Time> last_update;
  // What the components report of themselves (null when absent).
  core::Json screenshot;
  core::Json websocket;
  core::Json quest_tracking;
  ConfigSummary config;

  // The record of an application whose integration is not running.
  static IntegrationStatus Stopped(const config::Config& config);
};

// Appends the record's keys to `out` (an object), in the order the page reads them.
void AppendJson(const IntegrationStatus& status, core::Json& out);

}  // namespace skelda::integration
