#include "config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/endpoints.h"
#include "core/clock.h"
#include "core/logger.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "platform/fs.h"

namespace skelda::config {

namespace {

using core::Json;

// Lower-case errno text, as the error texts of this system read.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Reads JSON values into record fields, naming the key in any error.
class Reader {
 public:
  explicit Reader(std::string prefix = "") : prefix_(std::move(prefix)) {}

  core::Status String(const Json& obj, const char* key, std::string& out) const {
    const Json* v = Find(obj, key);
    if (v == nullptr) return core::Status::Ok();
    if (!v->is_string()) return Mismatch(key, "a string");
    out = v->get<std::string>();
    return core::Status::Ok();
  }
  core::Status Bool(const Json& obj, const char* key, bool& out) const {
    const Json* v = Find(obj, key);
    if (v == nullptr) return core::Status::Ok();
    if (!v->is_boolean()) return Mismatch(key, "true or false");
    out = v->get<bool>();
    return core::Status::Ok();
  }
  core::Status Int(const Json& obj, const char* key, std::int64_t& out) const {
    const Json* v = Find(obj, key);
    if (v == nullptr) return core::Status::Ok();
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
      return core::Status::Ok();
    }
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
      return core::Status::Ok();
    }
    return Mismatch(key, "a whole number");
  }
  // The nested object at `key`, or nullptr when absent or null.
  core::Result<const Json*> Object(const Json& obj, const char* key) const {
    const Json* v = Find(obj, key);
    if (v == nullptr) return static_cast<const Json*>(nullptr);
    if (!v->is_object()) return Mismatch(key, "an object");
    return v;
  }
  Reader Nested(const char* key) const { return Reader(prefix_ + key + "."); }
  core::Error Mismatch(const char* key, const char* what) const {
    return core::Error(fmt::format("value of \"{}{}\" must be {}", prefix_, key, what));
  }

 private:
  static const Json* Find(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string prefix_;
};

#define SKELDA_TRY(expr)               \
  do {                                 \
    core::Status status_ = (expr);     \
    if (!status_.ok()) return status_.error(); \
  } while (0)

core::Status ReadMonitor(const Reader& r, const Json& j, MonitorOptions& m) {
  SKELDA_TRY(r.Int(j, "debounceTimeMs", m.debounce_time_ms));
  SKELDA_TRY(r.Bool(j, "ignoreInitial", m.ignore_initial));
  return core::Status::Ok();
}

core::Status ReadReconnect(const Reader& r, const Json& j, ReconnectOptions& o) {
  SKELDA_TRY(r.Int(j, "reconnectIntervalMs", o.reconnect_interval_ms));
  SKELDA_TRY(r.Int(j, "maxReconnectAttempts", o.max_reconnect_attempts));
  return core::Status::Ok();
}

core::Status ReadUpdate(const Reader& r, const Json& j, UpdateSettings& u) {
  SKELDA_TRY(r.Bool(j, "enableAutoCheck", u.enable_auto_check));
  SKELDA_TRY(r.Int(j, "checkIntervalHours", u.check_interval_hours));
  SKELDA_TRY(r.String(j, "updateChannel", u.update_channel));
  return core::Status::Ok();
}

core::Status ReadParty(const Reader& r, const Json& j, PartySettings& p) {
  SKELDA_TRY(r.String(j, "provider", p.provider));
  SKELDA_TRY(r.String(j, "supabaseUrl", p.supabase_url));
  SKELDA_TRY(r.String(j, "supabasePublishableKey", p.supabase_publishable_key));
  SKELDA_TRY(r.String(j, "friendCode", p.friend_code));
  SKELDA_TRY(r.Bool(j, "enabled", p.enabled));
  SKELDA_TRY(r.String(j, "serverUrl", p.server_url));
  SKELDA_TRY(r.String(j, "clientId", p.client_id));
  SKELDA_TRY(r.String(j, "displayName", p.display_name));
  SKELDA_TRY(r.Int(j, "serverPort", p.server_port));
  SKELDA_TRY(r.String(j, "partyCode", p.party_code));
  return core::Status::Ok();
}

core::Status ReadSetupProgress(const Reader& r, const Json& j, SetupProgress& s) {
  SKELDA_TRY(r.String(j, "step", s.step));
  SKELDA_TRY(r.String(j, "screenshotKey", s.screenshot_key));
  SKELDA_TRY(r.Bool(j, "logsSkipped", s.logs_skipped));
  SKELDA_TRY(r.Bool(j, "liveTestDeferred", s.live_test_deferred));
  SKELDA_TRY(r.String(j, "squadChoice", s.squad_choice));
  SKELDA_TRY(r.String(j, "questChoice", s.quest_choice));
  SKELDA_TRY(r.Bool(j, "autoStart", s.auto_start));
  SKELDA_TRY(r.Bool(j, "startNow", s.start_now));
  return core::Status::Ok();
}

core::Status ReadAutoScreenshot(const Reader& r, const Json& j, AutoScreenshotSettings& a) {
  SKELDA_TRY(r.Bool(j, "enabled", a.enabled));
  SKELDA_TRY(r.Int(j, "intervalSeconds", a.interval_seconds));
  auto it = j.find("binding");
  if (it != j.end()) {
    if (!it->is_null() && !it->is_object()) return r.Mismatch("binding", "an object or null");
    a.binding = *it;
  }
  return core::Status::Ok();
}

// Merges the nested object at `key` with `read`.
template <typename T, typename F>
core::Status MergeNested(const Reader& r, const Json& j, const char* key, T& target, F read) {
  auto nested = r.Object(j, key);
  if (!nested.ok()) return nested.error();
  if (*nested == nullptr) return core::Status::Ok();
  return read(r.Nested(key), **nested, target);
}

void ApplyEnvironment(Config& c) {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
  };
  if (const char* v = env("TARKOV_REMOTE_ID")) c.remote_id = v;
  if (const char* v = env("TARKOV_SCREENSHOT_DIR")) c.screenshot_dir = v;
  if (const char* v = env("TARKOV_TRACKER_URL")) c.tarkov_tracker_url = v;
  if (const char* v = env("TARKOV_TRACKER_TOKEN")) c.tarkov_tracker_token = v;
  if (const char* v = env("TARKOV_ENABLE_QUEST_TRACKING")) {
    std::string s = v;
    c.enable_quest_tracking = (s == "true" || s == "1");
  }
}

}  // namespace

