/*
 * Implements the strict decimal reader and the fixed messages for its four errors.
 */
#include "decimal.hpp"

namespace morvane::app {

std::string_view decimal_error_text(DecimalError error) noexcept {
  switch (error) {
    case DecimalError::Empty: return "cannot parse integer from empty string";
    case DecimalError::InvalidDigit: return "invalid digit found in string";
    case DecimalError::PosOverflow: return "number too large to fit in target type";
    case DecimalError::NegOverflow: return "number too small to fit in target type";
  }
  // Reached only for a value outside the four enumerators.
  return "invalid number";
}

std::expected<std::int64_t, DecimalError> parse_decimal(std::string_view text, std::int64_t min,
                                                        std::int64_t max) noexcept {
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  bool negative = false;
  // With min at 0, "-5" keeps its '-', which the digit loop then refuses as InvalidDigit.
  if (text.front() == '+' || (text.front() == '-' && min < 0)) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(DecimalError::InvalidDigit);
  }
  // Accumulated as a magnitude; the bounds of 32-bit targets are far from
  // the 64-bit limits, so checking after every digit cannot overflow.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::InvalidDigit);
    value = value * 10 + (c - '0');
    // With bounds [0, 65535], "65536" passes through 6553 and fails once the last digit makes it
    // exceed max.
    if (!negative && value > max) return std::unexpected(DecimalError::PosOverflow);
    if (negative && -value < min) return std::unexpected(DecimalError::NegOverflow);
  }
  return negative ? -value : value;
}

}  // namespace morvane::app
