#include "party/network.h"

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/network_interfaces.h"

namespace skelda::party {

namespace {

constexpr auto kPublicIPTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxPublicIPBytes = 256;

// 1: 192.168/16, 2: 10/8, 3: 172.16/12, 4: anything else, 0: 172 outside 16-31.
int AddressClass(const std::string& address) {
  if (address.starts_with("192.168.")) return 1;
  if (address.starts_with("10.")) return 2;
  if (address.starts_with("172.")) {
    auto end = address.find('.', 4);
    std::string second = address.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    int value = -1;
    // Allowing at most three digits keeps stoi in range. An empty or non-numeric octet stays -1
    // and falls to class 0.
    if (!second.empty() && second.size() <= 3 &&
        second.find_first_not_of("0123456789") == std::string::npos) {
      value = std::stoi(second);
    }
    return value >= 16 && value <= 31 ? 3 : 0;
  }
  return 4;
}

}  // namespace

core::Result<std::vector<std::string>> GetLocalIPAddresses() { return platform::LocalIPv4Addresses(); }

std::string PreferredIP(const std::vector<std::string>& addresses) {
  std::string best[5];
  for (const auto& address : addresses) best[AddressClass(address)] = address;
  for (int kind = 1; kind <= 4; ++kind) {
    if (!best[kind].empty()) return best[kind];
  }
  // Reached when no slot 1 to 4 holds a non-empty address, as with only 172 addresses outside
  // 16-31. The first listed address is then returned, or an empty string for no input.
  return addresses.empty() ? std::string() : addresses.front();
}

core::Result<std::string> GetPreferredIP() {
  auto addresses = GetLocalIPAddresses();
  if (!addresses.ok()) return addresses.error();
  if (addresses->empty()) return core::Error("no network interfaces found");
  return PreferredIP(*addresses);
}

std::string PartyURL(const std::string& address, int port) { return fmt::format("ws://{}:{}/party", address, port); }

core::Result<std::vector<std::string>> GetWebSocketURLs(int port) {
  auto addresses = GetLocalIPAddresses();
  if (!addresses.ok()) return addresses.error();
  std::vector<std::string> urls;
  for (const auto& address : *addresses) urls.push_back(PartyURL(address, port));
  return urls;
}

bool IsPortAvailable(int port) {
  // Out-of-range ports are refused before the cast to uint16_t, which would otherwise wrap 65536
  // to 0.
  if (port < 0 || port > 65535) return false;
  return net::CanListen("0.0.0.0", static_cast<std::uint16_t>(port));
}

core::Result<std::string> GetPublicIP(const std::string& service_url) {
  net::HttpClientRequest request;
  // A URL without '?' gets "?format=text"; one that already has a query gets "&format=text".
  request.url = service_url + (service_url.find('?') == std::string::npos ? "?" : "&") + "format=text";
  request.timeout = kPublicIPTimeout;
  request.max_response_bytes = kMaxPublicIPBytes;
  auto response = net::Do(request);
  if (!response.ok()) return response.error();
  if (response->status != 200) return core::Error(fmt::format("public address service answered {}", response->status));
  // The body is returned untrimmed, so any trailing newline the service sends stays in the
  // address.
  return response->body;
}

}  // namespace skelda::party
