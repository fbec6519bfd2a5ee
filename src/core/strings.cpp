/*
 * ASCII-only case folding and comparison, URL percent-encoding, trimming, secret redaction and a
 * secret comparison whose time does not depend on where the inputs differ, all on raw bytes
 * without the locale.
 */
#include "core/strings.h"

#include <algorithm>

namespace skelda::core {

namespace {

char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsWordByte(char c) {
  // Bytes of 0x80 and above count as word bytes, so a short secret next to a UTF-8 letter is left
  // in place.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), LowerByte);
  return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerByte(x) == LowerByte(y); });
}

std::string PercentEncode(std::string_view text, SpaceAs space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ' && space == SpaceAs::kPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high and low nibbles index the upper-case digits: '/' (0x2F) becomes "%2F", and a
      // space becomes "%20" unless SpaceAs::kPlus is given.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(kSpace);
  // Empty or all-space text gives an empty view; otherwise the result points into `text`, which
  // must outlive it.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const bool whole_words_only = secret.size() < kMinEmbeddedSecretLength;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos)) {
    const std::size_t end = pos + secret.size();
    // For the short secret "ab" in "ab cab", the first match stands alone and is replaced, while
    // the second follows 'c' and is skipped by one byte, giving "[redacted] cab".
    if (whole_words_only && ((pos > 0 && IsWordByte(text[pos - 1])) || (end < text.size() && IsWordByte(text[end])))) {
      ++pos;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    out.append("[redacted]");
    // The search resumes after the match, so overlapping occurrences are not replaced twice.
    copied = pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each byte's difference is ORed in, so the loop visits every byte whatever the first mismatch.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace skelda::core
