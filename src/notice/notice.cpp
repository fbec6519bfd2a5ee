/*
 * Converts the notices JSON document to and from Notice values, and runs a Fetcher that downloads
 * it on the shared task pool. Start submits one immediate fetch and one interval loop. Both call
 * FetchNow, which reads the capped body, parses it, stores the whole list under list_mutex_ and
 * passes the unexpired entries to the update hook. Last and the hook filter with Active at call
 * time, so an entry drops out once it expires even without a new fetch. ctx_ is handed to both the
 * sleeps and the requests.
 */
#include "notice/notice.h"

#include <fmt/format.h>

#include "core/task_pool.h"
#include "core/timefmt.h"
#include "net/http_client.h"

namespace skelda::notice {

namespace {

// An absent or null key leaves `out` unchanged and succeeds; only a present non-string value is an
// error, and the error names the key.
core::Status Text(const core::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (!it->is_string()) return core::Error(fmt::format("notice field {} is not a string", key));
  out = it->get<std::string>();
  return core::Status::Ok();
}

}  // namespace

core::Json ToJson(const Notice& n) {
  core::Json json{{"id", n.id}, {"severity", n.severity}, {"title", n.title}, {"body", n.body}};
  if (!n.link.empty()) json["link"] = n.link;
  if (!n.link_text.empty()) json["linkText"] = n.link_text;
  if (n.expires) json["expires"] = n.expires_text;
  return json;
}

core::Json ToJson(const std::vector<Notice>& notices) {
  core::Json list = core::Json::array();
  for (const auto& n : notices) list.push_back(ToJson(n));
  return list;
}

core::Result<std::vector<Notice>> ParseNotices(std::string_view document) {
  core::Json json = core::Json::parse(document, nullptr, false);
  if (json.is_discarded()) return core::Error("the notices document is not valid JSON");
  if (!json.is_object()) return core::Error("the notices document is not an object");
  std::vector<Notice> notices;
  auto list = json.find("notices");
  if (list == json.end() || list->is_null()) return notices;
  if (!list->is_array()) return core::Error("notices is not a list");
  for (const auto& item : *list) {
    // Null entries are skipped; any other non-object entry fails the whole document.
    if (item.is_null()) continue;
    if (!item.is_object()) return core::Error("a notice is not an object");
    Notice n;
    // Each pair maps a document key to the field it fills, so one field of the wrong type ends the
    // parse.
    for (auto [key, field] : {std::pair{"id", &n.id}, {"severity", &n.severity}, {"title", &n.title},
                              {"body", &n.body}, {"link", &n.link}, {"linkText", &n.link_text},
                              {"expires", &n.expires_text}}) {
      if (auto s = Text(item, key, *field); !s.ok()) return s.error();
    }
    // Expiry is checked before the id and title test below, so a bad expiry fails the document
    // even on an entry that would then be dropped.
    if (auto expires = item.find("expires"); expires != item.end() && !expires->is_null()) {
      n.expires = core::ParseRFC3339(n.expires_text);
      if (!n.expires) return core::Error(fmt::format("notice expiry {:?} is not an RFC 3339 time", n.expires_text));
    }
    if (n.id.empty() || n.title.empty()) continue;
    if (n.severity.empty()) n.severity = "info";
    notices.push_back(std::move(n));
  }
  return notices;
}

std::vector<Notice> Active(const std::vector<Notice>& notices, core::Time now) {
  std::vector<Notice> active;
  for (const auto& n : notices) {
    // An expiry equal to `now` still counts as active.
    if (!n.expires || *n.expires >= now) active.push_back(n);
  }
  return active;
}

std::shared_ptr<Fetcher> Fetcher::Create(std::string url, core::Duration interval, core::Logger& logger,
                                         core::Clock& clock) {
  return std::shared_ptr<Fetcher>(new Fetcher(std::move(url), interval, logger, clock));
}

Fetcher::Fetcher(std::string url, core::Duration interval, core::Logger& logger, core::Clock& clock)
    : url_(std::move(url)), interval_(interval), logger_(logger), clock_(clock) {}

Fetcher::~Fetcher() { ctx_->Cancel(); }

void Fetcher::Start() {
  logger_.Debug("Starting notice fetcher");
  // Each task captures `self`, keeping the Fetcher alive while the task lives, and holds its own
  // WaitGroup::Scope on tasks_ for Wait to block on.
  auto self = shared_from_this();
  auto first = std::make_shared<core::WaitGroup::Scope>(tasks_);
  core::TaskPool::Shared().Submit([self, first] {
    if (auto fetched = self->FetchNow(); !fetched.ok()) {
      self->logger_.Debug(fmt::format("Initial notice fetch failed: {}", fetched.error().message()));
    }
  });
  auto loop = std::make_shared<core::WaitGroup::Scope>(tasks_);
  core::TaskPool::Shared().Submit([self, loop] {
    // The loop ends once Sleep on ctx_ returns false; a failed fetch is only logged and leaves
    // last_ as it was.
    while (self->clock_.Sleep(self->interval_, self->ctx_)) {
      if (auto fetched = self->FetchNow(); !fetched.ok()) {
        self->logger_.Debug(fmt::format("Notice fetch failed: {}", fetched.error().message()));
      }
    }
  });
}

void Fetcher::Stop() { ctx_->Cancel(); }

void Fetcher::Wait() { tasks_->Wait(); }

core::Result<std::vector<Notice>> Fetcher::FetchNow() {
  if (ctx_->Cancelled()) return core::Error("fetch notices: request cancelled");
  std::string body;
  net::HttpClientRequest request;
  request.url = url_;
  request.timeout = std::chrono::seconds(30);
  request.max_response_bytes = 65536;
  request.body_sink = [&body](std::string_view chunk) {
    // Cut at the limit; what was read then fails to parse.
    const std::size_t room = kMaxDocumentBytes - body.size();
    body.append(chunk.substr(0, room));
    // The sink returns false when the chunk was trimmed: with 1048000 bytes held, a 1000-byte
    // chunk leaves room 576, appends 576 bytes and returns false.
    return chunk.size() <= room;
  };
  auto response = net::Do(request, ctx_);
  // A cut body is parsed even when the request reports an error, so its failure surfaces as a
  // parse error; the status is checked only on a successful response.
  const bool cut = body.size() >= kMaxDocumentBytes;
  if (!response.ok() && !cut) return core::Wrap("fetch notices", response.error());
  if (response.ok() && response->status != 200) {
    return core::Error(fmt::format("fetch notices: unexpected status {}", response->status));
  }
  auto parsed = ParseNotices(body);
  if (!parsed.ok()) return core::Wrap("parse notices", parsed.error());
  {
    std::lock_guard lock(list_mutex_);
    // The full list is kept with expired entries included, so Last can filter against the clock at
    // each call.
    last_ = *parsed;
  }
  // The hook is copied under the shared lock and called outside it, so a callback may call
  // OnUpdate without deadlocking on hook_mutex_.
  std::function<void(const std::vector<Notice>&)> hook;
  {
    std::shared_lock lock(hook_mutex_);
    hook = on_update_;
  }
  if (hook) hook(Active(*parsed, clock_.Now()));
  return parsed;
}

std::vector<Notice> Fetcher::Last() const {
  std::lock_guard lock(list_mutex_);
  return Active(last_, clock_.Now());
}

void Fetcher::OnUpdate(std::function<void(const std::vector<Notice>&)> callback) {
  std::unique_lock lock(hook_mutex_);
  on_update_ = std::move(callback);
}

}  // namespace skelda::notice
