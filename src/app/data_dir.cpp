#include "app/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/fs.h"

namespace skelda::app {

namespace {

void MigrateWorkingDirConfig(const std::string& data_dir) {
  const std::string source = "config.json";
  const std::string target = data_dir + "/config.json";
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return;
  if (::stat(target.c_str(), &st) == 0 || errno != ENOENT) return;  // target exists, or cannot tell
  std::ifstream in(source, std::ios::binary);
  std::stringstream bytes;
  if (!in || !(bytes << in.rdbuf())) return;
  if (!platform::AtomicWrite(target, bytes.str(), 0600).ok()) return;
  std::cout << "Migrated config.json → " << target << std::endl;
  std::remove(source.c_str());
}

}  // namespace

std::string ResolveDataDir(const std::string& config_flag) {
  if (!config_flag.empty()) {
    auto parent = std::filesystem::path(config_flag).parent_path().string();
    return parent.empty() ? "." : parent;
  }
  auto base = platform::UserConfigDir();
  if (!base.ok()) return "";
  const std::string dir = *base + "/Skelda";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cout << "Warning: could not create data directory " << dir << ": " << ec.message() << std::endl;
    return "";
  }
  MigrateWorkingDirConfig(dir);
  return dir;
}

std::string ConfigFilePath(const std::string& data_dir) {
  return data_dir.empty() ? "config.json" : data_dir + "/config.json";
}

}  // namespace skelda::app
