// SampleFormat text form in both directions.
#include "morvane/protocol/sample_format.hpp"

#include "json_writer.hpp"

#include <fmt/format.h>

#include <vector>

namespace morvane::protocol {

// The text for each integer failure; display and to_error both use it.
std::string_view int_error_text(IntErrorKind kind) noexcept {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

namespace {

// The enumerator names shown by debug().
std::string_view int_error_name(IntErrorKind kind) noexcept {
  switch (kind) {
    case IntErrorKind::Empty: return "Empty";
    case IntErrorKind::InvalidDigit: return "InvalidDigit";
    case IntErrorKind::PosOverflow: return "PosOverflow";
  }
  return "";
}

SampleFormatError invalid_format(std::string_view whole) {
  SampleFormatError e;
  e.kind = SampleFormatError::Kind::InvalidFormat;
  e.input = std::string(whole);
  return e;
}

SampleFormatError invalid_number(IntErrorKind kind) {
  SampleFormatError e;
  e.kind = SampleFormatError::Kind::InvalidNumber;
  e.int_error = kind;
  return e;
}

// An unsigned 32-bit decimal: one optional leading '+', digits only, no
// white space; the first problem met from the left decides.
std::expected<std::uint32_t, IntErrorKind> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  // A bare sign is an invalid digit, not an empty number; "-5" fails on '-' in the loop below.
  if (text == "+" || text == "-") return std::unexpected(IntErrorKind::InvalidDigit);
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntErrorKind::InvalidDigit);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit sum never exceeds 0xFFFFFFFF * 10 + 9; "4294967296"
    // fails on its last digit.
    if (value > 0xFFFF'FFFFULL) return std::unexpected(IntErrorKind::PosOverflow);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string SampleFormatError::display() const {
  if (kind == Kind::InvalidFormat) return fmt::format("sample format must be <rate>:<bits>:<channels>, got {}", input);
  return fmt::format("invalid number in sample format: {}", int_error_text(int_error));
}

std::string SampleFormatError::debug() const {
  if (kind == Kind::InvalidFormat) {
    std::string out = "InvalidFormat(";
    // The input is shown as a JSON string, with its quotes and escapes.
    json::append_string(out, input);
    out += ')';
    return out;
  }
  // Doubled braces print literal braces around the kind name.
  return fmt::format("InvalidNumber(ParseIntError {{ kind: {} }})", int_error_name(int_error));
}

Error SampleFormatError::to_error() const {
  // An invalid number also carries the bare integer text as a nested cause.
  if (kind == Kind::InvalidNumber) return Error(display(), Error(std::string(int_error_text(int_error))));
  return Error(display());
}

std::expected<std::uint16_t, SampleFormatError> parse_format_field(std::string_view whole, std::string_view field) {
  // "*" stands for 0.
  if (field == "*") return std::uint16_t{0};
  const auto value = parse_u32(field);
  if (!value) return std::unexpected(invalid_number(value.error()));
  // The integer is read first, so 4294967296 is a too-large number while
  // 65536 is a malformed format.
  if (*value > 0xFFFF) return std::unexpected(invalid_format(whole));
  return static_cast<std::uint16_t>(*value);
}

std::expected<SampleFormat, SampleFormatError> SampleFormat::from_str(std::string_view text) {
  // Splits on every colon: "a:b" gives two pieces and "::" three empty ones, whose empty rate then
  // fails as an Empty number.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  // E.g. "48000:16" or "1:2:3:4" fails as a malformed format carrying the whole input.
  if (pieces.size() != 3) return std::unexpected(invalid_format(text));

  SampleFormat format;
  // A "*" rate leaves `rate` as default-constructed, while "*" for bits or channels stores 0.
  if (pieces[0] != "*") {
    const auto rate = parse_u32(pieces[0]);
    if (!rate) return std::unexpected(invalid_number(rate.error()));
    format.rate = *rate;
  }
  // "48000:16:2" gives rate 48000, bits 16, channels 2; "48000:65536:2" fails with InvalidFormat,
  // since 65536 parses but does not fit 16 bits.
  const auto bits = parse_format_field(text, pieces[1]);
  if (!bits) return std::unexpected(bits.error());
  format.bits = *bits;
  const auto channels = parse_format_field(text, pieces[2]);
  if (!channels) return std::unexpected(channels.error());
  format.channels = *channels;
  return format;
}

// Every part is printed as its number, so a "*" read in gives back the stored value, e.g. 0 for
// bits.
std::string SampleFormat::to_string() const { return fmt::format("{}:{}:{}", rate, bits, channels); }

}  // namespace morvane::protocol
