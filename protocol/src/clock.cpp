#include "morvane/protocol/clock.hpp"

#include <time.h>

namespace morvane::protocol {

Timeval Timeval::from_us(std::int64_t us) noexcept {
  // Truncating division and remainder, as the protocol defines them; the
  // seconds are kept in 32 bits by dropping the upper bits.
  return Timeval{static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(us / 1'000'000))),
                 static_cast<std::int32_t>(us % 1'000'000)};
}

std::int64_t now_us() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace morvane::protocol
