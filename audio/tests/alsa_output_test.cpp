// The output layer against the paced test device: device list and
// descriptions, the configurations it reports, and streams whose playback
// instants, underruns (late callbacks among them), stalls, suspends,
// refused writes and disappearance the device records, the starts that
// fail, and the floating-point mode their callbacks run in.
#include "morvane/audio/alsa_output.hpp"

#include "morvane/log.hpp"
#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

// snd_pcm_resume as the kernel answers it for a sound card that is still
// waking up, or cannot resume. The test device's own resume always
// succeeds (alsa-lib passes no plugin error on), so this test program
// interposes the call for the tests of a suspend; unarmed it is
// alsa-lib's.
namespace resume_seam {
enum class Answer : int { Real, WaitThenReal, WaitForever, NotSupported };
std::atomic<Answer> answer{Answer::Real};
constexpr std::int64_t kWaitNs = 300'000'000;  // WaitThenReal: -EAGAIN this long from the first call
std::atomic<std::int64_t> wait_until_ns{0};
std::atomic<int> calls{0};

std::int64_t mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace resume_seam

extern "C" int snd_pcm_resume(snd_pcm_t* pcm) {
  using Real = int (*)(snd_pcm_t*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "snd_pcm_resume"));
  using resume_seam::Answer;
  resume_seam::calls.fetch_add(1);
  switch (resume_seam::answer.load()) {
    case Answer::Real: break;
    case Answer::WaitThenReal: {
      const std::int64_t now = resume_seam::mono_ns();
      std::int64_t until = 0;
      resume_seam::wait_until_ns.compare_exchange_strong(until, now + resume_seam::kWaitNs);
      if (now < resume_seam::wait_until_ns.load()) return -EAGAIN;
      break;
    }
    case Answer::WaitForever: return -EAGAIN;
    case Answer::NotSupported: return -ENOSYS;
  }
  return real != nullptr ? real(pcm) : -ENOSYS;
}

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

// The errors but real underruns, which a loaded machine may add before a
// fault under test (each reported on its own line).
std::vector<std::string> but_underruns(std::vector<std::string> errors) {
  std::erase(errors, std::string("buffer underrun"));
  return errors;
}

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
    // One report per underrun: the injected one, and any real one a loaded
    // machine without real-time priority adds after it.
    const auto events = device.events();
    const std::size_t xruns = test::events_named(events, "xrun").size();
    ASSERT_GE(xruns, 1U);
    EXPECT_EQ(played.errors, std::vector<std::string>(xruns, "buffer underrun"));
    EXPECT_EQ(test::events_named(events, "start").size(), xruns + 1);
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
    EXPECT_EQ(but_underruns(played.errors), std::vector<std::string>{"the audio device stopped consuming samples"});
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
    EXPECT_EQ(but_underruns(played.errors), std::vector<std::string>{"the audio device is gone"});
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

TEST(RestartReport, TextCarriesTheHeldBackCount) {
  struct Case {
    const char* what;
    std::uint64_t held_back;
    std::size_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"buffer underrun", 0, 64, "buffer underrun"},
      {"buffer underrun", 1, 64, "buffer underrun (1 more held back)"},
      {"buffer underrun", 12, 64, "buffer underrun (12 more held back)"},
      {"buffer underrun", 18446744073709551615ULL, 64, "buffer underrun (18446744073709551615 more held back)"},
      {"audio device error (Input/output error), restarted", 3, 96,
       "audio device error (Input/output error), restarted (3 more held back)"},
      {"buffer underrun", 12, 16, "buffer underrun"},
      {"buffer underrun", 12, 20, "buffer underrun (12"},
      {"buffer underrun", 0, 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size + 8, 'X');  // bytes past `size` stay untouched
    const char* text = restart_report_text(out.data(), c.size, c.what, c.held_back);
    EXPECT_EQ(text, out.data());
    EXPECT_EQ(std::string(text), c.expected) << c.what << " " << c.held_back << " in " << c.size;
    for (std::size_t i = c.size; i < out.size(); ++i) EXPECT_EQ(out[i], 'X') << "byte " << i;
  }
  char none = 'X';
  EXPECT_STREQ(restart_report_text(&none, 0, "buffer underrun", 5), "");
  EXPECT_EQ(none, 'X');
}

