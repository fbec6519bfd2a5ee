// What overlay pages and proxied pages can send: waypoint frames, origins,
// Accept-Encoding and Referer values, and HTML bodies (plain or gzip) to rewrite.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "overlay/records.h"
#include "overlay/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skelda::overlay;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const SiteAddress site{"https", "webmap.example"};

  auto action = ParseWaypointAction(input);
  if (action.ok()) {
    (void)IsUUID(action->request_id);
    (void)IsWaypointMap(action->map);
    (void)ToJson(*action).dump();
  }
  (void)AllowedOverlayOrigin(input, site, 44444);
  (void)LocalOverlayOrigin(input);
  (void)AcceptsGzip(input);
  (void)RewriteLocalReferer(input, site);
  (void)CodePoints(input);

  const std::string page = InjectBeforeLastBody(input, "<script>s</script>");
  if (page.size() != size + 18) __builtin_trap();
  std::string plain;
  if (Gunzip(input, &plain, 1 << 20)) (void)InjectBeforeLastBody(plain, "<script>s</script>");
  return 0;
}
