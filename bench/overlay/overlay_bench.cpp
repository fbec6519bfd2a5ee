// Overlay server benchmark pieces.
//
//   overlay_bench broadcast [pages=50] [rounds=200]
//       the time from one Broadcast to its arrival at each connected overlay
//       page, against a bare broadcast loop (serialise once, queue the text to
//       every socket) on the same HTTP and WebSocket server with the same
//       number of I/O threads, side by side in one process, rounds
//       alternating. Every round stamps a map change with its send time and
//       waits until all pages have it, so the figures are delivery latency,
//       not queueing. Prints p50 and p99 over all page arrivals and the ratios.
//   overlay_bench proxy-serve <site url>
//       runs an overlay server proxying `site url` on a free port, prints
//       "PORT <port>" and "TAG_BYTES <size of the injected script element>",
//       and serves until standard input ends.
//   overlay_bench proxy-load <url> [requests=300] [clients=4]
//       fetches `url` that many times from that many clients at once, checks
//       that every answer is a 200 holding the injected element, and prints
//       "LOAD pages_per_s=.. mib_per_s=..".
// bench/overlay/run.sh puts the proxy pieces together against nginx.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"
#include "core/json.h"
#include "core/logger.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/ws_client.h"
#include "overlay/pages.h"
#include "overlay/server.h"

namespace {

using namespace skelda;
using core::Json;
using Steady = std::chrono::steady_clock;
using bench::NowMicros;

// Pages connected to one server; each has its own reading thread.
class Pages {
 public:
  Pages(std::uint16_t port, int count) {
    auto url = net::ParseWebSocketUrl("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    net::WebSocketDialOptions options;
    options.proxy_from_environment = false;
    for (int i = 0; i < count; ++i) {
      net::DialFailure failure;
      auto conn = net::DialWebSocket(*url, options, nullptr, failure);
      if (!conn) {
        std::fprintf(stderr, "dial failed: %s\n", failure.error.message().c_str());
        std::exit(2);
      }
      conns_.push_back(conn);
      readers_.emplace_back([this, conn] { Read(*conn); });
    }
  }
  ~Pages() {
    for (auto& c : conns_) c->Close(1000);
    for (auto& t : readers_) t.join();
  }

  // Broadcasts round `round` through `broadcast` and waits for every page.
  void Round(int round, const std::function<void(const Json&)>& broadcast) {
    broadcast(Json{{"type", "mapChange"}, {"map", "customs"}, {"round", round}, {"sent", NowMicros()}});
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return counts_[round] == conns_.size(); })) {
      std::fprintf(stderr, "round %d: %zu of %zu pages\n", round, counts_[round], conns_.size());
      std::exit(1);
    }
  }

  std::vector<double> TakeLatencies() {
    std::lock_guard lock(mutex_);
    return std::move(latencies_);
  }

 private:
  void Read(net::WebSocketConnection& conn) {
    for (;;) {
      auto text = conn.Read();
      if (!text.ok()) return;
      const double now = NowMicros();
      Json message = Json::parse(*text, nullptr, false);
      if (!message.is_object() || !message.contains("sent")) continue;  // the overlay's first fullState
      std::lock_guard lock(mutex_);
      latencies_.push_back(now - message["sent"].get<double>());
      counts_[message["round"].get<int>()]++;
      arrived_.notify_all();
    }
  }

  std::vector<std::shared_ptr<net::WebSocketConnection>> conns_;
  std::vector<std::thread> readers_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int, std::size_t> counts_;
  std::vector<double> latencies_;
};

// The baseline: the same server, a set of sockets and one serialisation per broadcast.
class BareBroadcast {
 public:
  BareBroadcast() : server_(net::HttpServer::Create()) {
    net::WebSocketHandlers handlers;
    handlers.on_open = [this](const std::shared_ptr<net::ServerWebSocket>& ws) {
      std::lock_guard lock(mutex_);
      sockets_.insert(ws);
    };
    handlers.on_close = [this](const std::shared_ptr<net::ServerWebSocket>& ws) {
      std::lock_guard lock(mutex_);
      sockets_.erase(ws);
    };
    server_->HandleWebSocket("/ws", handlers);
    if (!server_->Listen("127.0.0.1", 0, 2).ok()) std::exit(2);
  }
  ~BareBroadcast() { server_->Stop(); }
  std::uint16_t Port() const { return server_->Port(); }
  void Broadcast(const Json& message) {
    const std::string text = message.dump();
    std::vector<std::shared_ptr<net::ServerWebSocket>> targets;
    {
      std::lock_guard lock(mutex_);
      targets.assign(sockets_.begin(), sockets_.end());
    }
    for (const auto& ws : targets) ws->Send(text);
  }

