// Cryptographically secure random values (OpenSSL's generator).
//
// Thread-safe. Failures of the generator abort: no component can go on safely
// without secure randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skelda::core {

std::vector<std::uint8_t> RandomBytes(std::size_t count);
// Uniform in [0, bound), bound > 0, without modulo bias.
std::uint64_t RandomBelow(std::uint64_t bound);
// Lower-case hexadecimal text of `bytes` random bytes.
std::string RandomHex(std::size_t bytes);
// Version-4 UUID, 36-character lower-case hyphenated form.
std::string NewUUIDv4();

}  // namespace skelda::core
