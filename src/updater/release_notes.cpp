#include "updater/release_notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/strings.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/linux/posix_io.h"

namespace skelda::updater {

namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool IsRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` (mode 0700) unless something is there already.
void MakeDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) ::mkdir(path.c_str(), 0700);
}

// Reads at most `limit` + 1 bytes of a regular file, never through a link.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit, unsigned* mode = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (mode != nullptr) *mode = st.st_mode & 0777;
  std::string content;
  char buffer[1 << 16];
  while (content.size() <= limit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// A new empty file "<dir>/<prefix>XXXXXX.tmp"; answers its path and open descriptor.
std::optional<std::pair<std::string, int>> TempFile(const std::string& dir, const std::string& prefix) {
  std::string path = dir + "/" + prefix + "XXXXXX.tmp";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return std::nullopt;
  return std::pair{path, fd};
}

int Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }
int Unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace

core::Json ToJson(const ReleaseNotesResult& r) {
  return core::Json{{"version", r.version},
                    {"tag", r.tag},
                    {"lookup", r.lookup},
                    {"note", r.note ? ToJson(*r.note) : core::Json()},
                    {"saved", r.saved},
                    {"releaseUrl", r.release_url},
                    {"retryAt", r.retry_at ? core::Json(core::FormatRFC3339Nano(*r.retry_at)) : core::Json()}};
}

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
  if (auto tag = NoteTag(app_version); tag.ok()) installed_tag_ = *tag;
  ops_.replace = Rename;
  ops_.restore = Rename;
  ops_.remove = Unlink;
}

void ReleaseNotes::SetFileOps(FileOps ops) {
  std::lock_guard lock(mu_);
  ops_ = std::move(ops);
}

std::string ReleaseNotes::CacheDir() const { return data_dir_ + "/release-notes/v1"; }

std::string ReleaseNotes::RecordPath(const std::string& tag) const {
  return CacheDir() + "/" + Sha256Hex(repository_ + "\n" + tag) + ".json";
}

ReleaseNotesResult ReleaseNotes::Start(const std::string& version, std::string* tag) const {
  ReleaseNotesResult result;
  result.version = core::TrimSpace(version);
  result.release_url = client_.NotesURL("");
  auto canonical = NoteTag(version);
  if (canonical.ok()) *tag = *canonical;
  return result;
}

core::Status ReleaseNotes::ValidateNote(const ReleaseNote& note, const std::string& tag) const {
  if (note.tag != tag || note.release_url != client_.NotesURL(tag) || note.fetched_at == core::Time{} ||
      note.body.size() > kMaxNoteBodyBytes || core::SanitizeUtf8(note.body) != note.body) {
    return core::Error("invalid cached release note");
  }
  return core::Status::Ok();
}

bool ReleaseNotes::UsableCacheDirLocked(bool create) const {
  if (data_dir_.empty()) return false;
  const std::string parent = data_dir_ + "/release-notes";
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    MakeDirectory(parent);
    if (IsRealDirectory(parent)) MakeDirectory(CacheDir());
  }
  return IsRealDirectory(parent) && IsRealDirectory(CacheDir());
}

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
  DIR* dir = ::opendir(CacheDir().c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.ends_with(".json")) continue;
    RecordFile file;
    file.path = CacheDir() + "/" + name;
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.time = core::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (auto note = ReadRecordLocked(file.path, nullptr); note && RecordPath(note->tag) == file.path) {
      file.tag = note->tag;
      file.time = note->fetched_at;
    }
    files.push_back(std::move(file));
  }
  ::closedir(dir);
  std::stable_sort(files.begin(), files.end(), [](const RecordFile& a, const RecordFile& b) {
    const bool a_record = !a.tag.empty(), b_record = !b.tag.empty();
    if (a_record != b_record) return !a_record;
    if (a.time != b.time) return a.time < b.time;
    return a.path < b.path;  // a fixed order between equal times
  });
  return files;
}

bool ReleaseNotes::ProtectedLocked(const std::string& tag, const std::string& writing) const {
  if (tag.empty()) return false;  // foreign files never are
  return tag == writing || tag == installed_tag_ || tag == last_offered_tag_;
}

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

bool ReleaseNotes::RestoreRecordLocked(const std::string& path, const std::optional<Backup>& backup) {
  if (!backup) {
    int err = ops_.remove(path);
    return err == 0 || err == ENOENT;
  }
  auto temp = TempFile(CacheDir(), ".release-notes-rollback-");
  if (!temp) return false;
  auto& [temp_path, fd] = *temp;
  bool ok = platform::WriteAll(fd, backup->bytes) && ::fchmod(fd, backup->mode) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ops_.restore(temp_path, path) == 0;
  if (!ok) ::unlink(temp_path.c_str());
  return ok;
}

bool ReleaseNotes::PruneLocked(const std::string& writing) {
  auto files = RecordFilesLocked();
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  std::vector<std::pair<std::string, Backup>> doomed;           // records to delete, with backups
  std::vector<std::pair<std::string, std::string>> staged;      // foreign file -> staging name
  auto unstage = [&] {
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) ::rename(it->second.c_str(), it->first.c_str());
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
      auto temp = TempFile(CacheDir(), ".release-notes-prune-");
      if (!temp) {
        unstage();
        return false;
      }
      ::close(temp->second);
      ::unlink(temp->first.c_str());
      if (::rename(victim->path.c_str(), temp->first.c_str()) != 0) {
        unstage();
        return false;
      }
      staged.emplace_back(victim->path, temp->first);
    }
    total -= victim->size;
    files.erase(victim);
  }
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    if (ops_.remove(doomed[i].first) != 0) {
      for (std::size_t j = i; j-- > 0;) RestoreRecordLocked(doomed[j].first, doomed[j].second);
      unstage();
      return false;
    }
  }
  for (const auto& [original, staging] : staged) ::unlink(staging.c_str());
  return true;
}

bool ReleaseNotes::WriteRecordLocked(const ReleaseNote& note) {
  if (!ValidateNote(note, note.tag).ok()) return false;
  const std::string record =
      core::Json{{"schema", 1}, {"repository", repository_}, {"note", ToJson(note)}}.dump();
  if (record.size() > kMaxReleaseResponseBytes) return false;
  if (!UsableCacheDirLocked(true)) return false;
  const std::string path = RecordPath(note.tag);
  if (!CanRetainLocked(path, record.size(), note.tag)) return false;
  std::optional<Backup> backup;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    Backup existing;
    auto bytes = S_ISREG(st.st_mode) ? ReadRegularFile(path, kMaxReleaseResponseBytes, &existing.mode) : std::nullopt;
    if (!bytes || bytes->size() > kMaxReleaseResponseBytes) return false;  // cannot back up release note record
    existing.bytes = std::move(*bytes);
    backup = std::move(existing);
  }
  auto temp = TempFile(CacheDir(), ".release-notes-");
  if (!temp) return false;
  auto& [temp_path, fd] = *temp;
  bool ok = ::fchmod(fd, 0600) == 0 && platform::WriteAll(fd, record) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  bool saved = false;
  if (ok) {
    if (ops_.replace(temp_path, path) != 0) {
      RestoreRecordLocked(path, backup);
    } else if (!PruneLocked(note.tag)) {
      RestoreRecordLocked(path, backup);
    } else {
      saved = true;
    }
  }
  ::unlink(temp_path.c_str());
  return saved;
}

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
    if (auto stored = results_.find(tag); stored != results_.end() && stored->second.lookup == "failed" &&
                                          stored->second.retry_at && *stored->second.retry_at > clock_.Now()) {
      ReleaseNotesResult again = stored->second;
      again.version = result.version;
      return again;
    }
    generation = ++generations_[tag];
  }
  NotesFetchError failure;
  auto fetched = client_.GetReleaseNotes(ctx, tag, &failure);
  std::lock_guard lock(mu_);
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
  result.saved = WriteRecordLocked(*fetched);
  session_[tag] = {*fetched, result.saved};
  results_[tag] = result;
  return result;
}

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
  ++generations_[tag];
  result.saved = WriteRecordLocked(note);
  session_[tag] = {note, result.saved};
  results_[tag] = result;
  return result;
}

}  // namespace skelda::updater
