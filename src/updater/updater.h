// Updater: finds, downloads, verifies and installs new releases of Skelda.
//
// Its main path reads the signed update feed from the product's web site,
// checks the Ed25519 signature and every field, and on request downloads the
// archive, checks its size and SHA-256, takes the one expected executable out
// of it and replaces the running executable's file. Without a feed address it
// uses the release host instead (channels "stable" and "beta", a published
// checksum file). RestartApplication starts the new version once this
// process has ended. Events ("update:available", "update:downloading",
// "update:installing", "update:ready") run on tasks of their own.
//
// Used by the App and the BackgroundChecker. All members are thread-safe;
// installations run one at a time, checks may overlap. The status lock is
// never held across network or disk work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_table.h"
#include "core/json.h"
#include "core/logger.h"
#include "updater/archive.h"
#include "updater/feed.h"
#include "updater/release_client.h"

namespace skelda::updater {

inline constexpr const char* kEventAvailable = "update:available";
inline constexpr const char* kEventDownloading = "update:downloading";
inline constexpr const char* kEventInstalling = "update:installing";
inline constexpr const char* kEventReady = "update:ready";

struct UpdateStatus {
  bool checking = false;
  bool downloading = false;
  bool installing = false;
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  int download_progress = 0;
  std::string error;
  std::string last_checked;  // RFC 3339 with zone offset, empty before the first check
};
core::Json ToJson(const UpdateStatus& status);

// A found update; the payload of "update:available" (as this struct).
struct UpdateInfo {
  std::string version;
  std::string release_url;
  std::optional<core::Time> release_date;
  std::string release_name;
  std::string release_body;
  std::string asset_url;
  std::string asset_name;
  std::int64_t asset_size = 0;
  bool is_prerelease = false;
};
core::Json ToJson(const UpdateInfo& info);

// One entry of the beta channel's version list.
struct VersionOption {
  std::string version;
  std::optional<core::Time> published_at;
  bool is_latest = false;
};
core::Json ToJson(const VersionOption& option);

struct UpdaterOptions {
  std::string current_version;
  // The signed feed; empty selects the release-host path.
  std::string feed_url;
  // The Ed25519 verification key, 64 hexadecimal characters (build setting).
  std::string verification_key;
  ReleaseHost release_host;
  ExecutableSpec target = ExecutableSpec::ForThisPlatform();
  // The running executable, links resolved; empty: looked up at creation.
  std::string executable_path;
  // Arguments the restarted executable gets.
  std::vector<std::string> restart_arguments;
  // Replaces the executable's file; empty: the platform's self-replacement.
  std::function<core::Status(const std::string& path, std::string_view content)> replace_executable;
  // Starts the restart; empty: the platform's restart script.
  std::function<core::Status(const std::string& executable, const std::vector<std::string>& arguments)> restart;
  // Where archives and the restart script go; empty: the system's temporary folder.
  std::string temp_dir;
  core::Clock* clock = nullptr;
};

class Updater {
 public:
  Updater(UpdaterOptions options, core::Logger& logger);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void OnEvent(const std::string& name, core::EventCallback callback);
  UpdateStatus GetStatus() const;

  // A newer release (also announced as "update:available"), nothing, or an error.
  core::Result<std::optional<UpdateInfo>> CheckForUpdates(const std::shared_ptr<core::Context>& ctx = nullptr);
  core::Status DownloadAndInstall(const std::string& version);
  core::Result<std::vector<VersionOption>> ListBetaVersions(const std::shared_ptr<core::Context>& ctx);

  void SetChannel(const std::string& channel);
  std::string GetChannel() const;

  // Arranges for the installed executable to start once this process ends.
  core::Status RestartApplication();

  const ReleaseClient& Releases() const { return release_client_; }

  // Ends requests in flight and waits for running event callbacks.
  void Shutdown();

 private:
  core::Result<SkeldaRelease> FetchSkeldaRelease(const std::shared_ptr<core::Context>& ctx);
  core::Result<std::optional<UpdateInfo>> CheckSkeldaUpdate(const std::shared_ptr<core::Context>& ctx);
  core::Status InstallSkeldaUpdate(const std::string& version);
  core::Status DownloadAsset(const SkeldaRelease& release, const std::string& archive_path);
  core::Result<std::optional<UpdateInfo>> CheckReleaseHost(const std::shared_ptr<core::Context>& ctx);
  core::Status InstallFromReleaseHost(const std::string& version);
  core::Status VerifyChecksum(const std::string& checksum_url, const std::string& file);
  core::Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix);
  core::Status Replace(std::string_view content);
  void Update(const std::function<void(UpdateStatus&)>& change);
  std::string Now() const;

  const UpdaterOptions options_;
  core::Logger& logger_;
  core::Clock& clock_;
  ReleaseClient release_client_;
  core::EventTable events_;
  const std::shared_ptr<core::Context> ctx_ = core::Context::Create();

  mutable std::shared_mutex status_mutex_;
  UpdateStatus status_;
  std::string channel_ = "stable";
  std::string installed_version_;

  std::mutex install_mutex_;
};

}  // namespace skelda::updater
