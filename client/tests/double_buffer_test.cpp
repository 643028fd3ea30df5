/*
 * Tests DoubleBuffer as a bounded ring of int64 values that drops its oldest value once it holds
 * `limit` values, with at(0) always the oldest. Its median is the element at index size/2 of the
 * sorted values, so an even count gives the upper of the two middle values and an empty buffer
 * gives 0. The median leaves the stored order untouched, and a limit of 0 keeps nothing yet counts
 * as full. A randomized test checks the median after every add against a full sort of the last
 * `limit` values.
 */
#include "morvane/client/double_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace morvane::client {
namespace {

// Adds the values in order, so any beyond `limit` push out the earliest ones.
DoubleBuffer filled(std::size_t limit, const std::vector<std::int64_t>& values) {
  DoubleBuffer b(limit);
  for (auto v : values) b.add(v);
  return b;
}

TEST(DoubleBuffer, MedianIsTheUpperMiddleOfTheSortedValues) {
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t median;
  };
  // Each median is the element at index size/2 of the sorted values: {4, 1, 3, 2} sorts to 1 2 3 4
  // and index 2 gives 3. The extremes case sorts to min, 0, max and picks 0, which is a stored
  // value and not an average.
  const std::vector<Case> cases = {
      {{}, 0},
      {{7}, 7},
      {{5, 9}, 9},
      {{9, 5}, 9},
      {{3, 1, 2}, 2},
      {{4, 1, 3, 2}, 3},
      {{-5, -1, -3}, -3},
      {{-10, 20, -30, 40}, 20},
      {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0}, 0},
  };
  for (const auto& c : cases) {
    const DoubleBuffer b = filled(10, c.values);
    EXPECT_EQ(b.median(), c.median) << "values of size " << c.values.size();
  }
}

TEST(DoubleBuffer, MedianLeavesTheStoredOrderAlone) {
  // The values are stored in descending order, and the median of 3 must not leave them sorted or
  // permuted.
  DoubleBuffer b = filled(5, {5, 4, 3, 2, 1});
  EXPECT_EQ(b.median(), 3);
  const std::vector<std::int64_t> expected = {5, 4, 3, 2, 1};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(b.at(i), expected[i]);
}

TEST(DoubleBuffer, FullRingDropsTheOldestValue) {
  DoubleBuffer b(200);
  for (std::int64_t v = 0; v < 200; ++v) b.add(v);
  EXPECT_TRUE(b.full());
  EXPECT_EQ(b.len(), 200U);
  EXPECT_EQ(b.at(0), 0);
  // The buffer is full, so this evicts the oldest value 0 and shifts at(0) to 1.
  b.add(1000);
  EXPECT_EQ(b.len(), 200U);
  EXPECT_EQ(b.at(0), 1);
  EXPECT_EQ(b.at(199), 1000);
  // 1..199 and 1000: index 100 of the sorted values is 101.
  EXPECT_EQ(b.median(), 101);
}

TEST(DoubleBuffer, ClearEmptiesAndFullCountsValues) {
  DoubleBuffer b(3);
  EXPECT_FALSE(b.full());
  b.add(1);
  b.add(2);
  EXPECT_FALSE(b.full());
  b.add(3);
  EXPECT_TRUE(b.full());
  b.clear();
  EXPECT_EQ(b.len(), 0U);
  EXPECT_FALSE(b.full());
  EXPECT_EQ(b.median(), 0);
  b.add(-4);
  EXPECT_EQ(b.median(), -4);
}

TEST(DoubleBuffer, ZeroLimitKeepsNothing) {
  // With a limit of 0, add discards every value, full() is true from the start, and median falls
  // back to 0.
  DoubleBuffer b(0);
  b.add(5);
  EXPECT_EQ(b.len(), 0U);
  EXPECT_TRUE(b.full());
  EXPECT_EQ(b.median(), 0);
}

TEST(DoubleBuffer, MedianMatchesAFullSortOfTheLastValues) {
  std::mt19937_64 rng(12345);
  for (std::size_t limit : {1U, 2U, 20U, 100U, 500U}) {
    DoubleBuffer b(limit);
    std::vector<std::int64_t> all;
    for (int i = 0; i < 1500; ++i) {
      const auto v = static_cast<std::int64_t>(rng() % 20001) - 10000;
      b.add(v);
      all.push_back(v);
      // This is the reference: the final min(size, limit) values, sorted, with index size/2 taken,
      // the same rule the buffer must follow after every single add.
      std::vector<std::int64_t> last(all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), limit)), all.end());
      std::sort(last.begin(), last.end());
      ASSERT_EQ(b.median(), last[last.size() / 2]) << "limit " << limit << " after " << i + 1;
    }
  }
}

}  // namespace
}  // namespace morvane::client
