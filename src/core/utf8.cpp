/*
 * Checks UTF-8 one sequence at a time: SequenceLength gives the byte length of a well-formed
 * sequence at an offset, or 0. SanitizeUtf8 and FirstCodePoints walk the text by that length and
 * take a 0 as one stray byte. TruncateUtf8 validates nothing and only backs off continuation bytes
 * at the cut.
 */
#include "core/utf8.h"

#include <algorithm>

namespace skelda::core {

namespace {

// Length of the well-formed sequence starting at text[i], or 0.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // As with E0, the raised low bound for F0 rejects overlong forms, and the lowered high bound
    // for F4 keeps code points at or below U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5 to FF and bare continuation bytes 80 to BF end here.
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed, so no byte past the end is read.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = SequenceLength(text, i);
    if (length == 0) {
      // One U+FFFD for each bad byte: a trailing "\xE2\x82" gives two, because 82 on its own is
      // rejected as well.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string_view TruncateUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes, then drop a lead byte whose sequence does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view FirstCodePoints(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
    // A bad byte counts as one code point, so the loop always advances; a count of 0 gives an
    // empty view.
    end += std::max<std::size_t>(SequenceLength(text, end), 1);
  }
  return text.substr(0, end);
}

}  // namespace skelda::core
