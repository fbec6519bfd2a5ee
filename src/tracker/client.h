// Client: a thin client of the TarkovTracker HTTP API (the user's quest
// progress), with a token-bucket rate limiter of its own: 15 requests at
// once, then one more every 4 seconds.
//
// Used by the QuestTracker (quest_tracker.h) and, with a short-lived client,
// by the application's token check and progress view. Every request carries
// "Authorization: Bearer <token>"; the token is never logged or put into an
// error text. Only status 200 counts as success.
//
// Shared-pointer owned; every member is thread-safe. Close (also run by the
// destructor) ends the bucket's refill task, releases callers waiting for a
// token and cancels the requests in flight; all of them answer an error. The
// clock must outlive the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace skelda::tracker {

struct TokenResponse {
  std::string token;
  std::vector<std::string> permissions;
};

struct TaskProgress {
  std::string id;
  bool complete = false;
  bool failed = false;
  bool invalid = false;
};

struct ProgressData {
  std::vector<TaskProgress> tasks_progress;  // "tasksProgress"
  std::string user_id;                       // "userId"
  std::string display_name;                  // "displayName"
  int player_level = 0;                      // "playerLevel"
  int game_edition = 0;                      // "gameEdition"
  std::string pmc_faction;                   // "pmcFaction"
};

struct ProgressMeta {
  std::string self;
};

struct ProgressResponse {
  ProgressData data;
  ProgressMeta meta;
};

// One element of a batch update.
struct TaskStatusBatchUpdate {
  std::string id;
  std::string state;  // "completed", "failed" or "uncompleted"
};

// The response as the user interface receives it, with the service's keys.
core::Json ToJson(const ProgressResponse& progress);

// The counts the progress view shows: Total counts every entry; the others
// count only entries not marked invalid.
struct ProgressCounts {
  int total = 0;
  int valid = 0;
  int completed = 0;    // complete and not failed
  int in_progress = 0;  // neither complete nor failed
  int failed = 0;
};
ProgressCounts CountProgress(const ProgressResponse& progress);

class Client {
 public:
  static constexpr int kBucketCapacity = 15;
  static constexpr std::chrono::seconds kRefillInterval{4};
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // `base_url` is the API base ("https://host/api/v2"); paths are appended to it.
  static std::shared_ptr<Client> Create(std::string base_url, std::string token,
                                        core::Clock& clock = core::SystemClock());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET /token (rate-limited).
  core::Result<TokenResponse> TestToken();
  // TestToken, then success only when the permissions hold "WP"; otherwise
  // "token does not have Write Progression (WP) permission".
  core::Status IsValidToken();
  // GET /progress?gameMode=<pvp|pve> (rate-limited); other modes ask for pvp.
  core::Result<ProgressResponse> GetProgress(const std::string& game_mode);
  // POST /progress/task/<quest id> {"state": state}; rate-limited when `limited`.
  core::Status UpdateTaskStatusWithRateLimit(const std::string& quest_id, const std::string& state,
                                             bool limited);
  core::Status UpdateTaskStatus(const std::string& quest_id, const std::string& state);
  // POST /progress/tasks [{"id", "state"}, ...] (rate-limited).
  core::Status UpdateTaskStatuses(const std::vector<TaskStatusBatchUpdate>& updates);

  // {"baseURL", "hasToken", "configured"}.
  core::Json GetConnectionStats() const;
  void Close();

 private:
  class Bucket;
  struct Reply;

  Client(std::string base_url, std::string token, core::Clock& clock);
  core::Result<Reply> Send(const std::string& method, const std::string& path, const std::string* body,
                           bool limited);
  // GET `path` (rate-limited): a 200 answer decoded, else "<refused> with
  // status N" or "failed to decode <name> response: ...".
  template <typename T>
  core::Result<T> GetDecoded(const std::string& path, std::string_view refused, std::string_view name,
                             core::Result<T> (*decode)(const std::string&));

  const std::string base_url_;
  const std::string token_;
  const std::shared_ptr<Bucket> bucket_;
  // Cancelled by Close; every request runs under it.
  const std::shared_ptr<core::Context> requests_ctx_ = core::Context::Create();
};

// The same as Client::Create: a client with a full bucket.
std::shared_ptr<Client> NewClient(std::string base_url, std::string token,
                                  core::Clock& clock = core::SystemClock());

}  // namespace skelda::tracker
