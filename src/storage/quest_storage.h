// QuestStorage: the quest updates already sent to TarkovTracker, kept in
// "processed_quests.json" so that a completion is sent once across runs.
//
// The quest tracker (tracker/quest_tracker.h) owns one. The file holds one
// JSON object whose member names are "<questId>_<state>" and whose values are
// {"questId", "status", "processedAt"}; it is rewritten atomically after
// every change. A file that exists but cannot be read or decoded is never
// overwritten: it is moved aside to "processed_quests.json.invalid-<time>"
// (with "-2", "-3" ... when that name is taken; no kept file is ever
// replaced) and the store starts empty; when it cannot be moved aside, the
// store keeps working in memory and refuses to save. Files are reached
// through the platform's file seam.
//
// Thread-safe: readers share a reader-writer lock, writers (and their save) hold it alone.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/logger.h"
#include "platform/file_system.h"

namespace skelda::storage {

inline constexpr char kQuestStorageFileName[] = "processed_quests.json";

struct ProcessedQuest {
  std::string quest_id;
  std::string status;       // the state word that was sent
  core::Time processed_at;  // written as RFC 3339 local time with fractional seconds
};

class QuestStorage {
 public:
  // Loads `folder`/processed_quests.json (the application passes the folder
  // of its executable). Never fails: a missing file gives an empty store.
  QuestStorage(const std::string& folder, core::Logger& logger, core::Clock& clock = core::SystemClock(),
               platform::FileSystem& fs = platform::DefaultFileSystem());

  bool HasProcessed(const std::string& quest_id, const std::string& state) const;
  // Stores or replaces the entry with the current time, then saves.
  core::Status MarkProcessed(const std::string& quest_id, const std::string& state);
  int GetProcessedCount() const;
  // Every entry, in no particular order.
  std::vector<ProcessedQuest> GetProcessedQuests() const;
  // Removes entries recorded more than `max_age` ago; saves when any went.
  core::Status ClearOldEntries(core::Duration max_age);
  // Empties the store and saves.
  core::Status Reset();

  const std::string& path() const { return path_; }

 private:
  void Load();
  core::Status Save() const;  // with mutex_ held

  const std::string path_;
  core::Logger& logger_;
  core::Clock& clock_;
  platform::FileSystem& fs_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, ProcessedQuest> quests_;
  // Set when an unreadable file could not be moved aside: saving would destroy it.
  std::string save_blocked_;
};

}  // namespace skelda::storage
