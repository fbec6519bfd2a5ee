// The certificates the operating system trusts for TLS servers, for the
// TLS clients whose library does not read the system's store itself.
//
// Windows: the "ROOT" system store (the certificates Windows and the user
// trust). Linux: none, since OpenSSL's default paths are the system store
// there. Free function; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace skelda::platform {

// The trusted root certificates, each DER-encoded; empty where OpenSSL's
// default verify paths already are the system's store.
std::vector<std::string> SystemRootCertificates();

}  // namespace skelda::platform
