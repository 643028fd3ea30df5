#include "morvane/client/time_provider.hpp"

#include "morvane/log.hpp"

#include <cmath>
#include <limits>

namespace morvane::client {

namespace {

std::int64_t process_clock(void*) noexcept { return protocol::now_us(); }

// trunc(x) as a signed 64-bit integer: toward zero, saturating at the
// range's ends, NaN as 0 (a plain cast would be undefined for all three).
std::int64_t saturating_trunc(double x) noexcept {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The time from `earlier` to `later`, 0 when `later` is earlier, saturating.
std::int64_t elapsed_us(std::int64_t earlier, std::int64_t later) noexcept {
  if (later <= earlier) return 0;
  std::int64_t d = 0;
  if (__builtin_sub_overflow(later, earlier, &d)) return std::numeric_limits<std::int64_t>::max();
  return d;
}

}  // namespace

TimeProvider::TimeProvider() : TimeProvider(&process_clock, nullptr) {}

TimeProvider::TimeProvider(MonotonicClock clock, void* context)
    : clock_(clock != nullptr ? clock : &process_clock), clock_context_(context) {}

void TimeProvider::set_diff(const protocol::Timeval& c2s, const protocol::Timeval& s2c) noexcept {
  // Half the difference of the two transits: the server's clock minus the
  // client's when both directions take equally long. In floating point from
  // the 32-bit fields, so odd microsecond counts keep their half.
  const double diff_ms = 1000.0 * (c2s.sec * 0.5 - s2c.sec * 0.5) + (c2s.usec * 0.5 - s2c.usec * 0.5) / 1000.0;
  MV_TRACE("corvella_client::time_provider", "set_diff", log::kv("diff_ms", diff_ms));
  add_diff(diff_ms);
}

std::int64_t TimeProvider::add_diff(double diff_ms) noexcept {
  const std::int64_t now = clock_(clock_context_);
  // A history older than a minute no longer describes the two clocks.
  if (last_update_us_ && elapsed_us(*last_update_us_, now) > kHistoryResetUs && diffs_.len() > 0) diffs_.clear();
  last_update_us_ = now;
  diffs_.add(saturating_trunc(diff_ms * 1000.0));
  diff_us_ = diffs_.median();
  return diff_us_;
}

}  // namespace morvane::client
