/*
 * Turns config.json into a Config record and back. Reading runs ReadConfigFile, then MergeJson
 * over CreateDefaultConfig. MergeJson reads each top-level key through a JsonReader, hands nested
 * objects to the Read* helpers through MergeNested, and stops at the first type mismatch.
 * LoadConfig then adds environment overrides, a generated client ID, a default screenshot folder
 * and screenshot-setting normalisation on top. ToJson and Serialize produce the saved form, which
 * WriteConfigFile writes atomically.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "autoscreenshot/settings_json.h"
#include "config/endpoints.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "platform/file_system.h"
#include "platform/fs.h"

namespace skelda::config {

namespace {

using core::Json;

using core::ErrnoText;
using platform::JoinPath;

bool PathExists(const std::string& path) {
  // A failed existence check counts as absent, so GetDefaultScreenshotDir moves on to its next
  // candidate.
  auto exists = platform::DefaultFileSystem().Exists(path);
  return exists.ok() && *exists;
}

using Reader = core::JsonReader;

// Each Read* helper writes into the target by reference and returns at the first mismatch, so
// earlier fields may already be changed. MergeJson works on its own copy, which leaves the
// caller's base unaffected.
core::Status ReadMonitor(const Reader& r, const Json& j, MonitorOptions& m) {
  SKELDA_RETURN_IF_ERROR(r.Int(j, "debounceTimeMs", m.debounce_time_ms));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "ignoreInitial", m.ignore_initial));
  return core::Status::Ok();
}

core::Status ReadReconnect(const Reader& r, const Json& j, ReconnectOptions& o) {
  SKELDA_RETURN_IF_ERROR(r.Int(j, "reconnectIntervalMs", o.reconnect_interval_ms));
  SKELDA_RETURN_IF_ERROR(r.Int(j, "maxReconnectAttempts", o.max_reconnect_attempts));
  return core::Status::Ok();
}

core::Status ReadUpdate(const Reader& r, const Json& j, UpdateSettings& u) {
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "enableAutoCheck", u.enable_auto_check));
  SKELDA_RETURN_IF_ERROR(r.Int(j, "checkIntervalHours", u.check_interval_hours));
  SKELDA_RETURN_IF_ERROR(r.String(j, "updateChannel", u.update_channel));
  return core::Status::Ok();
}

// Reads every party key, including the ones ToJson leaves out when they are empty or zero.
core::Status ReadParty(const Reader& r, const Json& j, PartySettings& p) {
  SKELDA_RETURN_IF_ERROR(r.String(j, "provider", p.provider));
  SKELDA_RETURN_IF_ERROR(r.String(j, "supabaseUrl", p.supabase_url));
  SKELDA_RETURN_IF_ERROR(r.String(j, "supabasePublishableKey", p.supabase_publishable_key));
  SKELDA_RETURN_IF_ERROR(r.String(j, "friendCode", p.friend_code));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "enabled", p.enabled));
  SKELDA_RETURN_IF_ERROR(r.String(j, "serverUrl", p.server_url));
  SKELDA_RETURN_IF_ERROR(r.String(j, "clientId", p.client_id));
  SKELDA_RETURN_IF_ERROR(r.String(j, "displayName", p.display_name));
  SKELDA_RETURN_IF_ERROR(r.Int(j, "serverPort", p.server_port));
  SKELDA_RETURN_IF_ERROR(r.String(j, "partyCode", p.party_code));
  return core::Status::Ok();
}

core::Status ReadSetupProgress(const Reader& r, const Json& j, SetupProgress& s) {
  SKELDA_RETURN_IF_ERROR(r.String(j, "step", s.step));
  SKELDA_RETURN_IF_ERROR(r.String(j, "screenshotKey", s.screenshot_key));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "logsSkipped", s.logs_skipped));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "liveTestDeferred", s.live_test_deferred));
  SKELDA_RETURN_IF_ERROR(r.String(j, "squadChoice", s.squad_choice));
  SKELDA_RETURN_IF_ERROR(r.String(j, "questChoice", s.quest_choice));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "autoStart", s.auto_start));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "startNow", s.start_now));
  return core::Status::Ok();
}

core::Status ReadAutoScreenshot(const Reader& r, const Json& j, AutoScreenshotSettings& a) {
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "enabled", a.enabled));
  SKELDA_RETURN_IF_ERROR(r.Int(j, "intervalSeconds", a.interval_seconds));
  // The binding is read by hand because it may hold any object. An explicit null is stored here
  // and clears a recorded binding, while any other non-object fails with a message naming binding.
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
  // Fails when the key holds a non-object. A null pointer means there is nothing to merge (key
  // absent or null), and the target then keeps every field.
  auto nested = r.Object(j, key);
  if (!nested.ok()) return nested.error();
  if (*nested == nullptr) return core::Status::Ok();
  return read(r.Nested(key), **nested, target);
}

void ApplyEnvironment(Config& c) {
  // Empty variables count as unset, so exporting an empty value cannot blank a field.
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
    // Any value other than "true" or "1", such as "yes" or "TRUE", turns quest tracking off rather
    // than keeping the file's value.
    c.enable_quest_tracking = (s == "true" || s == "1");
  }
}

}  // namespace

bool IsRemoteIdSet(const std::string& remote_id) {
  // Both "" and the placeholder are unset; any other text, even whitespace, counts as set.
  return !remote_id.empty() && remote_id != kRemoteIdPlaceholder;
}

// All three must hold: a config with autoConnect on but setup unfinished does not start on its
// own.
bool Config::ShouldAutoStart() const { return auto_connect && setup_complete && IsRemoteIdSet(remote_id); }

bool Config::IsQuestTrackingConfigured() const {
  // Tracking needs the switch on plus a URL and a token. The default URL from CreateDefaultConfig
  // is not enough by itself.
  return enable_quest_tracking && !tarkov_tracker_url.empty() && !tarkov_tracker_token.empty();
}

Config::TrackerSettings Config::GetTarkovTrackerConfig() const {
  return {tarkov_tracker_url, tarkov_tracker_token, enable_quest_tracking};
}

Config CreateDefaultConfig() {
  // Every other field keeps its struct initialiser; only these two endpoint fields come from
  // Endpoints.
  Config c;
  const auto& endpoints = Endpoints::Get();
  c.tarkov_tracker_url = endpoints.tarkov_tracker_url;
  c.party_settings.server_url = endpoints.central_party_url;
  return c;
}

Config ZeroConfig() {
  Config c;
  // Resets the fields whose struct defaults are not zero. Fields that already default to empty or
  // false are left alone, and the party server URL stays empty because only CreateDefaultConfig
  // fills it.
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
  // Optional party keys are left out when empty, and serverPort when it is 0. A record with those
  // fields unset saves only enabled, serverUrl, clientId and displayName, and those four are
  // written even when empty.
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
  // An absent notice list saves as null, whereas an absent setup progress below drops its key
  // altogether.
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

core::Result<std::string> Serialize(const Config& config) {
  try {
    // dump uses strict UTF-8 handling by default, so an invalid text throws here and becomes an
    // Error. EnvelopeText instead replaces bad bytes.
    return ToJson(config).dump(2);
  } catch (const Json::exception& e) {  // a text that is not valid UTF-8
    return core::Error(e.what());
  }
}

// `c` is taken by value, so the caller's base is never modified and a failure discards every key
// merged so far.
core::Result<Config> MergeJson(const Json& j, Config c) {
  if (!j.is_object()) return core::Error("configuration must be a JSON object");
  Reader r;
  // Keys are read in this order, so when several are wrong the first one here is the one reported.
  SKELDA_RETURN_IF_ERROR(r.String(j, "remoteId", c.remote_id));
  SKELDA_RETURN_IF_ERROR(r.String(j, "screenshotDir", c.screenshot_dir));
  SKELDA_RETURN_IF_ERROR(r.String(j, "logsDir", c.logs_dir));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "autoConnect", c.auto_connect));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "autoProcessExisting", c.auto_process_existing));
  SKELDA_RETURN_IF_ERROR(r.Int(j, "positionUpdateThrottleMs", c.position_update_throttle_ms));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "debugLogging", c.debug_logging));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "darkMode", c.dark_mode));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "enableQuestTracking", c.enable_quest_tracking));
  SKELDA_RETURN_IF_ERROR(r.String(j, "tarkovTrackerUrl", c.tarkov_tracker_url));
  SKELDA_RETURN_IF_ERROR(r.String(j, "tarkovTrackerToken", c.tarkov_tracker_token));
  SKELDA_RETURN_IF_ERROR(r.String(j, "tarkovTrackerGameMode", c.tarkov_tracker_game_mode));
  SKELDA_RETURN_IF_ERROR(MergeNested(r, j, "monitorOptions", c.monitor_options, ReadMonitor));
  SKELDA_RETURN_IF_ERROR(MergeNested(r, j, "reconnectOptions", c.reconnect_options, ReadReconnect));
  SKELDA_RETURN_IF_ERROR(MergeNested(r, j, "updateSettings", c.update_settings, ReadUpdate));
  SKELDA_RETURN_IF_ERROR(MergeNested(r, j, "partySettings", c.party_settings, ReadParty));
  if (auto it = j.find("dismissedNotices"); it != j.end()) {
    // Here null clears the list. An array replaces the whole list rather than merging: ["a"] over
    // ["b","c"] yields ["a"].
    if (it->is_null()) {
      c.dismissed_notices.reset();
    } else {
      if (!it->is_array()) return r.Mismatch("dismissedNotices", "a list of texts or null");
      std::vector<std::string> ids;
      for (const auto& id : *it) {
        // One non-string entry, as in ["a", 2], rejects the whole key.
        if (!id.is_string()) return r.Mismatch("dismissedNotices", "a list of texts or null");
        ids.push_back(id.get<std::string>());
      }
      c.dismissed_notices = std::move(ids);
    }
  }
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "setupComplete", c.setup_complete));
  if (auto it = j.find("setupProgress"); it != j.end()) {
    if (it->is_null()) {
      c.setup_progress.reset();
    } else {
      if (!it->is_object()) return r.Mismatch("setupProgress", "an object or null");
      // Merges over the existing progress when there is one, else over a fresh struct. A partial
      // object such as {"step":"logs"} therefore keeps the other existing fields.
      SetupProgress progress = c.setup_progress.value_or(SetupProgress{});
      SKELDA_RETURN_IF_ERROR(ReadSetupProgress(r.Nested("setupProgress"), *it, progress));
      c.setup_progress = progress;
    }
  }
  SKELDA_RETURN_IF_ERROR(MergeNested(r, j, "autoScreenshot", c.auto_screenshot, ReadAutoScreenshot));
  SKELDA_RETURN_IF_ERROR(r.Bool(j, "screenshotCleanupEnabled", c.screenshot_cleanup_enabled));
  return c;
}

core::Result<Config> ReadConfigFile(const std::string& path, platform::FileSystem& fs) {
  auto exists = fs.Exists(path);
  if (!exists.ok()) return core::Wrap("failed to access config file", exists.error());
  // Absence is reported with an ENOENT "stat" text. A failing existence check is reported
  // separately above.
  if (!*exists) {
    return core::Wrap("config file not found", core::Error("stat " + path + ": " + ErrnoText(ENOENT)));
  }
  auto read = fs.ReadFile(path);
  if (!read.ok()) return core::Wrap("failed to read config file", read.error());
  // Without exceptions, bad text yields a discarded value, which is checked just below.
  Json parsed = Json::parse(*read, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return core::Wrap("failed to parse config file", core::Error("invalid JSON"));
  }
  // Starting from CreateDefaultConfig means keys missing from the file take the built-in defaults,
  // endpoints included.
  auto merged = MergeJson(parsed, CreateDefaultConfig());
  if (!merged.ok()) return core::Wrap("failed to parse config file", merged.error());
  return merged;
}

core::Result<Config> LoadConfig(const std::string& path_in, platform::FileSystem& fs) {
  // A relative default, so it resolves against the working directory.
  const std::string path = path_in.empty() ? "config.json" : path_in;
  auto read = ReadConfigFile(path, fs);
  if (!read.ok()) return read;
  Config c = std::move(read).value();
  std::cout << "Loaded configuration from " << path << std::endl;
  // Environment overrides apply after the file, so TARKOV_* values win over it. They exist only in
  // the returned record.
  ApplyEnvironment(c);
  // A fresh UUID is made only in memory when none is stored; unless the record is saved, it
  // differs on every load.
  if (c.party_settings.client_id.empty()) c.party_settings.client_id = core::NewUUIDv4();
  if (c.screenshot_dir.empty()) {
    auto dir = GetDefaultScreenshotDir();
    if (!dir.ok()) return core::Wrap("failed to find default screenshot directory", dir.error());
    c.screenshot_dir = *dir;
  }
  if (auto normalized = NormalizeAutoScreenshot(c.auto_screenshot); !normalized.ok()) {
    core::WriteStandardLog("Automatic screenshots disabled: " + normalized.error().message());
    // A bad automatic-screenshot setup is logged and replaced by the struct defaults instead of
    // failing the whole load.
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
    // Candidates are checked in order. If neither exists, the Documents path is returned even
    // though it is absent.
    if (PathExists(candidate)) return candidate;
  }
  return candidates[0];
}

core::Status NormalizeAutoScreenshot(AutoScreenshotSettings& settings) {
  auto binding = autoscreenshot::ParseBinding(settings.binding);
  if (!binding.ok()) return binding.error();
  // Only the interval and binding are copied back from the normalised settings; enabled keeps the
  // caller's value. Nothing is written back when parsing or normalising fails.
  auto normalized = autoscreenshot::Settings{settings.enabled, settings.interval_seconds, *binding}.Normalized();
  if (!normalized.ok()) return normalized.error();
  settings.interval_seconds = normalized->interval_seconds;
  // A missing binding is stored as JSON null, the same form ToJson writes.
  settings.binding = normalized->binding ? autoscreenshot::ToJson(*normalized->binding) : Json(nullptr);
  return core::Status::Ok();
}

core::Status WriteConfigFile(const std::string& path, std::string_view serialized) {
  return platform::AtomicWrite(path, serialized, 0600);
}

core::Result<std::string> MoveBrokenConfigAside(const std::string& path, platform::FileSystem& fs) {
  // The timestamp comes from the system clock at the moment of the move.
  return platform::KeepAside(fs, path, "broken", core::SystemClock().Now());
}

}  // namespace skelda::config
