/*
 * Tests how a resolved network service becomes a server host text and port. address_text prints
 * IPv4 and IPv6 addresses, and adds an interface zone only to link-local IPv6 addresses whose
 * interface is known. server_from_resolved takes the first address of the service, or else the
 * host name without its trailing dots. It reads the port from a TXT property and falls back to
 * 1704 when the property is absent or malformed.
 */
#include "morvane/app/discovery.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::app {
namespace {

// inet_pton returns 1 only for text it parsed, so a mistyped case fails here instead of quietly
// leaving an unparsed address.
ServiceAddress ipv4(const char* text) {
  ServiceAddress a;
  a.family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, text, a.bytes.data()), 1) << text;
  return a;
}

// An empty interface name stands for an unknown interface, which the cases expect to print without
// a zone.
ServiceAddress ipv6(const char* text, std::string interface_name = {}) {
  ServiceAddress a;
  a.family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
  a.interface_name = std::move(interface_name);
  return a;
}

TEST(Discovery, AddressText) {
  struct Case {
    ServiceAddress address;
    std::string text;
  };
  // The zone rule traced: fe80::/10 covers the first 16 bits fe80 through febf, so febf::2 keeps
  // %eth1 while fec0::2 loses it. An IPv4-mapped address keeps its dotted tail and gets no zone
  // even with an interface.
  const std::vector<Case> cases = {
      {ipv4("169.254.10.1"), "169.254.10.1"},
      {ipv4("0.0.0.0"), "0.0.0.0"},
      {ipv6("fe80::1", "veth0"), "fe80::1%veth0"},
      {ipv6("fe80::1"), "fe80::1"},                           // interface unknown: no zone
      {ipv6("febf::2", "eth1"), "febf::2%eth1"},              // the end of fe80::/10
      {ipv6("fec0::2", "eth1"), "fec0::2"},                   // just past it
      {ipv6("2001:db8::7", "eth0"), "2001:db8::7"},           // not link-local: no zone
      {ipv6("::ffff:169.254.1.2", "eth0"), "::ffff:169.254.1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_text(c.address), c.text);
}

TEST(Discovery, ServerFromResolvedService) {
  using Txt = std::vector<TxtProperty>;
  struct Case {
    std::string label;
    ResolvedService service;
    DiscoveredServer server;
  };
  // Only the TXT list varies, so the expected host is always the single address's text and each
  // case checks the port alone.
  const auto with_txt = [](Txt txt) {
    ResolvedService s;
    s.host_name = "server.local";
    s.addresses = {ipv4("169.254.3.4")};
    s.txt = std::move(txt);
    return s;
  };
  // The port key matches corvella_port in any letter case. The value must be decimal digits with
  // at most a leading plus and must lie in 0..65535, so 65536, -1, spaces, hex, empty, missing or
  // invalid bytes all give 1704. Only the first matching key is read, even when its value is
  // rejected.
  const std::vector<Case> cases = {
      {"no TXT", with_txt({}), {"169.254.3.4", 1704}},
      {"port", with_txt({{"corvella_port", "1800"}}), {"169.254.3.4", 1800}},
      {"plus sign", with_txt({{"corvella_port", "+1800"}}), {"169.254.3.4", 1800}},
      {"key in capitals", with_txt({{"CORVELLA_PORT", "1801"}}), {"169.254.3.4", 1801}},
      {"key in mixed case", with_txt({{"Corvella_Port", "1802"}}), {"169.254.3.4", 1802}},
      {"zero", with_txt({{"corvella_port", "0"}}), {"169.254.3.4", 0}},
      {"largest", with_txt({{"corvella_port", "65535"}}), {"169.254.3.4", 65535}},
      {"too large", with_txt({{"corvella_port", "65536"}}), {"169.254.3.4", 1704}},
      {"minus one", with_txt({{"corvella_port", "-1"}}), {"169.254.3.4", 1704}},
      {"inner space", with_txt({{"corvella_port", "18 00"}}), {"169.254.3.4", 1704}},
      {"outer space", with_txt({{"corvella_port", " 1800"}}), {"169.254.3.4", 1704}},
      {"empty", with_txt({{"corvella_port", ""}}), {"169.254.3.4", 1704}},
      {"no value", with_txt({{"corvella_port", std::nullopt}}), {"169.254.3.4", 1704}},
      {"hex", with_txt({{"corvella_port", "0x10"}}), {"169.254.3.4", 1704}},
      {"not UTF-8", with_txt({{"corvella_port", "18\xff"}}), {"169.254.3.4", 1704}},
      {"other keys first", with_txt({{"port", "9"}, {"corvella_portx", "9"}, {"corvella_port", "1803"}}),
       {"169.254.3.4", 1803}},
      {"first of two wins", with_txt({{"corvella_port", "1804"}, {"corvella_port", "1805"}}), {"169.254.3.4", 1804}},
      {"first of two wins, even when bad", with_txt({{"corvella_port", "x"}, {"corvella_port", "1805"}}),
       {"169.254.3.4", 1704}},
  };
  for (const auto& c : cases) EXPECT_EQ(server_from_resolved(c.service), c.server) << c.label;

  // The first address in the list wins whatever its family, and an IPv6 one carries its zone.
  ResolvedService several;
  several.host_name = "server.local";
  several.addresses = {ipv6("fe80::5", "eth0"), ipv4("169.254.3.4")};
  EXPECT_EQ(server_from_resolved(several).host, "fe80::5%eth0");  // the first the set gives

  // With no address the host name is used with every trailing dot stripped: "server.local.."
  // becomes "server.local", "." becomes empty, and the port still defaults.
  ResolvedService no_address;
  no_address.host_name = "server.local.";
  EXPECT_EQ(server_from_resolved(no_address), (DiscoveredServer{"server.local", 1704}));
  no_address.host_name = "server.local..";
  EXPECT_EQ(server_from_resolved(no_address).host, "server.local");
  no_address.host_name = ".";
  EXPECT_EQ(server_from_resolved(no_address).host, "");
}

}  // namespace
}  // namespace morvane::app
