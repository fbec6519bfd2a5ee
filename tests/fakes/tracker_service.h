// TrackerService: a stand-in for the TarkovTracker API, for tests and benchmarks.
//
// Serves "/api/v2/token", "/api/v2/progress", "/api/v2/progress/tasks" and
// "/api/v2/progress/task/<id>" on 127.0.0.1 through net::HttpServer. Requests
// must carry "Authorization: Bearer <token>" with the configured token, else
// 401. Every request is recorded. The answers to updates (status and body)
// and the progress document can be set. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace skelda::net {
class HttpServer;
}  // namespace skelda::net

namespace skelda::testing {

class TrackerService {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent: "/api/v2/progress?gameMode=pvp"
    std::string path;    // decoded
    std::string gamemode_query;
    std::string authorization;
    std::string content_type;
    std::string user_agent;
    std::string body;
  };

  TrackerService();
  ~TrackerService();

  core::Status Start();
  void Stop();
  // "http://127.0.0.1:<port>/api/v2".
  std::string BaseUrl() const;

  // The token the service accepts and the permissions GET /token reports.
  void SetToken(std::string token, std::vector<std::string> permissions);
  // The document GET /progress answers.
  void SetProgress(core::Json progress);
  // The answer to both update routes (200 "{}" by default).
  void SetUpdateAnswer(int status, std::string body);

  std::vector<Request> Requests() const;
  // Recorded requests whose path starts with `prefix` ("/api/v2/progress/task/").
  std::vector<Request> RequestsTo(const std::string& prefix) const;
  // Polls (real time) until at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

}  // namespace skelda::testing
