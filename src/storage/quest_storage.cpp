#include "storage/quest_storage.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/timefmt.h"
#include "platform/fs.h"

namespace skelda::storage {

namespace {

namespace fs = std::filesystem;

std::string Key(const std::string& quest_id, const std::string& state) {
  return fmt::format("{}_{}", quest_id, state);
}

// Digits of `text` at [pos, pos + count) as a number, or -1.
int Digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "2024-05-01T13:45:02.5+02:00" (or "...Z") as a time point.
std::optional<core::Time> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::int64_t nanos = 0;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
    fraction = nanoseconds(nanos);
  }
  if (pos >= text.size()) return std::nullopt;
  seconds offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= text.size() || text[pos + 3] != ':') return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  return time_point_cast<core::Duration>(local - offset);
}

core::Result<std::string> StringField(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Error(fmt::format("{} is not a string", key));
  return it->get<std::string>();
}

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
    auto id = StringField(value, "questId");
    auto status = StringField(value, "status");
    auto at = StringField(value, "processedAt");
    for (const auto* field : {&id, &status, &at}) {
      if (!field->ok()) return core::Error(fmt::format("entry {}: {}", key, field->error().message()));
    }
    quest.quest_id = *id;
    quest.status = *status;
    if (!at->empty()) {
      auto time = ParseRFC3339(*at);
      if (!time) return core::Error(fmt::format("entry {}: processedAt \"{}\" is not an RFC 3339 time", key, *at));
      quest.processed_at = *time;
    }
    quests[key] = std::move(quest);
  }
  return quests;
}

}  // namespace

QuestStorage::QuestStorage(const std::string& folder, core::Logger& logger, core::Clock& clock)
    : path_((fs::path(folder.empty() ? "." : folder) / kQuestStorageFileName).string()),
      logger_(logger),
      clock_(clock) {
  Load();
}

void QuestStorage::Load() {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path_, ec));
  if (!exists) {
    logger_.Info(fmt::format("Creating new quest storage at: {}", path_));
    return;
  }
  std::string problem;
  std::ifstream file(path_, std::ios::binary);
  std::ostringstream content;
  if (!file || !(content << file.rdbuf()) || file.bad()) {
    problem = "cannot read it";
  } else if (auto decoded = Decode(content.str()); !decoded.ok()) {
    problem = decoded.error().message();
  } else {
    quests_ = std::move(*decoded);
    logger_.Info(fmt::format("Loaded {} processed quest records from storage", quests_.size()));
    return;
  }

  // Keep the unreadable file: it may hold records a newer version or a person can recover.
  const std::string aside =
      fmt::format("{}.invalid-{}", path_, core::FormatLocal(clock_.Now(), "%Y%m%d-%H%M%S"));
  fs::rename(path_, aside, ec);
  if (ec) {
    save_blocked_ = fmt::format("refusing to overwrite unreadable quest storage file {}", path_);
    logger_.Warning(fmt::format("⚠️  Quest storage file {} is unusable ({}) and could not be moved aside: {}",
                                path_, problem, ec.message()));
    logger_.Warning("    Quest records of this run are kept in memory only");
    return;
  }
  logger_.Warning(fmt::format("⚠️  Quest storage file {} is unusable ({}); kept as {}", path_, problem, aside));
  logger_.Info(fmt::format("Creating new quest storage at: {}", path_));
}

core::Status QuestStorage::Save() const {
  if (!save_blocked_.empty()) return core::Error(save_blocked_);
  core::Json doc = core::Json::object();
  for (const auto& [key, quest] : quests_) {
    doc[key] = {{"questId", quest.quest_id},
                {"status", quest.status},
                {"processedAt", core::FormatRFC3339Nano(quest.processed_at)}};
  }
  const std::string text = doc.dump(2, ' ', false, core::Json::error_handler_t::replace);
  if (auto status = platform::AtomicWrite(path_, text, 0644); !status.ok()) {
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
  const core::Time cutoff = clock_.Now() - max_age;
  const auto removed = std::erase_if(quests_, [&](const auto& entry) {
    return entry.second.processed_at < cutoff;
  });
  if (removed == 0) return {};
  return Save();
}

core::Status QuestStorage::Reset() {
  std::unique_lock lock(mutex_);
  quests_.clear();
  return Save();
}

}  // namespace skelda::storage
