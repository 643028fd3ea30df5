// The conversion of float samples into the device formats: the integers
// for full scale, over-range, infinities, NaN and halves; the bytes each
// format lays out; and a sweep of float bit patterns against the tests'
// reference (support/alsa_pcm.hpp), written apart from the conversion.
#include "morvane/audio/device_samples.hpp"

#include "support/alsa_pcm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace morvane::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each row pairs a format with its name, its width in bytes and its integer bits, and the row
// order is the preference order that `kDeviceFormats` must keep. F32 reports 0 integer bits. S24
// is 24 bits held in 4 bytes, while S24Packed holds the same 24 bits in 3 bytes.
TEST(DeviceFormats, OrderNamesAndWidths) {
  struct Case {
    DeviceFormat format;
    std::string name;
    std::size_t bytes;
    unsigned bits;
  };
  const std::vector<Case> cases = {{DeviceFormat::F32, "FLOAT_LE", 4, 0},
                                   {DeviceFormat::S32, "S32_LE", 4, 32},
                                   {DeviceFormat::S24, "S24_LE", 4, 24},
                                   {DeviceFormat::S24Packed, "S24_3LE", 3, 24},
                                   {DeviceFormat::S16, "S16_LE", 2, 16}};
  ASSERT_EQ(kDeviceFormats.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(kDeviceFormats[i], c.format) << "preference " << i;
    EXPECT_EQ(device_format_name(c.format), c.name);
    EXPECT_EQ(device_sample_bytes(c.format), c.bytes) << c.name;
    EXPECT_EQ(device_integer_bits(c.format), c.bits) << c.name;
  }
}

// `integer_sample` scales by 2^(bits-1), rounds halves away from zero, clamps to [-2^(bits-1),
// 2^(bits-1)-1] and maps NaN of either sign to 0. At 16 bits, +1.0 gives 32768, one past the top,
// so it clamps to 32767, while -1.0 gives exactly -32768.
TEST(IntegerSample, ScaledRoundedHalvesAwayFromZeroAndClamped) {
  struct Case {
    std::string what;
    float sample;
    std::int32_t s16;
    std::int32_t s24;
    std::int32_t s32;
  };
  // At 32 bits this value times 2^31 is exactly 2147483648 - 128 = 2147483520, which needs no
  // clamp. At 16 bits it gives 32767.998, which rounds up to 32768 and clamps to 32767.
  const float below_one = std::nextafter(1.0F, 0.0F);  // 1 - 2^-24
  // The bottom of each range is written as -2147483647 - 1 because 2147483648 does not fit an
  // int32 literal. The "just below half a 16-bit step" row rounds to 0 at 16 bits but to 128 at 24
  // bits, since it is just under 128 there. The smallest denormal is far below half a step at
  // every width.
  const std::vector<Case> cases = {
      {"zero", 0.0F, 0, 0, 0},
      {"negative zero", -0.0F, 0, 0, 0},
      {"+1.0: one step past the top", 1.0F, 32767, 8388607, 2147483647},
      {"-1.0: the bottom", -1.0F, -32768, -8388608, -2147483647 - 1},
      {"just below 1.0", below_one, 32767, 8388607, 2147483520},
      {"just above -1.0", -below_one, -32768, -8388608, -2147483520},
      {"+1.5", 1.5F, 32767, 8388607, 2147483647},
      {"-1.5", -1.5F, -32768, -8388608, -2147483647 - 1},
      {"largest float", std::numeric_limits<float>::max(), 32767, 8388607, 2147483647},
      {"lowest float", std::numeric_limits<float>::lowest(), -32768, -8388608, -2147483647 - 1},
      {"+inf", kInf, 32767, 8388607, 2147483647},
      {"-inf", -kInf, -32768, -8388608, -2147483647 - 1},
      {"NaN", kNaN, 0, 0, 0},
      {"-NaN", -kNaN, 0, 0, 0},
      {"half scale", 0.5F, 16384, 4194304, 1073741824},
      {"-half scale", -0.5F, -16384, -4194304, -1073741824},
      // 0.3f is 10066330 × 2^-25: 9830.4, 2516582.5 (a half), 644245120 exactly.
      {"0.3", 0.3F, 9830, 2516583, 644245120},
      {"-0.3", -0.3F, -9830, -2516583, -644245120},
      {"0.1", 0.1F, 3277, 838861, 214748368},
      // Halves of the 16-bit step: 0.5, 1.5, 2.5 and their negatives.
      {"0.5 of a 16-bit step", 0.5F / 32768.0F, 1, 128, 32768},
      {"-0.5 of a 16-bit step", -0.5F / 32768.0F, -1, -128, -32768},
      {"1.5 of a 16-bit step", 1.5F / 32768.0F, 2, 384, 98304},
      {"2.5 of a 16-bit step", 2.5F / 32768.0F, 3, 640, 163840},
      {"-2.5 of a 16-bit step", -2.5F / 32768.0F, -3, -640, -163840},
      {"32766.5 16-bit steps", 32766.5F / 32768.0F, 32767, 8388224, 2147385344},
      {"-32767.5 16-bit steps", -32767.5F / 32768.0F, -32768, -8388480, -2147450880},
      // Halves of the 24-bit and 32-bit steps.
      {"0.5 of a 24-bit step", 0.5F / 8388608.0F, 0, 1, 128},
      {"-2.5 of a 24-bit step", -2.5F / 8388608.0F, 0, -3, -640},
      {"8388606.5 24-bit steps", 8388606.5F / 8388608.0F, 32767, 8388607, 2147483264},
      {"0.5 of a 32-bit step", std::ldexp(1.0F, -32), 0, 0, 1},
      {"-2.5 of a 32-bit step", std::ldexp(-5.0F, -32), 0, 0, -3},
      {"just below half a 16-bit step", std::nextafter(0.5F / 32768.0F, 0.0F), 0, 128, 32768},
      {"smallest denormal", std::numeric_limits<float>::denorm_min(), 0, 0, 0},
  };
  // Every case is checked at all three widths from the same float, so one table pins the scaling
  // and rounding of each.
  for (const Case& c : cases) {
    EXPECT_EQ(integer_sample(c.sample, 16), c.s16) << c.what;
    EXPECT_EQ(integer_sample(c.sample, 24), c.s24) << c.what;
    EXPECT_EQ(integer_sample(c.sample, 32), c.s32) << c.what;
  }
}

