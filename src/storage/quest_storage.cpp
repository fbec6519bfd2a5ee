/*
 * Keeps the quest-and-state pairs already sent in a map, loads it from a JSON file once at
 * construction, and writes the whole map back after each change. Load passes the file text to
 * Decode. When the file cannot be read or decoded, Load moves it aside; if that also fails, it
 * sets save_blocked_ so every later Save refuses. Public methods take mutex_, shared for reads and
 * exclusive for changes. Save runs inside the exclusive lock its caller already holds, so two
 * writers never interleave their file writes.
 */
#include "storage/quest_storage.h"

#include <fmt/format.h>

#include <mutex>

#include "core/json.h"
#include "core/timefmt.h"
#include "platform/file_system.h"

namespace skelda::storage {

namespace {

// Joins the two parts with an underscore, so quest "q1" in state "completed" gives "q1_completed".
std::string Key(const std::string& quest_id, const std::string& state) {
  return fmt::format("{}_{}", quest_id, state);
}

// A JSON null document gives an empty map, and null members are skipped. The map key is the member
// name as stored, not rebuilt from questId and status.
core::Result<std::map<std::string, ProcessedQuest>> Decode(const std::string& content) {
  core::Json doc;
  try {
    doc = core::Json::parse(content);
  } catch (const core::Json::exception& e) {
    return core::Error(e.what());
  }
  std::map<std::string, ProcessedQuest> quests;
  if (doc.is_null()) return quests;
  if (!doc.is_object()) return core::Error("the file does not hold a JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (!value.is_object()) return core::Error(fmt::format("entry {} is not an object", key));
    ProcessedQuest quest;
    std::string at;
    // All three reads run before the loop looks at them, and the first failure in field order is
    // the one reported.
    for (auto status : {core::ReadField(value, "questId", &quest.quest_id),
                        core::ReadField(value, "status", &quest.status), core::ReadField(value, "processedAt", &at)}) {
      if (!status.ok()) return core::Error(fmt::format("entry {}: {}", key, status.error().message()));
    }
    // An empty processedAt leaves processed_at at its default value, which ClearOldEntries then
    // compares with the cutoff like any other time.
    if (!at.empty()) {
      auto time = core::ParseRFC3339(at);
      if (!time) return core::Error(fmt::format("entry {}: processedAt \"{}\" is not an RFC 3339 time", key, at));
      quest.processed_at = *time;
    }
    quests[key] = std::move(quest);
  }
  return quests;
}

}  // namespace

QuestStorage::QuestStorage(const std::string& folder, core::Logger& logger, core::Clock& clock,
                           platform::FileSystem& fs)
    : path_(platform::JoinPath(folder.empty() ? "." : folder, kQuestStorageFileName)),
      logger_(logger),
      clock_(clock),
      fs_(fs) {
  Load();
}

void QuestStorage::Load() {
  auto exists = fs_.Exists(path_);
  // Only a definite "does not exist" starts an empty store quietly. A failing Exists check falls
  // through to the unusable-file path, so a file that may exist is never silently treated as
  // absent.
  if (exists.ok() && !*exists) {
    logger_.Info(fmt::format("Creating new quest storage at: {}", path_));
    return;
  }
  std::string problem;
  // The Exists error becomes a failed read result, so both kinds of failure share the branch
  // below.
  auto content = exists.ok() ? fs_.ReadFile(path_) : core::Result<std::string>(exists.error());
  if (!content.ok()) {
    problem = "cannot read it";
  } else if (auto decoded = Decode(*content); !decoded.ok()) {
    problem = decoded.error().message();
  } else {
    quests_ = std::move(*decoded);
    logger_.Info(fmt::format("Loaded {} processed quest records from storage", quests_.size()));
    return;
  }

  // Keep the unreadable file: it may hold records a newer version or a person can recover.
  auto aside = platform::KeepAside(fs_, path_, "invalid", clock_.Now());
  if (!aside.ok()) {
    // With this text set, the map still serves lookups and changes, but Save refuses so the
    // unreadable file stays intact.
    save_blocked_ = fmt::format("refusing to overwrite unreadable quest storage file {}", path_);
    logger_.Warning(fmt::format("⚠️  Quest storage file {} is unusable ({}) and could not be moved aside: {}",
                                path_, problem, aside.error().message()));
    logger_.Warning("    Quest records of this run are kept in memory only");
    return;
  }
  logger_.Warning(fmt::format("⚠️  Quest storage file {} is unusable ({}); kept as {}", path_, problem, *aside));
  logger_.Info(fmt::format("Creating new quest storage at: {}", path_));
}

core::Status QuestStorage::Save() const {
  // The caller must hold mutex_ exclusively.
  if (!save_blocked_.empty()) return core::Error(save_blocked_);
  core::Json doc = core::Json::object();
  for (const auto& [key, quest] : quests_) {
    doc[key] = {{"questId", quest.quest_id},
                {"status", quest.status},
                {"processedAt", core::FormatRFC3339Nano(quest.processed_at)}};
  }
  // Writes with two-space indents. The replace handler substitutes invalid UTF-8 instead of
  // throwing.
  const std::string text = doc.dump(2, ' ', false, core::Json::error_handler_t::replace);
  if (auto status = fs_.WriteAtomic(path_, text, 0644); !status.ok()) {
    return core::Wrap("failed to write quest storage", status.error());
  }
  return {};
}

bool QuestStorage::HasProcessed(const std::string& quest_id, const std::string& state) const {
  std::shared_lock lock(mutex_);
  return quests_.contains(Key(quest_id, state));
}

core::Status QuestStorage::MarkProcessed(const std::string& quest_id, const std::string& state) {
  std::unique_lock lock(mutex_);
  // An existing entry gets its time refreshed. If Save fails, the entry stays in memory, so
  // HasProcessed still answers true for the rest of the run.
  quests_[Key(quest_id, state)] = ProcessedQuest{quest_id, state, clock_.Now()};
  return Save();
}

int QuestStorage::GetProcessedCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(quests_.size());
}

std::vector<ProcessedQuest> QuestStorage::GetProcessedQuests() const {
  std::shared_lock lock(mutex_);
  std::vector<ProcessedQuest> list;
  list.reserve(quests_.size());
  for (const auto& [key, quest] : quests_) list.push_back(quest);
  return list;
}

core::Status QuestStorage::ClearOldEntries(core::Duration max_age) {
  std::unique_lock lock(mutex_);
  // With now at 12:00 and max_age of 24 hours, the cutoff is 12:00 the previous day. Only entries
  // strictly older than that are erased, so an entry exactly at the cutoff stays.
  const core::Time cutoff = clock_.Now() - max_age;
  const auto removed = std::erase_if(quests_, [&](const auto& entry) {
    return entry.second.processed_at < cutoff;
  });
  // Nothing was removed, so the file is not rewritten.
  if (removed == 0) return {};
  return Save();
}

core::Status QuestStorage::Reset() {
  std::unique_lock lock(mutex_);
  quests_.clear();
  return Save();
}

}  // namespace skelda::storage
