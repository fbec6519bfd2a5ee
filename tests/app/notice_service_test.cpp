// The notice service's stop: a fetch still waiting on the notices host has
// ended (and logged its failure) by the time Stop returns, so nothing reaches
// the service or its logger afterwards.
#include "app/notice_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

class RecordingLogger final : public core::Logger {
 public:
  void Debug(std::string_view m) override { Add(m); }
  void Info(std::string_view m) override { Add(m); }
  void Warning(std::string_view m) override { Add(m); }
  void Error(std::string_view m) override { Add(m); }
  bool DebugEnabled() const override { return true; }
  bool Has(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view m) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(m);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Accepts connections on loopback and never answers.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client >= 0) held_.store(client);
    });
  }
  ~SilentHost() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    if (held_ >= 0) ::close(held_);
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/notices.json"; }
  bool Connected() const { return held_.load() >= 0; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> held_{-1};
  std::thread acceptor_;
};

TEST(NoticeServiceTest, StopWaitsForTheFetchInFlight) {
  testing::TempDir dir;
  RecordingLogger log;
  testing::RecordingEventSink events;
  ConfigStore config(dir.File("config.json"), log);
  config.Load();
  SilentHost host;
  NoticeService notices(host.Url(), config, log, events, core::SystemClock());
  notices.Start();
  ASSERT_TRUE(testing::Eventually([&] { return host.Connected(); }));
  notices.Stop();
  // The cancelled fetch has finished, logging included.
  EXPECT_TRUE(log.Has("Initial notice fetch failed: "));
}

}  // namespace
}  // namespace skelda::app
