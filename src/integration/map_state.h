// MapState: what the integration knows about where the player is — the map
// the game's logs report, the user's manual choice and the last position
// sent — and the throttle that spaces positions out.
//
// Owned by the integration and shared with its screenshot pipeline. Every
// member is thread-safe; each takes the one internal lock briefly and never
// does I/O under it, so status calls always answer.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "position/detector.h"

namespace skelda::integration {

class MapState {
 public:
  struct Snapshot {
    std::string current_map;             // map name id from the logs
    std::string current_normalized_map;  // its normalized name
    std::string manual_override;         // normalized name, or empty
    std::optional<position::PositionData> last_position;
    std::optional<core::Time> last_update;  // wall time of the last position sent
  };

  Snapshot Get() const;

  // The logs named a map: it becomes current and clears a manual override.
  // Answers whether an override was cleared.
  bool MapLoaded(const std::string& map, const std::string& normalized_map);
  // The raid ended or was left: no map from the logs until the next one.
  void RaidOver();

  void SetManualOverride(const std::string& normalized_map);
  std::string ManualOverride() const;
  // The map the web map should show: the one from the logs, else the manual choice.
  std::string MapToShow() const;

  // Whether less than `throttle` has passed (monotonic time) since the last
  // position that was sent.
  bool Throttled(core::MonoTime now, core::Duration throttle) const;
  // A position was sent (or injected) at `wall` / `mono`.
  void PositionSent(const position::PositionData& position, core::Time wall, core::MonoTime mono);
  std::optional<position::PositionData> LastPosition() const;

 private:
  mutable std::shared_mutex mutex_;
  Snapshot state_;
  std::optional<core::MonoTime> last_sent_at_;
};

}  // namespace skelda::integration
