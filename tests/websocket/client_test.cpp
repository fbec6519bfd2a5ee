/*
 * Tests the remote-control WebSocket client: the pure helpers ReconnectDelay and
 * ParseServiceMessage, then Client against an in-process fake service, a fake clock, a recording
 * logger and an event recorder. ClientTest builds each client through Make, which attaches the
 * shared EventLog and keeps the client so TearDown can disconnect it. Tests that need a separate
 * log or service per case build their own objects and disconnect the client themselves.
 * Reconnection timing is driven only by advancing the fake clock, after waiting until the client's
 * sleeper is registered on it, so no test depends on real delays.
 */
#include "websocket/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "config/endpoints.h"
#include "core/clock.h"
#include "common/eventually.h"
#include "fakes/recording_logger.h"
#include "fakes/remote_control_service.h"
#include "fakes/temp_dir.h"
#include "fakes/tunnel_relays.h"

namespace skelda::websocket {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLogger;
using testing::RemoteControlService;

// Records the client's events with their payloads. Callbacks may still run
// after the test body; they only touch the shared record.
class EventLog {
 public:
  // Subscribes one callback per event name; each lambda captures the shared_ptr by value, so a
  // callback that fires after this EventLog is gone still writes into a live Record. A payload
  // that is not a core::Json is stored as a default-constructed Json.
  void Attach(Client& client) {
    for (const char* name : {"connected", "disconnected", "message", "mapRequest", "positionRequest",
                             "maxReconnectAttemptsReached"}) {
      client.OnEvent(name, [record = record_, name](const std::any& payload) {
        std::lock_guard lock(record->mutex);
        const auto* json = core::PayloadAs<core::Json>(payload);
        record->events.push_back({name, json ? *json : core::Json()});
        // Wakes every WaitFor caller so each re-checks its own count under the lock.
        record->cv.notify_all();
      });
    }
  }
  int Count(const std::string& name) const {
    std::lock_guard lock(record_->mutex);
    return CountLocked(name);
  }
  // Blocks until at least count events of this name are recorded or the timeout passes, and
  // returns whether the count was reached. The predicate form returns at once if the events
  // already arrived and is not fooled by spurious wake-ups.
  bool WaitFor(const std::string& name, int count = 1, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(record_->mutex);
    return record_->cv.wait_for(lock, timeout, [&] { return CountLocked(name) >= count; });
  }
  // Returns copies in arrival order, so callers can inspect them without holding the lock.
  std::vector<core::Json> Payloads(const std::string& name) const {
    std::lock_guard lock(record_->mutex);
    std::vector<core::Json> out;
    for (const auto& [n, p] : record_->events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, core::Json>> events;
  };
  // Caller must already hold record_->mutex; Count and WaitFor take it before calling.
  int CountLocked(const std::string& name) const {
    return static_cast<int>(
        std::count_if(record_->events.begin(), record_->events.end(), [&](const auto& e) { return e.first == name; }));
  }
  // Shared with every attached callback, which is why it is held by shared_ptr rather than stored
  // inline.
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

TEST(ReconnectDelayTest, DoublesUpToFiveMinutes) {
  // Base 5s doubled per attempt: 5, 10, 20, 40, 80, 160, then 320 is over the cap, so 300 from
  // attempt 7 onwards.
  std::vector<int> want = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_EQ(ReconnectDelay(5000ms, attempt), std::chrono::seconds(want[attempt - 1])) << attempt;
  }
  // A zero or negative base falls back to the five-minute cap rather than retrying immediately.
  EXPECT_EQ(ReconnectDelay(0ms, 1), 5min);
  EXPECT_EQ(ReconnectDelay(-1ms, 1), 5min);
  EXPECT_EQ(ReconnectDelay(1ms, 64), 5min);  // would overflow
  EXPECT_EQ(ReconnectDelay(std::chrono::hours(1), 1), 5min);
  // 1ms doubled twice for attempt 3 gives 4ms, showing the cap applies only when reached, even for
  // tiny bases.
  EXPECT_EQ(ReconnectDelay(1ms, 3), 4ms);
}

TEST(ParseServiceMessageTest, SortsFrames) {
  using Kind = ServiceMessage::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::string type;
    core::Json map;
  } cases[] = {
      {R"({"type":"ping"})", Kind::kPing, "ping", nullptr},
      {R"({"type":"map_request","map":"woods"})", Kind::kMapRequest, "map_request", "woods"},
      {R"({"type":"map_request"})", Kind::kMapRequest, "map_request", nullptr},
      {R"({"type":"map_request","map":{"a":1}})", Kind::kMapRequest, "map_request", {{"a", 1}}},
      {R"({"type":"position_request","extra":[1]})", Kind::kPositionRequest, "position_request", nullptr},
      {R"({"type":"Ping"})", Kind::kUnhandled, "Ping", nullptr},
      {R"({"type":7})", Kind::kUntyped, "", nullptr},
      {R"({})", Kind::kUntyped, "", nullptr},
      {R"([{"type":"ping"}])", Kind::kNotAnObject, "", nullptr},
      {R"("ping")", Kind::kNotAnObject, "", nullptr},
      {"{\"type\":\"ping\"", Kind::kNotAnObject, "", nullptr},
      {"{\"type\":\"\xff\"}", Kind::kNotAnObject, "", nullptr},  // not UTF-8
      {"", Kind::kNotAnObject, "", nullptr},
  };
  // Type matching is case-sensitive ("Ping" is unhandled), a non-string or missing type is
  // untyped, and anything that does not parse as a UTF-8 JSON object, including empty text, is
  // kNotAnObject. The map field is passed through as any JSON value, null when absent, and extra
  // fields are ignored.
  for (const auto& c : cases) {
    auto message = ParseServiceMessage(c.text);
    EXPECT_EQ(message.kind, c.kind) << c.text;
    EXPECT_EQ(message.type, c.type) << c.text;
    EXPECT_EQ(message.map, c.map) << c.text;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a freshly started fake service; the fixture aborts the test if it cannot start.
  void SetUp() override { ASSERT_TRUE(service_.Start().ok()); }
  void TearDown() override {
    // Disconnects every client made through Make so their reconnect loops and readers stop before
    // the fixture's members are destroyed.
    for (auto& client : clients_) client->Disconnect();
  }

  // An empty url means the fixture's service; the base reconnect delay is always 5000ms, which the
  // timing tests rely on.
  std::shared_ptr<Client> Make(const std::string& remote_id = "AB12", std::int64_t max_attempts = 3,
                               std::string url = {}) {
    auto client = Client::NewClient(url.empty() ? service_.Url() : url, remote_id, 5000ms, max_attempts, logger_,
                                    clock_);
    events_.Attach(*client);
    clients_.push_back(client);
    return client;
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  std::shared_ptr<Client> Connected(const std::string& remote_id = "AB12", std::int64_t max_attempts = 3) {
    auto client = Make(remote_id, max_attempts);
    auto status = client->Connect();
    EXPECT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(service_.WaitForOpen(1));
    return client;
  }

  RecordingLogger logger_;
  core::FakeClock clock_;
  RemoteControlService service_;
  EventLog events_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(ClientTest, ConnectsUnderTheSessionWithTheHeaders) {
  // The id exercises query encoding: space becomes "+", "&" and "/" become %26 and %2F, "é"
  // becomes its UTF-8 bytes %C3%A9, and "-tm" is appended.
  auto client = Make("A B&/é");
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(events_.WaitFor("connected"));
  auto handshakes = service_.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/?sessionid=A+B%26%2F%C3%A9-tm");
  EXPECT_EQ(handshakes[0].origin, "Halden");
  EXPECT_EQ(handshakes[0].user_agent, std::string("Halden/") + config::Version());
  EXPECT_TRUE(logger_.HasLine("info", "🌐 Connecting to Cartograph remote control: " + service_.Url() +
                                          "?sessionid=A+B%26%2F%C3%A9-tm"));
  EXPECT_TRUE(logger_.HasLine("info", "✅ Connected to Cartograph remote control"));

  // A second Connect keeps the connection.
  ASSERT_TRUE(service_.WaitForAccepted(1));
  ASSERT_TRUE(client->Connect().ok());  // a dial would have been accepted before Connect returned
  EXPECT_EQ(service_.AcceptedConnections(), 1);
  EXPECT_EQ(service_.Handshakes().size(), 1u);
}

TEST_F(ClientTest, SendsCommandsInTheEnvelope) {
  // The session id goes into the JSON envelope unencoded, unlike in the handshake query.
  auto client = Connected("A B&/é");
  ASSERT_TRUE(client->SendPositionUpdate(120.5, 4.25, -310.75, 90.0005, "the-labyrinth").ok());
  ASSERT_TRUE(client->SendMapChange("customs").ok());
  ASSERT_TRUE(service_.WaitForMessages(2));
  auto messages = service_.Messages();
  // Each command is one JSON line ending in a newline, with keys in a fixed order and the
  // rotation's decimal digits kept exactly.
  EXPECT_EQ(messages[0].text,
            R"({"sessionID":"A B&/é","type":"command","data":{"type":"playerPosition","map":"the-labyrinth",)"
            R"("position":{"x":120.5,"y":4.25,"z":-310.75},"rotation":90.0005}})"
            "\n");
  EXPECT_EQ(messages[1].text,
            R"({"sessionID":"A B&/é","type":"command","data":{"type":"map","value":"customs"}})"
            "\n");
  EXPECT_TRUE(logger_.HasLine("debug", "🗺️  Sent map change: customs"));
}

// Position commands are written out directly; they must read back as the
// same command, with every number exactly, whatever the values.
TEST_F(ClientTest, PositionCommandsReadBackExactlyForEveryKindOfNumber) {
  // The id holds a quote, a backslash, a tab and a control byte, so the hand-written JSON must
  // escape all of them to parse back equal.
  const std::string remote_id = "Q\"u\\o\te\x01";
  auto client = Connected(remote_id);
  // The values cover negative zero, values needing round-trip precision, large and tiny exponents,
  // NaN and both infinities.
  const double values[] = {0.0,     -0.0,   90.0,    -310.75, 0.1,      1.0 / 3.0, 1234567.875, 1e21,
                           1.5e-7,  1e300,  -1e-300, 4e15,    123456.0, std::nan(""), HUGE_VAL, -HUGE_VAL};
  std::vector<core::Json> expected;
  for (double v : values) {
    ASSERT_TRUE(client->SendPositionUpdate(v, 4.25, -v, v, "woods").ok()) << v;
    const core::Json command = {{"sessionID", remote_id},
                                {"type", "command"},
                                {"data",
                                 {{"type", "playerPosition"},
                                  {"map", "woods"},
                                  {"position", {{"x", v}, {"y", 4.25}, {"z", -v}}},
                                  {"rotation", v}}}};
    // Through text, as the library has it: a value that is not finite is null.
    expected.push_back(core::Json::parse(command.dump()));
  }
  // Messages arrive in send order, so message i matches values[i].
  ASSERT_TRUE(service_.WaitForMessages(std::size(values)));
  auto messages = service_.Messages();
  for (std::size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(messages[i].text.ends_with("}\n")) << messages[i].text;
    EXPECT_EQ(core::Json::parse(messages[i].text), expected[i]) << messages[i].text;
    // Json equality treats -0.0 and 0.0 as equal, so the sign of each finite rotation is checked
    // separately.
    if (std::isfinite(values[i])) {
      const auto rotation = core::Json::parse(messages[i].text)["data"]["rotation"];
      ASSERT_TRUE(rotation.is_number()) << messages[i].text;
      EXPECT_EQ(std::signbit(rotation.get<double>()), std::signbit(values[i])) << messages[i].text;
    }
  }
}

TEST_F(ClientTest, RefusesUnknownMapsBeforeSending) {
  auto client = Connected();
  struct Case {
    std::string map;
    std::string error;
  } cases[] = {
      {"", "refusing to send map change with empty map name"},
      {"Customs", "refusing to send map change: \"Customs\" is not a known Cartograph map"},
      {"bigmap", "refusing to send map change: \"bigmap\" is not a known Cartograph map"},
  };
  // Map names are matched exactly and case-sensitively against the known list; an empty name has
  // its own message.
  for (const auto& c : cases) {
    auto status = client->SendMapChange(c.map);
    ASSERT_FALSE(status.ok()) << c.map;
    EXPECT_EQ(status.error().message(), c.error);
  }
  // Position updates validate their map against the same list.
  auto position = client->SendPositionUpdate(1, 2, 3, 4, "Woods");
  ASSERT_FALSE(position.ok());
  EXPECT_EQ(position.error().message(), "refusing to send position update: \"Woods\" is not a known Cartograph map");
  const std::string warning =
      "Refusing to send map change: \"Customs\" is not a Cartograph map. If Cartograph has added it, update "
      "KnownMaps in src/websocket/client.cpp";
  // Only the refusal of "Customs" is checked for a log warning.
  EXPECT_TRUE(logger_.HasLine("warning", warning));
  // The warning sends maintainers to the file that holds the list.
  const std::string source = testing::ReadFile(std::filesystem::path(SKELDA_SOURCE_DIR) /
                                               warning.substr(warning.rfind(' ') + 1));
  EXPECT_NE(source.find("const std::vector<std::string>& KnownMaps() {"), std::string::npos);
  // A valid command afterwards is the sentinel: the link keeps its order.
  ASSERT_TRUE(client->SendMapChange("customs").ok());
  ASSERT_TRUE(service_.WaitForMessages(1));
  // Exactly one message arrived, so none of the refused commands reached the service.
  ASSERT_EQ(service_.Messages().size(), 1u);
  EXPECT_NE(service_.Messages()[0].text.find("customs"), std::string::npos);
}

TEST_F(ClientTest, SendingWithoutAConnectionFails) {
  auto client = Make();
  // All four calls run before the loop starts; the "Customs" case shows the connection check comes
  // before map validation.
  for (auto status : {client->SendMapChange("customs"), client->SendPositionUpdate(1, 2, 3, 4, "woods"),
                      client->SendMapChange("Customs"), client->SendPong()}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "WebSocket not connected");
  }
}

TEST_F(ClientTest, AnswersPingsAndPassesRequestsOn) {
  auto client = Connected();
  // Advancing before the ping separates the ping time from the connection start, giving the two
  // different durations checked below.
  clock_.Advance(10s);
  service_.SendPing();
  ASSERT_TRUE(service_.WaitForMessages(1));
  // The pong is sent automatically, and the ping is still raised as a generic message event.
  EXPECT_EQ(service_.Messages()[0].text, "{\"type\":\"pong\"}\n");
  ASSERT_TRUE(events_.WaitFor("message"));
  EXPECT_EQ(events_.Payloads("message")[0], core::Json({{"type", "ping"}}));

  service_.SendMapRequest("woods");
  // A request without a map is passed on with a null payload.
  service_.SendMapRequest(std::nullopt);
  service_.SendPositionRequest();
  ASSERT_TRUE(events_.WaitFor("mapRequest", 2));
  ASSERT_TRUE(events_.WaitFor("positionRequest"));
  ASSERT_TRUE(events_.WaitFor("message", 4));
  auto requested = events_.Payloads("mapRequest");
  EXPECT_NE(std::find(requested.begin(), requested.end(), core::Json("woods")), requested.end());
  EXPECT_NE(std::find(requested.begin(), requested.end(), core::Json(nullptr)), requested.end());

  // Now the ping is 65.25s old ("1m5.25s") and the connection 10s + 65.25s = 75.25s old
  // ("1m15.25s").
  clock_.Advance(65250ms);
  auto stats = client->GetConnectionStats();
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  // Key order is part of the contract and is asserted here.
  EXPECT_EQ(keys, (std::vector<std::string>{"totalReconnects", "lastPingTime", "lastPingAgo", "connectionStartTime",
                                            "connectionUptime"}));
  EXPECT_EQ(stats["totalReconnects"], 0);
  EXPECT_EQ(stats["lastPingAgo"], "1m5.25s");
  EXPECT_EQ(stats["connectionUptime"], "1m15.25s");
}

TEST_F(ClientTest, IgnoresUnknownAndUntypedMessages) {
  auto client = Connected();
  service_.Send(R"({"type":"weather_report"})");
  service_.Send(R"({"kind":"ping"})");
  service_.Send(R"({"type":7})");
  // The service delivers frames in order, so once the ping's event arrives the three earlier
  // frames have been handled.
  service_.SendPing();  // in order after the others: when it is seen, they were too
  ASSERT_TRUE(events_.WaitFor("message"));
  EXPECT_EQ(events_.Count("message"), 1);
  EXPECT_TRUE(logger_.HasLine("debug", "Ignoring unhandled message type: weather_report"));
  // Only the typed unknown frame is logged; the two untyped frames leave no log line and raise no
  // event.
  EXPECT_EQ(logger_.Lines().size(), 3u) << logger_.Joined();  // connecting, connected, the ignored type
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(events_.Count("disconnected"), 0);
}

TEST_F(ClientTest, StatsBeforeAnyConnection) {
  auto client = Make();
  // With no connection ever made, the stats hold only the reconnect counter, without ping or
  // uptime fields.
  EXPECT_EQ(client->GetConnectionStats(), core::Json({{"totalReconnects", 0}}));
}

TEST_F(ClientTest, ConnectFailuresCarryTheirCause) {
  service_.RefuseWith(403);
  // The status code and its reason phrase are carried into the error text.
  auto status = Make()->Connect();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "failed to connect to WebSocket (HTTP 403 Forbidden): server declined the WebSocket upgrade");

  // The scheme is rejected before any dial, with no service involved.
  status = Make("AB12", 3, "http://127.0.0.1/")->Connect();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "invalid WebSocket URL: unsupported scheme \"http\"");

