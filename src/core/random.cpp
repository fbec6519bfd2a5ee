/*
 * Draws bytes from OpenSSL's generator and builds uniform integers, hex text and version-4 UUIDs
 * from them; a generator failure aborts the process.
 */
#include "core/random.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

namespace skelda::core {

std::vector<std::uint8_t> RandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // RAND_bytes answers 1 on success; a zero count skips the call and returns an empty vector.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) std::abort();
  return bytes;
}

std::uint64_t RandomBelow(std::uint64_t bound) {
  // Reject draws from the incomplete last block so every value is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t value = 0;
    auto bytes = RandomBytes(sizeof value);
    for (auto b : bytes) value = (value << 8) | b;
    // The bytes form a big-endian word. With bound 10, limit is 2^64-6, a multiple of 10, so the
    // six values at or above it are drawn again.
    if (value < limit) return value % bound;
  }
}

std::string RandomHex(std::size_t bytes) {
  std::string text;
  for (auto b : RandomBytes(bytes)) text += fmt::format("{:02x}", b);
  return text;
}

std::string NewUUIDv4() {
  auto b = RandomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (auto v : b) hex += fmt::format("{:02x}", v);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace skelda::core
