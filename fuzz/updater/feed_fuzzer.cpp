// The signed update feed as it comes from the network: decoding, then every
// validation rule (signature, fields, addresses).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto release = skelda::updater::DecodeSkeldaRelease(body);
  if (!release.ok()) return 0;
  (void)skelda::updater::SkeldaSignedPayload(*release);
  (void)skelda::updater::ValidateSkeldaRelease(
      "https://updates.example/updates/latest.json",
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", *release,
      skelda::updater::ExecutableSpec::Windows());
  (void)skelda::updater::DecodeBase64(release->signature);
  return 0;
}
