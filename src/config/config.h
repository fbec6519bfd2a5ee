// Config: the persisted configuration record (config.json) and its loading.
//
// LoadConfig merges the file over the defaults, applies the TARKOV_*
// environment overrides, fills in the party client ID and the default
// screenshot folder. Serialize gives the two-space-indented JSON that is
// saved, with keys in their fixed order. Records are plain values: copy them
// freely; the functions here are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/file_system.h"

namespace skelda::config {

// Counts as "not set" wherever a remote ID is read.
inline constexpr const char* kRemoteIdPlaceholder = "your_remote_id_here";

struct MonitorOptions {
  std::int64_t debounce_time_ms = 500;
  bool ignore_initial = false;
};

struct ReconnectOptions {
  std::int64_t reconnect_interval_ms = 5000;
  std::int64_t max_reconnect_attempts = 10;
};

struct UpdateSettings {
  bool enable_auto_check = true;
  std::int64_t check_interval_hours = 1;
  std::string update_channel = "stable";
};

struct PartySettings {
  std::string provider = "supabase";
  std::string supabase_url;
  std::string supabase_publishable_key;
  std::string friend_code;
  bool enabled = true;
  std::string server_url;  // the central party endpoint by default
  std::string client_id;
  std::string display_name;
  std::int64_t server_port = 0;
  std::string party_code;
};

struct SetupProgress {
  std::string step;
  std::string screenshot_key;
  bool logs_skipped = false;
  bool live_test_deferred = false;
  std::string squad_choice;
  std::string quest_choice;
  bool auto_start = false;
  bool start_now = false;
};

// Automatic-screenshot settings; `binding` is the recorded input (null when none).
struct AutoScreenshotSettings {
  bool enabled = false;
  std::int64_t interval_seconds = 30;
  core::Json binding = nullptr;
};

struct Config {
  std::string remote_id;
  std::string screenshot_dir;
  std::string logs_dir;
  bool auto_connect = false;
  bool auto_process_existing = false;
  std::int64_t position_update_throttle_ms = 1000;
  bool debug_logging = false;
  bool dark_mode = true;
  bool enable_quest_tracking = false;
  std::string tarkov_tracker_url;  // the TarkovTracker API base by default
  std::string tarkov_tracker_token;
  std::string tarkov_tracker_game_mode = "pvp";
  MonitorOptions monitor_options;
  ReconnectOptions reconnect_options;
  UpdateSettings update_settings;
  PartySettings party_settings;
  std::optional<std::vector<std::string>> dismissed_notices;
  bool setup_complete = false;
  std::optional<SetupProgress> setup_progress;
  AutoScreenshotSettings auto_screenshot;
  bool screenshot_cleanup_enabled = false;

  // autoConnect and setupComplete are on and the remote ID is set.
  bool ShouldAutoStart() const;
  bool IsQuestTrackingConfigured() const;
  struct TrackerSettings {
    std::string url;
    std::string token;
    bool enabled;
  };
  TrackerSettings GetTarkovTrackerConfig() const;
};

// The record every load starts from; also the fallback when loading fails.
Config CreateDefaultConfig();

// Every field at its zero value (false, 0, empty, null): what a record sent
// by the user interface is read over, so absent keys become zero.
Config ZeroConfig();

// True when `remote_id` is neither empty nor the placeholder.
bool IsRemoteIdSet(const std::string& remote_id);

// The record as JSON, keys in their fixed order; empty optional keys left out.
core::Json ToJson(const Config& config);
// Two-space-indented JSON text without a trailing line end. Fails when a text
// is not valid UTF-8 (a folder name from the system, an environment value);
// the record is not altered to make it fit.
core::Result<std::string> Serialize(const Config& config);
// Reads `json` over `base`: present keys replace, absent keys keep, nested
// objects merge key by key, null and unknown keys are ignored. A value of the
// wrong type fails with a text naming the key.
core::Result<Config> MergeJson(const core::Json& json, Config base);

// Reads and parses `path` over the defaults, nothing more: no environment
// overrides, no generated values. Fails when the file is missing, unreadable
// or not a valid configuration.
core::Result<Config> ReadConfigFile(const std::string& path,
                                    platform::FileSystem& fs = platform::DefaultFileSystem());

// Loads `path` ("config.json" in the working directory when empty). Never writes.
core::Result<Config> LoadConfig(const std::string& path, platform::FileSystem& fs = platform::DefaultFileSystem());

// Writes a serialised record (Serialize) to `path` atomically, readable and
// writable by the owner only.
core::Status WriteConfigFile(const std::string& path, std::string_view serialized);

// Moves an unusable config file aside as "<path>.broken-<local timestamp>"
// (with "-2", "-3" ... when taken; nothing is ever replaced) so a new one can
// be written without losing it. Answers the new path.
core::Result<std::string> MoveBrokenConfigAside(const std::string& path,
                                                platform::FileSystem& fs = platform::DefaultFileSystem());

// First existing of ~/Documents/Escape from Tarkov/Screenshots and
// ~/Pictures/Escape from Tarkov, else the first.
core::Result<std::string> GetDefaultScreenshotDir();

// Brings automatic-screenshot settings into their canonical form, or fails
// when they cannot be used.
core::Status NormalizeAutoScreenshot(AutoScreenshotSettings& settings);

}  // namespace skelda::config
