// UTF-8 helpers for text from outside (log files, file names) that may hold any bytes.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace skelda::core {

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a multi-byte sequence.
std::string_view TruncateUtf8(std::string_view text, std::size_t max_bytes);

// The first `count` Unicode code points of `text` (a byte outside a
// well-formed sequence counts as one).
std::string_view FirstCodePoints(std::string_view text, std::size_t count);

}  // namespace skelda::core
