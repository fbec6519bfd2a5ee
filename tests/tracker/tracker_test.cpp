/*
 * Tests the quest tracker and its HTTP client against a fake tracker service, a temporary storage
 * directory, a recording logger and a fake clock. SetUp registers the token with the permission
 * codes GP and WP and starts the service. NewTracker builds every tracker over the same directory,
 * so a tracker built after Close reads what the earlier one stored. The cases check which quest
 * events become POSTs to the per-task progress path and how refusals and disabled states are
 * reported. They also check that the token stays out of logs, errors and stats, and what the
 * client sends for tokens, game modes, batches and escaped quest ids. The ClientTest cases drive
 * the client's token bucket by advancing the fake clock, and check thread parking to know when
 * senders are blocked.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "core/clock.h"
#include "common/eventually.h"
#include "common/parked.h"
#include "fakes/recording_logger.h"
#include "fakes/tunnel_relays.h"
#include "fakes/temp_dir.h"
#include "fakes/tracker_service.h"
#include "storage/quest_storage.h"
#include "tracker/client.h"
#include "tracker/quest_tracker.h"

namespace skelda::tracker {
namespace {

using game::QuestEvent;
using game::QuestStatus;
using namespace std::chrono_literals;

// TokenNeverAppearsInLogsOrErrors searches logs, error messages and stats for this exact text, so
// any output containing it fails that test.
constexpr char kToken[] = "tt-secret-0123456789abcdef";
// The expected log lines below spell this id out in full, so changing it means changing those
// strings too.
constexpr char kQuestId[] = "5967530a86f77462ba22226b";

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetToken sets which token the fake service accepts and which permission codes it reports for
    // it. Tests that need a narrower grant call it again before building their tracker or client.
    service_.SetToken(kToken, {"GP", "WP"});
    // Asserting here aborts the test when the service cannot start, so no case runs against an
    // address nobody serves.
    ASSERT_TRUE(service_.Start().ok());
  }

  // Every tracker gets the same dir_ path, which is what lets a rebuilt tracker see completions an
  // earlier one persisted.
  std::shared_ptr<QuestTracker> NewTracker(bool enabled = true) {
    return QuestTracker::Create(service_.BaseUrl(), kToken, enabled, dir_.path(), log_, clock_);
  }
  // Events carry the fake clock's current time and an empty last field.
  QuestEvent Event(const std::string& id, QuestStatus status) { return QuestEvent{id, status, clock_.Now(), {}}; }
  std::vector<testing::TrackerService::Request> Updates() const {
    // Only single-task updates are counted; batch and progress requests use other paths and are
    // not included.
    return service_.RequestsTo("/api/v2/progress/task/");
  }

  testing::TrackerService service_;
  testing::TempDir dir_;
  testing::RecordingLogger log_;
  // The client's refill task waits on this clock, so tokens are refilled only when a test advances
  // it.
  core::FakeClock clock_;
};

TEST_F(TrackerTest, CompletionIsSentOnceAndRememberedAcrossRestarts) {
  auto tracker = NewTracker();
  ASSERT_TRUE(tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted)).ok());

  auto updates = Updates();
  // Exactly one POST: the first completion is sent at once.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].method, "POST");
  EXPECT_EQ(updates[0].target, std::string("/api/v2/progress/task/") + kQuestId);
  // The body is compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(core::Json::parse(updates[0].body), core::Json::parse(R"({"state":"completed"})"));
  EXPECT_EQ(updates[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(updates[0].content_type, "application/json");
  // Only the presence of a user agent is checked, not its text.
  EXPECT_FALSE(updates[0].user_agent.empty());

  // The same completion again, in this run and after a restart: nothing more is sent.
  ASSERT_TRUE(tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted)).ok());
  // The tracker is closed before a new one is built over the same directory, as a program restart
  // would do.
  tracker->Close();
  auto restarted = NewTracker();
  ASSERT_TRUE(restarted->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted)).ok());
  // Still one update in total: the rebuilt tracker finds the completion in storage and skips it.
  EXPECT_EQ(Updates().size(), 1u);

  auto saved = core::Json::parse(dir_.Read(storage::kQuestStorageFileName));
  // Stored entries are keyed by quest id plus status, e.g. "<id>_completed". Each entry also keeps
  // the quest id, the status text and a processedAt string.
  const std::string key = std::string(kQuestId) + "_completed";
  ASSERT_TRUE(saved.contains(key)) << saved.dump();
  EXPECT_EQ(saved[key]["questId"], kQuestId);
  EXPECT_EQ(saved[key]["status"], "completed");
  EXPECT_TRUE(saved[key]["processedAt"].is_string());
}

TEST_F(TrackerTest, StartedAndFailedQuestsAreNeitherSentNorRecorded) {
  auto tracker = NewTracker();
  // 99 is not a named status and must be skipped like started and failed. Both the live path and
  // the fast path are run for each status.
  for (auto status : {QuestStatus::kStarted, QuestStatus::kFailed, static_cast<QuestStatus>(99)}) {
    EXPECT_TRUE(tracker->HandleQuestEvent(Event(kQuestId, status)).ok());
    EXPECT_TRUE(tracker->HandleQuestEventFast(Event(kQuestId, status)).ok());
  }
  EXPECT_TRUE(Updates().empty());
  // Skipped events create no storage file at all, not just no entry in it.
  EXPECT_FALSE(std::filesystem::exists(dir_.File(storage::kQuestStorageFileName)));
  // Skip lines name the path, live tracking or bulk processing, and the state string the status
  // maps to.
  EXPECT_TRUE(log_.Contains("🔄 Skipping non-completion in live tracking: 5967530a86f77462ba22226b -> failed"));
  EXPECT_TRUE(log_.Contains("🔄 Skipping non-completion in bulk processing: 5967530a86f77462ba22226b -> uncompleted"));
}

TEST_F(TrackerTest, RefusedUpdateIsReportedNotRecordedAndSentAgainLater) {
  auto tracker = NewTracker();
  struct Case {
    int status;
    std::string body;
  };
  // Only 200 counts as success: 201 and 204 are refused just like 500. The error repeats status
  // and body verbatim, so 204 with an empty body ends in "204: ".
  for (const Case& answer : {Case{201, "created"}, Case{204, ""}, Case{500, "boom"}}) {
    service_.SetUpdateAnswer(answer.status, answer.body);
    auto status = tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "failed to update quest status: failed to update task status with status " +
                  std::to_string(answer.status) + ": " + answer.body);
  }
  // A refused completion is never written, which is why a later event for the same quest is sent
  // again.
  EXPECT_FALSE(std::filesystem::exists(dir_.File(storage::kQuestStorageFileName)));

  service_.SetUpdateAnswer(200, "{}");
  EXPECT_TRUE(tracker->HandleQuestEventFast(Event(kQuestId, QuestStatus::kCompleted)).ok());
  // Three refused posts plus this accepted one make 4 update requests.
  EXPECT_EQ(Updates().size(), 4u);
  // The fast path marks its success log line with "(fast)".
  EXPECT_TRUE(log_.Contains("✅ Successfully updated quest 5967530a86f77462ba22226b in TarkovTracker (fast)"));
}

TEST_F(TrackerTest, UnreachableServiceIsARequestFailure) {
  // Nothing listens on port 1 of the loopback address, so the request fails before any HTTP status
  // exists.
  auto tracker = QuestTracker::Create("http://127.0.0.1:1/api/v2", kToken, true, dir_.path(), log_, clock_);
  auto status = tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted));
  ASSERT_FALSE(status.ok());
  // Only the prefix is fixed; the rest is the transport's own error text.
  EXPECT_TRUE(status.error().message().starts_with("failed to update quest status: request failed: "))
      << status.error().message();
}

TEST_F(TrackerTest, DisabledTrackerDoesNothing) {
  auto tracker = NewTracker(false);
  EXPECT_FALSE(tracker->IsEnabled());
  // When disabled, events and batches report success without acting, while the token check and
  // progress fetch return the "disabled" error.
  EXPECT_TRUE(tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted)).ok());
  EXPECT_TRUE(tracker->BatchUpdateQuests({Event(kQuestId, QuestStatus::kCompleted)}).ok());
  EXPECT_EQ(tracker->ValidateToken().error().message(), "quest tracking is disabled");
  EXPECT_EQ(tracker->GetProgress("pvp").error().message(), "quest tracking is disabled");
  // Stats of a tracker created disabled hold only the enabled flag.
  EXPECT_EQ(tracker->GetStats(), core::Json::parse(R"({"enabled":false})"));
  // No request of any kind reached the service.
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.File(storage::kQuestStorageFileName)));
}

TEST_F(TrackerTest, DisableAfterFailedCheckStopsSending) {
  // This grant lacks WP, so the validation below must fail.
  service_.SetToken(kToken, {"GP"});
  auto tracker = NewTracker();
  auto status = tracker->ValidateToken();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "token validation failed: token does not have Write Progression (WP) permission");
  // Disable is the caller's reaction to the failed check; sending stops just as for a tracker
  // created disabled.
  tracker->Disable();
  EXPECT_TRUE(tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted)).ok());
  EXPECT_TRUE(Updates().empty());
  // Unlike a tracker created disabled, one disabled later still reports base URL, token presence
  // and configuration.
  auto stats = tracker->GetStats();
  EXPECT_EQ(stats["enabled"], false);
  EXPECT_EQ(stats["baseURL"], service_.BaseUrl());
  // hasToken is a boolean, so stats tell whether a token exists without exposing it.
  EXPECT_EQ(stats["hasToken"], true);
  EXPECT_EQ(stats["configured"], true);
}

TEST_F(TrackerTest, BatchSendsEveryStateWithoutTouchingTheStorage) {
  auto tracker = NewTracker();
  // An empty batch sends no request at all rather than an empty array.
  ASSERT_TRUE(tracker->BatchUpdateQuests({}).ok());
  EXPECT_TRUE(service_.Requests().empty());

  ASSERT_TRUE(tracker
                  ->BatchUpdateQuests({Event("a", QuestStatus::kCompleted), Event("b", QuestStatus::kFailed),
                                       Event("c", QuestStatus::kStarted)})
                  .ok());
  // All events go in one request to the plural tasks path.
  auto batches = service_.RequestsTo("/api/v2/progress/tasks");
  ASSERT_EQ(batches.size(), 1u);
  // Batches filter nothing: failed stays "failed" and started is sent as "uncompleted", unlike the
  // live path, which sends only completions.
  EXPECT_EQ(core::Json::parse(batches[0].body),
            core::Json::parse(R"([{"id":"a","state":"completed"},{"id":"b","state":"failed"},
                                  {"id":"c","state":"uncompleted"}])"));
  // Batches leave storage untouched, so they never suppress a later single completion.
  EXPECT_FALSE(std::filesystem::exists(dir_.File(storage::kQuestStorageFileName)));

  service_.SetUpdateAnswer(400, "bad batch");
  auto status = tracker->BatchUpdateQuests({Event("a", QuestStatus::kCompleted)});
  // The batch error wraps the client's status and body the same way single updates do.
  EXPECT_EQ(status.error().message(),
            "failed to batch update quest statuses: failed to update task statuses with status 400: bad batch");
}

// Covers a successful check and update, a refused update, a refused batch, and a check and
// progress request with a token the service no longer accepts.
TEST_F(TrackerTest, TokenNeverAppearsInLogsOrErrors) {
  auto tracker = NewTracker();
  std::vector<std::string> errors;
  ASSERT_TRUE(tracker->ValidateToken().ok());
  ASSERT_TRUE(tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted)).ok());
  service_.SetUpdateAnswer(403, "forbidden");
  errors.push_back(tracker->HandleQuestEvent(Event("other", QuestStatus::kCompleted)).error().message());
  errors.push_back(tracker->BatchUpdateQuests({Event("x", QuestStatus::kCompleted)}).error().message());
  // The service now accepts only another token, so the tracker's token is refused on both calls
  // below.
  service_.SetToken("another-token", {"WP"});
  errors.push_back(tracker->ValidateToken().error().message());
  errors.push_back(tracker->GetProgress("pvp").error().message());

  // Without at least one recorded line, the absence check below would pass trivially.
  ASSERT_FALSE(log_.Lines().empty());
  EXPECT_FALSE(log_.Contains(kToken)) << log_.Joined();
  for (const auto& error : errors) EXPECT_EQ(error.find(kToken), std::string::npos) << error;
  EXPECT_EQ(tracker->GetStats().dump().find(kToken), std::string::npos);
}

// Same service, clock and directory as the tracker tests, but Client objects are built directly,
// without the tracker or its storage.
class ClientTest : public TrackerTest {};

TEST_F(ClientTest, TokenCheck) {
  auto client = Client::Create(service_.BaseUrl(), kToken, clock_);
  auto token = client->TestToken();
  ASSERT_TRUE(token.ok()) << token.error().message();
  // Permissions come back in the order the service lists them.
  EXPECT_EQ(token->permissions, (std::vector<std::string>{"GP", "WP"}));
  EXPECT_TRUE(client->IsValidToken().ok());

  service_.SetToken(kToken, {"GP", "TP"});
  // IsValidToken requires WP among the reported permissions; TP does not count.
  EXPECT_EQ(client->IsValidToken().error().message(), "token does not have Write Progression (WP) permission");

  auto stranger = Client::Create(service_.BaseUrl(), "wrong", clock_);
  // An unknown token gets HTTP 401, and both calls report it with the same message.
  EXPECT_EQ(stranger->TestToken().error().message(), "token validation failed with status 401");
  EXPECT_EQ(stranger->IsValidToken().error().message(), "token validation failed with status 401");
}

TEST_F(ClientTest, GameModeOfProgressRequests) {
  auto client = Client::Create(service_.BaseUrl(), kToken, clock_);
  struct Case {
    std::string asked;
    std::string sent;
  };
  // Only exactly "pvp" and "pve" are passed through. Empty, upper-case or anything with extra
  // characters falls back to pvp, so no caller text reaches the query string.
  for (const Case& c : {Case{"pvp", "pvp"}, Case{"pve", "pve"}, Case{"", "pvp"}, Case{"PVE", "pvp"},
                        Case{"pve&x=1", "pvp"}}) {
    ASSERT_TRUE(client->GetProgress(c.asked).ok()) << c.asked;
    auto requests = service_.RequestsTo("/api/v2/progress");
    ASSERT_FALSE(requests.empty());
    // The service keeps every earlier request, so only the latest one is checked.
    EXPECT_EQ(requests.back().target, "/api/v2/progress?gameMode=" + c.sent) << c.asked;
  }
}

TEST_F(ClientTest, ProgressIsDecodedAndCounted) {
  // Tasks cover completed, completed and failed, neither flag, completed but invalid, and failed
  // with an unknown extra field.
  service_.SetProgress(core::Json::parse(R"({
    "data": {
      "tasksProgress": [
        {"id": "a", "complete": true},
        {"id": "b", "complete": true, "failed": true},
        {"id": "c"},
        {"id": "d", "complete": true, "invalid": true},
        {"id": "e", "failed": true, "extra": [1, 2]}
      ],
      "userId": "u1", "displayName": "Nikita", "playerLevel": 42, "gameEdition": 4,
      "pmcFaction": "USEC", "hideoutModulesProgress": []
    },
    "meta": {"self": "u1"}
  })"));
  auto client = Client::Create(service_.BaseUrl(), kToken, clock_);
  auto progress = client->GetProgress("pvp");
  ASSERT_TRUE(progress.ok()) << progress.error().message();
  EXPECT_EQ(progress->data.display_name, "Nikita");
  EXPECT_EQ(progress->data.player_level, 42);
  EXPECT_EQ(progress->meta.self, "u1");
  ASSERT_EQ(progress->data.tasks_progress.size(), 5u);

  // Worked counts: total 5, valid 4 (d is invalid), completed 1 (only a; b is also failed), failed
  // 2 (b and e), in progress 1 (c). A task both complete and failed counts as failed.
  auto counts = CountProgress(*progress);
  EXPECT_EQ(counts.total, 5);
  EXPECT_EQ(counts.valid, 4);
  EXPECT_EQ(counts.completed, 1);
  EXPECT_EQ(counts.in_progress, 1);
  EXPECT_EQ(counts.failed, 2);
  // Encoding back fills absent flags: d had no failed key and comes out with failed false.
  EXPECT_EQ(ToJson(*progress)["data"]["tasksProgress"][3],
            core::Json::parse(R"({"id":"d","complete":true,"failed":false,"invalid":true})"));
}

TEST_F(ClientTest, UndecodableAnswersAreErrors) {
  auto client = Client::Create(service_.BaseUrl(), kToken, clock_);
  service_.SetProgress(core::Json::parse(R"({"data": {"tasksProgress": "many"}})"));
  // Decode errors name the offending field after a fixed prefix.
  EXPECT_EQ(client->GetProgress("pvp").error().message(),
            "failed to decode progress response: tasksProgress is not an array");
  service_.SetProgress(core::Json::parse(R"({"data": {"playerLevel": "ten"}})"));
  EXPECT_EQ(client->GetProgress("pvp").error().message(),
            "failed to decode progress response: playerLevel is not an integer");
}

TEST_F(ClientTest, QuestIdCannotLeaveItsPathSegment) {
  auto client = Client::Create(service_.BaseUrl(), kToken, clock_);
  // The quest id is percent-encoded as one path segment, so "/", "?", "=" and "#" become %2F, %3F,
  // %3D and %23 and the target stays under /task/.
  ASSERT_TRUE(client->UpdateTaskStatus("../../token?x=1#y", "completed").ok());
  ASSERT_TRUE(client->UpdateTaskStatus("..", "completed").ok());
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].target, "/api/v2/progress/task/..%2F..%2Ftoken%3Fx%3D1%23y");
  // A bare ".." is encoded as %2E%2E, because an unescaped dot segment would be resolved as the
  // parent directory during URL normalization.
  EXPECT_EQ(updates[1].target, "/api/v2/progress/task/%2E%2E");
}

TEST_F(ClientTest, BucketGivesFifteenAtOnceThenOneEveryFourSeconds) {
  auto client = Client::Create(service_.BaseUrl(), kToken, clock_);
  // Ticks that find the bucket full are lost.
  for (int i = 0; i < 2; ++i) {
    // Waiting for the refill task to block on the clock before each advance keeps an advance from
    // landing before it sleeps. Both ticks find the bucket full, so the counts below stay at 15,
    // not 17.
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(Client::kRefillInterval);
  }
  // The refill task is waiting again before any sender starts.
  ASSERT_TRUE(clock_.WaitForWaiters(1));

  // 15 senders drain the full bucket; the other two each need one refill.
  constexpr int kSenders = 17;
  std::atomic<int> done{0};
  // Each sender stores its kernel thread id so Parked can inspect it; 0 means not yet recorded.
  std::array<std::atomic<pid_t>, kSenders> ids{};
  std::array<std::atomic<bool>, kSenders> finished{};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      ids[i] = testing::ThreadId();
      EXPECT_TRUE(client->UpdateTaskStatus("q" + std::to_string(i), "completed").ok());
      finished[i] = true;
      ++done;
    });
  }
  // Every sender has either finished or waits for a token: whatever the
  // bucket would let through has been sent.
  const auto settled = [&](int count) {
    // True only when done equals count and every unfinished sender is parked on a futex, i.e.
    // blocked waiting for a token. The request count read afterwards therefore cannot still grow.
    return testing::Eventually([&] {
      if (done != count) return false;
      for (int i = 0; i < kSenders; ++i) {
        if (!finished[i] && (ids[i] == 0 || !testing::Parked(ids[i], /*only_futex=*/true))) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(service_.WaitForRequests(15));
  ASSERT_TRUE(settled(15));
  // Exactly 15: the two remaining senders are blocked, not merely slow.
  EXPECT_EQ(service_.Requests().size(), 15u);

  // One interval adds one token, which lets exactly one blocked sender through.
  clock_.Advance(Client::kRefillInterval);
  ASSERT_TRUE(service_.WaitForRequests(16));
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the refill has added its one token
  ASSERT_TRUE(settled(16));
  EXPECT_EQ(service_.Requests().size(), 16u);

  ASSERT_TRUE(clock_.WaitForWaiters(1));
  // The second refill releases the last sender; the refill task must be waiting again before this
  // advance.
  clock_.Advance(Client::kRefillInterval);
  ASSERT_TRUE(service_.WaitForRequests(17));
  // Joining before reading done ensures every increment has happened.
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(done.load(), 17);
}

