/*
 * Exercises QuestStorage, a JSON file of handled quests keyed "id_status", against a temporary
 * folder, a recording logger and a fake clock. A missing file means an empty store, and it is not
 * created until a change is saved. Saved records keep their exact times, so age-based pruning
 * works after a reload. An unreadable file is renamed aside with a local-time suffix before the
 * first save, and saving is refused when that rename fails. The two tests that pass a
 * FakeFileSystem as the fourth argument use it to force rename and write errors.
 */
#include "storage/quest_storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "core/timefmt.h"
#include "fakes/fake_file_system.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"

namespace skelda::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuestStorageTest : public ::testing::Test {
 protected:
  std::string FilePath() const { return dir_.File(kQuestStorageFileName); }
  // Files next to the store whose names start with "processed_quests.json.invalid-".
  std::vector<fs::path> SetAside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("processed_quests.json.invalid-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  testing::TempDir dir_;
  testing::RecordingLogger log_;
  core::FakeClock clock_;
};

TEST_F(QuestStorageTest, MissingFileStartsEmptyAndWritesNothingUntilAChange) {
  QuestStorage store(dir_.path(), log_, clock_);
  EXPECT_EQ(store.GetProcessedCount(), 0);
  EXPECT_FALSE(fs::exists(FilePath()));
  EXPECT_TRUE(log_.HasLine("info", "Creating new quest storage at: " + FilePath()));

  // Reset writes an empty object, and the file gets mode 0644.
  ASSERT_TRUE(store.Reset().ok());
  EXPECT_EQ(dir_.Read(kQuestStorageFileName), "{}");
  EXPECT_EQ(fs::status(FilePath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(QuestStorageTest, RecordsSurviveAReload) {
  {
    QuestStorage store(dir_.path(), log_, clock_);
    ASSERT_TRUE(store.MarkProcessed("q1", "completed").ok());
    // The 1.5 s gap means that ClearOldEntries(1s) after the reload drops only q1 (age 1.5 s) and
    // keeps q2 (age 0). That only works if processedAt keeps its sub-second part.
    clock_.Advance(1500ms);
    ASSERT_TRUE(store.MarkProcessed("q2", "failed").ok());
    EXPECT_TRUE(store.HasProcessed("q1", "completed"));
    EXPECT_FALSE(store.HasProcessed("q1", "failed"));
  }
  auto saved = core::Json::parse(dir_.Read(kQuestStorageFileName));
  EXPECT_EQ(saved["q1_completed"]["questId"], "q1");
  EXPECT_EQ(saved["q2_failed"]["status"], "failed");
  EXPECT_EQ(saved["q2_failed"]["processedAt"], core::FormatRFC3339Nano(clock_.Now()));
  // The saved file is pretty-printed with two-space indentation.
  EXPECT_NE(dir_.Read(kQuestStorageFileName).find("\n  \"q1_completed\": {"), std::string::npos);

  QuestStorage reloaded(dir_.path(), log_, clock_);
  EXPECT_TRUE(log_.HasLine("info", "Loaded 2 processed quest records from storage"));
  EXPECT_EQ(reloaded.GetProcessedCount(), 2);
  EXPECT_TRUE(reloaded.HasProcessed("q1", "completed"));
  EXPECT_TRUE(reloaded.HasProcessed("q2", "failed"));
  // Times come back exactly, so age-based clean-up works on reloaded entries.
  ASSERT_TRUE(reloaded.ClearOldEntries(1s).ok());
  EXPECT_FALSE(reloaded.HasProcessed("q1", "completed"));
  EXPECT_TRUE(reloaded.HasProcessed("q2", "failed"));
}

TEST_F(QuestStorageTest, ClearOldEntriesSavesOnlyWhenSomethingWent) {
  QuestStorage store(dir_.path(), log_, clock_);
  ASSERT_TRUE(store.MarkProcessed("old", "completed").ok());
  clock_.Advance(48h);
  ASSERT_TRUE(store.MarkProcessed("new", "completed").ok());
  // With the file deleted, it comes back only if ClearOldEntries actually saves.
  fs::remove(FilePath());

  // 72 h keeps both records (ages 48 h and 0), so nothing is written. 24 h drops "old" at 48 h and
  // forces a save.
  ASSERT_TRUE(store.ClearOldEntries(72h).ok());
  EXPECT_FALSE(fs::exists(FilePath()));  // nothing removed, nothing saved
  ASSERT_TRUE(store.ClearOldEntries(24h).ok());
  EXPECT_EQ(store.GetProcessedCount(), 1);
  auto saved = core::Json::parse(dir_.Read(kQuestStorageFileName));
  EXPECT_TRUE(saved.contains("new_completed"));
  EXPECT_FALSE(saved.contains("old_completed"));
}

// "a" at 20:15:33.123456789+01:00 is the same second as "b" at 19:15:33Z, plus the nanoseconds.
// "c" has no processedAt but still loads, and its time is not checked.
TEST_F(QuestStorageTest, TimesWrittenByOtherProgramsAreRead) {
  dir_.Write(kQuestStorageFileName, R"({
    "a_completed": {"questId": "a", "status": "completed", "processedAt": "2025-01-05T20:15:33.123456789+01:00"},
    "b_completed": {"questId": "b", "status": "completed", "processedAt": "2025-01-05T19:15:33Z"},
    "c_completed": {"questId": "c", "status": "completed"}
  })");
  QuestStorage store(dir_.path(), log_, clock_);
  ASSERT_EQ(store.GetProcessedCount(), 3);
  for (const auto& quest : store.GetProcessedQuests()) {
    if (quest.quest_id == "a") {
      EXPECT_EQ(quest.processed_at.time_since_epoch(), std::chrono::seconds(1736104533) + 123456789ns);
    } else if (quest.quest_id == "b") {
      EXPECT_EQ(quest.processed_at.time_since_epoch(), std::chrono::seconds(1736104533));
    }
  }
}

TEST_F(QuestStorageTest, UnreadableFileIsKeptAsideNotOverwritten) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"truncated", R"({"a_completed": {"questId": "a", "status": "comp)"},
      {"not an object", R"(["a_completed"])"},
      {"entry of the wrong shape", R"({"a_completed": {"questId": 7}})"},
      {"bad time", R"({"a_completed": {"questId": "a", "processedAt": "yesterday"}})"},
      {"invalid UTF-8", "{\"a_completed\": {\"questId\": \"\xff\xfe\"}}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh folder, because the set-aside name depends only on the fake clock's
    // second, which does not move between cases.
    testing::TempDir dir;
    dir.Write(kQuestStorageFileName, c.content);
    QuestStorage store(dir.path(), log_, clock_);
    EXPECT_EQ(store.GetProcessedCount(), 0);
    // The first save moves the unreadable file aside before writing the new one.
    ASSERT_TRUE(store.MarkProcessed("q", "completed").ok());

    // The new record is saved, and the old bytes are still there, untouched.
    EXPECT_TRUE(core::Json::parse(dir.Read(kQuestStorageFileName)).contains("q_completed"));
    const std::string aside = std::string(kQuestStorageFileName) + ".invalid-" +
                              core::FormatLocal(clock_.Now(), "%Y%m%d-%H%M%S");
    EXPECT_EQ(dir.Read(aside), c.content);
  }
  EXPECT_TRUE(log_.Contains("⚠️  Quest storage file"));
}

// When the set-aside name for this second is already taken, "-2" is appended and the earlier file
// is left in place.
TEST_F(QuestStorageTest, AnEarlierKeptFileOfTheSameSecondIsNotReplaced) {
  const std::string aside = std::string(kQuestStorageFileName) + ".invalid-" +
                            core::FormatLocal(clock_.Now(), "%Y%m%d-%H%M%S");
  dir_.Write(aside, "first broken file");
  dir_.Write(kQuestStorageFileName, "{second broken file");
  QuestStorage store(dir_.path(), log_, clock_);
  ASSERT_TRUE(store.MarkProcessed("q", "completed").ok());
  EXPECT_EQ(dir_.Read(aside), "first broken file");
  EXPECT_EQ(dir_.Read(aside + "-2"), "{second broken file");
  EXPECT_TRUE(log_.Contains("kept as " + dir_.File(aside + "-2")));
}

TEST_F(QuestStorageTest, RefusesToSaveWhenTheUnreadableFileCannotBeMovedAside) {
  dir_.Write(kQuestStorageFileName, "{not json");
  testing::FakeFileSystem fs;
  fs.move_aside_error = core::Error("rename: permission denied");

  // A failed rename refuses the save but keeps the record in memory, and the unreadable file stays
  // as it was.
  QuestStorage store(dir_.path(), log_, clock_, fs);
  auto status = store.MarkProcessed("q", "completed");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "refusing to overwrite unreadable quest storage file " + FilePath());
  EXPECT_TRUE(store.HasProcessed("q", "completed"));  // kept in memory for this run
  EXPECT_EQ(dir_.Read(kQuestStorageFileName), "{not json");
  EXPECT_TRUE(log_.Contains("could not be moved aside: rename: permission denied"));
}

TEST_F(QuestStorageTest, FailuresToWriteAreAnswered) {
  testing::FakeFileSystem fs;
  fs.write_error = core::Error("disk full");
  QuestStorage store(dir_.path(), log_, clock_, fs);
  auto status = store.MarkProcessed("q", "completed");
  ASSERT_FALSE(status.ok());
  // Write errors come back wrapped with a "failed to write quest storage: " prefix.
  EXPECT_EQ(status.error().message(), "failed to write quest storage: disk full");
}

}  // namespace
}  // namespace skelda::storage
