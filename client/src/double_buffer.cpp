#include "morvane/client/double_buffer.hpp"

#include <algorithm>

namespace morvane::client {

DoubleBuffer::DoubleBuffer(std::size_t limit) : limit_(limit), ring_(limit), scratch_(limit) {}

void DoubleBuffer::add(std::int64_t value) noexcept {
  if (limit_ == 0) return;
  if (count_ >= limit_) {
    // Full: the new value takes the oldest value's slot.
    ring_[head_] = value;
    head_ = (head_ + 1) % limit_;
    return;
  }
  ring_[(head_ + count_) % limit_] = value;
  ++count_;
}

void DoubleBuffer::clear() noexcept {
  head_ = 0;
  count_ = 0;
}

std::int64_t DoubleBuffer::at(std::size_t i) const noexcept { return limit_ == 0 ? 0 : ring_[(head_ + i) % limit_]; }

std::int64_t DoubleBuffer::median() const noexcept {
  if (count_ == 0) return 0;
  // A copy into storage sized for `limit_` values: no allocation. The
  // partial sort puts at index count/2 exactly the value a full ascending
  // sort would put there.
  for (std::size_t i = 0; i < count_; ++i) scratch_[i] = at(i);
  const auto begin = scratch_.begin();
  const auto middle = begin + static_cast<std::ptrdiff_t>(count_ / 2);
  std::nth_element(begin, middle, begin + static_cast<std::ptrdiff_t>(count_));
  return *middle;
}

}  // namespace morvane::client
