/*
 * Fakes a small HTTP API on loopback for tests. A shared State holds the accepted token, the
 * progress document, the canned answer for updates and a log of every request. One fallback
 * handler on the server reads and writes that state under its mutex, while the setters and the
 * query methods touch it from the test thread. Call Start before BaseUrl, since Listen binds port
 * 0 and the real port is only known once the server listens.
 */
#include "fakes/tracker_service.h"

#include "common/eventually.h"
#include "net/http_server.h"

namespace skelda::testing {

struct TrackerService::State {
  mutable std::mutex mutex;
  std::string token = "test-token";
  std::vector<std::string> permissions = {"GP", "WP"};
  core::Json progress = core::Json{{"data", {{"tasksProgress", core::Json::array()}}}, {"meta", {{"self", "me"}}}};
  int update_status = 200;
  std::string update_body = "{}";
  std::vector<Request> requests;
};

namespace {

constexpr char kPrefix[] = "/api/v2";

}  // namespace

// The handler captures its own shared_ptr to State, so the state stays alive for as long as the
// server keeps the handler, even past this object.
TrackerService::TrackerService() : state_(std::make_shared<State>()), server_(net::HttpServer::Create()) {
  auto handle = [state = state_](const net::HttpRequest& request) {
    std::lock_guard lock(state->mutex);
    auto query = request.query.find("gameMode");
    // Every request is logged before the token check, so rejected calls also appear in Requests; a
    // missing gameMode query is recorded as "".
    state->requests.push_back({request.method, request.target, request.path,
                               query == request.query.end() ? "" : query->second,
                               request.Header("authorization"), request.Header("content-type"),
                               request.Header("user-agent"), request.body});
    // The match is exact: with the default token only "Bearer test-token" passes, and any other
    // value, or no header, gets 401 before routing.
    if (request.Header("authorization") != "Bearer " + state->token) {
      return net::HttpResponse::Json(401, R"({"error":"unauthorized"})");
    }
    const std::string& path = request.path;
    if (path == std::string(kPrefix) + "/token" && request.method == "GET") {
      return net::HttpResponse::Json(200, core::Json{{"token", state->token},
                                                     {"permissions", state->permissions}}.dump());
    }
    if (path == std::string(kPrefix) + "/progress" && request.method == "GET") {
      return net::HttpResponse::Json(200, state->progress.dump());
    }
    // The batch route and every per-task route share one canned answer; a GET to either path falls
    // through to 404.
    if ((path == std::string(kPrefix) + "/progress/tasks" ||
         path.starts_with(std::string(kPrefix) + "/progress/task/")) &&
        request.method == "POST") {
      return net::HttpResponse::Json(state->update_status, state->update_body);
    }
    return net::HttpResponse::Text(404, "not found");
  };
  server_->HandleFallback(handle);
}

TrackerService::~TrackerService() { Stop(); }

core::Status TrackerService::Start() { return server_->Listen("127.0.0.1", 0); }

void TrackerService::Stop() { server_->Stop(); }

std::string TrackerService::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + kPrefix;
}

void TrackerService::SetToken(std::string token, std::vector<std::string> permissions) {
  std::lock_guard lock(state_->mutex);
  state_->token = std::move(token);
  state_->permissions = std::move(permissions);
}

void TrackerService::SetProgress(core::Json progress) {
  std::lock_guard lock(state_->mutex);
  state_->progress = std::move(progress);
}

void TrackerService::SetUpdateAnswer(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->update_status = status;
  state_->update_body = std::move(body);
}

std::vector<TrackerService::Request> TrackerService::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<TrackerService::Request> TrackerService::RequestsTo(const std::string& prefix) const {
  std::vector<Request> matching;
  // Requests() returns a copy taken under the lock, so moving its elements out touches no shared
  // state and the filter runs without the mutex.
  for (auto& request : Requests()) {
    if (request.path.starts_with(prefix)) matching.push_back(std::move(request));
  }
  return matching;
}

bool TrackerService::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  // Each poll copies the whole request log under the lock and compares its size; false means the
  // timeout passed first.
  return Eventually([&] { return Requests().size() >= count; }, timeout);
}

}  // namespace skelda::testing
