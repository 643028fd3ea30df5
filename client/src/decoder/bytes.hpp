// Little-endian field reads and sample writes shared by the decoders.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace morvane::client::decoder_bytes {

static_assert(std::endian::native == std::endian::little, "the decoders write native little-endian samples");

// Callers check the bounds first.
inline std::uint16_t u16_le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t u32_le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline bool has_tag(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
  return b.size() >= at + 4 && std::memcmp(b.data() + at, tag, 4) == 0;
}

// A decoder's output buffer, kept across chunks: it grows without
// zero-filling and never shrinks, so that after the first chunks decoding
// touches no fresh memory. The decoded chunk is copied out of it into the
// payload (one exact-size allocation, no zero-fill).
class OutputBuffer {
 public:
  void clear() noexcept { size_ = 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // Room for `bytes` more at the end; returns where to write them.
  std::uint8_t* append(std::size_t bytes) {
    if (size_ + bytes > capacity_) {
      std::size_t capacity = capacity_ == 0 ? 16384 : capacity_;
      while (capacity < size_ + bytes) capacity *= 2;
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    std::uint8_t* at = data_.get() + size_;
    size_ += bytes;
    return at;
  }

  // Replaces the payload by the bytes held.
  void copy_to(std::vector<std::uint8_t>& payload) const { payload.assign(data_.get(), data_.get() + size_); }

  // Gives back the memory of an unusually large chunk (the buffer is kept
  // for chunks of ordinary size only).
  void release_if_large() noexcept {
    if (capacity_ > keep_bytes) {
      data_.reset();
      capacity_ = 0;
      size_ = 0;
    }
  }
  static constexpr std::size_t keep_bytes = 4U * 1024U * 1024U;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The rates at which libopus decodes.
inline bool opus_decodable_rate(std::uint32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace morvane::client::decoder_bytes
