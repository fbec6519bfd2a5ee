#include "fakes/tunnel_relays.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <istream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/eventually.h"

namespace skelda::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Writes `write(file)` to `path`; false when the file cannot be opened, written or closed.
template <class Write>
bool WritePem(const std::string& path, Write write) {
  // Binary mode, so the PEM text is written byte for byte.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  // The PEM writers return 1 on success. The file is closed even when writing failed, and a failed
  // fclose also counts as failure.
  const bool written = write(file) == 1;
  return std::fclose(file) == 0 && written;
}

}  // namespace

core::Result<TestCertificate> GenerateTestCertificate(const std::string& dir, const std::string& dns_name) {
  TestCertificate certificate{dir + "/test-cert.pem", dir + "/test-key.pem"};
  // Both pointers free their object on every early return. EVP_EC_gen gives null on failure, which
  // the check below catches together with a failed X509_new.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return core::Error("could not make a test key");
  // The value 2 selects X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour back to two days ahead, so a peer whose clock lags a little still sees the
  // certificate as valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The length -1 makes OpenSSL take the string up to its terminator, and the location -1 appends
  // the entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1, -1,
                             0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer and the subject are both this certificate, so extensions that refer to the issuer
  // resolve to the certificate itself.
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string names = "DNS:" + dns_name + ",IP:127.0.0.1";
  // A trust anchor of its own: a CA certificate that is also the server's.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    // X509_add_ext stores a copy, so our extension is freed both after adding and on failure;
    // X509_EXTENSION_free accepts null.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(cert.get(), extension, -1) != 1) {
      X509_EXTENSION_free(extension);
      return core::Error("could not make a test certificate");
    }
    X509_EXTENSION_free(extension);
  }
  // X509_sign returns the signature size, or 0 on error.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return core::Error("could not sign a test certificate");
  // The key is written first; the || short-circuits, so a failed key write skips the certificate
  // file, and either failure may leave a partial file behind.
  if (!WritePem(certificate.key_file, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }) ||
      !WritePem(certificate.cert_file, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); })) {
    return core::Error("could not write the test certificate into " + dir);
  }
  return certificate;
}

namespace {

// An I/O thread with an acceptor on 127.0.0.1 and the relayed connections.
class Relay {
 public:
  virtual ~Relay() = default;

  // Binding port 0 lets the system choose the port. Each step runs only if the previous one
  // succeeded, and the first error is reported with its message.
  core::Status Listen() {
    error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Error("relay listen: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts. The work guard keeps run() from
    // returning while nothing is queued.
    Accept();
    thread_ = std::thread([this] { context_.run(); });
    return core::Status::Ok();
  }

  void Shutdown() {
    // Returns at once when Listen never started the thread, or when an earlier Shutdown already
    // joined it, so the destructors may call it again.
    if (!thread_.joinable()) return;
    // The acceptor and the sockets are closed on the I/O thread, because Asio objects must not be
    // used from two threads at once.
    asio::post(context_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      DropAllOnThread();
    });
    // Dropping the work guard lets run() return once the posted close and every remaining handler
    // have finished.
    work_.reset();
    // Closed sockets complete their handlers quickly, and the thread's run
    // ends once none is left; whatever still runs after a while is stopped.
    Eventually([this] { return context_.stopped(); }, std::chrono::seconds(2));
    // stop() ends run() even when handlers remain after the two seconds; join then waits for the
    // thread to leave.
    context_.stop();
    thread_.join();
  }

  void DropAll() {
    // Only posts the close, so it returns before any socket is closed; sockets tracked after the
    // posted close runs stay open.
    asio::post(context_, [this] { DropAllOnThread(); });
  }

  std::uint16_t Port() const { return port_; }

 protected:
  // Runs on the I/O thread for each accepted socket, and the subclass takes ownership of it.
  virtual void OnAccept(tcp::socket socket) = 0;

  // Every socket that a drop must close, registered on the I/O thread.
  void Track(const std::shared_ptr<tcp::socket>& socket) { sockets_.push_back(socket); }

  // Protected so that subclasses create their back sockets on this same context, which keeps every
  // handler on the one I/O thread.
  asio::io_context context_;

 private:
  void Accept() {
    // Any error, including the abort when Shutdown closes the acceptor, ends the accept loop;
    // otherwise the next accept is queued right after the hand-off.
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      OnAccept(std::move(socket));
      Accept();
    });
  }

  // Connections already freed fail lock() and are skipped. Clearing the list afterwards means each
  // drop closes only what existed at that moment.
  void DropAllOnThread() {
    for (auto& weak : sockets_) {
      if (auto socket = weak.lock()) {
        error_code ignored;
        socket->close(ignored);
      }
    }
    sockets_.clear();
  }

  // Members are initialised in declaration order, and context_ comes first, so the guard and the
  // acceptor bind to a constructed context.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  tcp::acceptor acceptor_{context_};
  std::thread thread_;
  std::uint16_t port_ = 0;
  // Weak pointers, so tracking a socket never keeps a connection alive.
  std::list<std::weak_ptr<tcp::socket>> sockets_;
};

