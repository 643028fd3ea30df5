/*
 * Tests for TimeProvider, which turns clock-offset samples given in milliseconds into microseconds
 * and reports the median of recent samples as diff(). Each test passes FakeClock::read and a
 * FakeClock as the provider's clock and its context pointer, so the test moves time by setting
 * now_us. set_diff derives one sample from two Timevals and logs it at TRACE. add_diff returns the
 * new median, truncating toward zero and saturating at the int64 limits. A gap of more than a
 * minute since the last sample clears the history.
 */
#include "morvane/client/time_provider.hpp"

#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvane::client {
namespace {

using protocol::Timeval;

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::int64_t now_us = 1'000'000;
  // The context pointer is the FakeClock passed beside this function, so each provider reads its
  // own clock.
  static std::int64_t read(void* self) noexcept { return static_cast<FakeClock*>(self)->now_us; }
};

TEST(TimeProvider, OffsetIsZeroBeforeTheFirstSample) {
  FakeClock clock;
  TimeProvider tp(&FakeClock::read, &clock);
  EXPECT_EQ(tp.diff(), 0);
  EXPECT_EQ(tp.samples(), 0U);
}

// The sample is (c2s - s2c) / 2 µs, truncated toward zero: {0,3000} and {0,1000} give 1000 µs ("1"
// ms), while a 3 µs s2c gives -1.5, kept as -1.
TEST(TimeProvider, SetDiffIsHalfTheDifferenceOfTheTransits) {
  struct Case {
    Timeval c2s, s2c;
    const char* diff_ms_text;  // the TRACE field
    std::int64_t sample_us;
  };
  const Case cases[] = {
      {{0, 3000}, {0, 1000}, "1", 1000},
      {{1, 0}, {0, 0}, "500", 500000},
      {{0, 1}, {0, 0}, "0.0005", 0},
      {{0, 0}, {0, 3}, "-0.0015", -1},
      {{-2, 0}, {0, 0}, "-1000", -1000000},
      {{std::numeric_limits<std::int32_t>::max(), 999999}, {std::numeric_limits<std::int32_t>::min(), 0},
       "2147483647999.9995", 2147483647999999},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TimeProvider tp(&FakeClock::read, &clock);
    // Installed per case so that exactly one record, this set_diff's, is captured.
    log::ScopedCapture cap;
    tp.set_diff(c.c2s, c.s2c);
    EXPECT_EQ(tp.diff(), c.sample_us) << c.diff_ms_text;
    const auto records = cap.sink().records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, log::Level::Trace);
    EXPECT_EQ(records[0].target, "corvella_client::time_provider");
    EXPECT_EQ(records[0].message, "set_diff");
    ASSERT_EQ(records[0].fields.size(), 1U);
    EXPECT_EQ(records[0].fields[0].name, "diff_ms");
    EXPECT_EQ(records[0].fields[0].value, c.diff_ms_text);
  }
}

// For an even count the upper middle wins: {-7000, 3000, 5000, 9000} gives 5000. Five samples
// sorted to {-8000, -7000, 3000, 5000, 9000} give 3000.
TEST(TimeProvider, OffsetIsTheMedianOfTheLast200Samples) {
  FakeClock clock;
  TimeProvider tp(&FakeClock::read, &clock);
  EXPECT_EQ(tp.add_diff(5.0), 5000);
  EXPECT_EQ(tp.add_diff(9.0), 9000);   // {5000, 9000}: the upper middle
  EXPECT_EQ(tp.add_diff(3.0), 5000);   // {3000, 5000, 9000}
  EXPECT_EQ(tp.add_diff(-7.0), 5000);  // {-7000, 3000, 5000, 9000}
  EXPECT_EQ(tp.add_diff(-8.0), 3000);
  EXPECT_EQ(tp.diff(), 3000);

  TimeProvider ring(&FakeClock::read, &clock);
  for (int i = 0; i < 200; ++i) {
    // Each step of 1 s keeps the gap under a minute, so the ring is never cleared.
    clock.now_us += 1'000'000;
    ring.add_diff(-100.0);
  }
  EXPECT_EQ(ring.diff(), -100000);
  // 101 newer samples outvote the 99 older ones left in the ring.
  for (int i = 0; i < 101; ++i) {
    clock.now_us += 1'000'000;
    ring.add_diff(100.0);
  }
  EXPECT_EQ(ring.samples(), 200U);
  // 101 samples of 100000 and 99 of -100000: the upper middle of the sorted 200 is 100000.
  EXPECT_EQ(ring.diff(), 100000);
}

TEST(TimeProvider, AGapOfMoreThanAMinuteDiscardsTheHistory) {
  struct Case {
    std::int64_t gap_us;
    std::int64_t expected_diff_us;
    std::size_t expected_samples;
  };
  const Case cases[] = {
      {60'000'000, 10000, 3},      // exactly 60 s keeps the history: {10, 10, 20} ms
      {60'000'001, 20000, 1},      // any fraction more clears it
      {3'600'000'000, 20000, 1},   // an hour
      {-5'000'000, 10000, 3},      // a clock that went back counts as no time
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TimeProvider tp(&FakeClock::read, &clock);
    tp.add_diff(10.0);
    // The gap is measured from the second sample, 1000 µs after the first.
    clock.now_us += 1000;
    tp.add_diff(10.0);
    clock.now_us += c.gap_us;
    EXPECT_EQ(tp.add_diff(20.0), c.expected_diff_us) << c.gap_us;
    EXPECT_EQ(tp.samples(), c.expected_samples) << c.gap_us;
  }
}

// max minus min overflows int64; the provider must treat it as more than a minute, not wrap to a
// negative gap.
TEST(TimeProvider, ExtremeClockInstantsDoNotOverflow) {
  FakeClock clock;
  clock.now_us = std::numeric_limits<std::int64_t>::min();
  TimeProvider tp(&FakeClock::read, &clock);
  tp.add_diff(1.0);
  clock.now_us = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(tp.add_diff(2.0), 2000);  // the gap saturates: more than a minute
  EXPECT_EQ(tp.samples(), 1U);
}

TEST(TimeProvider, AddDiffSaturatesAndTakesNanAsZero) {
  struct Case {
    double diff_ms;
    std::int64_t sample_us;
  };
  const Case cases[] = {
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::min()},
      {std::nan(""), 0},
      {0.0009, 0},     // 0.9 µs truncates toward zero
      {-0.0009, 0},
      {-1.5009, -1500},
      {1e15, 1'000'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TimeProvider tp(&FakeClock::read, &clock);
    EXPECT_EQ(tp.add_diff(c.diff_ms), c.sample_us) << c.diff_ms;
  }
}

TEST(TimeProvider, DefaultClockIsTheProcessMonotonicClock) {
  TimeProvider tp;
  // The two calls come well within a minute, so 6000 is the upper middle of {4000, 6000}.
  EXPECT_EQ(tp.add_diff(4.0), 4000);
  EXPECT_EQ(tp.add_diff(6.0), 6000);
}

}  // namespace
}  // namespace morvane::client
