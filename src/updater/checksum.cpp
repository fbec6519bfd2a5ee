/*
 * Scans a checksum file field by field and returns the first field that forms a SHA-256 hex
 * digest, lower-cased, so the file's layout does not matter.
 */
#include "updater/checksum.h"

#include "core/strings.h"

namespace skelda::updater {

core::Result<std::string> ParseChecksumHex(std::string_view content) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t pos = 0;
  while (pos < content.size()) {
    while (pos < content.size() && is_space(content[pos])) ++pos;
    std::size_t end = pos;
    while (end < content.size() && !is_space(content[end])) ++end;
    std::string_view field = content.substr(pos, end - pos);
    pos = end;
    while (!field.empty() && (field.front() == ',' || field.front() == ':')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == ',' || field.back() == ':')) field.remove_suffix(1);
    if (field.size() != 64) continue;
    std::string lower = core::AsciiLower(field);
    if (lower.find_first_not_of("0123456789abcdef") == std::string::npos) return lower;
  }
  return core::Error("no sha256 hash found in checksum file");
}

}  // namespace skelda::updater