TEST_F(ClientTest, CloseReleasesCallersWaitingForAToken) {
  auto client = Client::Create(service_.BaseUrl(), kToken, clock_);
  // These capacity-many updates use up the full bucket without waiting.
  for (int i = 0; i < Client::kBucketCapacity; ++i) ASSERT_TRUE(client->UpdateTaskStatus("q", "completed").ok());
  std::atomic<pid_t> waiter_id{0};
  std::thread waiter([&] {
    waiter_id = testing::ThreadId();
    auto status = client->UpdateTaskStatus("late", "completed");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "request failed: client closed");
  });
  // Parked on a futex means the waiter blocks for a token, which never arrives because the clock
  // is not advanced.
  ASSERT_TRUE(testing::Eventually([&] { return waiter_id != 0 && testing::Parked(waiter_id, /*only_futex=*/true); }));
  // Close must wake the waiter with an error instead of sending its request.
  client->Close();
  waiter.join();
  EXPECT_EQ(clock_.Waiters(), 0u);  // the refill task has ended
  // The late request was never sent.
  EXPECT_EQ(Updates().size(), static_cast<std::size_t>(Client::kBucketCapacity));
}

TEST_F(ClientTest, CloseCancelsARequestInFlight) {
  testing::SilentListener silent;  // accepts and never answers: only Close can end the request
  // This tracker's client points at the silent listener, so its request never gets an answer.
  auto tracker = QuestTracker::Create(silent.Url("http") + "api/v2", kToken, true, dir_.path(), log_, clock_);
  auto answer = std::async(std::launch::async,
                           [&] { return tracker->HandleQuestEvent(Event(kQuestId, QuestStatus::kCompleted)); });
  // Waiting for the accepted connection makes Close hit a request really in flight, not one that
  // has not started.
  ASSERT_TRUE(testing::Eventually([&] { return silent.Accepted() == 1; }));
  tracker->Close();
  auto status = answer.get();
  ASSERT_FALSE(status.ok());
  // The cancellation surfaces as a request failure, wrapped by the tracker's prefix.
  EXPECT_EQ(status.error().message(), "failed to update quest status: request failed: request cancelled");
}

TEST_F(ClientTest, ConnectionStats) {
  // configured needs both a base URL and a token, while hasToken reflects only the token.
  EXPECT_EQ(Client::Create("https://x/api/v2", kToken, clock_)->GetConnectionStats(),
            core::Json::parse(R"({"baseURL":"https://x/api/v2","hasToken":true,"configured":true})"));
  EXPECT_EQ(Client::Create("https://x/api/v2", "", clock_)->GetConnectionStats(),
            core::Json::parse(R"({"baseURL":"https://x/api/v2","hasToken":false,"configured":false})"));
  EXPECT_EQ(Client::Create("", kToken, clock_)->GetConnectionStats(),
            core::Json::parse(R"({"baseURL":"","hasToken":true,"configured":false})"));
}

}  // namespace
}  // namespace skelda::tracker