// Which callbacks of a stream the test makes late, by sleeping in them.
enum class Late : std::uint8_t {
  Never,
  FirstCallback,          // the stream's very first callback
  FirstAfterFirstReport,  // the first callback after the first error report (the new start's)
  FirstAfterEveryStart,   // the first callback of the stream and after every error report
  Always,                 // every callback
};

struct FaultPlay {
  Late late = Late::Never;
  std::chrono::milliseconds late_by{0};
  std::chrono::milliseconds at_least{800};      // plays this long at least,
  std::size_t callbacks_after_last_report = 0;  // then until this many callbacks followed the last report,
  std::chrono::milliseconds at_most{10s};       // but never longer than this.
  // >= 0: released this long after the first report instead.
  std::chrono::milliseconds release_after_first_report{-1};
};

struct FaultRun {
  std::vector<std::string> errors;
  std::vector<std::int64_t> error_us;  // CLOCK_MONOTONIC instant of each report
  std::size_t callbacks = 0;
  std::size_t callbacks_after_last_report = 0;
  std::chrono::milliseconds release_took{0};
};

std::int64_t mono_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// Plays a frame counter (as play_counter) on the default device as `how`
// says, and returns what the callbacks saw.
FaultRun play_with_faults(const FaultPlay& how) {
  FaultRun out;
  const OutputHost host = OutputHost::default_host();
  auto def = host.default_output_device();
  EXPECT_TRUE(def.has_value());
  if (!def) return out;
  std::mutex mutex;  // guards out.errors and out.error_us
  std::atomic<std::size_t> callbacks{0};
  std::atomic<std::size_t> reports{0};
  std::atomic<std::size_t> callbacks_at_last_report{0};
  std::atomic<bool> sleep_next{how.late == Late::FirstCallback || how.late == Late::FirstAfterEveryStart};
  std::uint64_t frame = 0;
  auto stream = host.build_output_stream(
      *def, {2, 48000},
      [&](float* samples, std::size_t n, const CallbackInfo&) {
        if (how.late == Late::Always || sleep_next.exchange(false)) std::this_thread::sleep_for(how.late_by);
        for (std::size_t i = 0; i < n; i += 2) {
          samples[i] = samples[i + 1] = static_cast<float>(frame);
          ++frame;
        }
        callbacks.fetch_add(1);
      },
      [&](const char* error) {
        {
          std::lock_guard lock(mutex);
          out.errors.emplace_back(error);
          out.error_us.push_back(mono_us());
        }
        callbacks_at_last_report.store(callbacks.load());
        const std::size_t count = reports.fetch_add(1) + 1;
        if ((how.late == Late::FirstAfterFirstReport && count == 1) || how.late == Late::FirstAfterEveryStart) {
          sleep_next.store(true);
        }
      });
  EXPECT_TRUE(stream.has_value()) << stream.error().message();
  if (!stream) return out;
  const auto started = std::chrono::steady_clock::now();
  const Result<void> played = (*stream)->play();
  EXPECT_TRUE(played.has_value()) << played.error().message();
  const auto first_report_seen = [&] { return reports.load() > 0; };
  for (;;) {
    std::this_thread::sleep_for(10ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= how.at_most) break;
    if (how.release_after_first_report >= 0ms) {
      if (!first_report_seen()) continue;
      std::this_thread::sleep_for(how.release_after_first_report);
      break;
    }
    if (elapsed >= how.at_least &&
        callbacks.load() - callbacks_at_last_report.load() >= how.callbacks_after_last_report) {
      break;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  stream->reset();
  out.release_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  out.callbacks = callbacks.load();
  out.callbacks_after_last_report = out.callbacks - callbacks_at_last_report.load();
  std::lock_guard lock(mutex);
  return out;
}

// The underruns the reports account for: one per line, plus the count a
// line gives of those held back before it. Any other line counts as -1000.
long reported_underruns(const std::vector<std::string>& errors) {
  long total = 0;
  for (const std::string& e : errors) {
    if (e == "buffer underrun") {
      total += 1;
      continue;
    }
    unsigned long long held = 0;
    char tail[32] = {};
    if (std::sscanf(e.c_str(), "buffer underrun (%llu more held back%31s", &held, tail) == 2 &&
        std::string(tail) == ")") {
      total += 1 + static_cast<long>(held);
    } else {
      total -= 1000;
    }
  }
  return total;
}

// The frames the device consumed from its last start on, as played.
std::vector<float> consumed_since_last_start(const PacedDevice& device) {
  const auto starts = test::events_named(device.events(), "start");
  std::vector<float> out;
  if (starts.empty()) return out;
  const auto last_start = static_cast<double>(starts.back().ns);
  for (const auto& block : device.recorded()) {
    for (std::size_t i = 0; i < block.frames(); ++i) {
      if (block.instant_ns(i) >= last_start) out.push_back(block.sample(i, 0));
    }
  }
  return out;
}

// After the last start the device plays the counter on from where the
// callbacks were, frame after frame: the cushion's silence first, then
// consecutive values, at least `frames` of them.
void expect_counter_plays_on(const PacedDevice& device, std::size_t frames) {
  const std::vector<float> consumed = consumed_since_last_start(device);
  std::size_t first = 0;
  while (first < consumed.size() && consumed[first] == 0.0F) ++first;
  ASSERT_GE(consumed.size() - first, frames) << "frames consumed since the last start";
  for (std::size_t i = first + 1; i < consumed.size(); ++i) {
    ASSERT_EQ(consumed[i], consumed[i - 1] + 1.0F) << "frame " << i << " since the last start";
  }
}

// A callback late after a start, the stream's first or the one after an
// underrun, by one to three periods: the device underruns when the
// callback is later than the start's cushion of silence (one period at
// the first start, so from two periods late on; three periods after an
// underrun, so at three), every underrun is reported once and recovered,
// and the device plays the callbacks' frames on, one after the other.
TEST(OutputStream, ALateCallbackAfterAStartIsRecoveredAndPlaybackGoesOn) {
  struct Case {
    const char* name;
    long long xrun_at_frame;  // >= 0: an injected underrun, then the late callback
    int late_periods;
  };
  const std::vector<Case> cases = {
      {"first callback 1 period late", -1, 1},           {"first callback 2 periods late", -1, 2},
      {"first callback 3 periods late", -1, 3},          {"after an underrun, 1 period late", 9600, 1},
      {"after an underrun, 2 periods late", 9600, 2}, {"after an underrun, 3 periods late", 9600, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedDeviceOptions o;
    o.xrun_at_frame = c.xrun_at_frame;
    const PacedDevice device({o});
    run_in_child(c.name, [&] {
      device.select();
      FaultPlay how;
      how.late = c.xrun_at_frame >= 0 ? Late::FirstAfterFirstReport : Late::FirstCallback;
      how.late_by = std::chrono::milliseconds(c.late_periods * static_cast<int>(kOutputPeriodMs));
      how.callbacks_after_last_report = 24;  // 20 periods consumed, the ring's 4 more written
      const FaultRun run = play_with_faults(how);
      const auto events = device.events();
      const auto xruns = static_cast<long>(test::events_named(events, "xrun").size());
      EXPECT_EQ(reported_underruns(run.errors), xruns) << ::testing::PrintToString(run.errors);
      EXPECT_EQ(test::events_named(events, "start").size(), static_cast<std::size_t>(xruns) + 1);
      if (c.xrun_at_frame < 0 && c.late_periods >= 2) {
        EXPECT_GE(xruns, 1);
      }
      if (c.xrun_at_frame >= 0 && c.late_periods >= 3) {
        EXPECT_GE(xruns, 2);
      }
      EXPECT_GE(run.callbacks_after_last_report, 24U);
      expect_counter_plays_on(device, 20 * 480);
      EXPECT_LT(run.release_took, 200ms);
    });
  }
}

// A machine on which the first callback after every start takes longer
// than a period: the first start underruns, and the restart, on the ring
// less one period of silence, settles into playback instead of
// underrunning at every start.
TEST(OutputStream, ACallbackLateAfterEveryStartStillSettlesIntoPlayback) {
  const PacedDevice device;
  run_in_child("late after every start", [&] {
    device.select();
    FaultPlay how;
    how.late = Late::FirstAfterEveryStart;
    how.late_by = 15ms;  // one and a half periods
    how.callbacks_after_last_report = 24;
    const FaultRun run = play_with_faults(how);
    const auto events = device.events();
    const auto xruns = static_cast<long>(test::events_named(events, "xrun").size());
    EXPECT_GE(xruns, 1);
    EXPECT_EQ(reported_underruns(run.errors), xruns) << ::testing::PrintToString(run.errors);
    EXPECT_GE(run.callbacks_after_last_report, 24U);
    expect_counter_plays_on(device, 20 * 480);
  });
}

// Every callback late: the device underruns all the time. At most
// kRestartReportsPerSecond reports in each whole second, the held-back
// ones counted in the next report, none counted twice, and the device is
// never taken for lost.
TEST(OutputStream, UnderrunReportsAreLimitedPerSecondAndCountTheHeldBackOnes) {
  const PacedDevice device;
  run_in_child("underrun storm", [&] {
    device.select();
    FaultPlay how;
    how.late = Late::Always;
    how.late_by = 25ms;
    how.at_least = 2500ms;
    const FaultRun run = play_with_faults(how);
    const auto xruns = static_cast<long>(test::events_named(device.events(), "xrun").size());
    ASSERT_GT(xruns, static_cast<long>(2 * kRestartReportsPerSecond)) << "the storm is too weak to test the limit";
    const long reported = reported_underruns(run.errors);
    EXPECT_GT(reported, 0) << ::testing::PrintToString(run.errors);  // negative: a line that is not an underrun
    EXPECT_LE(reported, xruns);
    std::map<std::int64_t, unsigned> per_second;
    for (const std::int64_t us : run.error_us) ++per_second[us / 1'000'000];
    for (const auto& [second, count] : per_second) EXPECT_LE(count, kRestartReportsPerSecond) << "second " << second;
    const auto with_count = std::count_if(run.errors.begin(), run.errors.end(),
                                          [](const std::string& e) { return e.find("more held back") != std::string::npos; });
    EXPECT_GE(with_count, 1) << ::testing::PrintToString(run.errors);
  });
}

// A device whose start fails: play() returns the device's text, and no
// callback runs.
TEST(OutputStream, PlayFailsWithTheDevicesTextWhenTheStartFails) {
  PacedDeviceOptions o;
  o.start_error = EIO;
  const PacedDevice device({o});
  run_in_child("start fails", [&] {
    device.select();
    const OutputHost host = OutputHost::default_host();
    auto def = host.default_output_device();
    ASSERT_TRUE(def.has_value());
    std::atomic<int> callbacks{0};
    auto stream = host.build_output_stream(
        *def, {2, 48000}, [&](float*, std::size_t, const CallbackInfo&) { callbacks.fetch_add(1); },
        [](const char*) {});
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    const Result<void> played = (*stream)->play();
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error().message(), "cannot start the audio device: Input/output error");
    std::this_thread::sleep_for(100ms);
    stream->reset();
    EXPECT_EQ(callbacks.load(), 0);
    EXPECT_TRUE(test::events_named(device.events(), "start").empty());
  });
}

// No thread can be started (a user at its process limit): play() returns
// the system's text instead of throwing, whichever thread it is.
TEST(OutputStream, PlayReturnsTheSystemsTextWhenNoThreadCanBeStarted) {
  struct Case {
    const char* name;
    bool writer_running;  // the log's writer thread runs already
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"log writer", false, "cannot start the log writer thread: Resource temporarily unavailable"},
      {"stream thread", true, "cannot start the audio thread: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacedDevice device;
    run_in_child(c.name, [&] {
      device.select();
      const OutputHost host = OutputHost::default_host();
      auto def = host.default_output_device();
      ASSERT_TRUE(def.has_value());
      auto stream = host.build_output_stream(*def, {2, 48000}, [](float*, std::size_t, const CallbackInfo&) {},
                                             [](const char*) {});
      ASSERT_TRUE(stream.has_value()) << stream.error().message();
      if (c.writer_running) log::start_deferred_writer();
      // A process limit of 0 refuses every new thread of an unprivileged user.
      const rlimit none{0, 0};
      ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
      if (::setresuid(65534, 65534, 65534) != 0) GTEST_SKIP() << "cannot become an unprivileged user here";
      Result<void> played;
      EXPECT_NO_THROW(played = (*stream)->play());
      ASSERT_FALSE(played.has_value());
      EXPECT_EQ(played.error().message(), c.expected);
      stream->reset();
    });
  }
}

// A device that shows room but takes no more frames (writes fail with
// EAGAIN, the pointer stands still): the stream thread waits for room
// through poll instead of spinning, reports the stall once, and release
// ends the wait at once.
TEST(OutputStream, ADeviceThatRefusesWritesIsWaitedForWithoutBusyLoopAndReleasedPromptly) {
  PacedDeviceOptions o;
  o.refuse_at_frame = 4800;
  const PacedDevice device({o});
  run_in_child("refused writes", [&] {
    device.select();
    timespec cpu0{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    FaultPlay how;
    how.at_least = 2500ms;
    const FaultRun run = play_with_faults(how);
    timespec cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    EXPECT_EQ(run.errors, std::vector<std::string>{"the audio device stopped consuming samples"});
    EXPECT_LT(to_ns(cpu1) - to_ns(cpu0), 0.5e9);
    EXPECT_LT(run.release_took, 200ms);
    EXPECT_TRUE(test::events_named(device.events(), "xrun").empty());
  });
}

// A suspended device (the machine went to sleep): reported once, resumed
// (where it stopped, when it can; else prepared and started anew after
// its wait), and playback goes on.
TEST(OutputStream, ASuspendedDeviceIsReportedOnceAndPlaybackGoesOn) {
  using resume_seam::Answer;
  struct Case {
    const char* name;
    Answer answer;
    bool resumed;  // the device plays on from where it stopped (else a new start)
  };
  const std::vector<Case> cases = {
      {"resumes at once", Answer::Real, true},
      {"asks to wait 300 ms, then resumes", Answer::WaitThenReal, true},
      {"keeps asking to wait", Answer::WaitForever, false},
      {"cannot resume", Answer::NotSupported, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedDeviceOptions o;
    o.suspend_at_frame = 4800;
    const PacedDevice device({o});
    run_in_child(c.name, [&] {
      device.select();
      resume_seam::answer = c.answer;
      FaultPlay how;
      how.at_least = c.answer == Answer::WaitForever ? 1800ms : 800ms;
      how.callbacks_after_last_report = 24;
      const FaultRun run = play_with_faults(how);
      EXPECT_EQ(run.errors, std::vector<std::string>{"the audio device was suspended"});
      const auto events = device.events();
      EXPECT_EQ(test::events_named(events, "suspend").size(), 1U);
      EXPECT_EQ(test::events_named(events, "resume").size(), c.resumed ? 1U : 0U);
      EXPECT_EQ(test::events_named(events, "start").size(), c.resumed ? 1U : 2U);
      EXPECT_TRUE(test::events_named(events, "xrun").empty());
      if (c.answer == Answer::WaitThenReal) {
        EXPECT_GE(resume_seam::calls.load(), 2);
      }
      expect_counter_plays_on(device, 20 * 480);
    });
  }
}

// Release while a suspended device keeps asking to wait: the resume loop
// ends at once.
TEST(OutputStream, ReleaseEndsTheWaitForASuspendedDevice) {
  PacedDeviceOptions o;
  o.suspend_at_frame = 4800;
  const PacedDevice device({o});
  run_in_child("release while suspended", [&] {
    device.select();
    resume_seam::answer = resume_seam::Answer::WaitForever;
    FaultPlay how;
    how.release_after_first_report = 100ms;
    const FaultRun run = play_with_faults(how);
    // A real underrun on a loaded machine before the suspend is reported on
    // a line of its own; this test is about the suspend.
    EXPECT_EQ(but_underruns(run.errors), std::vector<std::string>{"the audio device was suspended"});
    EXPECT_GE(resume_seam::calls.load(), 2);
    EXPECT_LT(run.release_took, 200ms);
  });
}

}  // namespace
}  // namespace morvane::audio
