/*
 * Turns API calls into HTTP requests against the base URL, decodes the replies with checks on each
 * field's type, and limits request rate with a token bucket that a background task refills. Every
 * request goes through Send, which takes a token when asked, builds the headers and runs the
 * request under requests_ctx_. GetDecoded adds the status-200 check and the decoding for the GET
 * calls. Close first cancels requests_ctx_, then closes the bucket, which wakes waiting callers
 * and waits until the refill task has ended. The refill task holds its own shared_ptr to the
 * bucket, so the bucket outlives any pending task.
 */
#include "tracker/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/context.h"
#include "core/strings.h"
#include "core/task_pool.h"
#include "net/http_client.h"

namespace skelda::tracker {

namespace {

constexpr char kUserAgent[] = "Skelda-TarkovTracker-Client/1.0";
// Caps how much of a failed reply's body goes into an error text.
constexpr std::size_t kMaxErrorBodyBytes = 1024;

// The quest id as one path segment: anything but unreserved characters is
// percent-encoded, so an id from a log file cannot reach another endpoint.
std::string PathSegment(std::string_view text) {
  std::string out = core::PercentEncode(text);
  // Percent-encoding keeps dots, so an id of "." or ".." would form a dot segment that URL
  // resolution treats as current or parent path. Encoding the dots keeps it a plain segment, for
  // example ".." becomes "%2E%2E".
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

std::string BodyForError(const std::string& body) {
  // A 2000-byte body becomes its first 1024 bytes followed by "...".
  if (body.size() <= kMaxErrorBodyBytes) return body;
  return body.substr(0, kMaxErrorBodyBytes) + "...";
}

using core::ReadField;

// Accepts only an object at the top level, so an array or a number fails here instead of in the
// field reads.
core::Result<core::Json> ParseObject(const std::string& text) {
  try {
    auto doc = core::Json::parse(text);
    if (!doc.is_object()) return core::Error("not a JSON object");
    return doc;
  } catch (const core::Json::exception& e) {
    return core::Error(e.what());
  }
}

core::Result<TokenResponse> DecodeToken(const std::string& text) {
  auto doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  TokenResponse token;
  if (auto s = ReadField(*doc, "token", &token.token); !s.ok()) return s.error();
  // A missing or null permissions member leaves the list empty. One non-string element fails the
  // whole decode.
  if (auto it = doc->find("permissions"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return core::Error("permissions is not an array");
    for (const auto& permission : *it) {
      if (!permission.is_string()) return core::Error("permissions holds a value that is not a string");
      token.permissions.push_back(permission.get<std::string>());
    }
  }
  return token;
}

core::Result<ProgressResponse> DecodeProgress(const std::string& text) {
  auto doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  ProgressResponse progress;
  // A missing or null data member leaves every progress field at its default, and the same holds
  // for meta below.
  if (auto data = doc->find("data"); data != doc->end() && !data->is_null()) {
    if (!data->is_object()) return core::Error("data is not an object");
    ProgressData& d = progress.data;
    // All five reads run before any is checked, and the first failure in this order is returned.
    for (auto status : {ReadField(*data, "userId", &d.user_id), ReadField(*data, "displayName", &d.display_name),
                        ReadField(*data, "playerLevel", &d.player_level),
                        ReadField(*data, "gameEdition", &d.game_edition),
                        ReadField(*data, "pmcFaction", &d.pmc_faction)}) {
      if (!status.ok()) return status.error();
    }
    if (auto tasks = data->find("tasksProgress"); tasks != data->end() && !tasks->is_null()) {
      if (!tasks->is_array()) return core::Error("tasksProgress is not an array");
      for (const auto& entry : *tasks) {
        if (!entry.is_object()) return core::Error("tasksProgress holds a value that is not an object");
        TaskProgress task;
        // Same pattern per task: all four reads, then the first failure ends the whole decode.
        for (auto status : {ReadField(entry, "id", &task.id), ReadField(entry, "complete", &task.complete),
                            ReadField(entry, "failed", &task.failed), ReadField(entry, "invalid", &task.invalid)}) {
          if (!status.ok()) return status.error();
        }
        d.tasks_progress.push_back(std::move(task));
      }
    }
  }
  if (auto meta = doc->find("meta"); meta != doc->end() && !meta->is_null()) {
    if (!meta->is_object()) return core::Error("meta is not an object");
    if (auto s = ReadField(*meta, "self", &progress.meta.self); !s.ok()) return s.error();
  }
  return progress;
}

}  // namespace

// The token bucket: full at creation, one token back every refill interval
// while below capacity. Its refill loop runs on a task until Close.
class Client::Bucket : public std::enable_shared_from_this<Bucket> {
 public:
  // Starts full with kBucketCapacity tokens, so the first 15 requests go out at once.
  explicit Bucket(core::Clock& clock) : clock_(clock) {}

  // Needs the bucket to be owned by a shared_ptr already, because shared_from_this is used.
  // running_ is set before the task is submitted, so a Close that comes early still waits for the
  // loop to finish.
  void StartRefill() {
    running_ = true;
    core::TaskPool::Shared().Submit([self = shared_from_this()] { self->RefillLoop(); });
  }

  // Blocks until a token is available; fails once the bucket is closed.
  core::Status Take() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups. The closed check after the wait makes a
    // closed bucket fail even when tokens remain.
    cv_.wait(lock, [this] { return tokens_ > 0 || closed_; });
    if (closed_) return core::Error("client closed");
    --tokens_;
    return {};
  }

  void Close() {
    // Cancelling first ends the refill task's sleep early, so the wait for running_ below does not
    // last a full refill interval. A second Close finds running_ already false and returns at
    // once.
    ctx_->Cancel();
    std::unique_lock lock(mutex_);
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !running_; });
  }

