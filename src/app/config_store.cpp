/*
 * Keeps the configuration as an immutable shared snapshot and serialises every change to it. Load,
 * Update, SaveFromPage and ReadSerialised all hold writer_mutex_, so their read-modify-write steps
 * never interleave. SaveLocked runs a fixed order: normalisation, the registered checks,
 * serialisation, the file write, Publish, the appliers and then the after-save observers. Hook
 * lists are copied under hooks_mutex_ and called after it is released, and readers only ever see a
 * whole record through Current(). Update remembers up to eight replaced remote IDs, so a page
 * saving a stale copy cannot undo a remote ID change.
 */
#include "app/config_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/random.h"
#include "platform/file_system.h"

namespace skelda::app {

namespace {

constexpr const char* kRemoteIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr const char* kNotLoaded = "configuration is not loaded";
// How many replaced remote IDs a page's save is checked against.
constexpr std::size_t kReplacedRemoteIdsKept = 8;

// Four symbols drawn uniformly from the alphabet with the secure random source.
std::string GenerateRemoteID() {
  std::string id;
  // RandomBelow(36) matches the 36-symbol alphabet, which gives 36^4 = 1,679,616 possible IDs.
  for (int i = 0; i < 4; ++i) id += kRemoteIdAlphabet[core::RandomBelow(36)];
  return id;
}

}  // namespace

// Nothing is published until Load runs. Until then Current() is null and Update fails with
// kNotLoaded.
ConfigStore::ConfigStore(std::string path, core::Logger& log) : path_(std::move(path)), log_(log) {}

void ConfigStore::AddObserver(Observer observer) {
  std::lock_guard lock(hooks_mutex_);
  observers_.push_back(std::move(observer));
}

void ConfigStore::AddCheck(Check check) {
  std::lock_guard lock(hooks_mutex_);
  checks_.push_back(std::move(check));
}

void ConfigStore::AddApplier(Applier applier) {
  std::lock_guard lock(hooks_mutex_);
  appliers_.push_back(std::move(applier));
}

void ConfigStore::AddAfterSave(Observer observer) {
  std::lock_guard lock(hooks_mutex_);
  after_save_.push_back(std::move(observer));
}

ConfigStore::Snapshot ConfigStore::Current() const {
  std::shared_lock lock(snapshot_mutex_);
  return current_;
}

// Observers run before the swap, so an observer that calls Current() still sees the previous
// record.
void ConfigStore::Publish(config::Config record) {
  std::vector<Observer> observers;
  {
    std::lock_guard lock(hooks_mutex_);
    observers = observers_;
  }
  for (const auto& observe : observers) observe(record);
  auto published = std::make_shared<const config::Config>(std::move(record));
  std::unique_lock lock(snapshot_mutex_);
  current_ = std::move(published);
}

void ConfigStore::Load() {
  std::lock_guard writer(writer_mutex_);
  auto loaded = config::LoadConfig(path_);
  config::Config current;
  bool may_write = true;  // false while an unreadable file could not be kept aside
  if (loaded.ok()) {
    log_.Info("Configuration loaded successfully");
    current = std::move(loaded).value();
  } else {
    log_.Error(fmt::format("Failed to load configuration: {}", loaded.error().message()));
    // A file that exists but cannot be used is kept aside, never overwritten.
    auto exists = platform::DefaultFileSystem().Exists(path_);
    // The file is moved aside only when it exists and ReadConfigFile also fails on it. If the move
    // fails, writes stay disabled for this load, so the defaults never replace the file.
    if (exists.ok() && *exists && !config::ReadConfigFile(path_).ok()) {
      auto moved = config::MoveBrokenConfigAside(path_);
      if (moved.ok()) {
        log_.Warning(fmt::format("⚠️  The unreadable configuration was kept as {}", *moved));
      } else {
        log_.Error(fmt::format("Failed to keep the unreadable configuration aside: {}", moved.error().message()));
        may_write = false;
      }
    }
    current = config::CreateDefaultConfig();
  }
  // Published before the remote ID step, so the loaded record is visible even if saving the
  // generated ID fails.
  Publish(current);
  // A configuration that already has a remote ID is never rewritten by Load.
  if (config::IsRemoteIdSet(current.remote_id)) return;
  current.remote_id = GenerateRemoteID();
  log_.Info(fmt::format("Generated Remote ID: {}", current.remote_id));
  // This error stands in when writing is disabled, so the log still explains why the generated ID
  // was not saved.
  core::Status saved = core::Error("the unreadable config file is in the way");
  if (may_write) {
    auto result = SaveLocked(current, OnWriteFailure::kKeepInMemory);
    saved = result.ok() ? core::Status::Ok() : core::Status(result.error());
  }
  if (!saved.ok()) {
    log_.Error(fmt::format("Failed to save generated Remote ID: {}", saved.error().message()));
    // SaveLocked can fail before it publishes, for example in a check, or may never have run.
    // Publishing here keeps the generated ID in memory either way.
    Publish(current);
  }
}

core::Result<config::Config> ConfigStore::Update(const Change& change, OnWriteFailure on_failure) {
  std::lock_guard writer(writer_mutex_);
  auto current = Current();
  if (!current) return core::Error(kNotLoaded);
  config::Config record = *current;
  // An error aborts the update. A false result means nothing changed, and the current record comes
  // back without a write.
  auto changed = change(record);
  if (!changed.ok()) return changed.error();
  if (!*changed) return record;
  if (record.remote_id != current->remote_id) {
    // Acts as a first-in, first-out list: the ninth replacement drops the oldest remembered ID.
    if (replaced_remote_ids_.size() == kReplacedRemoteIdsKept) replaced_remote_ids_.erase(replaced_remote_ids_.begin());
    replaced_remote_ids_.push_back(current->remote_id);
  }
  return SaveLocked(std::move(record), on_failure);
}

core::Status ConfigStore::SaveFromPage(const std::optional<config::Config>& given) {
  if (!given) return core::Error("configuration is required");
  std::lock_guard writer(writer_mutex_);
  auto current = Current();
  config::Config record = *given;
  if (current) {
    // What only the backend records is kept from the stored record.
    record.dismissed_notices = current->dismissed_notices;
    record.party_settings.client_id = current->party_settings.client_id;
    record.party_settings.party_code = current->party_settings.party_code;
    // For example, Update changes the ID from A to B while the page still holds A. When the page
    // saves with A, A is in the list, so the record keeps B.
    if (std::find(replaced_remote_ids_.begin(), replaced_remote_ids_.end(), record.remote_id) !=
        replaced_remote_ids_.end()) {
      record.remote_id = current->remote_id;  // the page's copy predates the change
    }
    // An ID outside the list counts as the user's own choice. Clearing the list means later saves
    // are no longer corrected against the old IDs.
    if (record.remote_id != current->remote_id) replaced_remote_ids_.clear();  // the user chose another
  }
  // With kDiscard, a failed write leaves the previous snapshot published.
  auto saved = SaveLocked(std::move(record), OnWriteFailure::kDiscard);
  if (!saved.ok()) return saved.error();
  return core::Status::Ok();
}

core::Result<config::Config> ConfigStore::SaveLocked(config::Config record, OnWriteFailure on_failure) {
  std::vector<Check> checks;
  std::vector<Applier> appliers;
  std::vector<Observer> after_save;
  {
    std::lock_guard lock(hooks_mutex_);
    checks = checks_;
    appliers = appliers_;
    after_save = after_save_;
  }
  if (auto normalized = config::NormalizeAutoScreenshot(record.auto_screenshot); !normalized.ok()) {
    return normalized.error();
  }
  for (const auto& check : checks) {
    if (auto checked = check(record); !checked.ok()) return checked.error();
  }
  auto serialized = config::Serialize(record);
  if (!serialized.ok()) {
    log_.Error(fmt::format("Failed to marshal configuration: {}", serialized.error().message()));
    if (on_failure == OnWriteFailure::kKeepInMemory) Publish(record);
    return serialized.error();
  }
  if (auto written = config::WriteConfigFile(path_, *serialized); !written.ok()) {
    log_.Error(fmt::format("Failed to write config file: {}", written.error().message()));
    if (on_failure == OnWriteFailure::kKeepInMemory) Publish(record);
    return written.error();
  }
  // If an applier fails, its error is returned after the file is written and published. The
  // remaining appliers, the success log and the after-save observers are then skipped.
  Publish(record);
  for (const auto& apply : appliers) {
    if (auto applied = apply(record); !applied.ok()) return applied.error();
  }
  log_.Info("Configuration saved successfully");
  for (const auto& observe : after_save) observe(record);
  return record;
}

void ConfigStore::ReadSerialised(const std::function<void(const config::Config&)>& read) {
  std::lock_guard writer(writer_mutex_);
  auto current = Current();
  // Runs while holding the writer lock, so no save replaces the snapshot during the read. Before
  // Load it reads a default configuration.
  read(current ? *current : config::CreateDefaultConfig());
}

void ConfigStore::Bind(bridge::Registry& r) {
  r.Bind("GetConfig", [this](const core::Json&) -> core::Result<core::Json> {
    auto current = Current();
    if (!current) return core::Json(nullptr);
    return config::ToJson(*current);
  });
  r.Bind("SaveConfig", [this](const core::Json& args) -> core::Result<core::Json> {
    // A missing or null argument reaches SaveFromPage as nullopt and is refused with
    // "configuration is required".
    core::Json given = args.empty() ? core::Json(nullptr) : args[0];
    if (given.is_null()) return bridge::Reply(SaveFromPage(std::nullopt));
    // The page's JSON is merged over ZeroConfig and not over the stored record. Fields the page
    // leaves out therefore take zero values, except those SaveFromPage restores from the stored
    // record.
    auto record = config::MergeJson(given, config::ZeroConfig());
    if (!record.ok()) return core::Wrap("invalid configuration", record.error());
    return bridge::Reply(SaveFromPage(*record));
  });
}

}  // namespace skelda::app
