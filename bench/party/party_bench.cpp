// Local party server benchmark pieces; bench/party/run.sh puts them together
// against the Node `ws` baseline (node_relay.cjs) side by side.
//
//   party_bench serve [parties=1]
//       runs a party server on a free port of all interfaces, creates the
//       parties, prints "PORT <port>" and "CODES <code> ...", and serves until
//       standard input ends. The per-member message limit (one a second
//       after a burst of ten) is lifted, so that 20 positions a second reach
//       the relay like they reach the baseline's.
//   party_bench relay <url> <code> [seconds=10] [members=5] [rate=20]
//       joins `members` WebSocket clients to the party; each sends `rate`
//       positions a second, stamped with the send time, and every client
//       takes the time each relayed position took to arrive. Prints
//       "RELAY p50_ms=.. p99_ms=.. delivered_per_s=.. expected_per_s=..".
//   party_bench idle <url> <code> ...
//       joins one client to each party, prints "READY" and holds the
//       connections until standard input ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"
#include "core/json.h"
#include "core/logger.h"
#include "net/ws_client.h"
#include "party/server.h"

namespace {

using namespace skelda;
using core::Json;
using Steady = std::chrono::steady_clock;
using bench::NowMicros;

std::shared_ptr<net::WebSocketConnection> Join(const std::string& url, const std::string& code,
                                               const std::string& remote_id) {
  auto parsed = net::ParseWebSocketUrl(url);
  if (!parsed.ok()) return nullptr;
  net::WebSocketDialOptions options;
  options.proxy_from_environment = false;
  net::DialFailure failure;
  auto conn = net::DialWebSocket(*parsed, options, nullptr, failure);
  if (!conn) {
    std::fprintf(stderr, "dial failed: %s\n", failure.error.message().c_str());
    return nullptr;
  }
  Json join{{"type", "join"}, {"data", {{"partyCode", code}, {"remoteId", remote_id}, {"displayName", remote_id}}}};
  if (!conn->WriteText(join.dump()).ok()) return nullptr;
  for (;;) {  // up to the welcome
    auto text = conn->Read();
    if (!text.ok()) return nullptr;
    if (Json::parse(*text, nullptr, false).value("type", "") == "welcome") return conn;
  }
}

int Serve(int parties) {
  core::NullLogger logger;
  auto server = party::Server::NewServer(0, logger);
  server->SetMessageLimit(1 << 30, std::chrono::microseconds(1));
  if (auto started = server->Start(); !started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  std::string codes;
  for (int i = 0; i < parties; ++i) codes += " " + *server->CreateParty("HOST" + std::to_string(i), "Host");
  std::printf("PORT %d\nCODES%s\n", server->Port(), codes.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return server->Stop().ok() ? 0 : 1;
}

int Relay(const std::string& url, const std::string& code, int seconds, int members, int rate) {
  std::vector<std::shared_ptr<net::WebSocketConnection>> conns;
  for (int i = 0; i < members; ++i) {
    auto conn = Join(url, code, "M" + std::to_string(i));
    if (!conn) return 1;
    conns.push_back(conn);
  }
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<long> delivered{0};
  std::atomic<bool> measuring{true};
  std::vector<std::thread> readers;
  for (auto& conn : conns) {
    readers.emplace_back([&, conn] {
      std::vector<double> mine;
      for (;;) {
        auto text = conn->Read();
        if (!text.ok()) break;
        double arrived = NowMicros();
        Json message = Json::parse(*text, nullptr, false);
        if (message.value("type", "") != "position_update") continue;
        if (!measuring) continue;
        mine.push_back((arrived - message["data"]["position"]["x"].get<double>()) / 1000.0);
        ++delivered;
      }
      std::lock_guard lock(mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  // Each member sends on its own schedule, spread over the interval.
  const auto interval = std::chrono::microseconds(1000000 / rate);
  const auto start = Steady::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  for (int i = 0; i < members; ++i) {
    senders.emplace_back([&, i] {
      auto next = start + interval * i / members;
      while (next < end) {
        std::this_thread::sleep_until(next);
        Json position{{"type", "position"},
                      {"data", {{"map", "bigmap"}, {"position", {{"x", NowMicros()}, {"y", 0}, {"z", 0}, {"rotation", 0}}}}}};
        (void)conns[i]->WriteText(position.dump());
        next += interval;
      }
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last relays arrive
  measuring = false;
  for (auto& conn : conns) conn->Close(1000);
  for (auto& t : readers) t.join();
  if (latencies_ms.empty()) return 1;
  const double expected = double(members) * (members - 1) * rate;
  std::printf("RELAY p50_ms=%.3f p99_ms=%.3f delivered_per_s=%.1f expected_per_s=%.1f\n", bench::Percentile(latencies_ms, 0.50), bench::Percentile(latencies_ms, 0.99),
              double(delivered) / seconds, expected);
  return 0;
}

int Idle(const std::string& url, const std::vector<std::string>& codes) {
  std::vector<std::shared_ptr<net::WebSocketConnection>> conns;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    auto conn = Join(url, codes[i], "IDLE" + std::to_string(i));
    if (!conn) return 1;
    conns.push_back(conn);
  }
  std::printf("READY\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (auto& conn : conns) conn->Close(1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto arg = [&](std::size_t i, int fallback) { return args.size() > i ? std::atoi(args[i].c_str()) : fallback; };
  if (!args.empty() && args[0] == "serve") return Serve(arg(1, 1));
  if (args.size() >= 3 && args[0] == "relay") return Relay(args[1], args[2], arg(3, 10), arg(4, 5), arg(5, 20));
  if (args.size() >= 3 && args[0] == "idle") return Idle(args[1], {args.begin() + 2, args.end()});
  std::fprintf(stderr, "usage: party_bench serve [parties] | relay <url> <code> [seconds] [members] [rate] | "
                       "idle <url> <code>...\n");
  return 2;
}
