// ASCII case helpers for names, schemes, headers and map ids.
//
// Only the letters A-Z change; every other byte (UTF-8 included) stays as it
// is, whatever the process's locale. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace skelda::core {

std::string AsciiLower(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace skelda::core
