// The protocol clock and its wire time stamp.
#pragma once

#include <cstdint>

namespace morvane::protocol {

// A protocol time stamp: signed seconds and microseconds, 8 bytes on the
// wire (sec first), little-endian.
struct Timeval {
  std::int32_t sec = 0;
  std::int32_t usec = 0;

  // From protocol-clock microseconds: sec = us / 1e6 (kept in 32 bits),
  // usec = us % 1e6.
  static Timeval from_us(std::int64_t us) noexcept;
  // sec * 1e6 + usec, in 64 bits (never overflows).
  [[nodiscard]] std::int64_t to_us() const noexcept {
    return static_cast<std::int64_t>(sec) * 1'000'000 + usec;
  }
  friend bool operator==(const Timeval&, const Timeval&) = default;
};

// The client's monotonic clock (CLOCK_MONOTONIC) in microseconds; 0 if the
// clock cannot be read. Cheap enough for every audio callback.
std::int64_t now_us() noexcept;

}  // namespace morvane::protocol
