// The configuration store: every writer through one serialised change, the
// page's whole-record save keeping what only the backend records, and readers
// answered while a save is on disk. Then the same through the App: dismissals,
// remote IDs captured by the overlay and saves from the page's older copy.
#include "app/config_store.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bridge/registry.h"
#include "config/config.h"
#include "core/logger.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "net/http_client.h"

namespace skelda::app {
namespace {

using core::Json;
using testing::TempDir;

// The file's content, as JSON.
Json OnDisk(const TempDir& dir) { return Json::parse(dir.Read("config.json")); }

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("config.json",
               R"({"remoteId":"AB12","dismissedNotices":["old"],"partySettings":{"clientId":"c-1","partyCode":"123456"}})");
    store_.Load();
  }
  static core::Result<bool> Changed() { return true; }

  TempDir dir_;
  core::NullLogger log_;
  ConfigStore store_{dir_.File("config.json"), log_};
};

TEST_F(ConfigStoreTest, ConcurrentWritersAndStalePageSavesLoseNothing) {
  const config::Config page_copy = *store_.Current();  // the page's GetConfig, before everything below
  constexpr int kDismissals = 20, kCaptures = 6, kPageSaves = 20;
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kDismissals; ++i) {
      ASSERT_TRUE(store_.Update([&](config::Config& c) -> core::Result<bool> {
                          c.dismissed_notices->push_back("n" + std::to_string(i));
                          return true;
                        }).ok());
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kCaptures; ++i) {
      ASSERT_TRUE(store_.Update([&](config::Config& c) -> core::Result<bool> {
                          c.remote_id = "ZX9" + std::to_string(i);
                          return true;
                        }).ok());
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kPageSaves; ++i) {
      config::Config edited = page_copy;
      edited.logs_dir = "/logs-" + std::to_string(i);
      ASSERT_TRUE(store_.SaveFromPage(edited).ok());
    }
  });
  for (auto& writer : writers) writer.join();

  const auto now = store_.Current();
  ASSERT_EQ(now->dismissed_notices->size(), 1u + kDismissals);
  EXPECT_EQ(now->remote_id, "ZX95");
  EXPECT_EQ(now->logs_dir, "/logs-19");
  EXPECT_EQ(now->party_settings.client_id, "c-1");
  EXPECT_EQ(now->party_settings.party_code, "123456");
  EXPECT_EQ(OnDisk(dir_), config::ToJson(*now));
}

