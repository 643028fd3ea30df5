// The sample formats an output device is opened in, and the conversion of
// the callbacks' 32-bit float samples into each of them.
//
// The output layer asks a device for the formats of kDeviceFormats in that
// order and opens it in the first one it takes. Its callbacks always fill
// 32-bit floats; for an integer device the stream thread converts each
// buffer with convert_to_device() just before writing it:
//
//   integer = the float × 2^(bits − 1)   (S16 × 32768, S24 × 8388608, S32 × 2147483648)
//             rounded to the nearest integer, halves away from zero,
//             clamped to the type's range, NaN as 0
//
// so that -1.0 is the type's smallest value, +1.0 (one step beyond the
// range) and everything above it its largest, and ±infinity the two ends.
// The scaling and rounding are done exactly in double, and the clamp comes
// before the conversion to an integer: nothing overflows and no float
// becomes an integer it does not fit.
//
// Real-time path: the conversion allocates nothing and calls nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvane::audio {

// A sample format the output opens a device in (all little-endian,
// interleaved).
enum class DeviceFormat : std::uint8_t {
  F32,        // FLOAT_LE: 32-bit float, written as the callbacks filled it
  S32,        // S32_LE: 32-bit signed integer
  S24,        // S24_LE: 24-bit signed integer in the low 3 bytes of a 4-byte word, sign-extended in it
  S24Packed,  // S24_3LE: 24-bit signed integer in 3 packed bytes
  S16,        // S16_LE: 16-bit signed integer
};

// The order in which a device is asked for them: best first.
inline constexpr std::array<DeviceFormat, 5> kDeviceFormats{DeviceFormat::F32, DeviceFormat::S32, DeviceFormat::S24,
                                                            DeviceFormat::S24Packed, DeviceFormat::S16};

// ALSA's name of the format: "FLOAT_LE", "S32_LE", "S24_LE", "S24_3LE", "S16_LE".
std::string_view device_format_name(DeviceFormat format) noexcept;

// Bytes one sample takes in the device's buffer: 4, 4, 4, 3, 2.
std::size_t device_sample_bytes(DeviceFormat format) noexcept;

// Significant bits of an integer format (32, 24, 24, 16); 0 for F32.
unsigned device_integer_bits(DeviceFormat format) noexcept;

// The integer a `bits`-bit signed format (16, 24 or 32) holds for `sample`,
// by the rule above.
std::int32_t integer_sample(float sample, unsigned bits) noexcept;

// Converts `n` samples into `out`, which holds n × device_sample_bytes()
// bytes. F32 copies the floats' bytes unchanged.
void convert_to_device(DeviceFormat format, const float* samples, std::size_t n, std::uint8_t* out) noexcept;

}  // namespace morvane::audio
