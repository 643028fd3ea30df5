// Finding the streaming server by mDNS/DNS-SD when the URL names no host.
//
// `discover_server` browses `_morvane._tcp` in the domain `local` through
// the Avahi daemon (avahi-client with its own poll thread), resolves each
// service found, and takes the first one resolved within 5 seconds of the
// start of browsing. `server_from_resolved` is the pure rule that turns a
// resolved service into the host and port to connect to.
#pragma once

#include "morvane/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::app {

// The service type browsed (Avahi takes type and domain apart).
inline constexpr std::string_view SERVICE_TYPE = "_morvane._tcp";
inline constexpr std::string_view SERVICE_DOMAIN = "local";
// The TXT key that carries the server's port, matched without regard to case.
inline constexpr std::string_view TXT_PORT_KEY = "corvella_port";
// The port when the TXT record gives none that can be read.
inline constexpr std::uint16_t DISCOVERY_DEFAULT_PORT = 1704;
// How long browsing may take, on the monotonic clock from its start.
inline constexpr std::chrono::seconds DISCOVERY_DEADLINE{5};

struct DiscoveredServer {
  std::string host;  // an address in text form, or a host name
  std::uint16_t port = DISCOVERY_DEFAULT_PORT;
  friend bool operator==(const DiscoveredServer&, const DiscoveredServer&) = default;
};

// One address of a resolved service, as the resolver saw it.
struct ServiceAddress {
  int family = 0;                      // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4
  std::string interface_name;          // where it was seen; empty when unknown
};

// One TXT property: a key, and a value unless the entry had no '='.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
};

struct ResolvedService {
  std::string full_name;  // "<instance>._morvane._tcp.local"
  std::string host_name;  // the SRV target, e.g. "server.local."
  std::vector<ServiceAddress> addresses;
  std::vector<TxtProperty> txt;  // in the record's order
};

// Dotted decimal, or the standard IPv6 text; a link-local IPv6 address
// (fe80::/10) seen on a known interface gets "%" and the interface name.
std::string address_text(const ServiceAddress& address);

// The port of the first TXT property whose key is "corvella_port" in any
// letter case: its value when that is valid UTF-8 and an unsigned 16-bit
// decimal ('+' allowed), else 1704; 1704 without such a property.
std::uint16_t port_from_txt(const std::vector<TxtProperty>& txt);

// The host is the first address, or the host name without trailing dots
// when the service has no address.
DiscoveredServer server_from_resolved(const ResolvedService& service);

// Browses until the first resolved service and returns it. Errors: the
// browser's own when the Avahi daemon cannot be reached or browsing cannot
// start; "mDNS discovery timed out after 5s" when nothing resolves in time
// or the daemon goes away while browsing.
Result<DiscoveredServer> discover_server();

}  // namespace morvane::app