bool IsRemoteIdSet(const std::string& remote_id) {
  return !remote_id.empty() && remote_id != kRemoteIdPlaceholder;
}

bool Config::ShouldAutoStart() const { return auto_connect && setup_complete && IsRemoteIdSet(remote_id); }

bool Config::IsQuestTrackingConfigured() const {
  return enable_quest_tracking && !tarkov_tracker_url.empty() && !tarkov_tracker_token.empty();
}

Config::TrackerSettings Config::GetTarkovTrackerConfig() const {
  return {tarkov_tracker_url, tarkov_tracker_token, enable_quest_tracking};
}

Config CreateDefaultConfig() {
  Config c;
  const auto& endpoints = Endpoints::Get();
  c.tarkov_tracker_url = endpoints.tarkov_tracker_url;
  c.party_settings.server_url = endpoints.central_party_url;
  return c;
}

Config ZeroConfig() {
  Config c;
  c.position_update_throttle_ms = 0;
  c.dark_mode = false;
  c.tarkov_tracker_game_mode.clear();
  c.monitor_options = MonitorOptions{0, false};
  c.reconnect_options = ReconnectOptions{0, 0};
  c.update_settings = UpdateSettings{false, 0, ""};
  c.party_settings.provider.clear();
  c.party_settings.enabled = false;
  c.auto_screenshot = AutoScreenshotSettings{false, 0, nullptr};
  return c;
}