 private:
  std::shared_ptr<net::HttpServer> server_;
  std::mutex mutex_;
  std::set<std::shared_ptr<net::ServerWebSocket>> sockets_;
};

struct Figures {
  double p50_ms, p99_ms;
};

Figures Summarise(Pages& pages) {
  auto latencies = pages.TakeLatencies();
  return {bench::Percentile(latencies, 0.50) / 1000.0, bench::Percentile(latencies, 0.99) / 1000.0};
}

int Broadcast(int pages, int rounds) {
  BareBroadcast bare;
  core::NullLogger logger;
  overlay::ServerOptions options;
  options.port = 0;
  options.site_url = "http://127.0.0.1:9";  // never asked: no page goes through the proxy
  auto overlay = overlay::Server::NewServer(options, logger);
  if (!overlay->Start().ok()) return 2;

  Figures base{}, over{};
  {
    Pages bare_pages(bare.Port(), pages);
    Pages overlay_pages(overlay->Port(), pages);
    // Rounds alternate, so neither server has the warmer machine.
    for (int r = 0; r < rounds; ++r) {
      bare_pages.Round(r, [&](const Json& m) { bare.Broadcast(m); });
      overlay_pages.Round(r, [&](const Json& m) { overlay->Broadcast(m); });
    }
    base = Summarise(bare_pages);
    over = Summarise(overlay_pages);
  }
  (void)overlay->Stop();

  std::printf("pages=%d rounds=%d\n", pages, rounds);
  std::printf("bare broadcast   p50 %.3f ms  p99 %.3f ms\n", base.p50_ms, base.p99_ms);
  std::printf("overlay server   p50 %.3f ms  p99 %.3f ms\n", over.p50_ms, over.p99_ms);
  std::printf("ratio overlay/bare  p50 %.2f  p99 %.2f\n", over.p50_ms / base.p50_ms, over.p99_ms / base.p99_ms);
  return 0;
}

int ProxyServe(const std::string& site_url) {
  core::NullLogger logger;
  overlay::ServerOptions options;
  options.port = 0;
  options.site_url = site_url;
  auto overlay = overlay::Server::NewServer(options, logger);
  if (!overlay->Start().ok()) return 2;
  std::printf("PORT %u\nTAG_BYTES %zu\n", overlay->Port(), overlay::InjectedScriptTag(overlay->Port()).size());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)overlay->Stop();
  return 0;
}

int ProxyLoad(const std::string& url, int requests, int clients) {
  std::atomic<int> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  const auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      net::HttpClientRequest request;
      request.url = url;
      request.decode_content = false;  // identity both ways, as nginx's sub_filter needs
      while (next.fetch_add(1) < requests) {
        auto response = net::Do(request);
        if (!response.ok() || response->status != 200 || response->body.find("<script") == std::string::npos) {
          std::fprintf(stderr, "bad answer from %s: %s\n", url.c_str(),
                       response.ok() ? std::to_string(response->status).c_str() : response.error().message().c_str());
          failed = true;
          return;
        }
        bytes += response->body.size();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return 1;
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  std::printf("LOAD pages_per_s=%.1f mib_per_s=%.1f\n", requests / seconds,
              static_cast<double>(bytes.load()) / (1024.0 * 1024.0) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "broadcast";
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (mode == "broadcast") return Broadcast(arg(2, 50), arg(3, 200));
  if (mode == "proxy-serve" && argc > 2) return ProxyServe(argv[2]);
  if (mode == "proxy-load" && argc > 2) return ProxyLoad(argv[2], arg(3, 300), arg(4, 4));
  std::fprintf(stderr, "usage: overlay_bench broadcast [pages] [rounds] | proxy-serve <site url> | "
                       "proxy-load <url> [requests] [clients]\n");
  return 2;
}
