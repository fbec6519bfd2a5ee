/*
 * Chooses the data directory that holds config.json. An explicit -config path gives its own
 * folder. Otherwise a "Skelda" folder under the user's configuration directory is created, and a
 * config.json left in the working directory is moved into it once.
 */
#include "app/data_dir.h"

#include <filesystem>
#include <iostream>

#include "platform/file_system.h"
#include "platform/fs.h"

namespace skelda::app {

namespace {

void MigrateWorkingDirConfig(platform::FileSystem& fs, const std::string& data_dir) {
  const std::string source = "config.json";
  const std::string target = platform::JoinPath(data_dir, "config.json");
  auto source_exists = fs.Exists(source);
  if (!source_exists.ok() || !*source_exists) return;
  auto target_exists = fs.Exists(target);
  // An existing target is never overwritten. A failed check on either file ends the move silently,
  // so startup continues.
  if (!target_exists.ok() || *target_exists) return;  // target exists, or cannot tell
  auto bytes = fs.ReadFile(source);
  if (!bytes.ok()) return;
  if (!fs.WriteAtomic(target, *bytes, 0600).ok()) return;
  std::cout << "Migrated config.json → " << target << std::endl;
  (void)fs.Remove(source);
}

}  // namespace

std::string ResolveDataDir(const std::string& config_flag, platform::FileSystem& fs) {
  if (!config_flag.empty()) {
    auto parent = platform::Utf8Path(platform::NativePath(config_flag).parent_path());
    // A bare file name such as "config.json" has an empty parent, which becomes ".".
    return parent.empty() ? "." : parent;
  }
  auto base = platform::UserConfigDir();
  if (!base.ok()) return "";
  const std::string dir = platform::JoinPath(*base, "Skelda");
  if (auto created = fs.CreateFolders(dir); !created.ok()) {
    std::cout << "Warning: could not create data directory " << dir << ": " << created.error().message()
              << std::endl;
    return "";
  }
  MigrateWorkingDirConfig(fs, dir);
  return dir;
}

std::string ConfigFilePath(const std::string& data_dir) {
  return data_dir.empty() ? "config.json" : platform::JoinPath(data_dir, "config.json");
}

}  // namespace skelda::app
