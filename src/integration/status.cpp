/*
 * Builds and serialises the status record shown to the page. Stopped reports idle component
 * objects and takes only the quest-tracking flags from the configuration. AppendJson writes every
 * key in the page's order. When running is false it omits the override, the map list and the
 * config summary, and writes lastUpdate as an empty string.
 */
#include "integration/status.h"

#include "core/timefmt.h"

namespace skelda::integration {

IntegrationStatus IntegrationStatus::Stopped(const config::Config& config) {
  IntegrationStatus status;
  status.screenshot = core::Json{{"isMonitoring", false}, {"processedCount", 0}, {"pendingCount", 0}};
  status.websocket = core::Json{{"totalReconnects", 0}, {"lastPingTime", ""}, {"connectionUptime", ""}};
  status.quest_tracking =
      core::Json{{"enabled", config.enable_quest_tracking}, {"configured", !config.tarkov_tracker_token.empty()}};
  return status;
}

void AppendJson(const IntegrationStatus& s, core::Json& out) {
  out["initialized"] = s.initialized;
  out["connected"] = s.connected;
  out["monitoring"] = s.monitoring;
  out["currentMap"] = s.current_map;
  out["currentNormalizedMap"] = s.current_normalized_map;
  if (s.running) {
    out["manualMapOverride"] = s.manual_map_override;
    core::Json maps = core::Json::array();
    for (const auto& map : s.available_maps) maps.push_back({{"id", map.id}, {"displayName", map.display_name}});
    out["availableMaps"] = std::move(maps);
  }
  // A missing position is written as JSON null rather than left out.
  out["lastPosition"] = s.last_position ? position::ToJson(*s.last_position) : core::Json(nullptr);
  if (s.running) {
    // A running integration that has never sent a position reports "Never"; otherwise the wall
    // time is formatted as RFC 3339.
    out["lastUpdate"] = s.last_update ? core::FormatRFC3339(*s.last_update) : "Never";
  } else {
    out["lastUpdate"] = "";
  }
  out["screenshot"] = s.screenshot;
  out["websocket"] = s.websocket;
  out["questTracking"] = s.quest_tracking;
  if (s.running) {
    out["config"] = {{"screenshotDir", s.config.screenshot_dir},
                     {"remoteIdPresent", s.config.remote_id_present},
                     {"questTrackingEnabled", s.config.quest_tracking_enabled},
                     {"questTrackingConfigured", s.config.quest_tracking_configured}};
  }
}

}  // namespace skelda::integration
