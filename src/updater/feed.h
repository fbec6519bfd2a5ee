// The signed update feed: one small JSON record on the product's web site
// naming the newest release, its archive and the archive's SHA-256, signed
// with Ed25519 by whoever publishes the releases.
//
// Used by the Updater. DecodeSkeldaRelease reads the document as it comes
// from the network; ValidateSkeldaRelease checks the signature first, then
// every field. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updater/archive.h"

namespace skelda::updater {

struct SkeldaRelease {
  std::int64_t schema = 0;
  std::string product;
  std::string version;
  std::string published_at;
  std::string asset_url;
  std::string sha256;
  std::int64_t asset_size = 0;
  std::string website_revision;
  std::string release_notes;
  std::string signature;
};

// The largest feed body read from the network.
inline constexpr std::size_t kMaxFeedBytes = 65536;
// Archive size bounds of a valid feed.
inline constexpr std::int64_t kMaxAssetSize = 268435456;

// Decodes the feed's JSON object. Unknown keys are ignored, a missing key
// keeps its zero value, a key of the wrong type is an error.
core::Result<SkeldaRelease> DecodeSkeldaRelease(std::string_view body);

// The bytes the signature covers: schema, product, version, publishedAt,
// assetUrl, sha256, assetSize, websiteRevision and releaseNotes in this
// order, each as a 32-bit big-endian byte length followed by the bytes; the
// two integers as decimal text.
std::string SkeldaSignedPayload(const SkeldaRelease& release);

// Checks `release` as fetched from `feed_url` against the hexadecimal
// Ed25519 key `key_hex`; the first failing rule wins. `target` names the
// archive expected for this platform.
core::Status ValidateSkeldaRelease(std::string_view feed_url, std::string_view key_hex,
                                   const SkeldaRelease& release, const ExecutableSpec& target);

// Standard Base64 with padding; nullopt-like error on anything else.
core::Result<std::string> DecodeBase64(std::string_view text);

// Lower-case hexadecimal SHA-256 of a file's content.
core::Result<std::string> FileSHA256(const std::string& path);

}  // namespace skelda::updater
