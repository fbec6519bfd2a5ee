// ReleaseNotes: the notes of the running version and of an offered version,
// from the release host, kept in memory for the run and in a small on-disk
// cache of record files under the data directory ("release-notes/v1").
//
// The cache refuses symbolic links in place of its folders, never reads a
// file that is not a regular file, holds at most 32 records and 64 MiB, and
// undoes every replacement, staging and deletion when a later step of a
// write fails. Lookups never fail as calls: problems become a result with
// lookup "failed" or "missing". Honours the release host's rate limits.
//
// Used by the App's release-notes methods and its relay of offered updates.
// Thread-safe: one mutex guards all state and the disk; only the request to
// the release host runs outside it, and a per-tag generation counter keeps a
// late answer from overwriting a newer one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "updater/release_client.h"
#include "updater/updater.h"

namespace skelda::updater {

struct ReleaseNotesResult {
  std::string version;
  std::string tag;
  std::string lookup = "missing";  // "missing", "unchecked", "published" or "failed"
  std::optional<ReleaseNote> note;
  bool saved = false;
  std::string release_url;
  std::optional<core::Time> retry_at;
};
core::Json ToJson(const ReleaseNotesResult& result);

// Cache limits.
inline constexpr std::size_t kMaxCacheFiles = 32;
inline constexpr std::uint64_t kMaxCacheBytes = 67108864;

// A link inside notes that the user asked to open, in normalised form; an
// error for anything but HTTP(S) with a host and without credentials.
core::Result<std::string> ReleaseNotesLink(std::string_view link);

class ReleaseNotes {
 public:
  // File operations the cache uses, replaceable by tests: move `from` over
  // `to` (replace and restore), and delete. Each answers 0 or an errno value.
  struct FileOps {
    std::function<int(const std::string& from, const std::string& to)> replace;
    std::function<int(const std::string& from, const std::string& to)> restore;
    std::function<int(const std::string& path)> remove;
  };

  ReleaseNotes(ReleaseHost host, std::string data_dir, const std::string& app_version,
               core::Clock& clock = core::SystemClock());

  ReleaseNotesResult Read(const std::string& version);
  ReleaseNotesResult Refresh(const std::shared_ptr<core::Context>& ctx, const std::string& version);
  ReleaseNotesResult RememberOffer(const UpdateInfo& info);

  const ReleaseClient& Client() const { return client_; }
  // The cache folder (whether or not it exists).
  std::string CacheDir() const;
  std::string RecordPath(const std::string& tag) const;
  void SetFileOps(FileOps ops);

 private:
  struct SessionNote {
    ReleaseNote note;
    bool saved = false;
  };
  struct RecordFile {
    std::string path;
    std::string tag;  // empty for a foreign file
    std::uint64_t size = 0;
    core::Time time{};
  };
  struct Backup {
    std::string bytes;
    unsigned mode = 0600;
  };

  ReleaseNotesResult Start(const std::string& version, std::string* tag) const;
  core::Status ValidateNote(const ReleaseNote& note, const std::string& tag) const;
  bool UsableCacheDirLocked(bool create) const;
  std::optional<ReleaseNote> ReadRecordLocked(const std::string& path, const std::string* tag) const;
  std::vector<RecordFile> RecordFilesLocked() const;
  bool ProtectedLocked(const std::string& tag, const std::string& writing) const;
  bool CanRetainLocked(const std::string& target, std::uint64_t size, const std::string& writing) const;
  bool WriteRecordLocked(const ReleaseNote& note);
  bool RestoreRecordLocked(const std::string& path, const std::optional<Backup>& backup);
  bool PruneLocked(const std::string& writing);
  void FallbackLocked(const std::string& tag, ReleaseNotesResult& result);

  ReleaseClient client_;
  const std::string data_dir_;
  const std::string repository_;
  std::string installed_tag_;
  core::Clock& clock_;

  std::mutex mu_;
  std::map<std::string, std::uint64_t> generations_;
  std::map<std::string, ReleaseNotesResult> results_;
  std::map<std::string, SessionNote> session_;
  std::string last_offered_tag_;
  FileOps ops_;
};

}  // namespace skelda::updater
