// A local HTTPS stand-in of the web map site for the overlay's tests and
// benchmarks: an HttpServer behind a TLS terminator with a throw-away
// certificate that the process trusts through SSL_CERT_FILE.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/temp_dir.h"
#include "fakes/tunnel_relays.h"
#include "net/http_server.h"

namespace skelda::testing {

inline std::string GzipText(const std::string& text) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

class SiteStandIn {
 public:
  // `setup` registers the stand-in's routes before it listens.
  explicit SiteStandIn(const std::function<void(net::HttpServer&)>& setup) {
    server_ = net::HttpServer::Create();
    setup(*server_);
    ok_ = server_->Listen("127.0.0.1", 0, 2).ok();
    auto certificate = GenerateTestCertificate(dir_.path(), "webmap.test");
    if (!ok_ || !certificate.ok()) {
      ok_ = false;
      return;
    }
    trust_.emplace("SSL_CERT_FILE", certificate->cert_file.c_str());
    tls_ = std::make_unique<TlsTerminator>(*certificate, server_->Port());
    ok_ = tls_->Start().ok();
  }
  ~SiteStandIn() {
    if (tls_) tls_->Stop();
    server_->Stop();
  }

  bool ok() const { return ok_; }
  // "https://127.0.0.1:PORT"
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(tls_->Port()); }
  std::string HostField() const { return "127.0.0.1:" + std::to_string(tls_->Port()); }

 private:
  TempDir dir_;
  std::shared_ptr<net::HttpServer> server_;
  std::unique_ptr<TlsTerminator> tls_;
  std::optional<ScopedEnv> trust_;  // the stand-in's certificate, trusted while it lives
  bool ok_ = false;
};

}  // namespace skelda::testing
