// The names, types and order of everything served at the object path:
// one table that the call routing, the property values and the
// introspection document all read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvane::mpris::detail {

inline constexpr std::string_view INTROSPECTABLE_INTERFACE = "org.freedesktop.DBus.Introspectable";
inline constexpr std::string_view PEER_INTERFACE = "org.freedesktop.DBus.Peer";
inline constexpr std::string_view PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";

// Tags each METHODS entry with the interface that serves it; write_interface emits only the
// entries whose tag matches, in table order.
enum class Interface : std::uint8_t { Introspectable, Peer, Properties, Root, Player };

// One method argument as written into the introspection XML: type is a D-Bus signature such as "s"
// or "a{sv}".
struct Arg {
  const char* name;
  const char* type;
  const char* direction;  // "in" or "out"
};

struct Method {
  Interface interface;
  const char* name;
  std::array<Arg, 3> args;  // name == nullptr ends the list
  // Counts entries up to the first null name, at most three. Unlisted entries of args are
  // value-initialized, so for Seek args[1].name is nullptr and the count is 1; for Ping, given {},
  // it is 0.
  [[nodiscard]] std::size_t arg_count() const {
    std::size_t n = 0;
    while (n < args.size() && args[n].name != nullptr) ++n;
    return n;
  }
};

struct Property {
  const char* name;
  const char* type;
  // Chooses access="readwrite" over access="read" in the introspection XML.
  bool writable;
};

// Every method of the five interfaces; entries with the same interface appear in the XML in this
// order, and an entry given {} has no arguments.
inline constexpr Method METHODS[] = {
    {Interface::Introspectable, "Introspect", {{{"xml_data", "s", "out"}}}},
    {Interface::Peer, "Ping", {}},
    {Interface::Peer, "GetMachineId", {{{"machine_uuid", "s", "out"}}}},
    {Interface::Properties, "Get", {{{"interface_name", "s", "in"}, {"property_name", "s", "in"}, {"value", "v", "out"}}}},
    {Interface::Properties, "GetAll", {{{"interface_name", "s", "in"}, {"properties", "a{sv}", "out"}}}},
    {Interface::Properties, "Set", {{{"interface_name", "s", "in"}, {"property_name", "s", "in"}, {"value", "v", "in"}}}},
    {Interface::Root, "Quit", {}},
    {Interface::Root, "Raise", {}},
    {Interface::Player, "Play", {}},
    {Interface::Player, "Pause", {}},
    {Interface::Player, "PlayPause", {}},
    {Interface::Player, "Stop", {}},
    {Interface::Player, "Next", {}},
    {Interface::Player, "Previous", {}},
    {Interface::Player, "Seek", {{{"offset", "x", "in"}}}},
    {Interface::Player, "SetPosition", {{{"track_id", "o", "in"}, {"position", "x", "in"}}}},
    {Interface::Player, "OpenUri", {{{"uri", "s", "in"}}}},
};

// Properties of the root MPRIS interface, all read-only, listed in the order the XML shows them.
inline constexpr Property ROOT_PROPERTIES[] = {
    {"CanQuit", "b", false},
    {"CanRaise", "b", false},
    {"HasTrackList", "b", false},
    {"Identity", "s", false},
    {"SupportedMimeTypes", "as", false},
    {"SupportedUriSchemes", "as", false},
};

// Of these only LoopStatus, Shuffle and Volume are marked writable.
inline constexpr Property PLAYER_PROPERTIES[] = {
    {"CanControl", "b", false},
    {"CanGoNext", "b", false},
    {"CanGoPrevious", "b", false},
    {"CanPause", "b", false},
    {"CanPlay", "b", false},
    {"CanSeek", "b", false},
    {"LoopStatus", "s", true},
    {"MaximumRate", "d", false},
    {"Metadata", "a{sv}", false},
    {"MinimumRate", "d", false},
    {"PlaybackStatus", "s", false},
    {"Position", "x", false},
    {"Rate", "d", false},
    {"Shuffle", "b", true},
    {"Volume", "d", true},
};

}  // namespace morvane::mpris::detail
