// Bound methods for TarkovTracker: checking the token and reading progress
// with a short-lived client built from the saved configuration.
#include <fmt/format.h>

#include "app/app.h"
#include "tracker/client.h"

namespace skelda::app {

namespace {

// The saved tracker settings, or "no token configured".
core::Result<config::Config::TrackerSettings> SavedTracker(const ConfigStore::Snapshot& config) {
  // A missing configuration and an empty token give the same error, so callers never build a
  // client without a token.
  if (!config || config->tarkov_tracker_token.empty()) return core::Error("no token configured");
  return config->GetTarkovTrackerConfig();
}

}  // namespace

core::Status App::ValidateQuestToken() {
  const auto current_config = CurrentConfig();
  config::Config::TrackerSettings settings;
  {
    std::shared_lock lock(state_mutex_);
    auto saved = SavedTracker(current_config);
    if (!saved.ok()) return saved.error();
    settings = *saved;
  }
  // A fresh client is made per call and closed on both success and failure, so token changes take
  // effect on the next call.
  auto client = tracker::NewClient(settings.url, settings.token, *services_.clock);
  core::Status valid = client->IsValidToken();
  client->Close();
  if (!valid.ok()) {
    Error(fmt::format("Token validation failed: {}", valid.error().message()));
    return valid;
  }
  Info("TarkovTracker token validated successfully");
  return core::Status::Ok();
}

core::Result<core::Json> App::GetQuestProgress() {
  const auto current_config = CurrentConfig();
  config::Config::TrackerSettings settings;
  std::string mode;
  {
    std::shared_lock lock(state_mutex_);
    auto saved = SavedTracker(current_config);
    if (!saved.ok()) return saved.error();
    settings = *saved;
    // An empty game mode falls back to "pvp", used both for the request and the log lines.
    mode = current_config->tarkov_tracker_game_mode.empty() ? "pvp" : current_config->tarkov_tracker_game_mode;
  }
  auto client = tracker::NewClient(settings.url, settings.token, *services_.clock);
  Debug(fmt::format("Fetching quest progress for game mode: {}", mode));
  auto progress = client->GetProgress(mode);
  client->Close();
  if (!progress.ok()) {
    Error(fmt::format("Failed to fetch quest progress: {}", progress.error().message()));
    return progress.error();
  }
  // The counts only feed the debug line; the page receives the full progress converted by
  // tracker::ToJson.
  auto counts = tracker::CountProgress(*progress);
  Debug(fmt::format("Quest stats for {} mode: Total={}, Valid={}, Completed={}, InProgress={}, Failed={}", mode,
                    counts.total, counts.valid, counts.completed, counts.in_progress, counts.failed));
  return tracker::ToJson(*progress);
}

}  // namespace skelda::app
