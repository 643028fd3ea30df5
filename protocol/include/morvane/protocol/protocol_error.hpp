// The error type of the wire-protocol library and the byte cursor and
// length-prefixed field readers every body is built from.
#pragma once

#include "morvane/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::protocol {

// The largest length prefix a field reader accepts (the value itself is
// accepted). The connection refuses a whole body above the same size.
inline constexpr std::uint32_t MAX_FIELD_LEN = 2'097'152;

// The largest length a 32-bit prefix or header size can describe; writers
// refuse anything longer instead of writing a wrapped length.
inline constexpr std::uint64_t MAX_WIRE_LEN = 0xFFFF'FFFFULL;

// Failure to encode or decode a message.
struct ProtocolError {
  enum class Kind : std::uint8_t { Io, Json, PayloadTooLarge };

  Kind kind = Kind::Io;
  // Io: the byte reader's text ("failed to fill whole buffer");
  // Json: the JSON error's text ("missing field `muted` at line 1 column 13").
  std::string text;
  std::uint64_t size = 0;  // PayloadTooLarge: the length read or given
  std::uint64_t max = 0;   // PayloadTooLarge: the limit

  static ProtocolError end_of_input() { return {Kind::Io, "failed to fill whole buffer", 0, 0}; }
  static ProtocolError json(std::string text) { return {Kind::Json, std::move(text), 0, 0}; }
  static ProtocolError too_large(std::uint64_t size, std::uint64_t max) { return {Kind::PayloadTooLarge, {}, size, max}; }

  // "I/O error: {}", "JSON payload error: {}" or
  // "payload too large: {} bytes exceeds maximum of {}".
  [[nodiscard]] std::string display() const;
  // As the project's error (message = display text).
  [[nodiscard]] Error to_error() const { return Error(display()); }
  operator Error() const { return to_error(); }  // NOLINT: implicit on purpose

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

// A read cursor: the bytes not yet read. Readers consume from its front.
using Cursor = std::span<const std::uint8_t>;

// A length-prefixed byte field: u32 length L, then L bytes. L above
// MAX_FIELD_LEN is PayloadTooLarge (tested before anything is reserved);
// a short input moves the cursor to its end and fails with end-of-input.
ProtocolResult<std::vector<std::uint8_t>> read_bytes(Cursor& reader);
// A length-prefixed text field; ill-formed UTF-8 becomes U+FFFD (never fails
// for that reason).
ProtocolResult<std::string> read_string(Cursor& reader);

// Appends a length-prefixed field. Refuses 4 GiB or more with
// PayloadTooLarge {size, MAX_WIRE_LEN}, appending nothing.
ProtocolResult<void> write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
ProtocolResult<void> write_string(std::vector<std::uint8_t>& out, std::string_view text);

// `bytes` as UTF-8 text, each ill-formed sequence (maximal subpart) replaced
// by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace morvane::protocol

template <>
struct fmt::formatter<morvane::protocol::ProtocolError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::protocol::ProtocolError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
