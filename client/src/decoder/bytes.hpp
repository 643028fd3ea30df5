// Little-endian field reads and sample writes shared by the decoders.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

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

// The rates at which libopus decodes.
inline bool opus_decodable_rate(std::uint32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace morvane::client::decoder_bytes
