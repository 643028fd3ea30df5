#include "morvane/client/double_buffer.hpp"

#include <algorithm>

namespace morvane::client {

DoubleBuffer::DoubleBuffer(std::size_t limit) : limit_(limit), ring_(limit) { scratch_.reserve(limit); }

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

std::int64_t DoubleBuffer::at(std::size_t i) const noexcept { return ring_[(head_ + i) % limit_]; }

std::int64_t DoubleBuffer::median() const noexcept {
  if (count_ == 0) return 0;
  // A copy into storage reserved for `limit_` values: no allocation. The
  // partial sort puts at index count/2 exactly the value a full ascending
  // sort would put there.
  scratch_.clear();
  for (std::size_t i = 0; i < count_; ++i) scratch_.push_back(at(i));
  const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
  std::nth_element(scratch_.begin(), middle, scratch_.end());
  return *middle;
}

}  // namespace morvane::client
