// The output layer against the paced test device: device list and
// descriptions, the configurations it reports, and streams whose playback
// instants, underruns, stalls and disappearance the device records, and
// the floating-point mode their callbacks run in.
#include "morvane/audio/alsa_output.hpp"

#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace morvane::audio {
namespace {

using namespace std::chrono_literals;
using test::PacedDevice;
using test::PacedDeviceOptions;
using test::run_in_child;

double to_ns(const timespec& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec); }

TEST(OutputPeriod, TenMillisecondsRoundedToWholeFrames) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t frames;
  };
  for (const Case c : {Case{48000, 480}, Case{44100, 441}, Case{22050, 221}, Case{11025, 110}, Case{8000, 80},
                       Case{50, 1}, Case{1, 1}, Case{0, 1}, Case{192000, 1920}}) {
    EXPECT_EQ(output_period_frames(c.rate), c.frames) << c.rate;
  }
}

TEST(DefaultConfig, StereoAt48000Then44100ThenNearest) {
  struct Case {
    std::vector<std::uint16_t> channels;
    std::vector<std::uint32_t> rates;  // accepted at every channel count
    std::uint32_t nearest;
    OutputConfig expected;
  };
  const std::vector<Case> cases = {
      {{1, 2, 6}, {44100, 48000}, 0, {2, 48000}},
      {{1, 2}, {44100}, 0, {2, 44100}},
      {{1, 4}, {48000}, 0, {1, 48000}},
      {{6, 4}, {96000}, 96000, {4, 96000}},
      {{2}, {32000}, 32000, {2, 32000}},
  };
  for (const Case& c : cases) {
    const auto accepts = [&](std::uint16_t, std::uint32_t rate) {
      return std::find(c.rates.begin(), c.rates.end(), rate) != c.rates.end();
    };
    const auto nearest = [&](std::uint16_t) { return c.nearest; };
    EXPECT_EQ(choose_default_config(c.channels, accepts, nearest), c.expected);
  }
}

TEST(OutputDevice, DescriptionIsNameAndHintWithLineBreaksJoined) {
  struct Case {
    std::optional<std::string> hint;
    std::string expected;
  };
  for (const Case& c : {Case{std::nullopt, "front:CARD=X"}, Case{"", "front:CARD=X"},
                        Case{"USB DAC\nFront output", "front:CARD=X (USB DAC, Front output)"},
                        Case{"A\r\nB\nC", "front:CARD=X (A, B, C)"}}) {
    EXPECT_EQ(OutputDevice("front:CARD=X", c.hint).description().value(), c.expected);
  }
}

TEST(OutputHost, NoDefaultDeviceWhenItCannotBeOpened) {
  const PacedDevice device = PacedDevice::without_default();
  run_in_child("no default", [&] {
    device.select();
    EXPECT_FALSE(OutputHost::default_host().default_output_device().has_value());
  });
}

TEST(OutputHost, ListsTheConfiguredDevicesWithTheirHints) {
  PacedDeviceOptions first;
  first.description = "Paced test device, line out";
  PacedDeviceOptions second;
  second.name = "morvane_second";
  second.description = "Second paced device";
  const PacedDevice device({first, second});
  run_in_child("listing", [&] {
    device.select();
    const OutputHost host = OutputHost::default_host();
    auto devices = host.output_devices();
    ASSERT_TRUE(devices.has_value());
    std::vector<std::string> texts;
    for (const OutputDevice& d : *devices) texts.push_back(d.description().value());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "default (Paced test device, line out)"), texts.end())
        << ::testing::PrintToString(texts);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "morvane_second (Second paced device)"), texts.end())
        << ::testing::PrintToString(texts);
    auto def = host.default_output_device();
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->description().value(), "default (Paced test device, line out)");
  });
}