 private:
  void RefillLoop() {
    // The loop ends when Sleep reports cancellation of ctx_, which only Close triggers.
    while (clock_.Sleep(kRefillInterval, ctx_)) {
      std::lock_guard lock(mutex_);
      // Tokens never exceed capacity, so refilling an empty bucket takes 15 × 4 = 60 seconds, and
      // more idle time adds nothing.
      if (tokens_ < kBucketCapacity) {
        ++tokens_;
        cv_.notify_one();
      }
    }
    // Clearing running_ under the lock and notifying everyone is what lets Close's final wait
    // return.
    std::lock_guard lock(mutex_);
    running_ = false;
    cv_.notify_all();
  }

  core::Clock& clock_;
  const std::shared_ptr<core::Context> ctx_ = core::Context::Create();
  std::mutex mutex_;
  std::condition_variable cv_;
  int tokens_ = kBucketCapacity;
  bool closed_ = false;
  bool running_ = false;
};

struct Client::Reply {
  int status = 0;
  std::string body;
};

core::Json ToJson(const ProgressResponse& progress) {
  core::Json tasks = core::Json::array();
  for (const auto& task : progress.data.tasks_progress) {
    tasks.push_back({{"id", task.id},
                     {"complete", task.complete},
                     {"failed", task.failed},
                     {"invalid", task.invalid}});
  }
  const ProgressData& d = progress.data;
  return core::Json{{"data",
                     {{"tasksProgress", std::move(tasks)},
                      {"userId", d.user_id},
                      {"displayName", d.display_name},
                      {"playerLevel", d.player_level},
                      {"gameEdition", d.game_edition},
                      {"pmcFaction", d.pmc_faction}}},
                    {"meta", {{"self", progress.meta.self}}}};
}

// Failed takes priority over complete. For tasks {invalid}, {failed, complete}, {complete} and {},
// the counts are total 4, valid 3, failed 1, completed 1, in progress 1.
ProgressCounts CountProgress(const ProgressResponse& progress) {
  ProgressCounts counts;
  for (const auto& task : progress.data.tasks_progress) {
    ++counts.total;
    if (task.invalid) continue;
    ++counts.valid;
    if (task.failed) {
      ++counts.failed;
    } else if (task.complete) {
      ++counts.completed;
    } else {
      ++counts.in_progress;
    }
  }
  return counts;
}

// The bucket already exists inside the constructed client, so refilling starts here, before any
// caller can send.
std::shared_ptr<Client> Client::Create(std::string base_url, std::string token, core::Clock& clock) {
  std::shared_ptr<Client> client(new Client(std::move(base_url), std::move(token), clock));
  client->bucket_->StartRefill();
  return client;
}

std::shared_ptr<Client> NewClient(std::string base_url, std::string token, core::Clock& clock) {
  return Client::Create(std::move(base_url), std::move(token), clock);
}

Client::Client(std::string base_url, std::string token, core::Clock& clock)
    : base_url_(std::move(base_url)), token_(std::move(token)), bucket_(std::make_shared<Bucket>(clock)) {}

