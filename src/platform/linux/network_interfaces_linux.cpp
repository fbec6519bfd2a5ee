// Interface addresses on Linux: getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/network_interfaces.h"

namespace skelda::platform {

// Collects the dotted IPv4 text of each interface address, taking IPv4-mapped IPv6 addresses as
// well, and skips loopback addresses; no duplicates are removed.
core::Result<std::vector<std::string>> LocalIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return core::ErrnoError("failed to get network interfaces", errno);
  }
  std::vector<std::string> addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries for interfaces with no address have a null ifa_addr and are skipped.
    if (entry->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) continue;
      std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace skelda::platform
