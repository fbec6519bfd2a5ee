// The origin under which the desktop window serves the embedded user interface.
// The overlay server's origin rules accept pages from it.
#pragma once
#include <string_view>
namespace skelda::shell {
inline constexpr std::string_view kPageScheme = "skelda";
inline constexpr std::string_view kPageHost = "skelda.localhost";
inline constexpr std::string_view kPageOrigin = "skelda://skelda.localhost";
}  // namespace skelda::shell
