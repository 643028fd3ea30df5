// The offset between the server's clock and the client's monotonic clock.
//
// Every time reply from the server gives one offset sample; the offset in
// use is the median of the last 200 samples. A sample that follows the
// previous one by more than 60 seconds first discards the older ones, so
// after a long pause the first new sample alone sets the offset.
//
//     server time (µs) = now_us() + diff()
//
// Shared behind a mutex between the connection task (set_diff) and the
// audio output callback (diff); neither call blocks or allocates.
#pragma once

#include "morvane/client/double_buffer.hpp"
#include "morvane/protocol/clock.hpp"

#include <cstdint>
#include <optional>

namespace morvane::client {

class TimeProvider {
 public:
  // A source of monotonic microseconds (the seam for tests); `context` is
  // passed back on every call.
  using MonotonicClock = std::int64_t (*)(void* context) noexcept;

  // Number of offset samples the median is taken over.
  static constexpr std::size_t kDiffSamples = 200;
  // A gap between two samples longer than this discards the history.
  static constexpr std::int64_t kHistoryResetUs = 60'000'000;

  // Uses the process's monotonic clock (protocol::now_us).
  TimeProvider();
  // Uses `clock(context)` for the instants of the samples.
  TimeProvider(MonotonicClock clock, void* context);

  // One sample from a time exchange. `c2s`: the client-to-server transit as
  // the server measured it (the body of its Time reply); `s2c`: the
  // server-to-client transit (reply's receive stamp minus its sent stamp).
  // The sample is half their difference, in milliseconds.
  void set_diff(const protocol::Timeval& c2s, const protocol::Timeval& s2c) noexcept;
  // Adds one sample in milliseconds (truncated to whole microseconds,
  // saturating, NaN as 0) and returns the new offset in microseconds.
  std::int64_t add_diff(double diff_ms) noexcept;
  // The offset in use, server minus client, in microseconds; 0 at first.
  [[nodiscard]] std::int64_t diff() const noexcept { return diff_us_; }
  // Number of samples held (for tests and diagnostics).
  [[nodiscard]] std::size_t samples() const noexcept { return diffs_.len(); }

 private:
  MonotonicClock clock_;
  void* clock_context_;
  DoubleBuffer diffs_{kDiffSamples};
  std::optional<std::int64_t> last_update_us_;
  std::int64_t diff_us_ = 0;
};

}  // namespace morvane::client
