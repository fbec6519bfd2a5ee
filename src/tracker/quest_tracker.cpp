/*
 * Decides which quest events reach the tracker service. Only completions not yet recorded in
 * storage are sent, and each successful send is recorded so it is not sent again. A disabled
 * tracker holds neither client nor storage, so the methods that use them check enabled_ first.
 * Disable switches tracking off at run time and keeps both objects. Live events go through the
 * client's rate limiter, while bulk events bypass it.
 */
#include "tracker/quest_tracker.h"

#include <fmt/format.h>

namespace skelda::tracker {

std::shared_ptr<QuestTracker> QuestTracker::Create(const std::string& base_url, const std::string& token,
                                                   bool enabled, const std::string& storage_folder,
                                                   core::Logger& logger, core::Clock& clock) {
  // Without tracking, no client or storage is made, so no refill task runs and no file is read.
  if (!enabled) return std::shared_ptr<QuestTracker>(new QuestTracker(nullptr, nullptr, false, logger));
  return std::shared_ptr<QuestTracker>(
      new QuestTracker(Client::Create(base_url, token, clock),
                       std::make_unique<storage::QuestStorage>(storage_folder, logger, clock), true, logger));
}

std::shared_ptr<QuestTracker> NewQuestTracker(const std::string& base_url, const std::string& token,
                                              bool enabled, const std::string& storage_folder,
                                              core::Logger& logger, core::Clock& clock) {
  return QuestTracker::Create(base_url, token, enabled, storage_folder, logger, clock);
}

QuestTracker::QuestTracker(std::shared_ptr<Client> client, std::unique_ptr<storage::QuestStorage> storage,
                           bool enabled, core::Logger& logger)
    : client_(std::move(client)), storage_(std::move(storage)), enabled_(enabled), logger_(logger) {}

QuestTracker::~QuestTracker() { Close(); }

bool QuestTracker::IsEnabled() const { return enabled_; }

void QuestTracker::Disable() { enabled_ = false; }

core::Status QuestTracker::ValidateToken() {
  if (!enabled_) return core::Error("quest tracking is disabled");
  if (auto status = client_->IsValidToken(); !status.ok()) {
    return core::Wrap("token validation failed", status.error());
  }
  return {};
}

core::Status QuestTracker::HandleQuestEvent(const game::QuestEvent& event) { return Handle(event, true); }

core::Status QuestTracker::HandleQuestEventFast(const game::QuestEvent& event) {
  return Handle(event, false);
}

core::Status QuestTracker::Handle(const game::QuestEvent& event, bool live) {
  // A disabled tracker drops events and still reports success.
  if (!enabled_) return {};
  const char* where = live ? "in live tracking" : "in bulk processing";
  const std::string state(game::String(event.status));
  // Only completions are sent. Any other state is logged and dropped.
  if (state != "completed") {
    logger_.Debug(fmt::format("🔄 Skipping non-completion {}: {} -> {}", where, event.quest_id, state));
    return {};
  }
  // Duplicates are recognised by quest id and state together, which matches the storage key.
  if (storage_->HasProcessed(event.quest_id, state)) {
    logger_.Debug(fmt::format("💾 Skipping already processed quest {}: {} -> {}", where, event.quest_id, state));
    return {};
  }
  logger_.Debug(fmt::format("📤 Sending quest update to TarkovTracker{}: {} -> {}",
                            live ? "" : " (no rate limit)", event.quest_id, state));
  // Live events wait for a bucket token. Bulk events pass limited as false and go out without
  // waiting.
  if (auto status = client_->UpdateTaskStatusWithRateLimit(event.quest_id, state, live); !status.ok()) {
    return core::Wrap("failed to update quest status", status.error());
  }
  // The update has already reached the service, so a save failure is only logged. The entry
  // remains in memory, so this run still skips the quest.
  if (auto status = storage_->MarkProcessed(event.quest_id, state); !status.ok()) {
    logger_.Warning(fmt::format("⚠️ Failed to save to storage: {}", status.error().message()));
  }
  logger_.Debug(fmt::format("✅ Successfully updated quest {} in TarkovTracker{}", event.quest_id,
                            live ? "" : " (fast)"));
  return {};
}

core::Status QuestTracker::BatchUpdateQuests(const std::vector<game::QuestEvent>& events) {
  // Unlike Handle, the batch path neither filters by state nor checks or updates storage.
  if (!enabled_ || events.empty()) return {};
  std::vector<TaskStatusBatchUpdate> updates;
  updates.reserve(events.size());
  for (const auto& event : events) updates.push_back({event.quest_id, std::string(game::String(event.status))});
  logger_.Debug(fmt::format("📤 Sending batch quest update to TarkovTracker: {} quests", updates.size()));
  if (auto status = client_->UpdateTaskStatuses(updates); !status.ok()) {
    return core::Wrap("failed to batch update quest statuses", status.error());
  }
  logger_.Debug(fmt::format("✅ Successfully updated {} quests in TarkovTracker", updates.size()));
  return {};
}

core::Result<ProgressResponse> QuestTracker::GetProgress(const std::string& game_mode) {
  if (!enabled_) return core::Error("quest tracking is disabled");
  return client_->GetProgress(game_mode);
}

core::Json QuestTracker::GetStats() const {
  // enabled_ is read with load because it can change concurrently through Disable.
  core::Json stats = {{"enabled", enabled_.load()}};
  if (client_) {
    const core::Json connection = client_->GetConnectionStats();
    // The connection fields are copied next to "enabled" at the top level of the result.
    for (const auto& [key, value] : connection.items()) stats[key] = value;
  }
  return stats;
}

void QuestTracker::Close() {
  // With tracking disabled there is no client, so Close does nothing. The destructor calls it too.
  if (client_) client_->Close();
}

}  // namespace skelda::tracker
