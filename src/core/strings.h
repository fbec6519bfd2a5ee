// Small text helpers shared by every component: ASCII case for names,
// schemes, headers and map ids, percent-encoding, trimming, the hiding of a
// secret in log text and the comparison of secrets.
//
// Only the letters A-Z change case; every other byte (UTF-8 included) stays
// as it is, whatever the process's locale. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skelda::core {

std::string AsciiLower(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
// Equality of two secrets in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// Percent-encoding of a URL component: unreserved characters (letters,
// digits, "-", "_", ".", "~") stay, every other byte becomes "%XX" (upper
// case); with SpaceAs::kPlus a space becomes "+" (a query component).
enum class SpaceAs { kPercent, kPlus };
std::string PercentEncode(std::string_view text, SpaceAs space = SpaceAs::kPercent);

// `text` without leading and trailing ASCII white space (space, tab, CR, LF,
// vertical tab, form feed).
std::string_view TrimSpace(std::string_view text);

// Secrets shorter than this are hidden only where they stand alone.
inline constexpr std::size_t kMinEmbeddedSecretLength = 4;

// `text` with every occurrence of `secret` replaced by "[redacted]". The text
// is scanned once, so a secret found inside the replacement cannot recur. A
// secret shorter than kMinEmbeddedSecretLength is hidden only where it is not
// part of a longer word (letters, digits, '_', '-' or '.' on either side):
// a one-letter token must not blank out every "e" of every log line.
std::string RedactSecret(std::string_view text, std::string_view secret);

}  // namespace skelda::core
