/*
 * Turns the update feed's JSON into a SkeldaRelease and decides whether it may be trusted, using
 * OpenSSL for Ed25519 and SHA-256 and Boost.URL for addresses. DecodeSkeldaRelease checks only
 * types; ValidateSkeldaRelease rebuilds the signed bytes from the decoded fields with
 * SkeldaSignedPayload, verifies the signature over them, and only then checks version, date,
 * hashes, size and that the asset URL is the expected HTTPS download on the feed's own host.
 * FileSHA256 yields lower-case hex, the same form the feed's sha256 must have.
 */
#include "updater/feed.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace skelda::updater {

namespace {

// A missing or null key leaves out untouched, so the field keeps its default; any other non-string
// value is an error naming the key.
core::Status StringField(const core::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (!it->is_string()) return core::Error(fmt::format("update feed field {} is not a string", key));
  out = it->get<std::string>();
  return core::Status::Ok();
}

// Unsigned values above INT64_MAX are refused instead of wrapping; a float such as 1.0 is not an
// integer here and fails.
core::Status IntegerField(const core::Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return core::Error(fmt::format("update feed field {} is out of range", key));
    }
    out = it->get<std::int64_t>();
    return core::Status::Ok();
  }
  return core::Error(fmt::format("update feed field {} is not an integer", key));
}

// Example: "1.4.0" is appended as the bytes 00 00 00 05 followed by its five characters. The
// length prefix keeps field boundaries fixed, so moving text from one field into the next changes
// the payload.
void AppendField(std::string& payload, std::string_view value) {
  const auto size = static_cast<std::uint32_t>(value.size());
  payload.push_back(static_cast<char>((size >> 24) & 0xff));
  payload.push_back(static_cast<char>((size >> 16) & 0xff));
  payload.push_back(static_cast<char>((size >> 8) & 0xff));
  payload.push_back(static_cast<char>(size & 0xff));
  payload.append(value);
}

// Accepts lower-case digits only, unlike DecodeHex, which takes both cases.
bool LowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Odd length or any non-hex character gives nullopt; "0aFF" yields the two bytes 0x0a and 0xff.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

// Any OpenSSL failure, a key of the wrong length included, gives false. Ed25519 hashes internally,
// hence the null digest and the one-shot EVP_DigestVerify over the whole message.
bool VerifyEd25519(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // host and port as written
  std::string path;    // decoded
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
};

// parse_uri needs a scheme, so relative references fail. The host keeps its port as written, so a
// host with an explicit default port differs from the same host without one.
std::optional<UrlParts> ParseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.scheme = core::AsciiLower(parsed->scheme());
  parts.host = std::string(parsed->encoded_host_and_port());
  parts.path = parsed->path();
  parts.has_userinfo = parsed->has_userinfo();
  parts.has_query = parsed->has_query();
  parts.has_fragment = parsed->has_fragment();
  return parts;
}

}  // namespace

core::Result<SkeldaRelease> DecodeSkeldaRelease(std::string_view body) {
  // Parsing with exceptions off gives a discarded value on bad JSON, which becomes an error
  // instead of a throw.
  core::Json document = core::Json::parse(body, nullptr, false);
  if (document.is_discarded()) return core::Error("update feed is not valid JSON");
  if (!document.is_object()) return core::Error("update feed is not a JSON object");
  SkeldaRelease r;
  const std::pair<const char*, std::string*> texts[] = {
      {"product", &r.product},          {"version", &r.version},   {"publishedAt", &r.published_at},
      {"assetUrl", &r.asset_url},       {"sha256", &r.sha256},     {"websiteRevision", &r.website_revision},
      {"releaseNotes", &r.release_notes}, {"signature", &r.signature}};
  // The first key of the wrong type stops decoding with its error.
  for (const auto& [key, field] : texts) {
    if (auto s = StringField(document, key, *field); !s.ok()) return s.error();
  }
  if (auto s = IntegerField(document, "schema", r.schema); !s.ok()) return s.error();
  if (auto s = IntegerField(document, "assetSize", r.asset_size); !s.ok()) return s.error();
  return r;
}

std::string SkeldaSignedPayload(const SkeldaRelease& r) {
  std::string payload;
  AppendField(payload, std::to_string(r.schema));
  AppendField(payload, r.product);
  AppendField(payload, r.version);
  AppendField(payload, r.published_at);
  AppendField(payload, r.asset_url);
  AppendField(payload, r.sha256);
  AppendField(payload, std::to_string(r.asset_size));
  AppendField(payload, r.website_revision);
  AppendField(payload, r.release_notes);
  return payload;
}