// Converts the samples into a buffer filled with 0xA5 that has 8 extra guard bytes. It expects the
// guard bytes untouched, then trims the buffer to exactly the bytes the samples occupy so callers
// can compare whole vectors.
std::vector<std::uint8_t> converted(DeviceFormat format, const std::vector<float>& samples) {
  // Guard bytes after the samples show a conversion that writes too far.
  const std::size_t bytes = samples.size() * device_sample_bytes(format);
  // The size is the sample count times the format's width, so a format that writes the wrong width
  // also fails the byte comparison.
  std::vector<std::uint8_t> out(bytes + 8, 0xA5);
  convert_to_device(format, samples.data(), samples.size(), out.data());
  for (std::size_t i = bytes; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "byte " << i << " past the samples";
  // Dropping the guards here means a result that is too short or too long shows up as a size
  // mismatch in the caller.
  out.resize(bytes);
  return out;
}

// Worked values: S16 maps 1/32768 to 1, giving bytes 01 00, and -1/32768 to -1, giving FF FF. It
// maps 0.5 to 16384 = 0x4000, giving 00 40. S24 maps -0.5 to -4194304 = 0xFFC00000, giving 00 00
// C0 FF. S24Packed keeps the same low three bytes and drops the fourth.
TEST(ConvertToDevice, LittleEndianBytesOfEachFormat) {
  struct Case {
    DeviceFormat format;
    std::vector<float> samples;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {DeviceFormat::F32, {1.0F, -1.0F, 0.5F, kInf}, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF,
                                                      0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x7F}},
      {DeviceFormat::S16, {1.0F, -1.0F, 1.0F / 32768.0F, -1.0F / 32768.0F, 0.5F},
       {0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x40}},
      // S24_LE: the value in the low three bytes, the top byte its sign extension.
      {DeviceFormat::S24, {1.0F, -1.0F, 1.0F / 8388608.0F, -1.0F / 8388608.0F, -0.5F},
       {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
        0x00, 0x00, 0xC0, 0xFF}},
      {DeviceFormat::S24Packed, {1.0F, -1.0F, 1.0F / 8388608.0F, -1.0F / 8388608.0F, -0.5F},
       {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC0}},
      {DeviceFormat::S32, {1.0F, -1.0F, std::ldexp(1.0F, -31), std::ldexp(-1.0F, -31), 0.5F},
       {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
        0x00, 0x00, 0x00, 0x40}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(converted(c.format, c.samples), c.bytes) << device_format_name(c.format);
  }
}

// The output must equal a plain memcpy of the input, so negative zero, NaN, -inf and the denormal
// 1e-39 must reach the device unchanged.
TEST(ConvertToDevice, FloatsPassBitForBit) {
  const std::vector<float> samples = {0.0F, -0.0F, 1.5F, -7.25F, kNaN, -kInf, 1e-39F};
  std::vector<std::uint8_t> expected(samples.size() * sizeof(float));
  std::memcpy(expected.data(), samples.data(), expected.size());
  EXPECT_EQ(converted(DeviceFormat::F32, samples), expected);
}

// A count of 0 with a null source must neither read the source nor write the one-byte destination.
TEST(ConvertToDevice, NothingToConvertWritesNothing) {
  for (const DeviceFormat format : kDeviceFormats) {
    std::uint8_t guard = 0x5A;
    convert_to_device(format, nullptr, 0, &guard);
    EXPECT_EQ(guard, 0x5A) << device_format_name(format);
  }
}

// The integer a sample's bytes hold (S24_LE: its low three bytes, whose
// sign extension the top byte must be).
std::int64_t decoded(DeviceFormat format, const std::uint8_t* p) {
  // Gathers the sample's bytes, lowest first, into a 32-bit word.
  const std::size_t width = device_sample_bytes(format);
  std::uint32_t word = 0;
  for (std::size_t b = 0; b < width; ++b) word |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  // Shifting left by 32 - bits and then arithmetically right sign-extends from the format's top
  // bit. For packed 24-bit bytes FF FF FF the word is 0x00FFFFFF; shifted left by 8 and back it
  // becomes -1. For S32 the shift is 0.
  const unsigned shift = 32 - device_integer_bits(format);
  const std::int32_t value = static_cast<std::int32_t>(word << shift) >> shift;
  // S24 carries a fourth byte, and the whole word must equal the sign-extended 24-bit value, so
  // that top byte must be 00 or FF to match the sign.
  if (format == DeviceFormat::S24) {
    EXPECT_EQ(static_cast<std::int32_t>(word), value) << "word " << std::hex << word;
  }
  return value;
}

TEST(ConvertToDevice, AgreesWithTheReferenceOverFloatBitPatterns) {
  // Every 4099th bit pattern (every sign, exponent and NaN class), plus
  // every half of a step near zero and near full scale of each format.
  std::vector<float> samples;
  // A 64-bit counter lets the loop end after 0xFFFFFFFF. A step of 4099 yields about 1.05 million
  // patterns spread over signs, exponents, denormals, infinities and NaNs.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFULL; bits += 4099) {
    samples.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  // For 16, 24 and 32 bits, 601 odd multiples of half a step are computed in double around 0, +1
  // and -1, then rounded to float.
  for (const double scale : {32768.0, 8388608.0, 2147483648.0}) {
    for (int k = -300; k <= 300; ++k) {
      samples.push_back(static_cast<float>((k + 0.5) / scale));
      samples.push_back(static_cast<float>(1.0 - (k + 0.5) / scale));
      samples.push_back(static_cast<float>(-1.0 + (k + 0.5) / scale));
    }
  }
  for (const DeviceFormat format : kDeviceFormats) {
    // F32 is skipped because it has no integer bits to compare against the reference.
    if (format == DeviceFormat::F32) continue;
    const unsigned bits = device_integer_bits(format);
    const std::size_t width = device_sample_bytes(format);
    std::vector<std::uint8_t> out(samples.size() * width);
    convert_to_device(format, samples.data(), samples.size(), out.data());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The bulk conversion, decoded from its bytes, and `integer_sample` called on one sample
      // must both equal the separately written reference.
      const std::int64_t expected = test::reference_integer(samples[i], bits);
      const std::int64_t got = decoded(format, out.data() + i * width);
      const std::int64_t single = integer_sample(samples[i], bits);
      // Only the first ten mismatches per format are reported, to keep the output short, but all
      // of them are counted.
      if ((got != expected || single != expected) && ++mismatches <= 10) {
        ADD_FAILURE() << device_format_name(format) << ": " << samples[i] << " became " << got << " (alone " << single << "), not " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0U) << device_format_name(format) << " over " << samples.size() << " samples";
  }
}

}  // namespace
}  // namespace morvane::audio