TEST(OutputDevice, RangesAndDefaultConfigFollowTheDevice) {
  struct Case {
    PacedDeviceOptions options;
    std::vector<ConfigRange> ranges;
    OutputConfig default_config;
  };
  std::vector<Case> cases;
  {
    PacedDeviceOptions o;
    o.channels_min = 1;
    o.channels_max = 3;
    o.rate_min = 8000;
    o.rate_max = 96000;
    cases.push_back({o,
                     {{1, 8000, 96000, SampleType::F32}, {2, 8000, 96000, SampleType::F32},
                      {3, 8000, 96000, SampleType::F32}},
                     {2, 48000}});
  }
  {
    PacedDeviceOptions o;
    o.channels_min = 4;
    o.channels_max = 6;
    o.rates = "22050 44100";
    cases.push_back({o,
                     {{4, 22050, 44100, SampleType::F32}, {5, 22050, 44100, SampleType::F32},
                      {6, 22050, 44100, SampleType::F32}},
                     {4, 44100}});
  }
  {
    PacedDeviceOptions o;
    o.channels_min = 2;
    o.channels_max = 2;
    o.rates = "32000";
    cases.push_back({o, {{2, 32000, 32000, SampleType::F32}}, {2, 32000}});
  }
  for (const Case& c : cases) {
    const PacedDevice device({c.options});
    run_in_child("ranges", [&] {
      device.select();
      auto def = OutputHost::default_host().default_output_device();
      ASSERT_TRUE(def.has_value());
      EXPECT_EQ(def->supported_configs().value(), c.ranges);
      EXPECT_EQ(def->default_config().value(), c.default_config);
    });
  }
}

// Channel `channel` of frame `frame` of the counter: the frame's index in
// 15-bit digits, the lowest on channel 0, each digit ÷ 32768, so that every
// device format (16-bit integers included) carries it exactly.
float counter_sample(std::uint64_t frame, std::size_t channel) {
  return static_cast<float>((frame >> (15 * channel)) & 0x7FFF) / 32768.0F;
}

// Plays a counter through a stream for `duration` and returns what the
// callbacks saw.
struct Played {
  std::vector<CallbackInfo> infos;
  std::vector<std::string> errors;
  std::uint32_t period = 0;
  std::chrono::milliseconds release_took{0};
};

Played play_counter(OutputConfig config, std::chrono::milliseconds duration) {
  Played out;
  out.infos.reserve(20000);
  std::mutex mutex;
  const OutputHost host = OutputHost::default_host();
  auto def = host.default_output_device();
  EXPECT_TRUE(def.has_value());
  if (!def) return out;
  std::uint64_t frame = 0;
  auto stream = host.build_output_stream(
      *def, config,
      [&](float* samples, std::size_t n, const CallbackInfo& info) {
        // Each frame carries its index.
        for (std::size_t i = 0; i < n; i += config.channels) {
          for (std::size_t c = 0; c < config.channels; ++c) samples[i + c] = counter_sample(frame, c);
          ++frame;
        }
        if (out.infos.size() < out.infos.capacity()) out.infos.push_back(info);
      },
      [&](const std::string& error) {
        std::lock_guard lock(mutex);
        out.errors.push_back(error);
      });
  EXPECT_TRUE(stream.has_value()) << stream.error().message();
  if (!stream) return out;
  out.period = (*stream)->period_frames();
  EXPECT_TRUE((*stream)->play().has_value());
  std::this_thread::sleep_for(duration);
  const auto t0 = std::chrono::steady_clock::now();
  stream->reset();
  out.release_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::lock_guard lock(mutex);
  return out;
}

// On a float device and on a 16-bit one: the instants are in frames,
// whatever the samples are converted to.
class PlaybackInstants : public ::testing::TestWithParam<std::string> {};