// Decodes four characters at a time into a 24-bit group and emits its top bytes. Example: "TWE="
// gives one padding, so two bytes are output, "Ma". No whitespace or URL-safe characters are
// accepted; empty input gives an empty result.
core::Result<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return core::Error("illegal base64 data");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group's last one or two places.
        if (i + 4 != text.size() || j < 2) return core::Error("illegal base64 data");
        ++padding;
        // Each '=' shifts in six zero bits, so the decoded bytes stay at the top of the group.
        group <<= 6;
        continue;
      }
      // A character after '=' within the group, as in "TW=E", is refused.
      if (padding > 0) return core::Error("illegal base64 data");
      auto at = kAlphabet.find(c);
      if (at == std::string_view::npos) return core::Error("illegal base64 data");
      group = (group << 6) | static_cast<std::uint32_t>(at);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

core::Status ValidateSkeldaRelease(std::string_view feed_url, std::string_view key_hex, const SkeldaRelease& r,
                                   const ExecutableSpec& target) {
  auto key = DecodeHex(key_hex);
  // The key is checked first, so a build without a usable 32-byte key refuses every feed.
  if (!key || key->size() != 32) return core::Error("this build has no valid Skelda update verification key");

  auto signature = DecodeBase64(r.signature);
  // The signature is checked against bytes rebuilt from the decoded fields, so any change to a
  // signed field fails here; the signature field itself is not part of those bytes.
  if (!signature.ok() || signature->size() != 64 || !VerifyEd25519(*key, *signature, SkeldaSignedPayload(r))) {
    return core::Error("Skelda update signature is invalid");
  }

  // The version must be three dot-separated runs of digits: "1.4.0" passes, while "1.4", "1..0",
  // ".1.2", "1.4." and "1.4.0-rc" fail.
  bool version_ok = !r.version.empty();
  int dots = 0;
  bool digit_run = false;
  for (char c : r.version) {
    if (c == '.') {
      if (!digit_run) version_ok = false;
      ++dots;
      digit_run = false;
    } else if (c >= '0' && c <= '9') {
      digit_run = true;
    } else {
      version_ok = false;
    }
  }
  if (dots != 2 || !digit_run) version_ok = false;
  if (r.schema != 1 || r.product != "Skelda" || !version_ok) return core::Error("invalid Skelda release identity");

  if (!core::ParseRFC3339(r.published_at)) return core::Error("invalid release date");
  // Both hashes must be 64 lower-case hex characters; the size must lie between 1 and
  // kMaxAssetSize, inclusive.
  if (!LowerHex64(r.sha256) || !LowerHex64(r.website_revision)) return core::Error("invalid release checksum");
  if (r.asset_size < 1 || r.asset_size > kMaxAssetSize) return core::Error("invalid release size");

  auto feed = ParseUrl(feed_url);
  // Only the feed's scheme and userinfo are checked; its host and port then become what the asset
  // URL must match exactly.
  if (!feed || feed->scheme != "https" || feed->has_userinfo) return core::Error("update feed must use HTTPS");

  auto asset = ParseUrl(r.asset_url);
  // For version "1.4.0" on Windows the only accepted path is
  // "/downloads/Skelda-1.4.0-Windows-x64.zip", compared in decoded form; any query or fragment is
  // refused.
  if (!asset || asset->scheme != "https" || asset->host != feed->host || asset->has_userinfo ||
      asset->path != "/downloads/" + target.AssetName(r.version) || asset->has_query || asset->has_fragment) {
    return core::Error("update asset is not the expected versioned Skelda download");
  }
  return core::Status::Ok();
}

core::Result<std::string> FileSHA256(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return core::Error(fmt::format("open {}: cannot read", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return core::Error("sha256 unavailable");
  char buffer[1 << 16];
  // Reads in 64 KiB chunks, so the whole file is never held in memory; fread returning 0 ends the
  // loop, and ferror then tells a read failure from the end of the file.
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) {
    EVP_DigestUpdate(ctx.get(), buffer, n);
  }
  if (std::ferror(file.get())) return core::Error(fmt::format("read {}: failed", path));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  // Two lower-case hex digits per byte, 64 characters for SHA-256.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace skelda::updater
