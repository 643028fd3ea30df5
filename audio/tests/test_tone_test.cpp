// The test tone on the paced device: the standard-output line, every tone
// frame bit-exact and in order, then silence, the exit timing, device
// choice by description and the errors.
#include "morvane/audio/test_tone.hpp"

#include "morvane/audio/alsa_output.hpp"
#include "morvane/log.hpp"
#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

namespace morvane::audio {
namespace {

using test::PacedDevice;
using test::PacedDeviceOptions;
using test::run_in_child;

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

double mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The tone's frame k at rate r, as the tone defines it.
float tone_sample(std::uint64_t k, float rate) {
  return std::sin((static_cast<float>(k) / rate) * 2764.6016F) * 0.3F;
}

TEST(TestToneCallback, FramesOfOneSampleEachChannelThenSilenceAndDone) {
  TestTone tone{std::make_shared<std::atomic<bool>>(false), 2, 0, 5, 48000.0F};
  std::vector<float> buf(9, 7.0F);  // 4 whole frames and a trailing single sample
  test_tone_callback(tone, buf.data(), buf.size());
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(buf[i], tone_sample(i / 2, 48000.0F)) << i;
  EXPECT_EQ(buf[0], 0.0F);
  EXPECT_EQ(tone.position, 5U);
  EXPECT_FALSE(tone.done->load());
  test_tone_callback(tone, buf.data(), buf.size());
  for (const float s : buf) EXPECT_EQ(s, 0.0F);
  EXPECT_TRUE(tone.done->load());
  EXPECT_EQ(tone.position, 5U);
}

struct ToneRun {
  int status = -1;
  std::string out;
  std::string err;
  double returned_ns = 0;
};

ToneRun run_tone(const std::string& soundcard) {
  ToneRun r;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  r.status = run_test_tone(soundcard, out, err);
  r.returned_ns = mono_ns();
  r.out = contents(out);
  r.err = contents(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

TEST(TestTone, EveryToneFrameReachesTheDeviceThenSilence) {
  struct Case {
    std::string rates;
    unsigned channels;
    std::uint64_t frames;
  };
  for (const Case& c : {Case{"48000", 2, 96000}, Case{"44100", 1, 88200}}) {
    PacedDeviceOptions o;
    o.rates = c.rates;
    o.channels_min = c.channels;
    o.channels_max = c.channels;
    const PacedDevice device({o});
    run_in_child("tone", [&] {
      device.select();
      const ToneRun run = run_tone("default");
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "Playing 440 Hz test tone for 2s on: default (Paced test device)\n");
      EXPECT_EQ(run.err, "");
      const float rate = static_cast<float>(std::stoul(c.rates));
      const std::uint32_t period = output_period_frames(std::stoul(c.rates));
      // The stream starts on one period of silence, then the tone, then silence.
      std::uint64_t index = 0;
      std::uint64_t mismatches = 0;
      double last_tone_ns = 0;
      for (const auto& block : device.recorded()) {
        ASSERT_EQ(block.channels, c.channels);
        for (std::size_t i = 0; i < block.frames(); ++i, ++index) {
          float expected = 0.0F;
          if (index >= period && index < period + c.frames) {
            expected = tone_sample(index - period, rate);
            last_tone_ns = block.instant_ns(i);
          }
          for (std::size_t ch = 0; ch < c.channels; ++ch) {
            if (block.sample(i, ch) != expected) ++mismatches;
          }
        }
      }
      EXPECT_EQ(mismatches, 0U);
      // Every tone frame was consumed, and some silence after it.
      EXPECT_GT(index, period + c.frames + static_cast<std::uint64_t>(rate * 0.05F));
      // The driver returns about 150 ms after the callback set `done`; the
      // last tone frame is heard at most one ring (40 ms) after that.
      const double after_ms = (run.returned_ns - last_tone_ns) / 1e6;
      EXPECT_GT(after_ms, 100.0 - 45.0);
      EXPECT_LT(after_ms, 150.0 + 50.0 + 150.0);
    });
  }
}

TEST(TestTone, SoundcardTextIsASubstringOfTheDescriptions) {
  PacedDeviceOptions first;
  PacedDeviceOptions second;
  second.name = "morvane_second";
  second.description = "Default-like second device";
  const PacedDevice device({first, second});
  run_in_child("soundcard", [&] {
    device.select();
    const ToneRun capital = run_tone("Default");
    EXPECT_EQ(capital.status, 0);
    EXPECT_EQ(capital.out, "Playing 440 Hz test tone for 2s on: morvane_second (Default-like second device)\n");
    const ToneRun second_text = run_tone("second device");
    EXPECT_EQ(second_text.out, "Playing 440 Hz test tone for 2s on: morvane_second (Default-like second device)\n");
    // The empty text is in every description: the first device listed.
    const auto devices = OutputHost::default_host().output_devices();
    ASSERT_TRUE(devices.has_value() && !devices->empty());
    const ToneRun empty = run_tone("");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "Playing 440 Hz test tone for 2s on: " + devices->front().description().value() + "\n");
  });
}

TEST(TestTone, ErrorsEndWithStatusOneAndNothingPlayed) {
  struct Case {
    std::string soundcard;
    bool no_default;
    std::string err;
  };
  for (const Case& c : {Case{"nothing like it", false, "Error: no output device 'nothing like it'\n"},
                        Case{"default", true, "Error: no output device 'default'\n"}}) {
    const PacedDevice device = c.no_default ? PacedDevice::without_default() : PacedDevice();
    run_in_child("errors", [&] {
      device.select();
      const ToneRun run = run_tone(c.soundcard);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
      EXPECT_TRUE(test::events_named(device.events(), "params").empty());
    });
  }
}

TEST(TestTone, AnUnderrunIsPrintedAndTheToneGoesOn) {
  PacedDeviceOptions o;
  o.rates = "48000";
  o.channels_min = 2;
  o.channels_max = 2;
  o.xrun_at_frame = 24000;
  const PacedDevice device({o});
  run_in_child("tone xrun", [&] {
    device.select();
    const ToneRun run = run_tone("default");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Audio error: buffer underrun\n");
    // Tone frames after the underrun: the tone went on where it was.
    std::size_t after = 0;
    std::uint64_t index = 0;
    for (const auto& block : device.recorded()) {
      for (std::size_t i = 0; i < block.frames(); ++i, ++index) {
        if (index > 30000 && block.sample(i, 0) != 0.0F) ++after;
      }
    }
    EXPECT_GT(after, 48000U);
  });
}

TEST(TestTone, AFailedThreadStartIsAnErrorResult) {
  // A thread the output layer needs (here the log writer's) is refused as
  // the system refuses threads: the tone ends with the error report, not
  // with the process.
  PacedDeviceOptions o;
  o.rates = "48000";
  const PacedDevice device({o});
  run_in_child("tone thread start", [&] {
    device.select();
    log::detail::fail_writer_start_for_testing(EAGAIN);
    const ToneRun run = run_tone("default");
    log::detail::fail_writer_start_for_testing(0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Playing 440 Hz test tone for 2s on: default (Paced test device)\n");
    const std::string text = std::system_error(EAGAIN, std::generic_category()).code().message();
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    // Nothing was played, and the device was released.
    EXPECT_TRUE(device.recorded().empty());
    const auto events = device.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "close");
  });
}

}  // namespace
}  // namespace morvane::audio
