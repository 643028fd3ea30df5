// Reads a fuzzer's input as a sequence of little-endian numbers and
// length-prefixed byte strings; past the end, numbers read as 0 and byte
// strings as empty.
#pragma once

#include "morvane/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace morvane::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const noexcept { return pos_ >= size_; }

  template <class T>
  T take() noexcept {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T) && pos_ < size_; ++i, ++pos_) {
      value |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(data_[pos_]) << (8 * i));
    }
    return static_cast<T>(value);
  }

  // `size` bytes, or what is left.
  std::span<const std::uint8_t> take_bytes(std::size_t size) noexcept {
    const std::size_t n = size < size_ - pos_ ? size : size_ - pos_;
    std::span<const std::uint8_t> out(data_ + pos_, empty() ? 0 : n);
    pos_ += out.size();
    return out;
  }

  // A byte string with a 16-bit length prefix.
  std::span<const std::uint8_t> take_record() noexcept { return take_bytes(take<std::uint16_t>()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Turns logging off: the fuzzers provoke every failure line on purpose.
inline int silence_logging() {
  morvane::log::set_filter(std::make_shared<morvane::log::LevelFilter>(morvane::log::Level::Off));
  return 0;
}

}  // namespace morvane::fuzz