  service_.Stop();
  status = Make()->Connect();
  ASSERT_FALSE(status.ok());
  // The port varies per run, so only a prefix is compared; rfind at position 0 returning 0 means
  // the message starts with it.
  EXPECT_EQ(status.error().message().rfind("failed to connect to WebSocket: failed to connect to 127.0.0.1:", 0), 0u)
      << status.error().message();
}

// How the service ends the link decides the log line; every loss is announced
// and repaired.
TEST_F(ClientTest, CloseCodesAndTheErrorLine) {
  struct Case {
    std::uint16_t code;  // 1006: the connection drops without a close frame
    bool logged;
  } cases[] = {{1000, true}, {1001, false}, {1006, false}, {4000, true}};
  // Each case has its own logger, events and service so their lines and counts stay separate; only
  // the fixture clock is shared, and it is never advanced here.
  for (const auto& c : cases) {
    RecordingLogger logger;
    EventLog events;
    RemoteControlService service;
    ASSERT_TRUE(service.Start().ok());
    auto client = Client::NewClient(service.Url(), "AB12", 5000ms, 3, logger, clock_);
    events.Attach(*client);
    ASSERT_TRUE(client->Connect().ok());
    ASSERT_TRUE(service.WaitForOpen(1));
    // Stopping the service drops the socket without a close frame, which is how the 1006 case is
    // produced.
    if (c.code == 1006) {
      service.Stop();
    } else {
      service.CloseConnections(c.code, "bye");
    }
    ASSERT_TRUE(events.WaitFor("disconnected")) << c.code;
    // The first attempt line appears without the clock moving, so it is logged before the delay is
    // slept.
    ASSERT_TRUE(logger.WaitFor("🔄 Attempting to reconnect (1/3)...")) << c.code;
    EXPECT_FALSE(client->IsConnected());
    // Codes 1000 and 4000 produce the error line, while 1001 and 1006 do not.
    bool logged = logger.Contains("❌ WebSocket error:");
    EXPECT_EQ(logged, c.logged) << c.code << "\n" << logger.Joined();
    if (c.logged) {
      EXPECT_TRUE(logger.HasLine("error", "❌ WebSocket error: websocket: close " + std::to_string(c.code) + " (" +
                                              (c.code == 1000 ? "normal" : "unknown") + "): bye"))
          << logger.Joined();
    }
    // These clients are not in clients_, so TearDown would not reach them.
    client->Disconnect();
  }
}

TEST_F(ClientTest, ReconnectsWithDoublingDelaysThenGivesUp) {
  auto client = Connected("AB12", 3);
  ASSERT_TRUE(events_.WaitFor("connected"));
  // Every redial from here is refused, so each attempt fails and the loop runs through all three.
  service_.RefuseWith(503);
  service_.CloseConnections(1001);
  ASSERT_TRUE(events_.WaitFor("disconnected"));

  std::size_t handshakes = 1;
  // Delays are 5s, 10s, 20s, matching ReconnectDelay with the 5000ms base for attempts 1 to 3.
  for (auto delay : {5s, 10s, 20s}) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    // One millisecond short of the delay the loop must still be asleep and have made no new
    // handshake; the final millisecond then triggers exactly one.
    clock_.Advance(delay - 1ms);
    EXPECT_EQ(clock_.Waiters(), 1u) << "woke before " << delay.count() << "s";  // still asleep: no dial yet
    EXPECT_EQ(service_.Handshakes().size(), handshakes) << "reconnected before " << delay.count() << "s";
    clock_.Advance(1ms);
    ASSERT_TRUE(service_.WaitForHandshakes(++handshakes)) << delay.count();
  }
  ASSERT_TRUE(events_.WaitFor("maxReconnectAttemptsReached"));
  EXPECT_TRUE(logger_.HasLine("error", "❌ Max reconnection attempts reached (3)"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(logger_.HasLine("info", "🔄 Attempting to reconnect (" + std::to_string(attempt) + "/3)..."));
  }
  EXPECT_TRUE(logger_.HasLine("warning",
                              "⚠️  Reconnection failed: failed to connect to WebSocket (HTTP 503 Service "
                              "Unavailable): server declined the WebSocket upgrade"));
  // Nothing restarts the link after that: nothing waits on the clock any more.
  ASSERT_TRUE(testing::Eventually([&] { return clock_.Waiters() == 0; }));
  clock_.Advance(1h);
  // One original connection plus three refused attempts give four handshakes, and the hour of
  // clock time added nothing.
  EXPECT_EQ(service_.Handshakes().size(), 4u);
  EXPECT_EQ(events_.Count("maxReconnectAttemptsReached"), 1);
}

TEST_F(ClientTest, ASuccessfulReconnectionStartsCountingAgain) {
  auto client = Connected("AB12", 2);
  service_.RefuseWith(503);
  service_.CloseConnections(1001);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(5s);  // attempt 1 fails
  ASSERT_TRUE(service_.WaitForHandshakes(2));
  // The next attempt is expected to be accepted, so attempt 2 succeeds within the allowance of
  // two.
  service_.RefuseWith(0);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(10s);  // attempt 2 succeeds
  ASSERT_TRUE(events_.WaitFor("connected", 2));
  ASSERT_TRUE(service_.WaitForOpen(1));
  EXPECT_TRUE(client->IsConnected());

  // The next loss gets the full allowance again, starting from the first delay.
  service_.CloseConnections(1001);
  ASSERT_TRUE(events_.WaitFor("disconnected", 2));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(5s);
  ASSERT_TRUE(events_.WaitFor("connected", 3));
  EXPECT_EQ(events_.Count("maxReconnectAttemptsReached"), 0);
}

TEST_F(ClientTest, BadServiceMessagesEndTheConnectionAndReconnectionFollows) {
  struct Case {
    const char* name;
    std::function<void(RemoteControlService&)> send;
  } cases[] = {
      {"not json", [](RemoteControlService& s) { s.SendGarbage(); }},
      {"json array", [](RemoteControlService& s) { s.Send("[1,2,3]"); }},
      {"json text", [](RemoteControlService& s) { s.Send("\"ping\""); }},
      {"oversize", [](RemoteControlService& s) { s.SendOversize(kMaxIncomingMessageBytes + 1); }},
  };
  // Each case uses its own service, log and clock, so a reconnect sleeper from one case cannot be
  // woken by another.
  for (const auto& c : cases) {
    RecordingLogger logger;
    EventLog events;
    RemoteControlService service;
    core::FakeClock clock;
    ASSERT_TRUE(service.Start().ok());
    auto client = Client::NewClient(service.Url(), "AB12", 5000ms, 3, logger, clock);
    events.Attach(*client);
    ASSERT_TRUE(client->Connect().ok());
    ASSERT_TRUE(service.WaitForOpen(1));
    c.send(service);
    ASSERT_TRUE(events.WaitFor("disconnected")) << c.name;
    // The service sees the socket closed, and the client does not report it as a WebSocket error.
    ASSERT_TRUE(service.WaitForOpen(0)) << c.name;
    EXPECT_FALSE(logger.Contains("❌ WebSocket error:")) << c.name;
    ASSERT_TRUE(clock.WaitForWaiters(1)) << c.name;
    // Every case recovers after the first 5s delay and never raises a message event for the bad
    // frame.
    clock.Advance(5s);
    ASSERT_TRUE(events.WaitFor("connected", 2)) << c.name;
    ASSERT_TRUE(service.WaitForOpen(1)) << c.name;
    EXPECT_EQ(events.Count("message"), 0) << c.name;
    client->Disconnect();
  }
}

TEST_F(ClientTest, AMessageJustUnderTheBoundIsRead) {
  auto client = Connected();
  // Together with the oversize case above, this brackets kMaxIncomingMessageBytes from both sides.
  service_.SendOversize(kMaxIncomingMessageBytes - 100);  // a ping with padding, under the bound
  ASSERT_TRUE(events_.WaitFor("message"));
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientTest, DisconnectAnnouncesTheLossButDoesNotReconnect) {
  auto client = Connected();
  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  // A deliberate disconnect still raises the disconnected event, but no reconnect line is logged
  // and no sleeper is left on the clock.
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  EXPECT_TRUE(service_.WaitForOpen(0));
  ASSERT_EQ(clock_.Waiters(), 0u);  // Disconnect waited for the client's tasks: nothing can wake
  clock_.Advance(1h);
  EXPECT_EQ(service_.Handshakes().size(), 1u);
  EXPECT_FALSE(logger_.Contains("🔄 Attempting to reconnect"));
  // A disconnected client cannot be reused; Connect fails without dialling.
  EXPECT_FALSE(client->Connect().ok());  // a disconnected client stays disconnected
  EXPECT_EQ(service_.Handshakes().size(), 1u);
}

TEST_F(ClientTest, DisconnectEndsAWaitingReconnectionLoop) {
  auto client = Make();
  // Started without any connection, the loop sleeps on the clock before its first attempt, which
  // shows as one waiter.
  client->StartReconnectLoop();
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  // Cancelling during the wait logs the cancellation line, leaves no waiter and makes no
  // handshake.
  client->Disconnect();  // returns once the loop has ended
  EXPECT_TRUE(logger_.HasLine("info", "Reconnection cancelled during wait"));
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_TRUE(service_.Handshakes().empty());
}

TEST_F(ClientTest, DisconnectAbortsAPendingHandshake) {
  // A listener that never answers holds Connect in its handshake.
  testing::SilentListener silent;
  // The listener accepts TCP but never completes the WebSocket handshake, so Connect stays blocked
  // in it.
  auto client = Make("AB12", 3, "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/");
  core::Status dialled;
  std::thread connecting([&] { dialled = client->Connect(); });
  EXPECT_TRUE(testing::Eventually([&] { return silent.Accepted() == 1; }));
  // The status answers during the handshake: the dial holds no lock it needs.
  auto connected = std::async(std::launch::async, [&] { return client->IsConnected(); });
  EXPECT_EQ(connected.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(client->GetConnectionStats()["totalReconnects"], 0);
  client->Disconnect();
  // Joining before reading dialled ensures the Connect thread has finished writing it.
  connecting.join();
  EXPECT_FALSE(connected.get());
  // Ended by the disconnection, not by the 45-second handshake time-out.
  ASSERT_FALSE(dialled.ok());
  // Checked by substring because the cancellation may be wrapped in a longer connect-failure
  // message.
  EXPECT_NE(dialled.error().message().find("connection attempt cancelled"), std::string::npos)
      << dialled.error().message();
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientTest, WorksOverTlsTrustedThroughSslCertFile) {
  testing::TempDir dir;
  auto certificate = testing::GenerateTestCertificate(dir.path(), "remote.skelda.test");
  ASSERT_TRUE(certificate.ok()) << certificate.error().message();
  // Points the TLS library at the generated certificate for the rest of this test so the wss dial
  // can trust it.
  testing::ScopedEnv cert_file("SSL_CERT_FILE", certificate->cert_file.c_str());
  // Terminates TLS and forwards plain traffic to the fake service's port, so the service sees the
  // same frames as in the plain tests.
  testing::TlsTerminator tls(*certificate, service_.Port());
  ASSERT_TRUE(tls.Start().ok());
  auto client = Make("AB12", 3, "wss://127.0.0.1:" + std::to_string(tls.Port()) + "/");
  auto status = client->Connect();
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_TRUE(client->SendMapChange("woods").ok());
  ASSERT_TRUE(service_.WaitForMessages(1));
  EXPECT_EQ(service_.JsonMessages()[0]["data"]["value"], "woods");
  // The handshake target over TLS matches the plain-text form for the same session id.
  EXPECT_EQ(service_.Handshakes()[0].target, "/?sessionid=AB12-tm");
  client->Disconnect();
}

}  // namespace
}  // namespace skelda::websocket
