// The output path's per-buffer work (two equalisers of 10 peaking bands,
// fade and software gain on a 480-frame stereo buffer; the same with both
// equalisers at the band cap on 2 and 8 channels), equaliser
// throughput against sox on the same 60 s file, and the cost of silence
// (denormal filter states) with and without flush-to-zero.
#include "morvane/audio/eq.hpp"
#include "morvane/audio/fade.hpp"
#include "morvane/audio/mixer.hpp"

#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

using morvane::audio::Equalizer;
using morvane::protocol::EqBand;
using morvane::protocol::EqBandType;
using morvane::protocol::EqConfig;

constexpr std::size_t kFrames = 480;
constexpr std::size_t kChannels = 2;
constexpr int kRate = 48000;

std::vector<float> noise(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  for (float& s : out) {
    x ^= x << 13U;
    x ^= x >> 7U;
    x ^= x << 17U;
    s = static_cast<float>((static_cast<double>(x >> 11U) / 9007199254740992.0 * 2.0 - 1.0) * amplitude);
  }
  return out;
}

// Ten peaking bands an octave apart, 31 Hz to 16 kHz, alternating boost and cut.
const std::vector<EqBand>& ten_bands() {
  static const std::vector<EqBand> bands = [] {
    std::vector<EqBand> out;
    float f = 31.25F;
    for (int i = 0; i < 10; ++i, f *= 2.0F) {
      out.push_back({f, (i % 2 == 0) ? 4.0F : -3.0F, 1.0F, EqBandType::Peaking});
    }
    return out;
  }();
  return bands;
}

Equalizer ten_band_eq() {
  Equalizer eq = Equalizer::for_format(kChannels, static_cast<float>(kRate));
  EqConfig config;
  config.enabled = true;
  config.bands = ten_bands();
  morvane::audio::update_equalizer(eq, config);
  return eq;
}

void set_flush_to_zero(bool on) {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(on ? _MM_FLUSH_ZERO_ON : _MM_FLUSH_ZERO_OFF);
  _mm_setcsr(on ? (_mm_getcsr() | 0x0040U) : (_mm_getcsr() & ~0x0040U));  // denormals-are-zero
#else
  (void)on;
#endif
}

// ---- the callback's chain on one buffer --------------------------------

