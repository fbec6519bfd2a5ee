// The origins under which the desktop and map windows serve their pages. The
// overlay server's origin rules accept pages from them.
#pragma once
#include <string_view>
namespace skelda::shell {
inline constexpr std::string_view kPageScheme = "skelda";
inline constexpr std::string_view kPageHost = "skelda.localhost";
inline constexpr std::string_view kPageOrigin = "skelda://skelda.localhost";
// Where an app-mode browser (Windows) shows the map window page: the map window's own
// loopback bridge listens on this address at the overlay server's port, so the overlay
// knows the page's origin, "http://127.0.0.2:<its port>", without being told.
inline constexpr std::string_view kMapWindowPageHost = "127.0.0.2";
}  // namespace skelda::shell
