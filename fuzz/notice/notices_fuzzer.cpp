// The notices document as it comes from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "notice/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto notices = skelda::notice::ParseNotices(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that fails to parse is skipped; only an accepted notices document goes on to the checks
  // below.
  if (!notices.ok()) return 0;
  for (const auto& n : *notices) {
    // Each notice that parsing accepted must have a non-empty id, title and severity, or the run
    // traps.
    if (n.id.empty() || n.title.empty() || n.severity.empty()) __builtin_trap();
  }
  (void)skelda::notice::ToJson(skelda::notice::Active(*notices, std::chrono::system_clock::now()));
  return 0;
}
