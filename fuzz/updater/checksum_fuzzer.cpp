// Published checksum files of the release host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hash = skelda::updater::ParseChecksumHex(std::string_view(reinterpret_cast<const char*>(data), size));
  // An accepted checksum must have size 64; any other size traps, while rejected input simply
  // returns.
  if (hash.ok() && hash->size() != 64) __builtin_trap();
  return 0;
}
