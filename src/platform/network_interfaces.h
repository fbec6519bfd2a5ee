// The machine's own network addresses, as the party host shows them to its
// friends on the local network.
//
// Linux: getifaddrs; Windows: GetAdaptersAddresses. Free function; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace skelda::platform {

// The IPv4 addresses of the machine's interfaces (also those written as
// IPv4-mapped IPv6), dotted, without the loopback range 127.0.0.0/8.
core::Result<std::vector<std::string>> LocalIPv4Addresses();

}  // namespace skelda::platform
