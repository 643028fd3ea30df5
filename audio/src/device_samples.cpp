#include "morvane/audio/device_samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morvane::audio {

namespace {

// The integer for `sample` in a signed format whose values run from
// -scale to scale - 1 (scale a power of two up to 2^31). The product is
// exact in double; after the clamp, adding a signed half is exact too
// wherever it decides the result (a magnitude of at least 0.25 has its 24
// significant bits within 2^31 .. 2^-26; a smaller one stays below 1
// however the sum rounds), so the truncation rounds to nearest, halves
// away from zero, and always lands in the type's range.
inline std::int32_t scaled(float sample, double scale) noexcept {
  double v = static_cast<double>(sample) * scale;
  v = v == v ? v : 0.0;  // NaN
  v = std::min(std::max(v, -scale), scale - 1.0);
  return static_cast<std::int32_t>(v + std::copysign(0.5, v));
}

template <unsigned Bits, std::size_t Bytes>
void convert_integers(const float* samples, std::size_t n, std::uint8_t* out) noexcept {
  constexpr double kScale = static_cast<double>(std::uint64_t{1} << (Bits - 1));
  for (std::size_t i = 0; i < n; ++i, out += Bytes) {
    // Two's complement bytes, least significant first; a 4-byte word of a
    // 24-bit value thus carries its sign extension in the top byte.
    const auto word = static_cast<std::uint32_t>(scaled(samples[i], kScale));
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    if constexpr (Bytes >= 3) out[2] = static_cast<std::uint8_t>(word >> 16);
    if constexpr (Bytes >= 4) out[3] = static_cast<std::uint8_t>(word >> 24);
  }
}

}  // namespace

std::string_view device_format_name(DeviceFormat format) noexcept {
  switch (format) {
    case DeviceFormat::F32: return "FLOAT_LE";
    case DeviceFormat::S32: return "S32_LE";
    case DeviceFormat::S24: return "S24_LE";
    case DeviceFormat::S24Packed: return "S24_3LE";
    case DeviceFormat::S16: return "S16_LE";
  }
  return "?";
}

std::size_t device_sample_bytes(DeviceFormat format) noexcept {
  switch (format) {
    case DeviceFormat::F32:
    case DeviceFormat::S32:
    case DeviceFormat::S24: return 4;
    case DeviceFormat::S24Packed: return 3;
    case DeviceFormat::S16: return 2;
  }
  return 4;
}

unsigned device_integer_bits(DeviceFormat format) noexcept {
  switch (format) {
    case DeviceFormat::F32: return 0;
    case DeviceFormat::S32: return 32;
    case DeviceFormat::S24:
    case DeviceFormat::S24Packed: return 24;
    case DeviceFormat::S16: return 16;
  }
  return 0;
}

std::int32_t integer_sample(float sample, unsigned bits) noexcept {
  if (bits == 0 || bits > 32) return 0;
  return scaled(sample, static_cast<double>(std::uint64_t{1} << (bits - 1)));
}

void convert_to_device(DeviceFormat format, const float* samples, std::size_t n, std::uint8_t* out) noexcept {
  switch (format) {
    case DeviceFormat::F32:
      if (n != 0) std::memcpy(out, samples, n * sizeof(float));
      return;
    case DeviceFormat::S32: return convert_integers<32, 4>(samples, n, out);
    case DeviceFormat::S24: return convert_integers<24, 4>(samples, n, out);
    case DeviceFormat::S24Packed: return convert_integers<24, 3>(samples, n, out);
    case DeviceFormat::S16: return convert_integers<16, 2>(samples, n, out);
  }
}

}  // namespace morvane::audio
