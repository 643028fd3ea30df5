// Strict decimal integers for the command line, the server URL's port and
// the mDNS TXT port: an optional sign, then ASCII digits only. No white
// space, no base prefix ("0x10" is refused), and leading zeros are decimal
// ("017" is 17), unlike strtol with base 0 or a stream extractor.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace morvane::app {

enum class DecimalError : std::uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

std::string_view decimal_error_text(DecimalError error) noexcept;

// Reads a number in [min, max]. A leading '+' is accepted; a leading '-'
// only when `min` is negative (for an unsigned target it is an invalid
// digit). A sign alone is an invalid digit.
std::expected<std::int64_t, DecimalError> parse_decimal(std::string_view text, std::int64_t min, std::int64_t max) noexcept;

template <class T>
std::expected<T, DecimalError> parse_decimal_as(std::string_view text) noexcept {
  static_assert(sizeof(T) <= 4, "64-bit targets do not fit the signed 64-bit reader");
  auto value = parse_decimal(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<T>(*value);
}

}  // namespace morvane::app
