// The protocol error's texts and the length-prefixed fields every byte and
// JSON body is built from.
#include "morvane/protocol/protocol_error.hpp"

#include "wire.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

namespace morvane::protocol {

std::string ProtocolError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error: {}", text);
    case Kind::Json:
      return fmt::format("JSON payload error: {}", text);
    case Kind::PayloadTooLarge:
      return fmt::format("payload too large: {} bytes exceeds maximum of {}", size, max);
  }
  return text;
}

namespace {

// Reads one length-prefixed field and returns the span of its bytes inside
// the input; the cursor is advanced past it.
ProtocolResult<std::span<const std::uint8_t>> read_field(Cursor& reader) {
  if (reader.size() < 4) {
    reader = reader.last(0);
    return std::unexpected(ProtocolError::end_of_input());
  }
  const std::uint32_t length = wire::get_u32(reader.data());
  reader = reader.subspan(4);
  // The limit is tested before anything is reserved, so a hostile prefix
  // never makes us allocate more than 2 MiB for one field.
  if (length > MAX_FIELD_LEN) return std::unexpected(ProtocolError::too_large(length, MAX_FIELD_LEN));
  if (reader.size() < length) {
    reader = reader.last(0);
    return std::unexpected(ProtocolError::end_of_input());
  }
  const auto field = reader.first(length);
  reader = reader.subspan(length);
  return field;
}

}  // namespace

ProtocolResult<std::vector<std::uint8_t>> read_bytes(Cursor& reader) {
  auto field = read_field(reader);
  if (!field) return std::unexpected(std::move(field.error()));
  return std::vector<std::uint8_t>(field->begin(), field->end());
}

ProtocolResult<std::string> read_string(Cursor& reader) {
  auto field = read_field(reader);
  if (!field) return std::unexpected(std::move(field.error()));
  return utf8_lossy(*field);
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8::append_lossy(out, bytes.data(), bytes.size());
  return out;
}

ProtocolResult<void> write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // A 32-bit prefix cannot describe 4 GiB or more; writing the wrapped
  // length would desynchronise the peer's framing, so the field is refused.
  if (bytes.size() > MAX_WIRE_LEN) return std::unexpected(ProtocolError::too_large(bytes.size(), MAX_WIRE_LEN));
  out.reserve(out.size() + 4 + bytes.size());
  wire::put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

ProtocolResult<void> write_string(std::vector<std::uint8_t>& out, std::string_view text) {
  return write_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace morvane::protocol