TEST_F(ConfigStoreTest, PageSaveTakesWhatThePageEditsAndKeepsTheRest) {
  ASSERT_TRUE(store_.Update([](config::Config& c) -> core::Result<bool> {
                      c.remote_id = "ZX90";  // captured after the page read the record
                      return true;
                    }).ok());
  struct Case {
    const char* name;
    std::string remote_id;  // as the page sends it
    std::string saved_remote_id;
  } cases[] = {
      {"older copy", "AB12", "ZX90"},
      {"copy that took the captured ID", "ZX90", "ZX90"},
      {"ID the user typed", "QQ11", "QQ11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config page = config::ZeroConfig();  // keys the page left out are zero
    page.remote_id = c.remote_id;
    page.screenshot_dir = dir_.path();
    ASSERT_TRUE(store_.SaveFromPage(page).ok());
    const auto now = store_.Current();
    EXPECT_EQ(now->remote_id, c.saved_remote_id);
    EXPECT_EQ(now->screenshot_dir, dir_.path());
    EXPECT_EQ(*now->dismissed_notices, std::vector<std::string>{"old"});
    EXPECT_EQ(now->party_settings.client_id, "c-1");
    EXPECT_EQ(now->party_settings.party_code, "123456");
    EXPECT_EQ(OnDisk(dir_), config::ToJson(*now));
  }
  EXPECT_EQ(store_.SaveFromPage(std::nullopt).error().message(), "configuration is required");
}

TEST_F(ConfigStoreTest, RefusalsAndFailedWritesLeaveTheRecord) {
  store_.AddCheck([](const config::Config& c) -> core::Status {
    if (c.logs_dir == "refused") return core::Error("no such folder");
    return core::Status::Ok();
  });
  const Json before = config::ToJson(*store_.Current());
  const std::string file_before = dir_.Read("config.json");
  auto refused = store_.Update([](config::Config& c) -> core::Result<bool> {
    c.logs_dir = "refused";
    return true;
  });
  EXPECT_EQ(refused.error().message(), "no such folder");
  auto declined = store_.Update([](config::Config&) -> core::Result<bool> { return core::Error("not now"); });
  EXPECT_EQ(declined.error().message(), "not now");
  EXPECT_EQ(config::ToJson(*store_.Current()), before);
  EXPECT_EQ(dir_.Read("config.json"), file_before);

  // A store whose folder is gone: the write fails; only kKeepInMemory keeps the change.
  ConfigStore unwritable(dir_.File("gone/config.json"), log_);
  unwritable.Load();
  const std::string loaded_id = unwritable.Current()->remote_id;
  auto discarded = unwritable.Update([](config::Config& c) -> core::Result<bool> {
    c.remote_id = "DD11";
    return true;
  });
  EXPECT_FALSE(discarded.ok());
  EXPECT_EQ(unwritable.Current()->remote_id, loaded_id);
  auto kept = unwritable.Update(
      [](config::Config& c) -> core::Result<bool> {
        c.remote_id = "KK22";
        return true;
      },
      ConfigStore::OnWriteFailure::kKeepInMemory);
  EXPECT_FALSE(kept.ok());
  EXPECT_EQ(unwritable.Current()->remote_id, "KK22");
}

TEST_F(ConfigStoreTest, ReadersAnswerWhileASaveIsInProgress) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  store_.AddApplier([&, first = true](const config::Config&) mutable {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();  // the writer lock is held here
    }
    return core::Status::Ok();
  });
  std::thread writer([&] {
    EXPECT_TRUE(store_.Update([](config::Config& c) -> core::Result<bool> {
                        c.logs_dir = "/new";
                        return true;
                      }).ok());
  });
  entered.get_future().wait();
  EXPECT_EQ(store_.Current()->logs_dir, "/new");  // published, and readable with the writer still inside
  release.set_value();
  writer.join();
}

// The same through the App: the page's calls, the overlay's capture and the page's save.
TEST(AppConfigurationTest, DismissalsCapturesAndSavesFromAnOlderCopyAllSurvive) {
  TempDir dir, home;
  testing::ScopedEnv home_env{"HOME", home.path().c_str()};
  dir.Write("config.json", R"({"remoteId":"AB12"})");
  App app(dir.path(), AppServices{});
  bridge::Registry registry;
  testing::RecordingEventSink events;
  app.BindMethods(registry);
  app.Startup(&events);
  const std::uint16_t port = app.OverlayPort();
  ASSERT_NE(port, 0);
  const Json page_copy = *registry.Call("GetConfig", Json::array());

  constexpr int kDismissals = 10, kCaptures = 5, kPageSaves = 10;
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kDismissals; ++i) {
      EXPECT_TRUE(registry.Call("DismissNotice", Json::array({"notice-" + std::to_string(i)})).ok());
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kCaptures; ++i) {
      net::HttpClientRequest r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/halden/capture-id";
      r.headers = {{"Content-Type", "application/json"}, {"Origin", "http://localhost:" + std::to_string(port)}};
      r.body = Json{{"sessionId", "ZX9" + std::to_string(i)}}.dump();
      auto answer = net::Do(r);
      EXPECT_TRUE(answer.ok() && answer->status == 200);
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kPageSaves; ++i) {
      Json edited = page_copy;
      edited["darkMode"] = false;
      edited["positionUpdateThrottleMs"] = 100 + i;
      EXPECT_TRUE(registry.Call("SaveConfig", Json::array({edited})).ok());
    }
  });
  for (auto& writer : writers) writer.join();

  const Json now = *registry.Call("GetConfig", Json::array());
  EXPECT_EQ(now["dismissedNotices"].size(), static_cast<std::size_t>(kDismissals));
  EXPECT_EQ(now["remoteId"], "ZX94");
  EXPECT_EQ(now["darkMode"], false);
  EXPECT_EQ(now["positionUpdateThrottleMs"], 109);
  EXPECT_EQ(OnDisk(dir), now);
  EXPECT_EQ(events.Named("config:remoteIdUpdated").size(), static_cast<std::size_t>(kCaptures));
  app.Shutdown();
}

}  // namespace
}  // namespace skelda::app
