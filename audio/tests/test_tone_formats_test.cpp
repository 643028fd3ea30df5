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
#include <vector>
#include <algorithm>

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

// Whether a recorded sample is exactly the tone's sample `s` on a device of
// `format` (an integer format of `bits` bits, or FLOAT_LE for 0).
bool holds(const test::RecordedBlock& block, std::size_t i, std::size_t ch, float s, const std::string& format,
           unsigned bits) {
  if (bits == 0) return block.word(i, ch) == std::bit_cast<std::uint32_t>(s);
  const std::int64_t expected = test::reference_integer(s, bits);
  // S24_LE carries the value's sign extension in its top byte.
  if (format == "S24_LE" && block.word(i, ch) != static_cast<std::uint32_t>(expected)) return false;
  return block.integer(i, ch) == expected;
}

// One recorded frame: where it is in the recording.
struct FrameAt {
  const test::RecordedBlock* block;
  std::size_t i;
};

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
    std::string errors(4096, '\0');
    std::rewind(err);
    errors.resize(std::fread(errors.data(), 1, errors.size(), err));
    std::fclose(out);
    std::fclose(err);
    const unsigned bits = test::format_integer_bits(format);
    const std::uint64_t tone_frames = 96000;
    const std::size_t period = output_period_frames(48000);
    const auto blocks = device.recorded();
    std::vector<FrameAt> frames;
    for (const auto& block : blocks) {
      ASSERT_EQ(block.format, format);
      ASSERT_EQ(block.channels, 2U);
      for (std::size_t i = 0; i < block.frames(); ++i) frames.push_back({&block, i});
    }
    // The device consumes whole periods: one of silence at the start (and
    // at a restart after an underrun, which may also lose the buffer being
    // written then), the callback's buffers, then silence. Each buffer must
    // be exactly the tone's next frames.
    const auto silent = [&](std::size_t from, std::size_t to) {
      for (std::size_t f = from; f < to; ++f) {
        if (frames[f].block->word(frames[f].i, 0) != 0 || frames[f].block->word(frames[f].i, 1) != 0) return false;
      }
      return true;
    };
    const auto tone_at = [&](std::size_t from, std::size_t to, std::uint64_t first) {
      for (std::size_t f = from; f < to; ++f) {
        const std::uint64_t k = first + (f - from);
        const float s = k < tone_frames ? tone_sample(k, 48000.0F) : 0.0F;
        for (std::size_t ch = 0; ch < 2; ++ch) {
          if (!holds(*frames[f].block, frames[f].i, ch, s, format, bits)) return false;
        }
      }
      return true;
    };
    std::uint64_t next = 0;   // the next tone frame
    std::size_t restarts = 0; // silent periods within the tone
    std::size_t lost = 0;     // buffers never heard
    std::size_t wrong = 0;
    for (std::size_t start = 0; start < frames.size(); start += period) {
      const std::size_t end = std::min(start + period, frames.size());
      if (silent(start, end)) {
        if (next > 0 && next < tone_frames) ++restarts;
        continue;
      }
      bool found = false;
      for (std::uint64_t skipped = 0; skipped <= (restarts > 0 ? 4U : 0U) && !found; ++skipped) {
        if (next + skipped * period < tone_frames && tone_at(start, end, next + skipped * period)) {
          found = true;
          lost += skipped;
          next = std::min<std::uint64_t>(next + skipped * period + (end - start), tone_frames);
        }
      }
      if (!found && ++wrong <= 5) {
        ADD_FAILURE() << "recorded frames " << start << " to " << end << " are not the tone's frames from " << next;
      }
    }
    EXPECT_EQ(wrong, 0U);
    EXPECT_EQ(next, tone_frames) << "the tone's last frame was heard";
    EXPECT_TRUE(silent(frames.size() - std::min<std::size_t>(frames.size(), period), frames.size()))
        << "silence after the tone";
    if (restarts > 0 || lost > 0) {
      // Only an underrun (reported) restarts the device or loses a buffer.
      EXPECT_NE(errors.find("Audio error: buffer underrun"), std::string::npos) << errors;
      std::printf("%zu restarts, %zu buffers lost on a loaded machine\n", restarts, lost);
    } else {
      EXPECT_EQ(errors, "");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(EachFormat, ToneOnFormat,
                         ::testing::Values("FLOAT_LE", "S32_LE", "S24_LE", "S24_3LE", "S16_LE"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace morvane::audio
