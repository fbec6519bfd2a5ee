// Published checksum files of the release host ("<hash>  <file>" or
// "SHA256 (<file>) = <hash>" and the like).
//
// Used by the release-host installation path. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace skelda::updater {

// The first white-space-separated field that, with commas and colons trimmed
// from both ends and lower-cased, is exactly 64 hexadecimal digits.
core::Result<std::string> ParseChecksumHex(std::string_view content);

}  // namespace skelda::updater
