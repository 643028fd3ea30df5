// The test tone on devices of each sample format: every tone frame the
// device receives is exactly the tone's float sample, converted to the
// device's integer by the output's rule (checked against the tests'
// reference, support/alsa_pcm.hpp), then silence.
#include "morvane/audio/test_tone.hpp"

#include "morvane/audio/alsa_output.hpp"
#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

namespace morvane::audio {
namespace {

using test::PacedDevice;
using test::PacedDeviceOptions;
using test::run_in_child;

// The tone's frame k at rate r, as the tone defines it: in 32-bit floats.
float tone_sample(std::uint64_t k, float rate) {
  return std::sin((static_cast<float>(k) / rate) * 2764.6016F) * 0.3F;
}

class ToneOnFormat : public ::testing::TestWithParam<std::string> {};

TEST_P(ToneOnFormat, EveryFrameIsTheToneConvertedExactlyThenSilence) {
  const std::string format = GetParam();
  PacedDeviceOptions o;
  o.format = format;
  o.rates = "48000";
  o.channels_min = 2;
  o.channels_max = 2;
  const PacedDevice device({o});
  run_in_child("tone on " + format, [&] {
    device.select();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(run_test_tone("default", out, err), 0);
    std::fclose(out);
    std::fclose(err);
    const unsigned bits = test::format_integer_bits(format);
    const std::uint64_t tone_frames = 96000;
    const std::uint32_t period = output_period_frames(48000);
    // One period of silence at the start, the tone, then silence.
    std::uint64_t index = 0;
    std::uint64_t mismatches = 0;
    std::uint64_t nonzero = 0;
    for (const auto& block : device.recorded()) {
      ASSERT_EQ(block.format, format);
      ASSERT_EQ(block.channels, 2U);
      for (std::size_t i = 0; i < block.frames(); ++i, ++index) {
        const bool tone = index >= period && index < period + tone_frames;
        const float s = tone ? tone_sample(index - period, 48000.0F) : 0.0F;
        for (std::size_t ch = 0; ch < 2; ++ch) {
          bool same = false;
          if (bits == 0) {
            same = block.word(i, ch) == std::bit_cast<std::uint32_t>(s);
          } else {
            const std::int64_t expected = test::reference_integer(s, bits);
            same = block.integer(i, ch) == expected;
            // S24_LE carries the value's sign extension in its top byte.
            if (format == "S24_LE") same = same && block.word(i, ch) == static_cast<std::uint32_t>(expected);
            if (expected != 0) ++nonzero;
          }
          if (!same && ++mismatches <= 10) {
            ADD_FAILURE() << "frame " << index << " channel " << ch << ": word " << std::hex << block.word(i, ch)
                          << std::dec << " for " << s;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0U);
    EXPECT_GT(index, period + tone_frames) << "every tone frame was consumed, and silence after it";
    // The tone is not silence on an integer device either (0.3 of full scale).
    if (bits != 0) {
      EXPECT_GT(nonzero, tone_frames);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(EachFormat, ToneOnFormat,
                         ::testing::Values("FLOAT_LE", "S32_LE", "S24_LE", "S24_3LE", "S16_LE"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace morvane::audio