// Copies bytes both ways between a front stream and a back socket until
// either side ends; then closes both.
template <class Front>
class Link : public std::enable_shared_from_this<Link<Front>> {
 public:
  // front_socket_ is the raw TCP socket under front and is closed on any error; for a plain socket
  // it is the same object as *front.
  Link(std::shared_ptr<Front> front, std::shared_ptr<tcp::socket> back, tcp::socket& front_socket)
      : front_(std::move(front)), back_(std::move(back)), front_socket_(front_socket) {}

  // Bytes already read past the CONNECT head go to the back first, and client-to-back pumping
  // starts only after that write completes, which keeps the byte order. Back-to-front starts at
  // once.
  void Start(std::string pending_to_back) {
    auto self = this->shared_from_this();
    if (!pending_to_back.empty()) {
      auto data = std::make_shared<std::string>(std::move(pending_to_back));
      asio::async_write(*back_, asio::buffer(*data), [self, data](error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->Pump(*self->front_, *self->back_, self->up_);
      });
    } else {
      Pump(*front_, *back_, up_);
    }
    Pump(*back_, *front_, down_);
  }

 private:
  // One read, then one full write of exactly those n bytes, then repeat, so a buffer is reused
  // only after its write completes. The captured self keeps the Link, and with it the referenced
  // streams and buffer, alive; up_ carries front to back and down_ back to front.
  template <class From, class To>
  void Pump(From& from, To& to, std::array<char, 16384>& buffer) {
    auto self = this->shared_from_this();
    from.async_read_some(asio::buffer(buffer), [self, &from, &to, &buffer](error_code ec, std::size_t n) {
      if (ec) return self->Close();
      asio::async_write(to, asio::buffer(buffer.data(), n), [self, &from, &to, &buffer](error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->Pump(from, to, buffer);
      });
    });
  }

  // Closing both sockets makes the other direction's pending read fail, and its handler calls
  // Close again; errors are ignored, so the second close has no effect.
  void Close() {
    error_code ignored;
    front_socket_.close(ignored);
    back_->close(ignored);
  }

  std::shared_ptr<Front> front_;
  std::shared_ptr<tcp::socket> back_;
  tcp::socket& front_socket_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

// Returns the value of the first line whose name, lowercased, equals lower_name (which must
// already be lowercase), with leading spaces removed and trailing ones kept. "Proxy-Authorization:
// Basic abc" gives "Basic abc"; a missing header gives "".
std::string HeaderValue(const std::string& head, const std::string& lower_name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != lower_name) continue;
    auto value = line.substr(colon + 1);
    auto begin = value.find_first_not_of(' ');
    return begin == std::string::npos ? std::string() : value.substr(begin);
  }
  return {};
}

}  // namespace

// The mutex guards tunnels and required_authorization, which both the I/O thread and the test
// thread touch.
struct ConnectProxy::Impl final : Relay {
  mutable std::mutex mutex;
  std::vector<Tunnel> tunnels;
  std::string required_authorization;

