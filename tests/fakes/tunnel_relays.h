// Small TCP relays that put a proxy or TLS in front of a local stand-in, and
// a throw-away certificate for them.
//
// ConnectProxy: an HTTP proxy that only understands CONNECT. It records each
// tunnel's target and Proxy-Authorization, can demand credentials (407), and
// connects every target to 127.0.0.1 on the target's port, so clients can use
// names that do not resolve and still reach a local stand-in.
// TlsTerminator: accepts TLS with a given certificate and forwards the
// plaintext to 127.0.0.1:<backend port>.
// Both can drop every relayed connection abruptly (no close frame, no TLS
// close_notify). Thread-safe; each runs its own I/O thread.
// SilentListener: a loopback port that accepts connections and never answers
// them, to hold a client in its opening handshake or its request; Accepted
// tells that a client got that far.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace skelda::testing {

struct TestCertificate {
  std::string cert_file;  // PEM, self-signed, usable as its own trust anchor
  std::string key_file;
};

// Generates a P-256 certificate for `dns_name` and 127.0.0.1 into `dir` with
// the openssl command-line tool.
core::Result<TestCertificate> GenerateTestCertificate(const std::string& dir, const std::string& dns_name);

class ConnectProxy {
 public:
  struct Tunnel {
    std::string target;               // "host:port" from the CONNECT line
    std::string proxy_authorization;  // header value, or empty
  };

  ConnectProxy();
  ~ConnectProxy();
  core::Status Start();
  void Stop();
  std::uint16_t Port() const;
  // Tunnels only for requests carrying this exact Proxy-Authorization value.
  void RequireAuthorization(std::string value);
  std::vector<Tunnel> Tunnels() const;
  void DropAll();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class TlsTerminator {
 public:
  TlsTerminator(TestCertificate certificate, std::uint16_t backend_port);
  ~TlsTerminator();
  core::Status Start();
  void Stop();
  std::uint16_t Port() const;
  int Accepted() const;
  void DropAll();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t Port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>/".
  std::string Url(const std::string& scheme) const;
  // Connections accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace skelda::testing
