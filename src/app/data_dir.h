// Where Skelda keeps its state: the data directory and its one-time
// migration of a config.json left in the working directory.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace skelda::app {

// `config_flag` is the -config value. Answers the data directory, or "" when
// it cannot be determined (paths are then relative to the working directory).
std::string ResolveDataDir(const std::string& config_flag,
                           platform::FileSystem& fs = platform::DefaultFileSystem());

// config.json inside `data_dir`, or "config.json" when it is empty.
std::string ConfigFilePath(const std::string& data_dir);

}  // namespace skelda::app
