/*
 * Keeps release notes per version tag in two places: in memory as a session note plus the last
 * lookup result, and on disk as JSON records under data_dir/release-notes/v1, each named by a
 * SHA-256 of the repository and tag. Read answers only from memory or disk, while Refresh fetches
 * through ReleaseClient and RememberOffer stores a note built from an update offer. Writing checks
 * the cache limits, replaces the record through a temp file and prunes the oldest unprotected
 * files, putting the old record back if pruning fails. Shared state is guarded by mu_, and the
 * *Locked methods are called with it held.
 */
#include "updater/release_notes.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <filesystem>

#include "core/strings.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/file_system.h"
#include "platform/private_files.h"

namespace skelda::updater {

namespace {

// Produces the lower-case hex of the digest's `size` bytes, which is 64 characters for SHA-256.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

using platform::CreatePrivateFolder;
using platform::IsRealFolder;
using platform::ReadRegularFile;

}  // namespace

// A missing note and a missing retry time are written as JSON null.
core::Json ToJson(const ReleaseNotesResult& r) {
  return core::Json{{"version", r.version},
                    {"tag", r.tag},
                    {"lookup", r.lookup},
                    {"note", r.note ? ToJson(*r.note) : core::Json()},
                    {"saved", r.saved},
                    {"releaseUrl", r.release_url},
                    {"retryAt", r.retry_at ? core::Json(core::FormatRFC3339Nano(*r.retry_at)) : core::Json()}};
}

// Backslashes, ASCII controls, DEL and UTF-8-encoded C1 controls (0xC2 followed by 0x80–0x9F) are
// refused anywhere in the text before parsing.
core::Result<std::string> ReleaseNotesLink(std::string_view link) {
  for (std::size_t i = 0; i < link.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(link[i]);
    bool c1 = c == 0xC2 && i + 1 < link.size() && static_cast<unsigned char>(link[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(link[i + 1]) <= 0x9F;
    if (c == '\\' || c < 0x20 || c == 0x7F || c1) return core::Error("invalid release notes link");
  }
  const core::Error refused("release notes links must be HTTP or HTTPS without credentials");
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return refused;
  const std::string scheme = core::AsciiLower(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->host().empty() ||
      parsed->has_userinfo()) {
    return refused;
  }
  boost::urls::url normalised(*parsed);
  normalised.normalize_scheme();
  return std::string(normalised.buffer());
}

ReleaseNotes::ReleaseNotes(ReleaseHost host, std::string data_dir, const std::string& app_version, core::Clock& clock)
    : client_(std::move(host), clock),
      data_dir_(std::move(data_dir)),
      repository_(client_.Host().Repository()),
      clock_(clock) {
  // installed_tag_ stays empty when app_version is not a full semantic version, so no tag is then
  // protected as the installed one.
  if (auto tag = NoteTag(app_version); tag.ok()) installed_tag_ = *tag;
  // File operations default to platform renames and removal, and SetFileOps can replace them under
  // the lock.
  ops_.replace = platform::RenameReplacing;
  ops_.restore = platform::RenameReplacing;
  ops_.remove = platform::RemoveFile;
}

void ReleaseNotes::SetFileOps(FileOps ops) {
  std::lock_guard lock(mu_);
  ops_ = std::move(ops);
}

std::string ReleaseNotes::CacheDir() const { return data_dir_ + "/release-notes/v1"; }

std::string ReleaseNotes::RecordPath(const std::string& tag) const {
  // The repository is hashed together with the tag, so the same tag from another repository maps
  // to a different file. The newline keeps the two parts apart.
  return CacheDir() + "/" + Sha256Hex(repository_ + "\n" + tag) + ".json";
}

// `tag` is set only when the version is a full semantic version, so callers test it for empty.
// release_url starts as the release list page.
ReleaseNotesResult ReleaseNotes::Start(const std::string& version, std::string* tag) const {
  ReleaseNotesResult result;
  result.version = core::TrimSpace(version);
  result.release_url = client_.NotesURL("");
  auto canonical = NoteTag(version);
  if (canonical.ok()) *tag = *canonical;
  return result;
}

// A note must carry the expected tag, exactly NotesURL(tag) as its URL, a fetched time other than
// the default, and a body within the limit that is valid UTF-8.
core::Status ReleaseNotes::ValidateNote(const ReleaseNote& note, const std::string& tag) const {
  if (note.tag != tag || note.release_url != client_.NotesURL(tag) || note.fetched_at == core::Time{} ||
      note.body.size() > kMaxNoteBodyBytes || core::SanitizeUtf8(note.body) != note.body) {
    return core::Error("invalid cached release note");
  }
  return core::Status::Ok();
}

// With `create`, data_dir is created (errors are ignored), then the private parent folder, and the
// cache folder only if the parent is a real folder. The final check alone decides the result, so
// any failure shows up as false.
bool ReleaseNotes::UsableCacheDirLocked(bool create) const {
  if (data_dir_.empty()) return false;
  const std::string parent = data_dir_ + "/release-notes";
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(platform::NativePath(data_dir_), ec);
    CreatePrivateFolder(parent);
    if (IsRealFolder(parent)) CreatePrivateFolder(CacheDir());
  }
  return IsRealFolder(parent) && IsRealFolder(CacheDir());
}

// A read, size, UTF-8, JSON, schema, repository or note failure gives nullopt, so damaged or
// foreign records behave as absent. With `tag` null, the note is checked against its own tag.
std::optional<ReleaseNote> ReleaseNotes::ReadRecordLocked(const std::string& path, const std::string* tag) const {
  auto content = ReadRegularFile(path, kMaxReleaseResponseBytes);
  if (!content || content->size() > kMaxReleaseResponseBytes || core::SanitizeUtf8(*content) != *content) {
    return std::nullopt;
  }
  core::Json record = core::Json::parse(*content, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  auto schema = record.find("schema");
  auto repository = record.find("repository");
  auto note_json = record.find("note");
  if (schema == record.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
      repository == record.end() || !repository->is_string() || repository->get<std::string>() != repository_ ||
      note_json == record.end()) {
    return std::nullopt;
  }
  auto note = ReleaseNoteFromJson(*note_json);
  if (!note.ok()) return std::nullopt;
  const std::string& expected = tag != nullptr ? *tag : note->tag;
  if (!ValidateNote(*note, expected).ok()) return std::nullopt;
  return std::move(note).value();
}

std::vector<ReleaseNotes::RecordFile> ReleaseNotes::RecordFilesLocked() const {
  std::vector<RecordFile> files;
  for (const auto& entry : platform::ListRegularFiles(CacheDir())) {
    if (!entry.name.ends_with(".json")) continue;
    RecordFile file;
    file.path = CacheDir() + "/" + entry.name;
    file.size = entry.size;
    file.time = entry.modified;
    // A file counts as a record only if it decodes and its name equals RecordPath of its own tag.
    // Its age then comes from fetched_at rather than the file's modified time.
    if (auto note = ReadRecordLocked(file.path, nullptr); note && RecordPath(note->tag) == file.path) {
      file.tag = note->tag;
      file.time = note->fetched_at;
    }
    files.push_back(std::move(file));
  }
  // Non-records sort first, then the oldest time, then the path, so pruning removes foreign files
  // before old notes.
  std::stable_sort(files.begin(), files.end(), [](const RecordFile& a, const RecordFile& b) {
    const bool a_record = !a.tag.empty(), b_record = !b.tag.empty();
    if (a_record != b_record) return !a_record;
    if (a.time != b.time) return a.time < b.time;
    return a.path < b.path;  // a fixed order between equal times
  });
  return files;
}

// The tag being written, the installed tag and the last offered tag are never pruned.
bool ReleaseNotes::ProtectedLocked(const std::string& tag, const std::string& writing) const {
  if (tag.empty()) return false;  // foreign files never are
  return tag == writing || tag == installed_tag_ || tag == last_offered_tag_;
}

// Counts the new record plus every other file, with the target counted once at its new size. It
// then walks the list oldest first and drops unprotected files until both limits hold. If only
// protected files are left over the limit, the answer is false and nothing is written.
bool ReleaseNotes::CanRetainLocked(const std::string& target, std::uint64_t size, const std::string& writing) const {
  auto files = RecordFilesLocked();
  std::size_t count = 1;
  std::uint64_t total = size;
  for (const auto& f : files) {
    if (f.path == target) continue;
    ++count;
    total += f.size;
  }
  for (const auto& f : files) {
    if (count <= kMaxCacheFiles && total <= kMaxCacheBytes) return true;
    if (f.path == target || ProtectedLocked(f.tag, writing)) continue;
    --count;
    total -= f.size;
  }
  return count <= kMaxCacheFiles && total <= kMaxCacheBytes;
}

// Without a backup the record did not exist before, so removing it restores the earlier state, and
// a file already missing counts as done. With a backup, its bytes and mode go to a temp file that
// is renamed over the path.
bool ReleaseNotes::RestoreRecordLocked(const std::string& path, const std::optional<Backup>& backup) {
  if (!backup) {
    int err = ops_.remove(path);
    return err == 0 || err == ENOENT;
  }
  auto temp = platform::WriteUniqueFile(CacheDir(), ".release-notes-rollback-", ".tmp", backup->bytes, backup->mode);
  if (!temp.ok()) return false;
  if (ops_.restore(*temp, path) == 0) return true;
  platform::RemoveFile(*temp);
  return false;
}

// Removals are planned oldest first until both limits hold. Records are backed up in memory and
// deleted only at the end, while foreign files are moved aside at once. Any failure renames the
// moved files back in reverse order and returns false.
bool ReleaseNotes::PruneLocked(const std::string& writing) {
  auto files = RecordFilesLocked();
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  std::vector<std::pair<std::string, Backup>> doomed;           // records to delete, with backups
  std::vector<std::pair<std::string, std::string>> staged;      // foreign file -> staging name
  auto unstage = [&] {
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) platform::RenameReplacing(it->second, it->first);
  };
  while (files.size() > kMaxCacheFiles || total > kMaxCacheBytes) {
    auto victim = std::find_if(files.begin(), files.end(),
                               [&](const RecordFile& f) { return !ProtectedLocked(f.tag, writing); });
    if (victim == files.end()) {
      unstage();
      return false;
    }
    if (!victim->tag.empty()) {
      Backup backup;
      auto bytes = ReadRegularFile(victim->path, kMaxReleaseResponseBytes, &backup.mode);
      if (!bytes || bytes->size() > kMaxReleaseResponseBytes) {
        unstage();
        return false;
      }
      backup.bytes = std::move(*bytes);
      doomed.emplace_back(victim->path, std::move(backup));
    } else {
      auto temp = platform::CreateUniqueFile(CacheDir(), ".release-notes-prune-", ".tmp");
      if (!temp.ok()) {
        unstage();
        return false;
      }
      // The unique file is needed only for its name, so it is removed and the rename can take that
      // name.
      platform::RemoveFile(*temp);
      if (platform::RenameReplacing(victim->path, *temp) != 0) {
        unstage();
        return false;
      }
      staged.emplace_back(victim->path, *temp);
    }
    total -= victim->size;
    files.erase(victim);
  }
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    if (ops_.remove(doomed[i].first) != 0) {
      // j counts down from i-1 to 0, restoring only the records already deleted, newest first.
      for (std::size_t j = i; j-- > 0;) RestoreRecordLocked(doomed[j].first, doomed[j].second);
      unstage();
      return false;
    }
  }
  // Moved-aside foreign files are deleted only after every record deletion has succeeded.
  for (const auto& [original, staging] : staged) platform::RemoveFile(staging);
  return true;
}

bool ReleaseNotes::WriteRecordLocked(const ReleaseNote& note) {
  // Validation, size and retention are all checked before anything on disk changes.
  if (!ValidateNote(note, note.tag).ok()) return false;
  const std::string record =
      core::Json{{"schema", 1}, {"repository", repository_}, {"note", ToJson(note)}}.dump();
  if (record.size() > kMaxReleaseResponseBytes) return false;
  if (!UsableCacheDirLocked(true)) return false;
  const std::string path = RecordPath(note.tag);
  if (!CanRetainLocked(path, record.size(), note.tag)) return false;
  std::optional<Backup> backup;
  // If the existence check fails, the record is treated as present. A backup is then still
  // required, and a failed read stops the write.
  if (auto exists = platform::DefaultFileSystem().Exists(path); !exists.ok() || *exists) {
    Backup existing;
    auto bytes = ReadRegularFile(path, kMaxReleaseResponseBytes, &existing.mode);
    if (!bytes || bytes->size() > kMaxReleaseResponseBytes) return false;  // cannot back up release note record
    existing.bytes = std::move(*bytes);
    backup = std::move(existing);
  }
  // The record is first written in full to a temp file with mode 0600, and only then replaces the
  // path.
  auto temp = platform::WriteUniqueFile(CacheDir(), ".release-notes-", ".tmp", record, 0600);
  if (!temp.ok()) return false;
  bool saved = false;
  // If the replace or the prune fails, the previous record, or its absence, is restored.
  if (ops_.replace(*temp, path) != 0 || !PruneLocked(note.tag)) {
    RestoreRecordLocked(path, backup);
  } else {
    saved = true;
  }
  // The temp file is removed in every case, whether or not the rename used it.
  platform::RemoveFile(*temp);
  return saved;
}

// The session copy wins over the disk. A disk hit is saved in session_ as saved, so later calls
// skip the file. When nothing is found, `result` is left unchanged.
void ReleaseNotes::FallbackLocked(const std::string& tag, ReleaseNotesResult& result) {
  if (auto it = session_.find(tag); it != session_.end()) {
    result.note = it->second.note;
    result.saved = it->second.saved;
    return;
  }
  if (!UsableCacheDirLocked(false)) return;
  if (auto note = ReadRecordLocked(RecordPath(tag), &tag)) {
    result.note = *note;
    result.saved = true;
    session_[tag] = {*note, true};
  }
}

// Never contacts the host. lookup "unchecked" marks a note that came only from memory or disk.
ReleaseNotesResult ReleaseNotes::Read(const std::string& version) {
  std::string tag;
  ReleaseNotesResult result = Start(version, &tag);
  if (tag.empty()) return result;
  result.tag = tag;
  result.lookup = "unchecked";
  result.release_url = client_.NotesURL(tag);
  std::lock_guard lock(mu_);
  FallbackLocked(tag, result);
  return result;
}

ReleaseNotesResult ReleaseNotes::Refresh(const std::shared_ptr<core::Context>& ctx, const std::string& version) {
  std::string tag;
  ReleaseNotesResult result = Start(version, &tag);
  if (tag.empty()) return result;
  result.tag = tag;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // A stored failure whose retry time is still ahead is returned again without making a request.
    if (auto stored = results_.find(tag); stored != results_.end() && stored->second.lookup == "failed" &&
                                          stored->second.retry_at && *stored->second.retry_at > clock_.Now()) {
      ReleaseNotesResult again = stored->second;
      again.version = result.version;
      return again;
    }
    // Each Refresh or RememberOffer for the tag bumps this counter, so after the unlocked fetch a
    // changed value shows that newer work has run.
    generation = ++generations_[tag];
  }
  NotesFetchError failure;
  // The fetch runs without the lock, so other calls are not held up during the request.
  auto fetched = client_.GetReleaseNotes(ctx, tag, &failure);
  std::lock_guard lock(mu_);
  // A stale fetch gives way to the stored result. If there is none, it reports "failed" with any
  // cached note.
  if (generations_[tag] != generation) {
    if (auto stored = results_.find(tag); stored != results_.end()) {
      ReleaseNotesResult newer = stored->second;
      newer.version = result.version;
      return newer;
    }
    result.lookup = "failed";
    result.release_url = client_.NotesURL(tag);
    FallbackLocked(tag, result);
    return result;
  }
  if (!fetched.ok()) {
    // A 404 gives "missing" with the release list URL. Other failures give "failed" with the retry
    // time. Both fall back to a cached note.
    if (failure.not_found) {
      result.lookup = "missing";
      result.release_url = client_.NotesURL("");
    } else {
      result.lookup = "failed";
      result.release_url = client_.NotesURL(tag);
      result.retry_at = failure.retry_at;
    }
    FallbackLocked(tag, result);
    results_[tag] = result;
    return result;
  }
  result.lookup = "published";
  result.release_url = client_.NotesURL(tag);
  result.note = *fetched;
  // `saved` reports whether the disk write succeeded. The note is kept in session_ either way.
  result.saved = WriteRecordLocked(*fetched);
  session_[tag] = {*fetched, result.saved};
  results_[tag] = result;
  return result;
}

