// Linux: OpenSSL's default verify paths are the distribution's store.
#include "platform/trust_store.h"

namespace skelda::platform {

std::vector<std::string> SystemRootCertificates() { return {}; }

}  // namespace skelda::platform
