/*
 * Handles one screenshot from reading its name to disposing of its file. Prepare reads a name
 * early into a small bounded cache, which ReadName consumes. Handle then checks the throttle,
 * picks a map with ChooseMap from a MapState snapshot and the map word in the file name, sends the
 * position, records it in MapState and deletes the file. A screenshot that yields no position or
 * no map is kept and reported with a reason. A throttled one is deleted and yields no result.
 */
#include "integration/screenshot_pipeline.h"

#include <fmt/format.h>

#include "integration/map_choice.h"

namespace skelda::integration {

namespace {

// Names read ahead and not handled yet (files deleted before they were quiet,
// say) are dropped past this many.
constexpr std::size_t kMaxPrepared = 16;

// The last element of a path, with either separator.
std::string BaseName(const std::string& path) {
  // Both separators are searched, so mixed paths work; e.g. C:\shots/a.png gives "a.png", and a
  // path with no separator is returned whole.
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

core::Json ToJson(const ScreenshotResult& result) {
  core::Json json = {{"fileInfo", monitor::ToJson(result.file_info)}, {"success", result.success}};
  // Position data is written only together with success; every other case carries the reason
  // instead.
  if (result.success && result.position_data) {
    json["positionData"] = position::ToJson(*result.position_data);
  } else {
    json["reason"] = result.reason;
  }
  return json;
}

ScreenshotPipeline::ScreenshotPipeline(Collaborators collaborators, core::Duration throttle, int throttle_ms_setting,
                                       PositionSender send)
    : c_(collaborators), throttle_(throttle), throttle_ms_setting_(throttle_ms_setting), send_(std::move(send)) {}

std::optional<ScreenshotResult> ScreenshotPipeline::Handle(const monitor::FileInfo& file) {
  const std::string name = BaseName(file.filepath);
  c_.logger.Debugf("🎯 Analyzing screenshot: {}", name);
  // ReadName prefers what Prepare already read for this path, so the name is often parsed before
  // Handle runs.
  auto analysed = ReadName(file.filepath);
  if (!analysed.ok()) {
    c_.logger.Warning(fmt::format("⚠️  No position data found in {}", name));
    c_.logger.Debugf("    Current map from logs: {}", c_.map_state.Get().current_map);
    Keep(file.filepath, "no_position_data");
    return ScreenshotResult{file, false, std::nullopt, "no_position_data"};
  }
  position::PositionData position = std::move(*analysed);
  c_.logger.Debugf("📍 Position detected: x={:.2f}, y={:.2f}, z={:.2f}, rotation={:.1f}, confidence={:.2f}",
                   position.x, position.y, position.z, position.rotation, position.confidence);

  // Both clocks are read once here. Wall time becomes last_update, and the monotonic time feeds
  // both the throttle check and PositionSent, so all three refer to the same instant.
  const core::Time now = c_.clock.Now();
  const core::MonoTime elapsed_from = c_.clock.Monotonic();
  // Throttled screenshots are deleted rather than kept, and return nothing to announce.
  if (c_.map_state.Throttled(elapsed_from, throttle_)) {
    c_.logger.Debugf("⏳ Position update throttled ({}ms)", throttle_ms_setting_);
    Delete(file.filepath, "throttled");
    return std::nullopt;
  }

  // One snapshot is taken, so the map choice and the diagnostics below see the same log map and
  // override.
  const MapState::Snapshot maps = c_.map_state.Get();
  std::string from_file_name;
  if (!position.map.empty()) {
    // The file name's map word is converted to a normalized name; an unknown or empty word leaves
    // this empty, so ChooseMap moves on to the manual choice.
    if (auto row = c_.map_resolver.FindByNameID(position.map)) from_file_name = row->normalized_name;
  }
  const MapChoice choice = ChooseMap(maps.current_normalized_map, from_file_name, maps.manual_override);
  if (choice.source == "filename") {
    c_.logger.Debugf("📍 Using map from filename: {} -> {} (logs not available)", position.map, choice.map);
  } else if (choice.source == "manual") {
    c_.logger.Debugf("📍 Using manual map override: {} (logs and filename not available)", choice.map);
  }

  if (choice.map.empty()) {
    c_.logger.Warning("⚠️  No map available - set manual map override in Dashboard or enable logs");
    c_.logger.Warning(fmt::format("    Current map: {}, Normalized: {}, Filename: {}, Manual: {}", maps.current_map,
                                  maps.current_normalized_map, position.map, maps.manual_override));
    Keep(file.filepath, "no_map_detected");
    return ScreenshotResult{file, false, std::nullopt, "no_map_detected"};
  }

  // The chosen normalized map replaces the raw word read from the file name before sending.
  position.map = choice.map;
  if (choice.source != "logs") c_.logger.Debugf("    Map source: {}", choice.source);
  // A failed send is only logged: the position is still recorded, the file is deleted, and the
  // result reports success.
  if (auto status = send_(position); !status.ok()) {
    c_.logger.Error(fmt::format("Failed to update position: {}", status.error().message()));
  }
  // Recording happens even after a failed send, so the throttle window always starts at this
  // screenshot.
  c_.map_state.PositionSent(position, now, elapsed_from);
  Delete(file.filepath, "processed");
  return ScreenshotResult{file, true, std::move(position), {}};
}

void ScreenshotPipeline::Prepare(const std::string& path) {
  // The analysis runs before the lock is taken, so a slow read never holds up Handle or other
  // Prepare calls.
  auto read = c_.detector.AnalyzeScreenshot(path);
  std::lock_guard lock(prepared_mutex_);
  // Preparing the same path again overwrites its entry in place, so the deque holds no duplicate
  // paths.
  for (auto& [prepared_path, result] : prepared_) {
    if (prepared_path == path) {
      result = std::move(read);
      return;
    }
  }
  // At kMaxPrepared (16) entries the oldest is evicted; e.g. a 17th distinct path pushes out the
  // first.
  if (prepared_.size() == kMaxPrepared) prepared_.pop_front();
  prepared_.emplace_back(path, std::move(read));
}

core::Result<position::PositionData> ScreenshotPipeline::ReadName(const std::string& path) {
  {
    std::lock_guard lock(prepared_mutex_);
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
      if (it->first != path) continue;
      // The entry is moved out and erased, so each preparation is used at most once.
      auto read = std::move(it->second);
      prepared_.erase(it);
      // Stamped as if read now: a position counts from when its screenshot is handled.
      if (read.ok()) read->timestamp = c_.clock.Now();
      return read;
    }
  }
  // With nothing cached, the name is read now, outside the lock.
  return c_.detector.AnalyzeScreenshot(path);
}

void ScreenshotPipeline::Delete(const std::string& path, const std::string& reason) {
  // A failed removal is only warned about; Handle's result is unaffected.
  if (auto removed = c_.files.Remove(path); !removed.ok()) {
    c_.logger.Warning(fmt::format("⚠️  Could not delete screenshot {}: {}", path, removed.error().message()));
    return;
  }
  c_.logger.Debugf("🗑️  Deleted screenshot: {} ({})", path, reason);
}

void ScreenshotPipeline::Keep(const std::string& path, const std::string& reason) {
  c_.logger.Info(fmt::format("📁 Screenshot kept, its position was not used: {} ({})", path, reason));
}

}  // namespace skelda::integration
