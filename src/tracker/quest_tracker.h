// QuestTracker: decides which quest changes from the game log watcher are
// sent to TarkovTracker and records what was sent, so that a completion is
// sent once, also across runs.
//
// The integration owns one per start and hands it every "questStatusChanged"
// event. Only completions are sent on the live path; a completion already in
// the quest storage is skipped. Disabled trackers do nothing and succeed.
//
// Shared-pointer owned; every member is thread-safe. Close ends the client's
// refill task; the logger and the clock must outlive the tracker.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "game/quest_notification.h"
#include "storage/quest_storage.h"
#include "tracker/client.h"

namespace skelda::tracker {

class QuestTracker {
 public:
  // When `enabled`: a Client for `base_url` and `token` and the QuestStorage
  // in `storage_folder` (the executable's folder in the application).
  static std::shared_ptr<QuestTracker> Create(const std::string& base_url, const std::string& token,
                                              bool enabled, const std::string& storage_folder,
                                              core::Logger& logger,
                                              core::Clock& clock = core::SystemClock());
  ~QuestTracker();
  QuestTracker(const QuestTracker&) = delete;
  QuestTracker& operator=(const QuestTracker&) = delete;

  bool IsEnabled() const;
  // Switches tracking off for the rest of this run (after a failed token check).
  void Disable();

  // "quest tracking is disabled", "token validation failed: ...", or success.
  core::Status ValidateToken();
  // The live path: sends a completion not yet recorded, rate-limited, then
  // records it. Started and failed quests are never sent.
  core::Status HandleQuestEvent(const game::QuestEvent& event);
  // The same decision without the rate limit, for bulk processing.
  core::Status HandleQuestEventFast(const game::QuestEvent& event);
  // One batch request with every event's state word; the storage is neither
  // consulted nor updated.
  core::Status BatchUpdateQuests(const std::vector<game::QuestEvent>& events);
  core::Result<ProgressResponse> GetProgress(const std::string& game_mode);
  // {"enabled"} plus, with a client, "baseURL", "hasToken" and "configured".
  core::Json GetStats() const;
  void Close();

 private:
  QuestTracker(std::shared_ptr<Client> client, std::unique_ptr<storage::QuestStorage> storage,
               bool enabled, core::Logger& logger);
  core::Status Handle(const game::QuestEvent& event, bool live);

  const std::shared_ptr<Client> client_;
  const std::unique_ptr<storage::QuestStorage> storage_;
  std::atomic<bool> enabled_;
  core::Logger& logger_;
};

// The same as QuestTracker::Create. An enabled tracker always has its client and storage.
std::shared_ptr<QuestTracker> NewQuestTracker(const std::string& base_url, const std::string& token,
                                              bool enabled, const std::string& storage_folder,
                                              core::Logger& logger,
                                              core::Clock& clock = core::SystemClock());

}  // namespace skelda::tracker
