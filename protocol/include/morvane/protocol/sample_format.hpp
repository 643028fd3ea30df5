// PCM sample format: rate, sample width and channel count; 0 means "any".
// Text form "<rate>:<bits>:<channels>", where "*" stands for 0 on parsing.
#pragma once

#include "morvane/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::protocol {

// The integer parse error of one field of a sample-format text.
enum class IntErrorKind : std::uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
};
std::string_view int_error_text(IntErrorKind kind) noexcept;

// Why a sample-format text was refused.
struct SampleFormatError {
  enum class Kind : std::uint8_t { InvalidFormat, InvalidNumber };
  Kind kind = Kind::InvalidFormat;
  std::string input;                               // InvalidFormat: the whole input text
  IntErrorKind int_error = IntErrorKind::Empty;    // InvalidNumber: the field's parse error

  // "sample format must be <rate>:<bits>:<channels>, got {}" or
  // "invalid number in sample format: {}".
  [[nodiscard]] std::string display() const;
  // InvalidFormat("...") or InvalidNumber(ParseIntError { kind: ... }).
  [[nodiscard]] std::string debug() const;
  // As an Error with its cause (the integer parse error for InvalidNumber).
  [[nodiscard]] Error to_error() const;
};

struct SampleFormat {
  std::uint32_t rate = 0;      // Hz, samples per second per channel
  std::uint16_t bits = 0;      // bits per sample
  std::uint16_t channels = 0;  // channel count

  static std::expected<SampleFormat, SampleFormatError> from_str(std::string_view text);
  // "{rate}:{bits}:{channels}", 0 written as 0.
  [[nodiscard]] std::string to_string() const;

  // Bytes per sample as samples travel in the stream: 24-bit samples take
  // 4 bytes, every other width bits / 8 (integer division).
  [[nodiscard]] std::uint32_t sample_size() const noexcept { return bits == 24 ? 4U : bits / 8U; }
  // sample_size() * channels, in 32 bits: at most 8191 * 65535, so it never
  // wraps (a 16-bit product would wrap to 0 at 65536 bytes and silence a
  // huge but legitimate format). This is the one frame size of the system:
  // the stream positions its reads with it and the output callback must
  // size and step its buffers with this same function, so that the two can
  // never disagree about where a frame begins.
  [[nodiscard]] std::uint32_t frame_size() const noexcept { return sample_size() * channels; }

  friend bool operator==(const SampleFormat&, const SampleFormat&) = default;
};

// Reads the bits or channels field: "*" is 0; a number above 65535 is
// InvalidFormat holding the whole input.
std::expected<std::uint16_t, SampleFormatError> parse_format_field(std::string_view whole, std::string_view field);

}  // namespace morvane::protocol

template <>
struct fmt::formatter<morvane::protocol::SampleFormat> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::protocol::SampleFormat& f, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{}:{}", f.rate, f.bits, f.channels);
  }
};
