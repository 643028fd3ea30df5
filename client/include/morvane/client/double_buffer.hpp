// A bounded ring of signed 64-bit values with a median.
//
// Keeps the last `limit` values in arrival order; adding to a full ring
// drops the oldest. Used for the clock offsets (200 values) and for the
// stream's three windows of chunk ages (20, 100, 500 values).
//
// All storage, including the scratch space for the median, is reserved at
// construction: add(), clear() and median() never allocate, so the audio
// callback may call them. No locking: each instance belongs to its holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane::client {

class DoubleBuffer {
 public:
  // An empty ring for at most `limit` values. A limit of 0 keeps nothing.
  explicit DoubleBuffer(std::size_t limit);

  // Appends `value`; when the ring already holds `limit` values, the oldest
  // is removed first.
  void add(std::int64_t value) noexcept;
  // True when the ring holds `limit` values.
  [[nodiscard]] bool full() const noexcept { return count_ >= limit_; }
  // Number of values held.
  [[nodiscard]] std::size_t len() const noexcept { return count_; }
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  // Removes every value.
  void clear() noexcept;
  // 0 when empty; otherwise the value at index len() / 2 of the values in
  // ascending order (for an even count the upper of the two middle values).
  // The stored order is unchanged. O(len) on average, no allocation.
  [[nodiscard]] std::int64_t median() const noexcept;
  // The i-th value held, oldest first (i < len()).
  [[nodiscard]] std::int64_t at(std::size_t i) const noexcept;

 private:
  std::size_t limit_;
  std::vector<std::int64_t> ring_;             // `limit_` slots
  std::size_t head_ = 0;                       // slot of the oldest value
  std::size_t count_ = 0;                      // values held
  mutable std::vector<std::int64_t> scratch_;  // `limit_` values, for median()
};

}  // namespace morvane::client