TEST_P(PlaybackInstants, MatchWhenTheDeviceConsumesEachFrame) {
  for (const long latency : {0L, 960L}) {
    PacedDeviceOptions o;
    o.latency_frames = latency;
    o.format = GetParam();
    const PacedDevice device({o});
    run_in_child("playback instants", [&] {
      device.select();
      // A machine so loaded that the stream thread misses its 40 ms ring
      // (an underrun, reported) spoils the frame count: measure again then.
      Played played = play_counter({2, 48000}, 2400ms);
      for (int attempt = 1; attempt < 3 && !played.errors.empty(); ++attempt) {
        std::printf("underrun on a loaded machine; measuring again\n");
        ::truncate(device.record_path().c_str(), 0);
        played = play_counter({2, 48000}, 2400ms);
      }
      EXPECT_EQ(played.period, 480U);
      EXPECT_TRUE(played.errors.empty()) << ::testing::PrintToString(played.errors);
      ASSERT_GT(played.infos.size(), 160U);
      // Frame index -> consumption instant, from the device's record.
      // The device starts on one period of silence, then plays the counter.
      std::vector<double> consumed;
      std::size_t index = 0;
      for (const auto& block : device.recorded()) {
        ASSERT_EQ(block.format, GetParam());
        for (std::size_t i = 0; i < block.frames(); ++i, ++index) {
          if (index < played.period) {
            ASSERT_EQ(block.sample(i, 0), 0.0F);
            continue;
          }
          ASSERT_EQ(block.sample(i, 0), counter_sample(consumed.size(), 0));
          ASSERT_EQ(block.sample(i, 1), counter_sample(consumed.size(), 1));
          consumed.push_back(block.instant_ns(i));
        }
      }
      ASSERT_GT(consumed.size(), 80000U);
      const double frame_ns = 1e9 / 48000.0;
      const double latency_ns = static_cast<double>(latency) * frame_ns;
      // Each callback's error: half a frame either way from the whole-frame
      // delay (measured: -10.6 to +10.1 us at 48 kHz, median within 2 us),
      // plus the moments between the status's time stamp and the device's
      // own clock reading (well under a microsecond). A loaded machine that
      // preempts a thread between the two readings moves single callbacks
      // further (seen: 3 of 59 under sanitizers on a loaded machine), so the
      // bound of 1.5 frames holds for nine in ten of a couple of hundred and
      // a looser one (a tenth of a period, far below any error of a frame
      // count, the latency or the ring) for every one.
      std::vector<double> errors;
      std::vector<double> signed_us;
      for (std::size_t k = 0; k < played.infos.size(); ++k) {
        const std::size_t first = k * played.period;
        if (first >= consumed.size()) break;
        const double expected = consumed[first] + latency_ns;
        const double error = to_ns(played.infos[k].playback) - expected;
        EXPECT_LT(std::abs(error), 48 * frame_ns) << "callback " << k;
        EXPECT_LE(to_ns(played.infos[k].callback), to_ns(played.infos[k].playback));
        errors.push_back(std::abs(error));
        signed_us.push_back(error / 1000.0);
      }
      ASSERT_GT(errors.size(), 160U);
      std::sort(signed_us.begin(), signed_us.end());
      std::printf("latency %ld: playback instant error (reported - consumed) min %.2f, median %.2f, max %.2f us "
                  "over %zu callbacks\n",
                  latency, signed_us.front(), signed_us[signed_us.size() / 2], signed_us.back(), signed_us.size());
      const auto within = static_cast<std::size_t>(
          std::count_if(errors.begin(), errors.end(), [&](double e) { return e <= 1.5 * frame_ns; }));
      EXPECT_GE(within * 10, errors.size() * 9) << within << " of " << errors.size() << " within 1.5 frames";
      std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
      EXPECT_LE(errors[errors.size() / 2], frame_ns) << "median error";
      EXPECT_LT(played.release_took, 200ms);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(OutputStream, PlaybackInstants, ::testing::Values("FLOAT_LE", "S16_LE"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(OutputStream, AnUnderrunIsReportedOnceAndPlaybackResumes) {
  PacedDeviceOptions o;
  o.xrun_at_frame = 9600;  // after 200 ms
  const PacedDevice device({o});
  run_in_child("xrun", [&] {
    device.select();
    const Played played = play_counter({2, 48000}, 800ms);
    EXPECT_EQ(played.errors, std::vector<std::string>{"buffer underrun"});
    const auto events = device.events();
    EXPECT_EQ(test::events_named(events, "xrun").size(), 1U);
    EXPECT_EQ(test::events_named(events, "start").size(), 2U);
    // Frames are consumed again after the underrun: more than the 9600 before it.
    std::size_t frames = 0;
    for (const auto& block : device.recorded()) frames += block.frames();
    EXPECT_GT(frames, 9600U + 9600U);
  });
}

TEST(OutputStream, AStalledDeviceIsReportedOnceWithoutBusyLoopAndReleasedPromptly) {
  PacedDeviceOptions o;
  o.stall_at_frame = 4800;
  const PacedDevice device({o});
  run_in_child("stall", [&] {
    device.select();
    timespec cpu0{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const Played played = play_counter({2, 48000}, 3000ms);
    timespec cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    EXPECT_EQ(played.errors, std::vector<std::string>{"the audio device stopped consuming samples"});
    // A busy loop would burn about 3 s of CPU here.
    EXPECT_LT(to_ns(cpu1) - to_ns(cpu0), 0.5e9);
    EXPECT_LT(played.release_took, 200ms);
    // The callbacks stopped with the device: the ring and the first 100 ms only.
    EXPECT_LT(played.infos.size(), 30U);
  });
}

TEST(OutputStream, AVanishedDeviceIsReportedOnceAndCallbacksStop) {
  PacedDeviceOptions o;
  o.vanish_at_frame = 4800;
  const PacedDevice device({o});
  run_in_child("vanish", [&] {
    device.select();
    timespec cpu0{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const Played played = play_counter({2, 48000}, 1500ms);
    timespec cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    EXPECT_EQ(played.errors, std::vector<std::string>{"the audio device is gone"});
    EXPECT_LT(to_ns(cpu1) - to_ns(cpu0), 0.5e9);
    EXPECT_LT(played.release_took, 200ms);
    EXPECT_LT(played.infos.size(), 30U);
  });
}

TEST(OutputStream, CallbacksRunWithDenormalsFlushedToZero) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "reads the x86 MXCSR; the AArch64 branch is checked by compiling it for that target";
#else
  constexpr unsigned kFlushToZero = 1U << 15;      // MXCSR.FTZ
  constexpr unsigned kDenormalsAreZero = 1U << 6;  // MXCSR.DAZ
  constexpr unsigned kBoth = kFlushToZero | kDenormalsAreZero;
  const PacedDevice device;
  run_in_child("float mode", [&] {
    device.select();
    // A new thread inherits the mode of the thread that creates it: the
    // test thread runs without both bits, so that a stream thread that
    // has them has set them itself.
    const unsigned before = _mm_getcsr();
    ASSERT_EQ(before & kBoth, 0U) << std::hex << before;
    std::atomic<int> callbacks{0};
    std::atomic<int> without_both{0};  // callbacks whose MXCSR lacked FTZ or DAZ
    std::atomic<int> not_flushed{0};   // callbacks where a denormal operand was not read as zero
    std::atomic<unsigned> first_mxcsr{0};
    const OutputHost host = OutputHost::default_host();
    auto def = host.default_output_device();
    ASSERT_TRUE(def.has_value());
    auto stream = host.build_output_stream(
        *def, {2, 48000},
        [&](float* samples, std::size_t n, const CallbackInfo&) {
          const unsigned mxcsr = _mm_getcsr();
          if (callbacks.fetch_add(1) == 0) first_mxcsr = mxcsr;
          if ((mxcsr & kBoth) != kBoth) without_both.fetch_add(1);
          // 1e-39 is below the smallest normal float (1.18e-38).
          volatile float denormal = 1e-39F;
          if (denormal * 1.0F != 0.0F) not_flushed.fetch_add(1);
          std::fill(samples, samples + n, 0.0F);
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    ASSERT_TRUE((*stream)->play().has_value());
    std::this_thread::sleep_for(300ms);
    stream->reset();
    ASSERT_GT(callbacks.load(), 10);
    EXPECT_EQ(first_mxcsr.load() & kBoth, kBoth) << std::hex << first_mxcsr.load();
    EXPECT_EQ(without_both.load(), 0) << "of " << callbacks.load() << " callbacks";
    EXPECT_EQ(not_flushed.load(), 0) << "of " << callbacks.load() << " callbacks";
    // The stream thread's mode is its own.
    EXPECT_EQ(_mm_getcsr(), before) << std::hex << _mm_getcsr();
    volatile float denormal = 1e-39F;
    EXPECT_NE(denormal * 1.0F, 0.0F);
  });
#endif
}

TEST(OutputStream, BuildingFailsForAConfigurationTheDeviceRefuses) {
  PacedDeviceOptions o;
  o.rates = "44100";
  o.channels_min = 2;
  o.channels_max = 2;
  const PacedDevice device({o});
  run_in_child("refused", [&] {
    device.select();
    const OutputHost host = OutputHost::default_host();
    auto def = host.default_output_device();
    ASSERT_TRUE(def.has_value());
    auto stream = host.build_output_stream(*def, {2, 48000}, [](float*, std::size_t, const CallbackInfo&) {},
                                           [](const std::string&) {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().message(), "the device does not take 48000 Hz: Invalid argument");
    auto mono = host.build_output_stream(*def, {1, 44100}, [](float*, std::size_t, const CallbackInfo&) {},
                                         [](const std::string&) {});
    ASSERT_FALSE(mono.has_value());
    EXPECT_EQ(mono.error().message(), "the device does not take 1 channels: Invalid argument");
  });
}

}  // namespace
}  // namespace morvane::audio
