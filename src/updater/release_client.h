// ReleaseClient: the release host's API (GitHub's REST form) for the list of
// releases, one release's notes, and the rules that pick a release for a
// channel.
//
// Used by the Updater when no signed feed address is built in, and by the
// release-notes cache. Every request is bound to a Context and goes through
// net::HttpClient with a 30-second time-out and a redirect rule that keeps
// the first request's scheme and host. Thread-safe (no mutable state).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http_client.h"

namespace skelda::updater {

// Where the releases live: API base and web origin (HTTPS origins), owner and repository.
struct ReleaseHost {
  std::string api_base;
  std::string web_origin;
  std::string owner;
  std::string repo = "Halden";

  // owner + "/" + repo.
  std::string Repository() const { return owner + "/" + repo; }
};

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::int64_t size = 0;
};

struct HostRelease {
  std::string tag_name;
  std::string name;
  std::string body;
  bool draft = false;
  bool prerelease = false;
  std::optional<core::Time> published_at;
  std::string html_url;
  std::vector<ReleaseAsset> assets;
};

// One release's notes as the release-notes cache keeps them.
struct ReleaseNote {
  std::string tag;
  std::string name;
  std::string body;
  std::optional<core::Time> published_at;
  std::string release_url;
  core::Time fetched_at{};
};
core::Json ToJson(const ReleaseNote& note);
// Reads a note written by ToJson; an error for anything else.
core::Result<ReleaseNote> ReleaseNoteFromJson(const core::Json& json);

// How a notes request ended when it gave no note.
struct NotesFetchError {
  bool not_found = false;  // "published release not found" (404)
  int status_code = 0;     // 0 when there was no response
  std::optional<core::Time> retry_at;
  std::string cause;
  // "release notes fetch failed (status %d): %v", or the 404 text.
  std::string Text() const;
};

// Largest release-host response and note body.
inline constexpr std::size_t kMaxReleaseResponseBytes = 8388608;
inline constexpr std::size_t kMaxNoteBodyBytes = 1048576;

// "v" + the version without one leading "v", when that is a valid semantic
// version with exactly three core numbers; otherwise an error
// ("release notes require a full semantic version").
core::Result<std::string> NoteTag(std::string_view version);

// The earliest time at which asking again makes sense, from Retry-After and
// the X-RateLimit headers of a 403 or 429 answer; nullopt when none.
std::optional<core::Time> NotesRetryAt(const net::HttpClientResponse& response, core::Time now);

// The newest release for "stable" (no pre-releases) or "beta", skipping drafts
// and tags that are not versions; error "no matching release found".
core::Result<HostRelease> LatestFromList(const std::vector<HostRelease>& releases, const std::string& channel);
// The first non-draft release whose normalised tag equals the normalised version.
core::Result<HostRelease> GetFromList(const std::vector<HostRelease>& releases, const std::string& version);
// The asset with exactly this name, or nullptr.
const ReleaseAsset* PickUpdaterAsset(const HostRelease& release, const std::string& name);

class ReleaseClient {
 public:
  ReleaseClient(ReleaseHost host, core::Clock& clock);

  const ReleaseHost& Host() const { return host_; }

  // First page (at most 100) of releases.
  core::Result<std::vector<HostRelease>> List(const std::shared_ptr<core::Context>& ctx) const;
  core::Result<HostRelease> Latest(const std::string& channel, const std::shared_ptr<core::Context>& ctx) const;
  core::Result<HostRelease> Get(const std::string& version, const std::shared_ptr<core::Context>& ctx) const;

  // The web page of a tag's notes, or of the release list when `tag` is empty.
  std::string NotesURL(const std::string& tag) const;
  // The published release of a canonical tag as a note.
  core::Result<ReleaseNote> GetReleaseNotes(const std::shared_ptr<core::Context>& ctx, const std::string& tag,
                                            NotesFetchError* failure) const;
  // Parses a release answer for `tag` (`parseNote`).
  core::Result<ReleaseNote> ParseNote(std::string_view body, const std::string& tag) const;

 private:
  net::HttpClientRequest Request(const std::string& url) const;

  ReleaseHost host_;
  core::Clock& clock_;
};

}  // namespace skelda::updater
