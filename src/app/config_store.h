// ConfigStore: the one way to read and change the configuration record
// (config.json in the data directory).
//
// Every change goes through Update: under one serialising writer lock it
// reads the current record, applies the change, normalises and checks it,
// writes the file and publishes the result, then hands it to the services
// that apply settings. Readers take an immutable snapshot (Current) under a
// separate read lock that is never held across the file write, so status and
// configuration calls answer while a save is on disk. The page's whole-record
// save (SaveConfig) keeps what only the backend records: dismissed notices,
// the party client ID, the joined party's code, and a remote ID captured
// while the page's copy was older.
//
// Used by the App and its services. All members are thread-safe; checks and
// appliers run on the writer's thread under the writer lock (never the read
// lock), so they may read Current but must not call Update.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "config/config.h"
#include "core/error.h"
#include "core/logger.h"

namespace skelda::app {

class ConfigStore {
 public:
  using Snapshot = std::shared_ptr<const config::Config>;
  // A change of the record: answers whether it changed anything (nothing is
  // written when not); an error leaves everything as it was.
  using Change = std::function<core::Result<bool>(config::Config&)>;
  // Runs on a record before it is written; an error refuses the save.
  using Check = std::function<core::Status(const config::Config&)>;
  // Runs on a record after it is published; an error is the save's answer.
  using Applier = std::function<core::Status(const config::Config&)>;
  // Runs on every published record, first of all (mirrors of single fields).
  using Observer = std::function<void(const config::Config&)>;

  // What a failed file write leaves: the change discarded (the default), or
  // the changed record current in memory (the caller's answer is the error).
  enum class OnWriteFailure { kDiscard, kKeepInMemory };

  ConfigStore(std::string path, core::Logger& log);

  // Registration, before the first Load.
  void AddObserver(Observer observer);
  // Checks and appliers may be added while the store runs (a service that starts later).
  void AddCheck(Check check);
  void AddApplier(Applier applier);
  void AddAfterSave(Observer observer);

  // Loads the file (a broken one is kept aside) or the defaults, publishes
  // the record and, when no remote ID is set, generates and saves one.
  void Load();

  // The current record; null before Load.
  Snapshot Current() const;

  // Applies `change` to the current record, saves and publishes it; answers
  // the record as saved (or as it stands, when the change changed nothing).
  // Fails with "configuration is not loaded" before Load.
  core::Result<config::Config> Update(const Change& change, OnWriteFailure on_failure = OnWriteFailure::kDiscard);

  // The page's save: `record` replaces the current one except for what only
  // the backend records (see the header comment). No record: "configuration is required".
  core::Status SaveFromPage(const std::optional<config::Config>& record);

  // Runs `read` with the current record under the writer lock: no save
  // completes meanwhile (a service configuring itself at start).
  void ReadSerialised(const std::function<void(const config::Config&)>& read);

  // GetConfig and SaveConfig.
  void Bind(bridge::Registry& registry);

 private:
  void Publish(config::Config record);
  core::Result<config::Config> SaveLocked(config::Config record, OnWriteFailure on_failure);

  const std::string path_;
  core::Logger& log_;

  // Serialises writers from the read of the current record to the appliers;
  // held across the file write. Readers never take it.
  std::mutex writer_mutex_;
  // Held only to swap or copy the snapshot.
  mutable std::shared_mutex snapshot_mutex_;
  Snapshot current_;

  // Under writer_mutex_: remote IDs that backend changes replaced since the
  // page last set one (the most recent few), which a page's older copy may still carry.
  std::vector<std::string> replaced_remote_ids_;

  // Registered hooks; guarded by hooks_mutex_, called on copies of the lists.
  mutable std::mutex hooks_mutex_;
  std::vector<Observer> observers_;
  std::vector<Check> checks_;
  std::vector<Applier> appliers_;
  std::vector<Observer> after_save_;
};

}  // namespace skelda::app