// The offer's note is accepted only when ValidateNote passes, which requires the offer's
// release_url to equal NotesURL(tag) and its body to fit the limit. The tag then becomes
// last_offered_tag_, which protects it from pruning.
ReleaseNotesResult ReleaseNotes::RememberOffer(const UpdateInfo& info) {
  std::string tag;
  ReleaseNotesResult result = Start(info.version, &tag);
  if (tag.empty()) {
    result.lookup = "failed";
    return result;
  }
  result.tag = tag;
  result.release_url = client_.NotesURL(tag);
  ReleaseNote note;
  note.tag = tag;
  note.name = info.release_name;
  note.body = info.release_body;
  note.published_at = info.release_date;
  note.release_url = info.release_url;
  note.fetched_at = clock_.Now();
  std::lock_guard lock(mu_);
  if (!ValidateNote(note, tag).ok()) {
    result.lookup = "failed";
    FallbackLocked(tag, result);
    return result;
  }
  result.lookup = "published";
  result.note = note;
  last_offered_tag_ = tag;
  // Bumping the generation makes a Refresh for this tag that is still in flight give way to this
  // result.
  ++generations_[tag];
  result.saved = WriteRecordLocked(note);
  session_[tag] = {note, result.saved};
  results_[tag] = result;
  return result;
}

}  // namespace skelda::updater