  void OnAccept(tcp::socket accepted) override {
    auto front = std::make_shared<tcp::socket>(std::move(accepted));
    Track(front);
    auto buffer = std::make_shared<asio::streambuf>();
    // The read may run past the blank line. header_size counts up to and including "\r\n\r\n", and
    // the rest is forwarded later. When the client closes before a full head arrives, the socket
    // is simply dropped.
    asio::async_read_until(*front, *buffer, "\r\n\r\n", [this, front, buffer](error_code ec, std::size_t header_size) {
      if (ec) return;
      std::string all(asio::buffers_begin(buffer->data()), asio::buffers_end(buffer->data()));
      std::string head = all.substr(0, header_size);
      std::string rest = all.substr(header_size);
      std::istringstream first_line(head.substr(0, head.find("\r\n")));
      std::string method, target;
      first_line >> method >> target;
      std::string authorization = HeaderValue(head, "proxy-authorization");
      bool allowed;
      {
        std::lock_guard lock(mutex);
        // Every complete head is recorded, including those rejected below with 405 or 407.
        tunnels.push_back({target, authorization});
        // An empty requirement accepts any request, even one without the header.
        allowed = required_authorization.empty() || authorization == required_authorization;
      }
      // The last colon splits off the port, for example "api.example:8443" gives 8443. The host
      // part is never used, because every tunnel goes to loopback.
      auto colon = target.rfind(':');
      if (method != "CONNECT" || colon == std::string::npos) {
        return Answer(front, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      }
      if (!allowed) {
        return Answer(front,
                      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                      "Content-Length: 0\r\n\r\n");
      }
      // atoi yields 0 for non-digits, and the cast keeps the low 16 bits (70000 becomes 4464). A
      // connect to port 0 fails and is answered with 502.
      auto port = static_cast<std::uint16_t>(std::atoi(target.substr(colon + 1).c_str()));
      auto back = std::make_shared<tcp::socket>(context_);
      // Tracked before connecting, so a drop also cancels a pending connect.
      Track(back);
      back->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [this, front, back, rest](error_code ec) {
                            if (ec) return Answer(front, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                            auto ok = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
                            // ok is captured in the handler so the string outlives the
                            // asynchronous write.
                            asio::async_write(*front, asio::buffer(*ok), [front, back, rest, ok](error_code ec, std::size_t) {
                              if (ec) return;
                              // The accepted socket is both the front stream and the raw socket to
                              // close.
                              std::make_shared<Link<tcp::socket>>(front, back, *front)->Start(rest);
                            });
                          });
    });
  }

  // Sends a final status and then shuts down and closes the client whatever the write result;
  // capturing data keeps the text alive until the write ends.
  void Answer(const std::shared_ptr<tcp::socket>& front, std::string text) {
    auto data = std::make_shared<std::string>(std::move(text));
    asio::async_write(*front, asio::buffer(*data), [front, data](error_code, std::size_t) {
      error_code ignored;
      front->shutdown(tcp::socket::shutdown_both, ignored);
      front->close(ignored);
    });
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {}
ConnectProxy::~ConnectProxy() { Stop(); }
core::Status ConnectProxy::Start() { return impl_->Listen(); }
void ConnectProxy::Stop() { impl_->Shutdown(); }
std::uint16_t ConnectProxy::Port() const { return impl_->Port(); }
void ConnectProxy::RequireAuthorization(std::string value) {
  std::lock_guard lock(impl_->mutex);
  impl_->required_authorization = std::move(value);
}
std::vector<ConnectProxy::Tunnel> ConnectProxy::Tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}
void ConnectProxy::DropAll() { impl_->DropAll(); }

struct TlsTerminator::Impl final : Relay {
  // These Asio overloads throw on error, so unreadable certificate or key files make construction
  // throw.
  Impl(TestCertificate certificate, std::uint16_t backend) : backend_port(backend) {
    tls.use_certificate_chain_file(certificate.cert_file);
    tls.use_private_key_file(certificate.key_file, ssl::context::pem);
  }

  ssl::context tls{ssl::context::tls_server};
  std::uint16_t backend_port;
  // Counts completed handshakes; it is atomic because the test thread reads it while the I/O
  // thread writes it.
  std::atomic<int> accepted{0};

  using TlsStream = ssl::stream<tcp::socket>;

  void OnAccept(tcp::socket socket) override {
    auto front = std::make_shared<TlsStream>(std::move(socket), tls);
    // Alias the lowest layer so a drop can close it.
    auto raw = std::shared_ptr<tcp::socket>(front, &front->next_layer());
    Track(raw);
    front->async_handshake(ssl::stream_base::server, [this, front, raw](error_code ec) {
      if (ec) return;
      // Only successful handshakes count; a client that fails the handshake is dropped uncounted.
      ++accepted;
      auto back = std::make_shared<tcp::socket>(context_);
      Track(back);
      back->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), backend_port),
                          [front, back, raw](error_code ec) {
                            if (ec) {
                              error_code ignored;
                              // With the backend unreachable, the client's connection is closed
                              // without any TLS shutdown.
                              raw->close(ignored);
                              return;
                            }
                            // Nothing was read ahead here, so there is nothing to send to the
                            // backend first.
                            std::make_shared<Link<TlsStream>>(front, back, *raw)->Start({});
                          });
    });
  }
};

TlsTerminator::TlsTerminator(TestCertificate certificate, std::uint16_t backend_port)
    : impl_(std::make_shared<Impl>(std::move(certificate), backend_port)) {}
TlsTerminator::~TlsTerminator() { Stop(); }
core::Status TlsTerminator::Start() { return impl_->Listen(); }
void TlsTerminator::Stop() { impl_->Shutdown(); }
std::uint16_t TlsTerminator::Port() const { return impl_->Port(); }
int TlsTerminator::Accepted() const { return impl_->accepted.load(); }
void TlsTerminator::DropAll() { impl_->DropAll(); }

// Accepts and holds every connection until it is destroyed.
struct SilentListener::Impl final : Relay {
  void OnAccept(tcp::socket socket) override {
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    Track(held);
    // The strong references keep each socket open until Shutdown closes it through the tracked
    // list or the Impl is destroyed.
    connections.push_back(held);
    ++accepted;
  }
  std::vector<std::shared_ptr<tcp::socket>> connections;  // on the I/O thread
  std::atomic<int> accepted{0};
};

SilentListener::SilentListener() : impl_(std::make_shared<Impl>()) {
  // Listening starts in the constructor, and there is no separate Start.
  if (!impl_->Listen().ok()) return;  // Port() stays 0
  port_ = impl_->Port();
}

// Closes the acceptor and every held connection, then joins the I/O thread.
SilentListener::~SilentListener() { impl_->Shutdown(); }

std::string SilentListener::Url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
}

int SilentListener::Accepted() const { return impl_->accepted.load(); }

}  // namespace skelda::testing
