// Network facts the host of a local party hands to friends: this machine's
// IPv4 addresses, the preferred one, the party URLs, whether the party port
// is free, and the public address as an outside echo service reports it.
//
// Used by the party server (its start-up lines) and the application's local
// party bindings. Thread-safe; GetPublicIP blocks on the network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace skelda::party {

// The IPv4 addresses of every network interface except loopback ones, in
// the system's interface order. Fails with "failed to get network interfaces: ...".
core::Result<std::vector<std::string>> GetLocalIPAddresses();

// The address friends most likely reach: 192.168.x.x, else 10.x.x.x, else
// 172.16-31.x.x, else any other (a 172 address outside 16-31 counts as none
// of these); within a kind the last one listed wins. Empty when `addresses` is.
std::string PreferredIP(const std::vector<std::string>& addresses);
// PreferredIP of this machine; "no network interfaces found" when it has none.
core::Result<std::string> GetPreferredIP();

// "ws://<address>:<port>/party" for each local address.
core::Result<std::vector<std::string>> GetWebSocketURLs(int port);
// The party URL at one address.
std::string PartyURL(const std::string& address, int port);

// Whether a TCP listener could bind `port` on all interfaces right now.
bool IsPortAvailable(int port);

// Asks the echo service at `service_url` (query "format=text") for this
// machine's public address and answers the whole body. The request is
// bounded to 10 seconds and 256 bytes; a failed transport, a status other
// than 200 or a larger body fail.
core::Result<std::string> GetPublicIP(const std::string& service_url);

}  // namespace skelda::party