// Closing here ends the refill task and any requests in flight before the members go away.
Client::~Client() { Close(); }

void Client::Close() {
  requests_ctx_->Cancel();  // requests in flight end now, not at their time-out
  bucket_->Close();
}

// Any HTTP status comes back as a Reply. Only transport or cancellation failures, or a closed
// bucket, give an error here. `path` is appended to the base URL as given.
core::Result<Client::Reply> Client::Send(const std::string& method, const std::string& path,
                                         const std::string* body, bool limited) {
  if (limited) {
    // Unlimited calls skip the bucket entirely and never wait or consume a token.
    if (auto status = bucket_->Take(); !status.ok()) return core::Wrap("request failed", status.error());
  }
  net::HttpClientRequest request;
  request.method = method;
  request.url = base_url_ + path;
  request.headers = {{"Authorization", "Bearer " + token_},
                     {"Content-Type", "application/json"},
                     {"User-Agent", kUserAgent}};
  if (body != nullptr) request.body = *body;
  request.timeout = kRequestTimeout;
  auto response = net::Do(request, requests_ctx_);
  if (!response.ok()) return core::Wrap("request failed", response.error());
  return Reply{response->status, std::move(response->body)};
}

// Shared by the GET calls. Any status other than 200 is refused before decoding, and a decode
// failure is wrapped with `name`.
template <typename T>
core::Result<T> Client::GetDecoded(const std::string& path, std::string_view refused, std::string_view name,
                                   core::Result<T> (*decode)(const std::string&)) {
  auto reply = Send("GET", path, nullptr, true);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) return core::Error(fmt::format("{} with status {}", refused, reply->status));
  auto decoded = decode(reply->body);
  if (!decoded.ok()) return core::Wrap(fmt::format("failed to decode {} response", name), decoded.error());
  return decoded;
}

core::Result<TokenResponse> Client::TestToken() {
  return GetDecoded<TokenResponse>("/token", "token validation failed", "token", DecodeToken);
}

core::Status Client::IsValidToken() {
  auto token = TestToken();
  if (!token.ok()) return token.error();
  const auto& permissions = token->permissions;
  // Needs an exact, case-sensitive "WP" entry among the permissions.
  if (std::find(permissions.begin(), permissions.end(), "WP") == permissions.end()) {
    return core::Error("token does not have Write Progression (WP) permission");
  }
  return {};
}

core::Result<ProgressResponse> Client::GetProgress(const std::string& game_mode) {
  // The comparison is case-sensitive, so "PVE" or an empty mode asks for pvp.
  const std::string mode = game_mode == "pvp" || game_mode == "pve" ? game_mode : "pvp";
  return GetDecoded<ProgressResponse>("/progress?gameMode=" + mode, "failed to get progress", "progress",
                                      DecodeProgress);
}

core::Status Client::UpdateTaskStatusWithRateLimit(const std::string& quest_id, const std::string& state,
                                                   bool limited) {
  // Compact JSON such as {"state":"completed"}, built by the JSON library so the state is escaped.
  const std::string body =
      core::Json{{"state", state}}.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  auto reply = Send("POST", "/progress/task/" + PathSegment(quest_id), &body, limited);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    return core::Error(fmt::format("failed to update task status with status {}: {}", reply->status,
                                   BodyForError(reply->body)));
  }
  return {};
}

core::Status Client::UpdateTaskStatus(const std::string& quest_id, const std::string& state) {
  return UpdateTaskStatusWithRateLimit(quest_id, state, true);
}

core::Status Client::UpdateTaskStatuses(const std::vector<TaskStatusBatchUpdate>& updates) {
  // An empty list still sends "[]" and uses a token.
  core::Json list = core::Json::array();
  for (const auto& update : updates) list.push_back({{"id", update.id}, {"state", update.state}});
  const std::string body = list.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  auto reply = Send("POST", "/progress/tasks", &body, true);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    return core::Error(fmt::format("failed to update task statuses with status {}: {}", reply->status,
                                   BodyForError(reply->body)));
  }
  return {};
}

core::Json Client::GetConnectionStats() const {
  // Reports only whether a token is set, never its value.
  return core::Json{{"baseURL", base_url_},
                    {"hasToken", !token_.empty()},
                    {"configured", !token_.empty() && !base_url_.empty()}};
}

}  // namespace skelda::tracker
