// The JSON records of the handshake: Hello (with its optional Auth),
// ServerSettings and ClientInfo.
//
// On the wire each is one text field: u32 length, then compact JSON (members
// in declaration order, no whitespace). Reading accepts the object form
// (members in any order, extra members skipped, a repeated member refused,
// the first missing required member refused) and the array form (the member
// values in declaration order); only whitespace may follow the value.
#pragma once

#include "morvane/protocol/protocol_error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::protocol {

// Authentication for the server. `param` is a credential: debug() and the
// fmt formatter never show it, and no log line may print it.
struct Auth {
  std::string scheme;
  std::string param;

  // {"scheme":..,"param":..}
  [[nodiscard]] std::string serialize() const;
  static ProtocolResult<Auth> from_json(std::string_view text);
  // Auth { scheme: "Basic", param: <redacted> }
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Auth&, const Auth&) = default;
};

// The first message the client sends on every connection.
struct Hello {
  std::string mac;          // "MAC": network hardware address
  std::string host_name;    // "HostName"
  std::string version;      // "Version": client version
  std::string client_name;  // "ClientName"
  std::string os;           // "OS"
  std::string arch;         // "Arch"
  std::uint32_t instance = 0;                     // "Instance": instance number on this host
  std::string id;                                 // "ID": unique client id
  std::uint32_t corv_stream_protocol_version = 0;  // "CorvStreamProtocolVersion"
  std::optional<Auth> auth;                       // "Auth": left out when absent

  // Appends the JSON body (length, then text); PayloadTooLarge for 4 GiB
  // or more, nothing appended then.
  ProtocolResult<void> write(std::vector<std::uint8_t>& out) const;
  // Reads the text field, then the JSON (errors of the JSON as Json).
  static ProtocolResult<Hello> read(Cursor& reader);
  [[nodiscard]] std::string serialize() const;
  static ProtocolResult<Hello> from_json(std::string_view text);
  // Like the members, with the Auth param redacted.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The server's buffer, latency, volume and mute.
struct ServerSettings {
  std::int32_t buffer_ms = 0;  // "bufferMs": server buffer length, ms
  std::int32_t latency = 0;    // "latency": ms, subtracted from buffer_ms by the client
  std::uint16_t volume = 0;    // "volume": percent
  bool muted = false;          // "muted"

  ProtocolResult<void> write(std::vector<std::uint8_t>& out) const;
  static ProtocolResult<ServerSettings> read(Cursor& reader);
  [[nodiscard]] std::string serialize() const;
  static ProtocolResult<ServerSettings> from_json(std::string_view text);
  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// The client's volume and mute, sent when they change at the client.
struct ClientInfo {
  std::uint16_t volume = 0;  // "volume": percent
  bool muted = false;        // "muted"

  ProtocolResult<void> write(std::vector<std::uint8_t>& out) const;
  static ProtocolResult<ClientInfo> read(Cursor& reader);
  [[nodiscard]] std::string serialize() const;
  static ProtocolResult<ClientInfo> from_json(std::string_view text);
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

}  // namespace morvane::protocol

// Formatting an Auth or a Hello shows debug(): the credential stays hidden.
template <>
struct fmt::formatter<morvane::protocol::Auth> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::protocol::Auth& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.debug(), ctx);
  }
};
template <>
struct fmt::formatter<morvane::protocol::Hello> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::protocol::Hello& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.debug(), ctx);
  }
};
