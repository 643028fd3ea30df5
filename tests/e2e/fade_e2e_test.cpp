// The server's fade-out message heard on the paced test device: the ramp
// down, the silence held while the stream is silent, and the ramp back up
// of the same length when it plays again.
//
// The stream is a constant level, so every recorded frame divided by that
// level is the fade's gain for that frame. The server pauses first; the
// chunks it sent before play for one lead plus one buffer length more, and
// the fade-out is sent while they still play, so that its ramp starts on
// sound and ends in the silence that follows.
#include "e2e_fixture.hpp"
#include "recorded_signal.hpp"

#include "morvane/audio/alsa_output.hpp"
#include "morvane/protocol/custom.hpp"
#include "support/alsa_pcm.hpp"

#include <gmock/gmock.h>

namespace morvane::e2e {
namespace {

// 16384 / 32767 once written as 16 bits and read back.
constexpr double kLevel = 16384.0 / 32767.0;

test::StreamSource constant_level(std::uint32_t rate) {
  return test::pcm_source(rate, 2, 1.0, rate / 50, [](std::size_t, std::size_t) { return kLevel; });
}

// A ramp found in the record: the straight line through its gains.
struct Ramp {
  std::size_t frames_seen = 0;  // ramp frames with a gain strictly between 0.02 and 0.98
  double slope = 0;             // gain change per frame
  double zero_at = 0;           // frame index where the line has gain 0
  double one_at = 0;            // frame index where the line has gain 1
  [[nodiscard]] double length() const { return std::fabs(one_at - zero_at); }
};

// Least-squares line through the frames in [begin, end) whose gain is
// strictly between 0.02 and 0.98 (silent frames of the stream fall out).
Ramp fit_ramp(const std::vector<double>& gain, std::size_t begin, std::size_t end) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (!(gain[i] > 0.02 && gain[i] < 0.98)) continue;
    const double x = static_cast<double>(i - begin);
    n += 1;
    sx += x;
    sy += gain[i];
    sxx += x * x;
    sxy += x * gain[i];
  }
  Ramp r;
  r.frames_seen = static_cast<std::size_t>(n);
  if (n < 2) return r;
  r.slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - r.slope * sx) / n;
  r.zero_at = static_cast<double>(begin) - intercept / r.slope;
  r.one_at = static_cast<double>(begin) + (1.0 - intercept) / r.slope;
  return r;
}

struct FadeCase {
  const char* name;
  std::uint32_t rate;
  std::uint16_t duration_ms;
  std::uint32_t frames;  // the ramp's expected length
};
void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.name; }

class FadeE2E : public ::testing::TestWithParam<FadeCase> {};

