// Interface addresses on Windows: GetAdaptersAddresses, unicast addresses of
// the adapters that are up.
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

#include "platform/network_interfaces.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

core::Result<std::vector<std::string>> LocalIPv4Addresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::string buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == ERROR_NO_DATA) return std::vector<std::string>{};
  if (result != ERROR_SUCCESS) return core::Error(win32::SystemError("failed to get network interfaces", result));
  std::vector<std::string> addresses;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      in_addr v4{};
      if (address->sa_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
      } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) continue;
        std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, 4);
      } else {
        continue;
      }
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
  }
  return addresses;
}

}  // namespace skelda::platform
