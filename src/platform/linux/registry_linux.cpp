/*
 * Reads of the machine registry fail on Linux with an error.
 */
#include "platform/registry.h"

namespace skelda::platform {

core::Result<std::string> ReadMachineRegistryString(std::string_view, std::string_view) {
  return core::Error("no registry on this platform");
}

}  // namespace skelda::platform
