// The introspection document of the object path. sd-bus writes none for an
// object served through sd_bus_add_object, so it is ours whole: the node,
// the three standard interfaces and the two MPRIS ones.

#include "interfaces.hpp"
#include "morvane/mpris/mpris_service.hpp"

#include <fmt/format.h>

#include <span>
#include <string>

namespace morvane::mpris {

namespace {

using detail::Interface;

// Appends one interface element: its methods from METHODS filtered by which, then the optional
// PropertiesChanged signal, then each property of the span. indent counts spaces, and each level
// adds two: with indent 2 the interface tag sits at 2, methods and properties at 4, arguments at
// 6.
void write_interface(std::string& out, const char* name, Interface which, std::span<const detail::Property> properties,
                     bool with_properties_changed, int indent) {
  const std::string i0(static_cast<std::size_t>(indent), ' ');
  const std::string i1(static_cast<std::size_t>(indent + 2), ' ');
  const std::string i2(static_cast<std::size_t>(indent + 4), ' ');
  out += fmt::format("{}<interface name=\"{}\">\n", i0, name);
  for (const auto& m : detail::METHODS) {
    if (m.interface != which) continue;
    out += fmt::format("{}<method name=\"{}\">\n", i1, m.name);
    // arg_count() stops at the first null name, so unused arg slots are never read.
    for (std::size_t a = 0; a < m.arg_count(); ++a) {
      out += fmt::format("{}<arg name=\"{}\" type=\"{}\" direction=\"{}\"/>\n", i2, m.args[a].name, m.args[a].type,
                         m.args[a].direction);
    }
    out += fmt::format("{}</method>\n", i1);
  }
  if (with_properties_changed) {
    out += fmt::format("{}<signal name=\"PropertiesChanged\">\n", i1);
    out += fmt::format("{}<arg name=\"interface_name\" type=\"s\"/>\n", i2);
    // Doubled braces are fmt's escape for literal ones, giving type="a{sv}".
    out += fmt::format("{}<arg name=\"changed_properties\" type=\"a{{sv}}\"/>\n", i2);
    out += fmt::format("{}<arg name=\"invalidated_properties\" type=\"as\"/>\n", i2);
    out += fmt::format("{}</signal>\n", i1);
  }
  for (const auto& p : properties) {
    out += fmt::format("{}<property name=\"{}\" type=\"{}\" access=\"{}\"/>\n", i1, p.name, p.type,
                       p.writable ? "readwrite" : "read");
  }
  out += fmt::format("{}</interface>\n", i0);
}

// Writes the DOCTYPE and node, then the five interfaces; only the Properties interface gets the
// signal, and only the two MPRIS ones get properties, as the others pass an empty span.
std::string build() {
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n";
  write_interface(out, "org.freedesktop.DBus.Introspectable", Interface::Introspectable, {}, false, 2);
  write_interface(out, "org.freedesktop.DBus.Peer", Interface::Peer, {}, false, 2);
  write_interface(out, "org.freedesktop.DBus.Properties", Interface::Properties, {}, true, 2);
  write_interface(out, ROOT_INTERFACE, Interface::Root, detail::ROOT_PROPERTIES, false, 2);
  write_interface(out, PLAYER_INTERFACE, Interface::Player, detail::PLAYER_PROPERTIES, false, 2);
  out += "</node>\n";
  return out;
}

}  // namespace

const std::string& introspection_xml() {
  // A function-local static is initialized once, on the first call, with the language guarding
  // that initialization against concurrent first calls; later calls return the same string.
  static const std::string xml = build();
  return xml;
}

}  // namespace morvane::mpris