Json ToJson(const Config& c) {
  Json j = Json::object();
  j["remoteId"] = c.remote_id;
  j["screenshotDir"] = c.screenshot_dir;
  j["logsDir"] = c.logs_dir;
  j["autoConnect"] = c.auto_connect;
  j["autoProcessExisting"] = c.auto_process_existing;
  j["positionUpdateThrottleMs"] = c.position_update_throttle_ms;
  j["debugLogging"] = c.debug_logging;
  j["darkMode"] = c.dark_mode;
  j["enableQuestTracking"] = c.enable_quest_tracking;
  j["tarkovTrackerUrl"] = c.tarkov_tracker_url;
  j["tarkovTrackerToken"] = c.tarkov_tracker_token;
  j["tarkovTrackerGameMode"] = c.tarkov_tracker_game_mode;
  j["monitorOptions"] = Json{{"debounceTimeMs", c.monitor_options.debounce_time_ms},
                             {"ignoreInitial", c.monitor_options.ignore_initial}};
  j["reconnectOptions"] = Json{{"reconnectIntervalMs", c.reconnect_options.reconnect_interval_ms},
                               {"maxReconnectAttempts", c.reconnect_options.max_reconnect_attempts}};
  j["updateSettings"] = Json{{"enableAutoCheck", c.update_settings.enable_auto_check},
                             {"checkIntervalHours", c.update_settings.check_interval_hours},
                             {"updateChannel", c.update_settings.update_channel}};
  const auto& p = c.party_settings;
  Json party = Json::object();
  if (!p.provider.empty()) party["provider"] = p.provider;
  if (!p.supabase_url.empty()) party["supabaseUrl"] = p.supabase_url;
  if (!p.supabase_publishable_key.empty()) party["supabasePublishableKey"] = p.supabase_publishable_key;
  if (!p.friend_code.empty()) party["friendCode"] = p.friend_code;
  party["enabled"] = p.enabled;
  party["serverUrl"] = p.server_url;
  party["clientId"] = p.client_id;
  party["displayName"] = p.display_name;
  if (p.server_port != 0) party["serverPort"] = p.server_port;
  if (!p.party_code.empty()) party["partyCode"] = p.party_code;
  j["partySettings"] = party;
  j["dismissedNotices"] = c.dismissed_notices ? Json(*c.dismissed_notices) : Json(nullptr);
  j["setupComplete"] = c.setup_complete;
  if (c.setup_progress) {
    const auto& s = *c.setup_progress;
    j["setupProgress"] = Json{{"step", s.step},
                              {"screenshotKey", s.screenshot_key},
                              {"logsSkipped", s.logs_skipped},
                              {"liveTestDeferred", s.live_test_deferred},
                              {"squadChoice", s.squad_choice},
                              {"questChoice", s.quest_choice},
                              {"autoStart", s.auto_start},
                              {"startNow", s.start_now}};
  }
  j["autoScreenshot"] = Json{{"enabled", c.auto_screenshot.enabled},
                             {"intervalSeconds", c.auto_screenshot.interval_seconds},
                             {"binding", c.auto_screenshot.binding}};
  j["screenshotCleanupEnabled"] = c.screenshot_cleanup_enabled;
  return j;
}

std::string Serialize(const Config& config) { return ToJson(config).dump(2); }

core::Result<Config> MergeJson(const Json& j, Config c) {
  if (!j.is_object()) return core::Error("configuration must be a JSON object");
  Reader r;
  SKELDA_TRY(r.String(j, "remoteId", c.remote_id));
  SKELDA_TRY(r.String(j, "screenshotDir", c.screenshot_dir));
  SKELDA_TRY(r.String(j, "logsDir", c.logs_dir));
  SKELDA_TRY(r.Bool(j, "autoConnect", c.auto_connect));
  SKELDA_TRY(r.Bool(j, "autoProcessExisting", c.auto_process_existing));
  SKELDA_TRY(r.Int(j, "positionUpdateThrottleMs", c.position_update_throttle_ms));
  SKELDA_TRY(r.Bool(j, "debugLogging", c.debug_logging));
  SKELDA_TRY(r.Bool(j, "darkMode", c.dark_mode));
  SKELDA_TRY(r.Bool(j, "enableQuestTracking", c.enable_quest_tracking));
  SKELDA_TRY(r.String(j, "tarkovTrackerUrl", c.tarkov_tracker_url));
  SKELDA_TRY(r.String(j, "tarkovTrackerToken", c.tarkov_tracker_token));
  SKELDA_TRY(r.String(j, "tarkovTrackerGameMode", c.tarkov_tracker_game_mode));
  SKELDA_TRY(MergeNested(r, j, "monitorOptions", c.monitor_options, ReadMonitor));
  SKELDA_TRY(MergeNested(r, j, "reconnectOptions", c.reconnect_options, ReadReconnect));
  SKELDA_TRY(MergeNested(r, j, "updateSettings", c.update_settings, ReadUpdate));
  SKELDA_TRY(MergeNested(r, j, "partySettings", c.party_settings, ReadParty));
  if (auto it = j.find("dismissedNotices"); it != j.end()) {
    if (it->is_null()) {
      c.dismissed_notices.reset();
    } else {
      if (!it->is_array()) return r.Mismatch("dismissedNotices", "a list of texts or null");
      std::vector<std::string> ids;
      for (const auto& id : *it) {
        if (!id.is_string()) return r.Mismatch("dismissedNotices", "a list of texts or null");
        ids.push_back(id.get<std::string>());
      }
      c.dismissed_notices = std::move(ids);
    }
  }
  SKELDA_TRY(r.Bool(j, "setupComplete", c.setup_complete));
  if (auto it = j.find("setupProgress"); it != j.end()) {
    if (it->is_null()) {
      c.setup_progress.reset();
    } else {
      if (!it->is_object()) return r.Mismatch("setupProgress", "an object or null");
      SetupProgress progress = c.setup_progress.value_or(SetupProgress{});
      SKELDA_TRY(ReadSetupProgress(r.Nested("setupProgress"), *it, progress));
      c.setup_progress = progress;
    }
  }
  SKELDA_TRY(MergeNested(r, j, "autoScreenshot", c.auto_screenshot, ReadAutoScreenshot));
  SKELDA_TRY(r.Bool(j, "screenshotCleanupEnabled", c.screenshot_cleanup_enabled));
  return c;
}

