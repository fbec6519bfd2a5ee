// Registry values: the Windows registry as the rest of the system reads it.
//
// The game log watcher asks here for the game's install folder. On Windows
// the value is read from HKEY_LOCAL_MACHINE through the registry interface;
// Linux has no registry and always answers an error, so callers take their
// other routes. Free functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace skelda::platform {

// The string value `value_name` of the key `key_path` under HKEY_LOCAL_MACHINE
// ("SOFTWARE\\WOW6432Node\\...\\EscapeFromTarkov", "InstallLocation").
core::Result<std::string> ReadMachineRegistryString(std::string_view key_path,
                                                    std::string_view value_name);

}  // namespace skelda::platform
