// Run-time loading of the program's optional parts (the desktop window shell,
// which brings the window toolkit's libraries): a shared library opened by
// path and one of its C entry points looked up.
//
// Used by the shell's loader. Thread-safe; a loaded module stays loaded for the
// life of the process (the toolkits it brings cannot be unloaded safely).
#pragma once

#include <string>

#include "core/error.h"

namespace skelda::platform {

// The address of `symbol` in the shared library at `path`, loaded now with
// every reference resolved; the error names the library and the reason.
core::Result<void*> LoadModuleSymbol(const std::string& path, const std::string& symbol);

}  // namespace skelda::platform