TEST_P(FadeE2E, RampsDownHoldsSilenceAndRampsBackUpOverTheFadeLength) {
  const FadeCase& c = GetParam();
  test::PacedDevice device;
  ClientEnvironment env;
  test::StreamServer server({.source = constant_level(c.rate)});
  auto client = start_client(env, {server.url()}, {{"ALSA_CONFIG_PATH", device.config_path()}});
  ASSERT_TRUE(client->wait_for_text("Stream started codec=pcm format=" + std::to_string(c.rate) + ":16:2", 10s))
      << client->output();
  ASSERT_TRUE(wait_for_device_start(device, 10s)) << client->output();
  std::this_thread::sleep_for(2000ms);
  // The stream is heard for 1.3 s more (300 ms lead, 1000 ms buffer); the
  // ramp starts about 0.6 s before that ends and outlasts it.
  server.set_paused(true);
  std::this_thread::sleep_for(700ms);
  const std::vector<std::uint8_t> length = {static_cast<std::uint8_t>(c.duration_ms & 0xFF),
                                            static_cast<std::uint8_t>(c.duration_ms >> 8)};
  const double fade_sent = mono_ns();
  server.send(protocol::MessageType::custom(protocol::CUSTOM_FADE_OUT), protocol::Custom{length});
  ASSERT_TRUE(client->wait_for_text("Fade-out triggered duration_ms=" + std::to_string(c.duration_ms), 5s))
      << client->output();
  std::this_thread::sleep_for(2000ms);
  const double resumed = mono_ns();
  server.set_paused(false);
  // Heard one buffer length later, then the ramp up, then some full level.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500 + c.duration_ms + 500));
  stop_with_sigterm(*client);

  const RecordedChannel left = recorded_channel(device.recorded(), c.rate);
  ASSERT_FALSE(left.samples.empty()) << client->output();
  std::vector<double> gain(left.samples.size());
  for (std::size_t i = 0; i < gain.size(); ++i) gain[i] = left.samples[i] / kLevel;

  // Full level until the message was sent.
  const std::size_t sent_at = left.first_at(fade_sent);
  ASSERT_GT(sent_at, c.rate) << "less than a second was played before the fade";
  for (std::size_t i = sent_at - c.rate / 2; i < sent_at; ++i) {
    ASSERT_NEAR(gain[i], 1.0, 1e-5) << "frame " << i << " before the fade-out";
  }
  // Down: the ramp's first frame at full gain, a line towards 0 over the
  // fade's frame count (only its first part is heard: the stream goes
  // silent before it ends).
  const std::size_t resumed_at = left.first_at(resumed);
  std::size_t down_begin = sent_at;
  while (down_begin < resumed_at && gain[down_begin] > 1.0 - 1e-5) ++down_begin;
  std::size_t silent_from = down_begin;
  while (silent_from < resumed_at && gain[silent_from] != 0.0) ++silent_from;
  const Ramp down = fit_ramp(gain, down_begin, silent_from);
  ASSERT_GT(down.frames_seen, c.rate / 10) << "the ramp down was not heard";
  EXPECT_LT(down.slope, 0);
  EXPECT_NEAR(down.length(), c.frames, c.rate / 100.0) << "ramp down";
  EXPECT_NEAR(down.one_at, static_cast<double>(down_begin) - 1.0, 2.0) << "the ramp starts at full gain";
  // Silent from there until the stream plays again, well after the ramp's end.
  std::size_t up_begin = silent_from;
  while (up_begin < gain.size() && gain[up_begin] == 0.0) ++up_begin;
  ASSERT_LT(up_begin, gain.size()) << "the sound never came back";
  EXPECT_GT(static_cast<double>(up_begin), down.zero_at + c.rate / 2.0) << "the silence was not held";
  // Up: the same length, from 0 at the first frame of sound.
  const std::size_t up_end = std::min(gain.size(), up_begin + c.frames + c.rate / 10);
  const Ramp up = fit_ramp(gain, up_begin, up_end);
  std::printf("ramp down %.1f frames (%zu heard), ramp up %.1f frames, expected %u\n", down.length(), down.frames_seen,
              up.length(), c.frames);
  EXPECT_GT(up.slope, 0);
  EXPECT_NEAR(up.length(), c.frames, c.rate / 100.0) << "ramp up";
  // The ramp starts at gain 0 on the first frame of the output buffer in
  // which the sound returns: at most the stream's first frame of sound, at
  // least one output period before it.
  EXPECT_LE(up.zero_at, static_cast<double>(up_begin) - 1.0 + 2.0) << "the ramp starts at gain 0";
  EXPECT_GE(up.zero_at, static_cast<double>(up_begin) - 1.0 - audio::output_period_frames(c.rate)) << "the ramp starts at gain 0";
  // Then full level again: the fade is over.
  ASSERT_LT(up_end + c.rate / 4, gain.size()) << "too little played after the ramp up";
  for (std::size_t i = up_end; i < up_end + c.rate / 4; ++i) {
    ASSERT_NEAR(gain[i], 1.0, 1e-5) << "frame " << i << " after the ramp up";
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FadeE2E,
                         ::testing::Values(FadeCase{"ms1500_at_48000", 48000, 1500, 72000},
                                           FadeCase{"ms1000_at_44100", 44100, 1000, 44100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::e2e