// The callback's chain on one buffer of `channels` channels, the equaliser
// then the speaker correction, a fade ramp that runs all along and the
// software gain; reports the CPU time per buffer as a percentage of the
// buffer's 10 ms.
void run_callback_chain(benchmark::State& state, Equalizer eq, Equalizer speaker_eq, std::size_t channels) {
  morvane::audio::FadeState fade;
  morvane::audio::arm_fade_out(fade, std::numeric_limits<std::uint32_t>::max());  // ramp runs all along
  auto volume = std::make_shared<morvane::audio::SoftwareVolume>();
  morvane::audio::Mixer mixer(morvane::audio::Mixer::Software{volume});
  mixer.set_volume(50, false);
  const std::vector<float> input = noise(kFrames * channels, 0.25F);
  std::vector<float> buffer(input.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), input.data(), input.size() * sizeof(float));
    morvane::audio::process_equalizer(eq, buffer.data(), buffer.size());
    morvane::audio::process_equalizer(speaker_eq, buffer.data(), buffer.size());
    morvane::audio::apply_fade(fade, buffer.data(), buffer.size(), channels);
    mixer.apply_software_gain(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.counters["share_of_10ms_pct"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-4, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

void BM_CallbackChain(benchmark::State& state) { run_callback_chain(state, ten_band_eq(), ten_band_eq(), kChannels); }
BENCHMARK(BM_CallbackChain);

// ---- both banks at the band cap ------------------------------------------

// kMaxEqBands peaking bands spread from 20 Hz to 20 kHz, alternating boost
// and cut: the most a server can ask of one bank.
EqConfig config_at_cap() {
  EqConfig config;
  config.enabled = true;
  for (std::size_t i = 0; i < morvane::protocol::kMaxEqBands; ++i) {
    const float freq = 20.0F * std::pow(1000.0F, static_cast<float>(i) / morvane::protocol::kMaxEqBands);
    config.bands.push_back({freq, (i % 2 == 0) ? 3.0F : -3.0F, 2.0F, EqBandType::Peaking});
  }
  return config;
}

// The callback's chain at the worst a server can configure: both banks at
// the cap, on one 10 ms buffer (480 frames at 48 kHz) of `channels`
// channels. The goal is the whole chain under 25 % of the buffer's 10 ms
// at 2 and 8 channels; 32, the most channels that get filters, is the
// bound of what the cap lets a server ask.
void BM_CallbackChainAtBandCap(benchmark::State& state) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  Equalizer eq = Equalizer::for_format(channels, static_cast<float>(kRate));
  morvane::audio::update_equalizer(eq, config_at_cap());
  if (eq.filters.size() != morvane::protocol::kMaxEqBands) {
    state.SkipWithError("the banks are not at the cap");
    return;
  }
  state.counters["filters"] = static_cast<double>(2 * eq.filters.size() * channels);
  run_callback_chain(state, eq, eq, channels);
}
BENCHMARK(BM_CallbackChainAtBandCap)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// ---- silence: denormal states ----------------------------------------------

// One ten-band equaliser on silence that follows audio. Arg 0: default
// floating-point mode; 1: flush-to-zero and denormals-are-zero.
void BM_SilenceAfterAudio(benchmark::State& state) {
  const bool ftz = state.range(0) != 0;
  set_flush_to_zero(ftz);
  Equalizer eq = ten_band_eq();
  std::vector<float> buffer = noise(kFrames * kChannels, 0.5F);
  morvane::audio::process_equalizer(eq, buffer.data(), buffer.size());
  // Ten seconds of silence first: the states decay into the denormal range.
  for (int i = 0; i < 1000; ++i) {
    std::fill(buffer.begin(), buffer.end(), 0.0F);
    morvane::audio::process_equalizer(eq, buffer.data(), buffer.size());
  }
  const auto denormal_filters = [&eq] {
    std::size_t count = 0;
    for (const auto& band : eq.filters) {
      for (const auto& f : band) {
        if (std::fpclassify(f.s1) == FP_SUBNORMAL || std::fpclassify(f.s2) == FP_SUBNORMAL) ++count;
      }
    }
    return static_cast<double>(count);
  };
  const double at_start = denormal_filters();
  for (auto _ : state) {
    std::fill(buffer.begin(), buffer.end(), 0.0F);
    morvane::audio::process_equalizer(eq, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  // Of the 20 filters (10 bands x 2 channels), how many hold denormal states.
  state.counters["denormal_filters_at_start"] = at_start;
  state.counters["denormal_filters_at_end"] = denormal_filters();
  set_flush_to_zero(false);
}
BENCHMARK(BM_SilenceAfterAudio)->Arg(0)->Arg(1);

// The same equaliser on noise, for comparison.
void BM_NoiseBuffer(benchmark::State& state) {
  Equalizer eq = ten_band_eq();
  const std::vector<float> input = noise(kFrames * kChannels, 0.25F);
  std::vector<float> buffer(input.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), input.data(), input.size() * sizeof(float));
    morvane::audio::process_equalizer(eq, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_NoiseBuffer);

// ---- 60 s of stereo noise: ours against sox --------------------------------

struct SixtySeconds {
  morvane::test::TempDir dir;
  std::vector<float> samples = noise(static_cast<std::size_t>(kRate) * 60 * kChannels, 0.25F);
  std::string path = (dir / "noise60.f32").string();
  SixtySeconds() {
    std::string bytes(samples.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    morvane::test::write_file(path, bytes);
  }
};

SixtySeconds& sixty_seconds() {
  static SixtySeconds data;
  return data;
}

void BM_Throughput60s_Ours(benchmark::State& state) {
  SixtySeconds& data = sixty_seconds();
  std::vector<float> work(data.samples.size());
  for (auto _ : state) {
    Equalizer eq = ten_band_eq();
    std::memcpy(work.data(), data.samples.data(), work.size() * sizeof(float));
    for (std::size_t at = 0; at < work.size(); at += kFrames * kChannels) {
      morvane::audio::process_equalizer(eq, work.data() + at, std::min(kFrames * kChannels, work.size() - at));
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Throughput60s_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Throughput60s_Sox(benchmark::State& state) {
  if (!morvane::test::have_program("sox")) {
    state.SkipWithError("sox is not installed");
    return;
  }
  SixtySeconds& data = sixty_seconds();
  std::vector<std::string> argv = {"sox",  "-D", "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point", "-b",
                                   "32",   "-L", data.path, "-t", "raw", "-e", "floating-point", "-b", "32", "-L",
                                   (data.dir / "sox_out.f32").string()};
  for (const EqBand& b : ten_bands()) {
    argv.insert(argv.end(), {"equalizer", fmt::format("{}", b.freq), fmt::format("{}q", b.q), fmt::format("{}", b.gain)});
  }
  for (auto _ : state) {
    const auto result = morvane::test::run_command(argv, {}, 300);
    if (result.exit_code != 0) {
      state.SkipWithError(("sox failed: " + result.errors).c_str());
      return;
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 60.0, benchmark::Counter::kIsRate);

  // The two outputs agree (same filters, same file).
  std::vector<float> ours = data.samples;
  Equalizer eq = ten_band_eq();
  for (std::size_t at = 0; at < ours.size(); at += kFrames * kChannels) {
    morvane::audio::process_equalizer(eq, ours.data() + at, std::min(kFrames * kChannels, ours.size() - at));
  }
  const std::string theirs = morvane::test::read_file(data.dir / "sox_out.f32");
  double worst = std::numeric_limits<double>::infinity();
  if (theirs.size() == ours.size() * sizeof(float)) {
    std::vector<float> s(ours.size());
    std::memcpy(s.data(), theirs.data(), theirs.size());
    worst = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) worst = std::max(worst, std::fabs(double(s[i]) - ours[i]));
  }
  state.counters["max_abs_diff_vs_ours"] = worst;
}
BENCHMARK(BM_Throughput60s_Sox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