core::Result<Config> ReadConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    core::Error cause("stat " + path + ": " + ErrnoText(err));
    if (err == ENOENT) return core::Wrap("config file not found", cause);
    return core::Wrap("failed to access config file", cause);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  if (!in || !(buffer << in.rdbuf()) || in.bad()) {
    return core::Wrap("failed to read config file", core::Error("read " + path + ": " + ErrnoText(errno)));
  }
  std::string text = buffer.str();
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return core::Wrap("failed to parse config file", core::Error("invalid JSON"));
  }
  auto merged = MergeJson(parsed, CreateDefaultConfig());
  if (!merged.ok()) return core::Wrap("failed to parse config file", merged.error());
  return merged;
}

core::Result<Config> LoadConfig(const std::string& path_in) {
  const std::string path = path_in.empty() ? "config.json" : path_in;
  auto read = ReadConfigFile(path);
  if (!read.ok()) return read;
  Config c = std::move(read).value();
  std::cout << "Loaded configuration from " << path << std::endl;
  ApplyEnvironment(c);
  if (c.party_settings.client_id.empty()) c.party_settings.client_id = core::NewUUIDv4();
  if (c.screenshot_dir.empty()) {
    auto dir = GetDefaultScreenshotDir();
    if (!dir.ok()) return core::Wrap("failed to find default screenshot directory", dir.error());
    c.screenshot_dir = *dir;
  }
  if (auto normalized = NormalizeAutoScreenshot(c.auto_screenshot); !normalized.ok()) {
    core::WriteStandardLog("Automatic screenshots disabled: " + normalized.error().message());
    c.auto_screenshot = AutoScreenshotSettings{};
  }
  return c;
}

core::Result<std::string> GetDefaultScreenshotDir() {
  auto home = platform::HomeDir();
  if (!home.ok()) return home.error();
  const std::string candidates[] = {
      JoinPath(*home, "Documents/Escape from Tarkov/Screenshots"),
      JoinPath(*home, "Pictures/Escape from Tarkov"),
  };
  for (const auto& candidate : candidates) {
    if (PathExists(candidate)) return candidate;
  }
  return candidates[0];
}

core::Status NormalizeAutoScreenshot(AutoScreenshotSettings& settings) {
  if (!settings.binding.is_null() && !settings.binding.is_object()) {
    return core::Error("automatic screenshot binding must be an object");
  }
  return core::Status::Ok();
}

core::Status WriteConfigFile(const std::string& path, const Config& config) {
  return platform::AtomicWrite(path, Serialize(config), 0600);
}

core::Result<std::string> MoveBrokenConfigAside(const std::string& path) {
  const std::string base = path + ".broken-" + core::FormatLocal(core::SystemClock().Now(), "%Y%m%d-%H%M%S");
  std::string target = base;
  for (int n = 2; PathExists(target); ++n) target = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    return core::Error("rename " + path + " " + target + ": " + ErrnoText(errno));
  }
  return target;
}

}  // namespace skelda::config
