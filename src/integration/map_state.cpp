/*
 * Keeps the player's map and last sent position behind one reader-writer lock. Readers take a
 * shared lock and return copies; writers take an exclusive lock. A map reported by the logs clears
 * any manual override. PositionSent stores the monotonic stamp that Throttled measures against.
 */
#include "integration/map_state.h"

namespace skelda::integration {

MapState::Snapshot MapState::Get() const {
  std::shared_lock lock(mutex_);
  return state_;
}

bool MapState::MapLoaded(const std::string& map, const std::string& normalized_map) {
  std::unique_lock lock(mutex_);
  state_.current_map = map;
  state_.current_normalized_map = normalized_map;
  // Answers true only when a non-empty override existed before this call.
  if (state_.manual_override.empty()) return false;
  state_.manual_override.clear();
  return true;
}

void MapState::RaidOver() {
  std::unique_lock lock(mutex_);
  // The manual override survives a raid's end, so MapToShow falls back to it until the logs name
  // the next map.
  state_.current_map.clear();
  state_.current_normalized_map.clear();
}

void MapState::SetManualOverride(const std::string& normalized_map) {
  std::unique_lock lock(mutex_);
  state_.manual_override = normalized_map;
}

std::string MapState::ManualOverride() const {
  std::shared_lock lock(mutex_);
  return state_.manual_override;
}

std::string MapState::MapToShow() const {
  std::shared_lock lock(mutex_);
  return state_.current_normalized_map.empty() ? state_.manual_override : state_.current_normalized_map;
}

bool MapState::Throttled(core::MonoTime now, core::Duration throttle) const {
  std::shared_lock lock(mutex_);
  // With no position sent yet this is never throttled; e.g. throttle 1000 ms, last sent at 5.0 s,
  // now 5.4 s gives 0.4 s < 1 s, so throttled.
  return last_sent_at_ && now - *last_sent_at_ < throttle;
}

void MapState::PositionSent(const position::PositionData& position, core::Time wall, core::MonoTime mono) {
  std::unique_lock lock(mutex_);
  state_.last_position = position;
  state_.last_update = wall;
  last_sent_at_ = mono;
}

std::optional<position::PositionData> MapState::LastPosition() const {
  std::shared_lock lock(mutex_);
  return state_.last_position;
}

}  // namespace skelda::integration
