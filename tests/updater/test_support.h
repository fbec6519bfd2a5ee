// Stand-ins for the updater's tests: an Ed25519 test key that signs feeds,
// a ZIP writer that can also write archives no packer would (duplicate
// names, lying sizes), and an HTTPS site on 127.0.0.1 whose certificate is
// trusted through SSL_CERT_FILE.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "fakes/temp_dir.h"
#include "fakes/tunnel_relays.h"
#include "net/http_server.h"
#include "updater/feed.h"

namespace skelda::testing {

// Holds a freshly generated Ed25519 key for one test's lifetime. The key is owned and freed here,
// so copying is deleted to keep two objects from freeing the same key.
class TestSigner {
 public:
  TestSigner() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // Returns the 32-byte raw public key as 64 lower-case hex digits, high nibble first, the form
  // passed as the verification key.
  std::string PublicHex() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) hex += {digits[c >> 4], digits[c & 15]};
    return hex;
  }
  // Standard Base64 of the signature over `message`.
  std::string Sign(const std::string& message) const {
    // Ed25519 signs the message in one pass, so no digest is named and EVP_DigestSign takes the
    // whole message at once.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    // Base64 of the 64-byte signature is 22 groups of 4, so 88 characters plus a terminating NUL,
    // which fits in 100. The returned string takes only the n characters.
    unsigned char encoded[100];
    int n = EVP_EncodeBlock(encoded, signature, 64);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
  }
  // Signs the exact payload the updater builds from the release, so a release signed here
  // validates until one of its fields changes.
  void SignRelease(updater::SkeldaRelease& release) const {
    release.signature = Sign(updater::SkeldaSignedPayload(release));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// What a signer who built the payload wrongly signs: the release's fields
// with 32-bit lengths, product before schema or lengths little-endian.
inline std::string MisbuiltPayload(const updater::SkeldaRelease& r, bool product_first, bool little_endian) {
  // Lists the fields in the order schema, product, version, date, asset link, checksum, size,
  // website revision and notes, with the numbers as decimal text. Each field is prefixed by its
  // 32-bit length; for example, "Skelda" is preceded by 00 00 00 06 in big-endian form.
  std::vector<std::string> fields = {std::to_string(r.schema), r.product,    r.version,
                                     r.published_at,           r.asset_url,  r.sha256,
                                     std::to_string(r.asset_size), r.website_revision, r.release_notes};
  if (product_first) std::swap(fields[0], fields[1]);
  std::string out;
  for (const auto& v : fields) {
    const auto n = static_cast<std::uint32_t>(v.size());
    // Low byte first when little_endian is set, high byte first otherwise.
    if (little_endian) {
      out += {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    } else {
      out += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    }
    out += v;
  }
  return out;
}

// Uses the feed's camel-case JSON keys, the form DecodeSkeldaRelease reads back in the tests, with
// the signature included.
inline core::Json FeedJson(const updater::SkeldaRelease& r) {
  return core::Json{{"schema", r.schema},           {"product", r.product},
                    {"version", r.version},         {"publishedAt", r.published_at},
                    {"assetUrl", r.asset_url},      {"sha256", r.sha256},
                    {"assetSize", r.asset_size},    {"websiteRevision", r.website_revision},
                    {"releaseNotes", r.release_notes}, {"signature", r.signature}};
}

// Returns the lower-case hex of the SHA-256 digest, the case the feed rules accept for checksums.
inline std::string Sha256Hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

// A ZIP of stored (uncompressed) entries, written byte by byte.
class ZipWriter {
 public:
  // `declared_size` overrides the uncompressed size written in the headers.
  ZipWriter& Add(const std::string& name, const std::string& data, std::int64_t declared_size = -1) {
    // A negative declared_size means the real data length. Any other value is written only as the
    // uncompressed size; for example, Add("Skelda.exe", "MZ..", 134217729) stores 4 bytes but
    // claims 134217729.
    entries_.push_back({name, data, declared_size < 0 ? data.size() : static_cast<std::uint64_t>(declared_size)});
    return *this;
  }
  // Writes each entry's local header and data in turn while building the central directory
  // alongside. It then appends that directory and the end record that points back at it; every
  // offset and size goes into a 32-bit field.
  std::string Bytes() const {
    std::string out, central;
    for (const auto& e : entries_) {
      // Where this entry's local header starts, which its central directory record must point at.
      const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
      const std::uint32_t crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
      // A name ending in '/' is a folder entry.
      const bool folder = !e.name.empty() && e.name.back() == '/';
      // The fields shared by local and central headers: version needed 20, no flags, the stored
      // method, a fixed date and time, the CRC, the stored size, the declared size, and the name's
      // length with no extra field.
      auto common = [&](std::string& s) {
        U16(s, 20), U16(s, 0), U16(s, 0), U16(s, 0), U16(s, 0x21);
        U32(s, crc), U32(s, static_cast<std::uint32_t>(e.data.size())), U32(s, static_cast<std::uint32_t>(e.size));
        U16(s, static_cast<std::uint16_t>(e.name.size())), U16(s, 0);
      };
      U32(out, 0x04034b50);
      common(out);
      out += e.name + e.data;
      U32(central, 0x02014b50);
      U16(central, 20);
      common(central);
      // Comment length, disk number and internal attributes are zero. Folders get the directory
      // bit in the external attributes, and the offset ties the record to its local header.
      U16(central, 0), U16(central, 0), U16(central, 0), U32(central, folder ? 0x10 : 0), U32(central, offset);
      central += e.name;
    }
    const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    // The end of central directory record: a single disk, the entry count written twice, the
    // directory's size and start, and no comment.
    U32(out, 0x06054b50), U16(out, 0), U16(out, 0);
    U16(out, static_cast<std::uint16_t>(entries_.size())), U16(out, static_cast<std::uint16_t>(entries_.size()));
    U32(out, static_cast<std::uint32_t>(central.size())), U32(out, central_offset), U16(out, 0);
    return out;
  }

 private:
  struct Entry {
    std::string name, data;
    std::uint64_t size;
  };
  // Little-endian, as the ZIP format requires.
  static void U16(std::string& s, std::uint16_t v) { s += {char(v & 0xff), char(v >> 8)}; }
  static void U32(std::string& s, std::uint32_t v) { U16(s, v & 0xffff), U16(s, v >> 16); }
  std::vector<Entry> entries_;
};

// An HTTPS site on 127.0.0.1: plain routes behind a TLS terminator whose
// certificate (for "localhost" and 127.0.0.1) SSL_CERT_FILE trusts.
class HttpsSite {
 public:
  // Every request is logged before routing, under the mutex that also guards the routes. Paths
  // without a route get a 404.
  HttpsSite() : server_(net::HttpServer::Create()) {
    server_->HandleFallback([this](const net::HttpRequest& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto it = routes_.find(request.path);
      return it == routes_.end() ? net::HttpResponse::Text(404, "not found") : it->second(request);
    });
  }
  // tls_ is null when Start never ran or failed before creating it. The terminator is stopped
  // before the server it forwards to.
  ~HttpsSite() {
    if (tls_) tls_->Stop();
    server_->Stop();
  }
  // The plain server must listen before the terminator can be pointed at its port, and
  // SSL_CERT_FILE is set only once the certificate exists. A failed ASSERT returns from Start
  // alone, possibly leaving tls_ unset.
  void Start() {
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    auto certificate = GenerateTestCertificate(dir_.path(), "localhost");
    ASSERT_TRUE(certificate.ok()) << certificate.error().message();
    tls_ = std::make_unique<TlsTerminator>(*certificate, server_->Port());
    ASSERT_TRUE(tls_->Start().ok());
    trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", certificate->cert_file.c_str());
  }
  // "https://127.0.0.1:PORT".
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(tls_->Port()); }
  // The same server under another host name.
  std::string OtherHostOrigin() const { return "https://localhost:" + std::to_string(tls_->Port()); }
  // The plain server behind the terminator, for requests that must not use TLS.
  std::string PlainOrigin() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  void Route(const std::string& path, net::HttpServer::Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  // Serves a fixed body as application/octet-stream, with the extra headers appended after the
  // defaults.
  void Serve(const std::string& path, int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Route(path, [status, body = std::move(body), headers](const net::HttpRequest&) {
      auto response = net::HttpResponse::Text(status, body, "application/octet-stream");
      for (const auto& h : headers) response.headers.push_back(h);
      return response;
    });
  }
  // Lets a test send a client to another path or origin with a 302.
  void Redirect(const std::string& path, const std::string& location) {
    Serve(path, 302, "moved", {{"Location", location}});
  }
  // A copy of the log, taken under the lock.
  std::vector<net::HttpRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts logged requests whose path matches exactly.
  int Count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }

 private:
  TempDir dir_;
  std::shared_ptr<net::HttpServer> server_;
  std::unique_ptr<TlsTerminator> tls_;
  std::unique_ptr<ScopedEnv> trust_;
  mutable std::mutex mutex_;
  std::map<std::string, net::HttpServer::Handler> routes_;
  std::vector<net::HttpRequest> requests_;
};

}  // namespace skelda::testing
