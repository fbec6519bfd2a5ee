/*
 * Implements both ways the Updater replaces the running executable; a non-empty feed address picks
 * the signed feed, and an empty one picks the release host's channels. A check sets
 * UpdateStatus.checking, fetches release data, compares it with current_version, records the
 * outcome in the shared status and emits "update:available" when a newer release is found. An
 * install fetches the release again, downloads to a temporary file that a FileRemover deletes on
 * every return, verifies a SHA-256 digest, takes the executable out of the archive and passes its
 * bytes to Replace. Status changes go through Update or a direct status_mutex_ lock that is
 * released before any network or disk work. Signed-feed installs also hold install_mutex_.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/strings.h"
#include "core/timefmt.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/self_update.h"
#include "updater/checksum.h"
#include "updater/http_fetch.h"
#include "updater/version.h"

namespace skelda::updater {

namespace {

// Removed from the feed address to form the release_url of a feed update, so an address ending in
// these 20 characters is cut back to its site root.
constexpr const char* kFeedSuffix = "/updates/latest.json";

// Gives the host plus any port in encoded form, or an empty string when the address does not
// parse. An empty result makes FeedRedirect refuse every redirect.
std::string HostOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? std::string(parsed->encoded_host_and_port()) : std::string();
}

// At most four redirects, each to HTTPS on the feed's own host.
std::function<core::Result<net::RedirectDecision>(const net::RedirectInfo&)> FeedRedirect(std::string feed_url) {
  // The host is computed once, from the feed address, and captured. Each hop is therefore compared
  // with the feed's own host and port, never with the previous hop's.
  return [host = HostOf(feed_url)](const net::RedirectInfo& info) -> core::Result<net::RedirectDecision> {
    // The hop count is checked before the target is parsed, so an over-long chain fails with its
    // own message even when the target itself would pass.
    if (info.redirects_followed >= 4) return core::Error("too many update redirects");
    auto next = boost::urls::parse_uri(info.to_url);
    // The scheme is compared case-insensitively, but host and port must match the encoded text
    // exactly. The same host on another port is refused, as is plain HTTP.
    if (!next || core::AsciiLower(next->scheme()) != "https" || host.empty() ||
        std::string(next->encoded_host_and_port()) != host) {
      return core::Error("update redirect left the trusted HTTPS host");
    }
    return net::RedirectDecision::kFollow;
  };
}

// Returns an empty string for an absent time. The ToJson callers only call it when a time is
// present and write a fixed zero timestamp otherwise.
std::string TimeJson(const std::optional<core::Time>& t) { return t ? core::FormatRFC3339Nano(*t) : std::string(); }

// Drops one leading lowercase v: "v1.2.3" becomes "1.2.3", while "1.2.3" and "V1.2.3" stay as they
// are.
std::string WithoutV(std::string_view version) {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  return std::string(version);
}

// Deletes the file at path when the scope ends, on every return path including errors. An empty
// path disables it, and the result of RemoveFile is discarded.
struct FileRemover {
  std::string path;
  ~FileRemover() {
    if (!path.empty()) platform::RemoveFile(path);
  }
};

}  // namespace

// Maps each status field to a camelCase key. lastChecked stays the string written by Now(), which
// is empty until a check finishes.
core::Json ToJson(const UpdateStatus& s) {
  return core::Json{{"checking", s.checking},
                    {"downloading", s.downloading},
                    {"installing", s.installing},
                    {"updateAvailable", s.update_available},
                    {"currentVersion", s.current_version},
                    {"latestVersion", s.latest_version},
                    {"downloadProgress", s.download_progress},
                    {"error", s.error},
                    {"lastChecked", s.last_checked}};
}

// releaseDate is always a string: the RFC 3339 time with nanoseconds when known, otherwise the
// fixed 0001-01-01T00:00:00Z.
core::Json ToJson(const UpdateInfo& i) {
  return core::Json{{"version", i.version},
                    {"releaseUrl", i.release_url},
                    {"releaseDate", i.release_date ? TimeJson(i.release_date) : "0001-01-01T00:00:00Z"},
                    {"releaseName", i.release_name},
                    {"releaseBody", i.release_body},
                    {"assetUrl", i.asset_url},
                    {"assetName", i.asset_name},
                    {"assetSize", i.asset_size},
                    {"isPrerelease", i.is_prerelease}};
}

// publishedAt follows the same rule as releaseDate, so an option without a time still serialises
// as a timestamp string.
core::Json ToJson(const VersionOption& o) {
  return core::Json{{"version", o.version},
                    {"publishedAt", o.published_at ? TimeJson(o.published_at) : "0001-01-01T00:00:00Z"},
                    {"isLatest", o.is_latest}};
}

// clock_ reads options_.clock rather than the parameter, because options_ is initialised first
// from the moved options. The list follows declaration order, so release_client_ receives the
// clock already chosen.
Updater::Updater(UpdaterOptions options, core::Logger& logger)
    : options_(std::move(options)),
      logger_(logger),
      clock_(options_.clock ? *options_.clock : core::SystemClock()),
      release_client_(options_.release_host, clock_),
      events_("updater", logger) {
  // current_version is copied into the status once here. Nothing in this file changes it
  // afterwards, even after an install.
  status_.current_version = options_.current_version;
}

// Shutting down in the destructor keeps event callbacks and requests from outliving the Updater.
Updater::~Updater() { Shutdown(); }

void Updater::Shutdown() {
  // Cancels ctx_, which installs always use and checks use when called without a context of their
  // own. It then waits for the event table's running callbacks.
  ctx_->Cancel();
  events_.WaitIdle();
}

void Updater::OnEvent(const std::string& name, core::EventCallback callback) {
  events_.OnEvent(name, std::move(callback));
}

UpdateStatus Updater::GetStatus() const {
  // Returns a copy taken under the shared lock, so a reader gets one consistent snapshot while
  // writers wait.
  std::shared_lock lock(status_mutex_);
  return status_;
}

void Updater::Update(const std::function<void(UpdateStatus&)>& change) {
  // Runs the change under the exclusive lock. The callback must not call GetStatus, GetChannel or
  // Update, because status_mutex_ is not recursive.
  std::unique_lock lock(status_mutex_);
  change(status_);
}

// Gives the configured clock's time as RFC 3339; this is what lands in last_checked.
std::string Updater::Now() const { return core::FormatRFC3339(clock_.Now()); }

void Updater::SetChannel(const std::string& channel) {
  {
    std::unique_lock lock(status_mutex_);
    // CheckReleaseHost copies the channel once at its start, so a change made during a check only
    // applies to the next one.
    channel_ = channel;
  }
  logger_.Info(fmt::format("Update channel set to: {}", channel));
}

std::string Updater::GetChannel() const {
  std::shared_lock lock(status_mutex_);
  return channel_;
}

core::Result<std::optional<UpdateInfo>> Updater::CheckForUpdates(const std::shared_ptr<core::Context>& ctx) {
  // A null ctx falls back to ctx_, which lets Shutdown cancel the check. Only the feed address
  // decides which path runs.
  const auto& context = ctx ? ctx : ctx_;
  if (!options_.feed_url.empty()) return CheckSkeldaUpdate(context);
  return CheckReleaseHost(context);
}

core::Status Updater::DownloadAndInstall(const std::string& version) {
  // The version string is passed on unchanged. The signed path strips a leading v itself, while
  // the release-host path hands the string to the release client.
  if (!options_.feed_url.empty()) return InstallSkeldaUpdate(version);
  return InstallFromReleaseHost(version);
}

// ---- signed feed -------------------------------------------------------------

core::Result<SkeldaRelease> Updater::FetchSkeldaRelease(const std::shared_ptr<core::Context>& ctx) {
  // The request asks caches not to serve a stale feed and names the running version in its
  // User-Agent.
  net::HttpClientRequest request;
  request.url = options_.feed_url;
  request.timeout = std::chrono::seconds(20);
  request.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", "Skelda/" + options_.current_version}};
  request.max_redirects = 100;  // the hook decides
  request.redirect_hook = FeedRedirect(options_.feed_url);
  // A body longer than kMaxFeedBytes comes back marked oversized. It is rejected before decoding,
  // with the same message as any other invalid feed.
  auto fetched = FetchCapped(request, kMaxFeedBytes, ctx);
  if (!fetched.ok()) return fetched.error();
  if (fetched->oversized) return core::Error("invalid update feed response");
  if (fetched->response.status != 200) {
    return core::Error(fmt::format("Skelda update feed returned HTTP {}", fetched->response.status));
  }
  // Decoding only parses. ValidateSkeldaRelease then checks the release against the feed address,
  // the verification key and the target, and only a release passing both is returned.
  auto release = DecodeSkeldaRelease(fetched->body);
  if (!release.ok()) return release.error();
  if (auto valid = ValidateSkeldaRelease(options_.feed_url, options_.verification_key, *release, options_.target);
      !valid.ok()) {
    return valid.error();
  }
  return release;
}

core::Result<std::optional<UpdateInfo>> Updater::CheckSkeldaUpdate(const std::shared_ptr<core::Context>& ctx) {
  // Clears the previous error as the check begins. finish stops the check, stamps last_checked and
  // stores an error only when one is given.
  Update([](UpdateStatus& s) {
    s.checking = true;
    s.error.clear();
  });
  auto finish = [this](const std::string* error) {
    Update([&](UpdateStatus& s) {
      s.checking = false;
      s.last_checked = Now();
      if (error != nullptr) s.error = *error;
    });
  };
  auto release = FetchSkeldaRelease(ctx);
  if (!release.ok()) {
    finish(&release.error().message());
    return release.error();
  }
  auto order = CompareVersions(release->version, options_.current_version);
  // A version pair that cannot be compared ends the check with status.error left empty, although
  // the error is still returned.
  if (!order.ok()) {
    finish(nullptr);
    return order.error();
  }
  bool available = false;
  {
    std::unique_lock lock(status_mutex_);
    available = *order > 0 && release->version != installed_version_;
    status_.update_available = available;
    status_.latest_version = release->version;
    status_.checking = false;
    status_.last_checked = Now();
  }
  // No event is emitted when nothing newer exists, but latest_version has still been recorded.
  if (!available) return std::optional<UpdateInfo>();
  UpdateInfo info;
  info.version = release->version;
  info.release_url = options_.feed_url;
  // An address ending in /updates/latest.json loses those 20 characters. Any other address is kept
  // whole.
  if (info.release_url.ends_with(kFeedSuffix)) {
    info.release_url.resize(info.release_url.size() - std::string_view(kFeedSuffix).size());
  }
  info.release_date = core::ParseRFC3339(release->published_at);
  info.release_name = "Skelda " + release->version;
  info.release_body = release->release_notes;
  info.asset_url = release->asset_url;
  info.asset_size = release->asset_size;
  // The asset name comes from the target's naming rule for this version, not from the feed.
  info.asset_name = options_.target.AssetName(release->version);
  // Emitted after the status lock is gone, so callbacks may call GetStatus.
  events_.Emit(kEventAvailable, info);
  return std::optional<UpdateInfo>(info);
}

core::Result<std::string> Updater::CreateTempFile(std::string_view prefix, std::string_view suffix) {
  // Uses temp_dir when set, else the system temporary folder. CreateUniqueFile gives each archive
  // its own name, and the caller owns deleting it.
  std::string dir = options_.temp_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = platform::Utf8Path(std::filesystem::temp_directory_path(ec));
    if (ec) return core::Error("no temporary folder: " + ec.message());
  }
  return platform::CreateUniqueFile(dir, prefix, suffix);
}

core::Status Updater::DownloadAsset(const SkeldaRelease& release, const std::string& archive_path) {
  // Reopens the file CreateTempFile made, truncating it. The unique_ptr closes it on every early
  // return.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(archive_path.c_str(), "wb"), std::fclose);
  if (!file) return core::ErrnoError(fmt::format("open {}", archive_path), errno);
  const std::int64_t expected = release.asset_size;
  std::int64_t received = 0;
  bool copy_failed = false;
  net::HttpClientRequest request;
  request.url = release.asset_url;
  request.timeout = std::chrono::seconds(300);
  request.headers = {{"User-Agent", "Skelda/" + options_.current_version}};
  request.max_redirects = 100;
  request.max_response_bytes = 65536;
  request.redirect_hook = FeedRedirect(options_.feed_url);
  request.body_sink = [&](std::string_view chunk) {
    // Read at most one byte more than announced: enough to see that it is too long.
    const std::int64_t room = expected + 1 - received;
    // With expected 1000, received 990 and a 50-byte chunk, room is 11 and take is 11. received
    // becomes 1001 and the shortfall stops the transfer. Once received passes expected, room is 0
    // and any chunk stops the transfer.
    const std::size_t take = std::min<std::int64_t>(room, static_cast<std::int64_t>(chunk.size()));
    if (take > 0 && std::fwrite(chunk.data(), 1, take, file.get()) != take) {
      copy_failed = true;
      return false;
    }
    received += static_cast<std::int64_t>(take);
    // Capped at 100 because received may reach expected plus one.
    const int progress = static_cast<int>(std::min<std::int64_t>(received * 100 / expected, 100));
    Update([&](UpdateStatus& s) { s.download_progress = progress; });
    // Returning false ends the transfer. copy_failed tells the caller that the body had begun.
    if (take < chunk.size()) {
      copy_failed = true;
      return false;
    }
    return true;
  };
  auto response = net::Do(request, ctx_);
  // Once a byte was written or the sink stopped the transfer, a failed request is reported as
  // incomplete or oversized instead of with the transport's error.
  const bool body_started = received > 0 || copy_failed;
  if (!response.ok()) {
    if (body_started) return core::Error("update download was incomplete or oversized");
    return response.error();
  }
  if (response->status != 200) return core::Error(fmt::format("update download returned HTTP {}", response->status));
  // Exact match required: the one extra byte the sink allows, or any shortfall, fails here.
  if (received != expected) return core::Error("update download was incomplete or oversized");
  // release() hands the FILE to fclose so the unique_ptr does not close it a second time. Both
  // flush and close must succeed.
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
    return core::ErrnoError(fmt::format("close {}", archive_path), errno);
  }
  return core::Status::Ok();
}

core::Status Updater::Replace(std::string_view content) {
  // Uses executable_path, or looks up the running executable on each call. A replace_executable
  // hook, when set, replaces the platform call entirely.
  std::string path = options_.executable_path;
  if (path.empty()) {
    auto found = platform::ExecutablePath();
    if (!found.ok()) return found.error();
    path = *found;
  }
  if (options_.replace_executable) return options_.replace_executable(path, content);
  return platform::ReplaceExecutable(path, content);
}

core::Status Updater::InstallSkeldaUpdate(const std::string& requested) {
  // Only one signed install runs at a time. A second caller waits, then returns at once if the
  // first one installed the same version.
  std::lock_guard install(install_mutex_);
  // Stripped so that "v1.2.0" and "1.2.0" compare equal to installed_version_ and to the feed's
  // version.
  const std::string version = WithoutV(requested);
  {
    std::shared_lock lock(status_mutex_);
    if (!installed_version_.empty() && version == installed_version_) return core::Status::Ok();
  }
  Update([](UpdateStatus& s) {
    s.downloading = true;
    s.installing = false;
    s.error.clear();
    s.download_progress = 0;
  });
  events_.Emit(kEventDownloading, core::Json{{"version", requested}});

  std::string installed;
  // Every failure returns from run, so the single status update below handles success and error
  // alike.
  auto run = [&]() -> core::Status {
    // The feed is fetched and validated again rather than reusing the check's result. If v1.2.0 is
    // requested while the feed now names 1.3.0, the install is refused.
    auto release = FetchSkeldaRelease(ctx_);
    if (!release.ok()) return release.error();
    auto order = CompareVersions(release->version, options_.current_version);
    if (!order.ok() || *order <= 0 || release->version != version) {
      return core::Error("the requested update is not the current newer signed Skelda release");
    }
    auto archive = CreateTempFile("skelda-update-", ".zip");
    if (!archive.ok()) return archive.error();
    // Declared right after creation, so the archive is deleted on every path, including after a
    // successful replace.
    FileRemover remove_archive{*archive};
    if (auto downloaded = DownloadAsset(*release, *archive); !downloaded.ok()) return downloaded;
    auto digest = FileSHA256(*archive);
    // A digest that cannot be computed is treated like a mismatch, and the hex comparison ignores
    // case.
    if (!digest.ok() || !core::EqualsIgnoringAsciiCase(*digest, release->sha256)) {
      return core::Error("update download checksum mismatch");
    }
    // Yields the bytes of the target's executable from the archive, which Replace then writes.
    auto executable = SkeldaExecutable(*archive, options_.target);
    if (!executable.ok()) return executable.error();
    // The status only switches to installing after size, digest and extraction have all passed.
    Update([](UpdateStatus& s) {
      s.downloading = false;
      s.installing = true;
    });
    events_.Emit(kEventInstalling, core::Json{{"version", requested}});
    if (auto replaced = Replace(*executable); !replaced.ok()) {
      return core::Wrap("could not apply the update", replaced.error());
    }
    installed = release->version;
    return core::Status::Ok();
  };
  core::Status result = run();
  {
    // The final state is written under one lock. installed_version_ is set only on success, which
    // makes later checks and installs of that version return early.
    std::unique_lock lock(status_mutex_);
    if (!result.ok()) status_.error = result.error().message();
    status_.downloading = false;
    status_.installing = false;
    if (result.ok()) {
      installed_version_ = installed;
      status_.update_available = false;
      status_.download_progress = 100;
    }
  }
  // The ready event goes out after the lock is released and only on success.
  if (result.ok()) events_.Emit(kEventReady, core::Json{{"version", requested}, {"needsRestart", true}});
  return result;
}

// ---- release host ---------------------------------------------------------------

core::Result<std::optional<UpdateInfo>> Updater::CheckReleaseHost(const std::shared_ptr<core::Context>& ctx) {
  // The channel is read before the status lock is taken for the check, since GetChannel takes the
  // same lock.
  const std::string channel = GetChannel();
  Update([](UpdateStatus& s) {
    s.checking = true;
    s.error.clear();
  });
  auto finish = [this](std::optional<std::string> error) {
    Update([&](UpdateStatus& s) {
      s.checking = false;
      s.last_checked = Now();
      if (error) s.error = *error;
    });
  };
  logger_.Info(fmt::format("Checking for updates (channel: {})...", channel));
  auto latest = release_client_.Latest(channel, ctx);
  if (!latest.ok()) {
    // Only this exact message is treated as an empty channel. It is logged as info and leaves
    // status.error empty, while the error is still returned.
    if (latest.error().message() == "no matching release found") {
      logger_.Info("No releases found for channel");
      finish(std::nullopt);
    } else {
      logger_.Error(fmt::format("Failed to check for updates: {}", latest.error().message()));
      finish("Update check failed: " + latest.error().message());
    }
    return latest.error();
  }
  // The tag may carry a leading v, and CompareVersions receives it as published.
  auto order = CompareVersions(latest->tag_name, options_.current_version);
  if (!order.ok()) {
    logger_.Error(fmt::format("Failed to compare versions: {}", order.error().message()));
    finish(std::nullopt);
    return order.error();
  }
  // For the same or an older release, the status records latest_version without the v and no event
  // is emitted.
  if (*order <= 0) {
    logger_.Info(fmt::format("Already on latest {} version: v{}", channel, options_.current_version));
    Update([&](UpdateStatus& s) {
      s.update_available = false;
      s.latest_version = WithoutV(latest->tag_name);
    });
    finish(std::nullopt);
    return std::optional<UpdateInfo>();
  }
  logger_.Info(fmt::format("Update available: v{} -> {}", options_.current_version, latest->tag_name));
  // Looks up the asset by the configured name; null means the release lacks it.
  const ReleaseAsset* asset = PickUpdaterAsset(*latest, options_.target.release_host_asset);
  if (asset == nullptr) {
    auto error = core::Error(fmt::format("release {} has no asset \"{}\"", latest->tag_name,
                                         options_.target.release_host_asset));
    logger_.Error(error.message());
    finish(std::nullopt);
    return error;
  }
  // Aggregate initialisation in UpdateInfo's field order; the version loses its leading v.
  UpdateInfo info{WithoutV(latest->tag_name), latest->html_url, latest->published_at, latest->name,
                  latest->body, asset->browser_download_url, asset->name, asset->size, latest->prerelease};
  Update([&](UpdateStatus& s) {
    s.update_available = true;
    s.latest_version = info.version;
  });
  finish(std::nullopt);
  events_.Emit(kEventAvailable, info);
  return std::optional<UpdateInfo>(info);
}

// Fetches at most 1 MiB (1 << 20 bytes) with ctx_, parses the expected hex digest from it and
// compares it with the file's SHA-256, ignoring case.
core::Status Updater::VerifyChecksum(const std::string& checksum_url, const std::string& file) {
  net::HttpClientRequest request;
  request.url = checksum_url;
  request.timeout = std::chrono::seconds(15);
  auto fetched = FetchCapped(request, 1 << 20, ctx_);
  if (!fetched.ok()) return core::Wrap("fetch checksum", fetched.error());
  if (fetched->oversized) return core::Error("read checksum: larger than 1 MiB");
  // 404 is singled out so the message names the checksum address that was not published.
  if (fetched->response.status == 404) return core::Error("checksum file not published: " + checksum_url);
  if (fetched->response.status != 200) {
    return core::Error(fmt::format("fetch checksum: unexpected status {}", fetched->response.status));
  }
  auto want = ParseChecksumHex(fetched->body);
  if (!want.ok()) return want.error();
  auto got = FileSHA256(file);
  if (!got.ok()) return core::Wrap("hash downloaded file", got.error());
  if (!core::EqualsIgnoringAsciiCase(*got, *want)) {
    return core::Error(fmt::format("checksum mismatch: got {}, want {}", *got, *want));
  }
  return core::Status::Ok();
}

core::Status Updater::InstallFromReleaseHost(const std::string& version) {
  // Logs and stores the labelled text in the status and resets the flags and progress. The
  // unlabelled error is what gets returned.
  auto fail = [this](const std::string& label, const core::Error& error) -> core::Status {
    const std::string text = fmt::format("{}: {}", label, error.message());
    logger_.Error(text);
    Update([&](UpdateStatus& s) {
      s.error = text;
      s.downloading = false;
      s.installing = false;
      s.download_progress = 0;
    });
    return error;
  };
  Update([](UpdateStatus& s) {
    s.downloading = true;
    s.error.clear();
    s.download_progress = 0;
  });
  logger_.Info(fmt::format("Downloading update: {}", version));
  events_.Emit(kEventDownloading, core::Json{{"version", version}});

  auto release = release_client_.Get(version, ctx_);
  if (!release.ok()) return fail("Version resolution failed", release.error());
  const ReleaseAsset* asset = PickUpdaterAsset(*release, options_.target.release_host_asset);
  if (asset == nullptr) {
    return fail("Asset resolution failed", core::Error(fmt::format("release {} has no asset \"{}\"",
                                                                   release->tag_name,
                                                                   options_.target.release_host_asset)));
  }
  logger_.Info(fmt::format("Downloading from: {}", asset->browser_download_url));
  auto archive = CreateTempFile("update-", ".zip");
  if (!archive.ok()) return fail("Failed to create temp file", archive.error());
  FileRemover remove_archive{*archive};
  {
    // The scope closes the archive before the checksum is read and the archive is extracted.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(archive->c_str(), "wb"), std::fclose);
    if (!file) return fail("Download failed", core::Error("save download: cannot open the file"));
    bool write_failed = false;
    std::int64_t received = 0;
    net::HttpClientRequest request;
    request.url = asset->browser_download_url;
    request.timeout = std::chrono::seconds(300);
    request.max_redirects = 10;
    request.max_response_bytes = 65536;
    request.body_sink = [&](std::string_view chunk) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
        write_failed = true;
        return false;
      }
      received += static_cast<std::int64_t>(chunk.size());
      // Progress is computed only for a known size: with size 2000 and 500 bytes received, it
      // reads 25.
      if (asset->size > 0) {
        const int progress = static_cast<int>(std::min<std::int64_t>(received * 100 / asset->size, 100));
        Update([&](UpdateStatus& s) { s.download_progress = progress; });
      }
      return true;
    };
    auto response = net::Do(request, ctx_);
    // Checked first, so a sink that stopped the transfer is reported as a write failure whatever
    // error the request then gives.
    if (write_failed) return fail("Download failed", core::Error("save download: write failed"));
    if (!response.ok()) return fail("Download failed", core::Wrap("download", response.error()));
    if (response->status != 200) {
      return fail("Download failed", core::Error(fmt::format("download failed with status: {}", response->status)));
    }
    if (std::fclose(file.release()) != 0) return fail("Download failed", core::Error("save download: close failed"));
  }
  logger_.Info("Verifying download checksum...");
  // The checksum is expected at the asset's address with ".sha256" appended.
  if (auto verified = VerifyChecksum(asset->browser_download_url + ".sha256", *archive); !verified.ok()) {
    return fail("Checksum verification failed", verified.error());
  }
  logger_.Info("Checksum OK");
  Update([](UpdateStatus& s) {
    s.downloading = false;
    s.installing = true;
  });
  logger_.Info("Installing update...");
  events_.Emit(kEventInstalling, core::Json{{"version", version}});
  logger_.Info("Extracting executable from archive...");
  // Extracts next to the archive, in its temporary folder.
  std::string temp_dir = platform::Utf8Path(platform::NativePath(*archive).parent_path());
  auto extracted = ExtractReleaseHostExecutable(*archive, options_.target, temp_dir);
  if (!extracted.ok()) return fail("Extraction failed", extracted.error());
  // Declared after the archive's remover, so it runs first. Both files are deleted on every later
  // return.
  FileRemover remove_extracted{*extracted};
  logger_.Info("Applying update to executable...");
  // An unreadable extraction must never be installed as an empty or cut-off executable.
  auto content = platform::DefaultFileSystem().ReadFile(*extracted);
  if (!content.ok()) return fail("Extraction failed", core::Wrap("read extracted executable", content.error()));
  // The bytes must begin with the target's magic prefix. Otherwise they are not written over the
  // executable.
  if (!content->starts_with(options_.target.magic)) {
    return fail("Extraction failed", core::Error(fmt::format("invalid {} executable in update", options_.target.kind)));
  }
  if (auto replaced = Replace(*content); !replaced.ok()) {
    // Failures whose message contains "rollback failed" are also logged on their own line before
    // the usual failure handling.
    if (replaced.error().message().find("rollback failed") != std::string::npos) {
      logger_.Error(fmt::format("Rollback failed: {}", replaced.error().message()));
    }
    return fail("Update failed", replaced.error());
  }
  logger_.Info("Update installed successfully. Application will restart.");
  Update([](UpdateStatus& s) {
    s.installing = false;
    s.download_progress = 100;
  });
  events_.Emit(kEventReady, core::Json{{"version", version},
                                       {"needsRestart", true},
                                       {"restartMessage", "The application will now restart to complete the update."}});
  return core::Status::Ok();
}

core::Result<std::vector<VersionOption>> Updater::ListBetaVersions(const std::shared_ptr<core::Context>& ctx) {
  std::vector<VersionOption> options;
  // The signed-feed path has no beta list, so it returns an empty vector rather than an error.
  if (!options_.feed_url.empty()) return options;
  auto releases = release_client_.List(ctx ? ctx : ctx_);
  if (!releases.ok()) return releases.error();
  std::vector<const HostRelease*> beta;
  for (const auto& r : *releases) {
    // Keeps published prereleases whose tag normalises as a semantic version; drafts and stable
    // releases are left out.
    if (!r.draft && r.prerelease && NormalizeSemver(r.tag_name).ok()) beta.push_back(&r);
  }
  // Sorted newest first by version, and stable_sort keeps the host's order among equal versions.
  std::stable_sort(beta.begin(), beta.end(), [](const HostRelease* a, const HostRelease* b) {
    auto order = CompareVersions(a->tag_name, b->tag_name);
    return order.ok() && *order > 0;
  });
  for (const auto* r : beta) options.push_back({WithoutV(r->tag_name), r->published_at, false});
  // Only the first, newest entry is marked as latest.
  if (!options.empty()) options.front().is_latest = true;
  return options;
}

// ---- restart -------------------------------------------------------------------

core::Status Updater::RestartApplication() {
  logger_.Info("Restarting application to apply update...");
  std::string executable = options_.executable_path;
  if (executable.empty()) {
    auto found = platform::ExecutablePath();
    if (!found.ok()) {
      logger_.Error(fmt::format("Failed to get executable path: {}", found.error().message()));
      return core::Wrap("failed to get executable path", found.error());
    }
    executable = *found;
  }
  std::error_code ec;
  // canonical resolves links and fails when the file does not exist.
  auto resolved = std::filesystem::canonical(platform::NativePath(executable), ec);
  if (ec) {
    logger_.Error(fmt::format("Failed to resolve executable path: {}", ec.message()));
    return core::Error("failed to resolve executable path: " + ec.message());
  }
  // A restart hook receives the resolved path and replaces the script entirely.
  if (options_.restart) return options_.restart(platform::Utf8Path(resolved), options_.restart_arguments);
  std::string dir = options_.temp_dir;
  if (dir.empty()) dir = platform::Utf8Path(std::filesystem::temp_directory_path(ec));
  // The script receives this process's id along with the resolved executable and the restart
  // arguments.
  auto script = platform::WriteRestartScript(dir, platform::Utf8Path(resolved), options_.restart_arguments,
                                             platform::CurrentProcessId());
  if (!script.ok()) {
    logger_.Error(fmt::format("Failed to create restart script: {}", script.error().message()));
    return core::Wrap("failed to create restart script", script.error());
  }
  logger_.Info(fmt::format("Created restart script: {}", script->path));
  if (auto launched = platform::LaunchRestartScript(*script); !launched.ok()) {
    logger_.Error(fmt::format("Failed to execute restart script: {}", launched.error().message()));
    // A script that could not be launched is deleted before the error is returned.
    platform::RemoveFile(script->path);
    return core::Wrap("failed to execute restart script", launched.error());
  }
  logger_.Info("Restart script launched successfully");
  return core::Status::Ok();
}

}  // namespace skelda::updater
