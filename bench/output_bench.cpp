// The audio output's costs:
//   - write_output per 480-frame stereo buffer (16-bit stream, both
//     equalisers at 10 peaking bands, software gain), as a share of the
//     10 ms period, with the allocations it made;
//   - the stream thread's conversion of that buffer into each device
//     format, as a share of the period (FLOAT_LE: the copy a float device
//     does not even need, its buffer being written as the callback filled it);
//   - the CPU of a process whose only work is our stream thread feeding
//     the paced test device, against aplay playing the same float stream
//     to the same device (the paced plugin runs in both processes).
#include "morvane/audio/alsa_output.hpp"
#include "morvane/audio/denormals.hpp"
#include "morvane/audio/device_samples.hpp"
#include "morvane/audio/output_callback.hpp"
#include "morvane/log.hpp"
#include "morvane/protocol/clock.hpp"

#include "support/alsa_pcm.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Out of line, so the compiler does not pair an inlined new with free().
__attribute__((noinline)) void bench_release(void* p) noexcept { std::free(p); }
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { bench_release(p); }
void operator delete(void* p, std::size_t) noexcept { bench_release(p); }

namespace {

using namespace morvane;
using namespace std::chrono_literals;

constexpr std::size_t kFrames = 480;
constexpr std::uint32_t kRate = 48000;

protocol::EqConfig ten_bands() {
  protocol::EqConfig config;
  config.enabled = true;
  for (int i = 0; i < 10; ++i) {
    protocol::EqBand band;
    band.freq = 31.25F * static_cast<float>(1 << i);
    band.gain = (i % 2 == 0) ? 4.0F : -3.0F;
    band.q = 1.0F;
    band.type = protocol::EqBandType::Peaking;
    config.bands.push_back(band);
  }
  return config;
}

// One second of 16-bit stereo noise-like samples.
std::vector<std::uint8_t> second_of_audio() {
  std::vector<std::uint8_t> out(kRate * 4);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < out.size(); i += 2) {
    x = x * 1664525U + 1013904223U;
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>((x >> 16) % 20000) - 10000);
    out[i] = static_cast<std::uint8_t>(s);
    out[i + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  return out;
}

audio::OutputCallbackState make_state() {
  audio::OutputCallbackState state;
  state.time_provider = std::make_shared<client::Guarded<client::TimeProvider>>();
  state.stream = std::make_shared<client::Guarded<client::Stream>>(protocol::SampleFormat{kRate, 16, 2}, false);
  state.format_changed = std::make_shared<std::atomic<bool>>(false);
  state.eq = std::make_shared<client::Guarded<audio::Equalizer>>(audio::Equalizer::for_format(2, 48000.0F));
  state.speaker_eq = std::make_shared<client::Guarded<audio::Equalizer>>(audio::Equalizer::for_format(2, 48000.0F));
  audio::update_equalizer(state.eq->value, ten_bands());
  audio::update_equalizer(state.speaker_eq->value, ten_bands());
  state.fade = std::make_shared<audio::FadeState>();
  auto volume = std::make_shared<audio::SoftwareVolume>();
  volume->percent = 60;
  state.shared_mixer = std::make_shared<audio::Mixer>(audio::Mixer::Software{volume});
  state.out_channels = 2;
  state.captured_format = {kRate, 16, 2};
  state.reserve_scratch(kFrames);
  return state;
}

void add_second(audio::OutputCallbackState& state, std::int64_t start_us, const std::vector<std::uint8_t>& audio) {
  client::PcmChunk chunk;
  chunk.payload = audio;
  chunk.sec = static_cast<std::int32_t>(start_us / 1'000'000);
  chunk.usec = static_cast<std::int32_t>(start_us % 1'000'000);
  chunk.format = {kRate, 16, 2};
  std::lock_guard lock(state.stream->mutex);
  state.stream->value.add_chunk(std::move(chunk));
}

timespec at_ns(std::int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// write_output at stream pace: callback k is heard at base + k × 10 ms, so
// the stream stays in soft sync however fast the loop runs; one second of
// audio is queued every 100 callbacks (outside the timing).
void BM_WriteOutput(benchmark::State& bench) {
  audio::set_denormals_to_zero();
  audio::OutputCallbackState state = make_state();
  const std::vector<std::uint8_t> audio = second_of_audio();
  std::vector<float> out(kFrames * 2);
  timespec base{};
  clock_gettime(CLOCK_MONOTONIC, &base);
  const std::int64_t base_ns = static_cast<std::int64_t>(base.tv_sec) * 1'000'000'000 + base.tv_nsec;
  // A frame due at f + buffer (1 s) is heard at base + k × 10 ms + 10 ms.
  const std::int64_t first_chunk_us = base_ns / 1000 + 10'000 - 1'000'000;
  std::int64_t next_chunk_us = first_chunk_us;
  for (int i = 0; i < 3; ++i, next_chunk_us += 1'000'000) add_second(state, next_chunk_us, audio);
  std::int64_t k = 0;
  std::size_t allocations = 0;
  // The process's log state exists before the first callback, as in the program.
  (void)log::filter();
  timespec cpu0{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  for (auto _ : bench) {
    if (k % 100 == 0 && k > 0) {
      bench.PauseTiming();
      add_second(state, next_chunk_us, audio);
      next_chunk_us += 1'000'000;
      bench.ResumeTiming();
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    audio::write_output(state, out.data(), out.size(), audio::CallbackInfo{now, at_ns(base_ns + k * 10'000'000)});
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out.data());
    ++k;
  }
  timespec cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  const double cpu_ns = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e9 + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
  bench.counters["allocations"] = static_cast<double>(allocations);
  // CPU per callback as a share of the 10 ms period it fills.
  bench.counters["share_of_period_pct"] = cpu_ns / static_cast<double>(bench.iterations()) / 10e6 * 100.0;
  std::lock_guard lock(state.stream->mutex);
  bench.counters["hard_sync_at_end"] = state.stream->value.hard_sync() ? 1 : 0;
}
BENCHMARK(BM_WriteOutput)->Unit(benchmark::kMicrosecond);

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// convert_to_device over one 480-frame stereo buffer of a sine at 1.2 of
// full scale (a fifth of the samples clamped), in the format of
// kDeviceFormats[range(0)].
void BM_DeviceConversion(benchmark::State& bench) {
  const audio::DeviceFormat format = audio::kDeviceFormats.at(static_cast<std::size_t>(bench.range(0)));
  std::vector<float> samples(kFrames * 2);
  for (std::size_t f = 0; f < kFrames; ++f) {
    samples[2 * f] = samples[2 * f + 1] = 1.2F * std::sin(static_cast<float>(f) * 0.0575958F);
  }
  std::vector<std::uint8_t> out(samples.size() * audio::device_sample_bytes(format));
  std::size_t allocations = 0;
  const double cpu0 = thread_cpu_ns();
  for (auto _ : bench) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    audio::convert_to_device(format, samples.data(), samples.size(), out.data());
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double cpu_ns = thread_cpu_ns() - cpu0;
  bench.SetLabel(std::string(audio::device_format_name(format)));
  bench.counters["allocations"] = static_cast<double>(allocations);
  bench.counters["share_of_period_pct"] = cpu_ns / static_cast<double>(bench.iterations()) / 10e6 * 100.0;
}
BENCHMARK(BM_DeviceConversion)->DenseRange(0, static_cast<int>(audio::kDeviceFormats.size()) - 1)->Unit(benchmark::kNanosecond);

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Seconds each player plays: 60 by default, MORVANE_BENCH_PLAY_S to
// shorten a trial run.
int play_seconds() {
  if (const char* text = std::getenv("MORVANE_BENCH_PLAY_S")) {
    const int seconds = std::atoi(text);
    if (seconds > 0) return seconds;
  }
  return 60;
}
const int kPlaySeconds = play_seconds();

// A child process playing kPlaySeconds of a sine through our output
// layer; returns its CPU seconds.
double our_process_cpu(const test::PacedDevice& device, bool full_callback) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    device.select();
    const audio::OutputHost host = audio::OutputHost::default_host();
    auto def = host.default_output_device();
    if (!def) ::_exit(2);
    audio::OutputCallbackState state = make_state();
    std::uint64_t frame = 0;
    audio::DataCallback data;
    if (full_callback) {
      // The pipeline's callback over a stream that is never fed: the
      // equalisers, fade and gain still run on its silence.
      data = [&](float* s, std::size_t n, const audio::CallbackInfo& info) { audio::write_output(state, s, n, info); };
    } else {
      data = [&](float* s, std::size_t n, const audio::CallbackInfo&) {
        for (std::size_t i = 0; i < n; i += 2, ++frame) {
          s[i] = s[i + 1] = 0.3F * std::sin(static_cast<float>(frame) * 0.0575958F);
        }
      };
    }
    auto stream = host.build_output_stream(*def, {2, kRate}, data, [](const std::string&) {});
    if (!stream || !(*stream)->play()) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::seconds(kPlaySeconds));
    stream->reset();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu_seconds(usage) : -1.0;
}

double aplay_cpu(const test::PacedDevice& device, const test::TempDir& dir) {
  const std::string raw = (dir / "sine.raw").string();
  {
    std::vector<float> samples(static_cast<std::size_t>(kRate) * kPlaySeconds * 2);
    for (std::size_t f = 0; f < samples.size() / 2; ++f) {
      samples[2 * f] = samples[2 * f + 1] = 0.3F * std::sin(static_cast<float>(f) * 0.0575958F);
    }
    std::FILE* file = std::fopen(raw.c_str(), "wb");
    std::fwrite(samples.data(), sizeof(float), samples.size(), file);
    std::fclose(file);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    device.select();
    ::execlp("aplay", "aplay", "-q", "-D", "default", "-t", "raw", "-f", "FLOAT_LE", "-r", "48000", "-c", "2",
             "--period-time=10000", "--buffer-time=40000", raw.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu_seconds(usage) : -1.0;
}

void BM_StreamThreadCpuAgainstAplay(benchmark::State& bench) {
  if (!test::have_program("aplay")) {
    bench.SkipWithError("aplay is not installed");
    return;
  }
  test::PacedDeviceOptions options;
  options.record = false;
  const test::PacedDevice device({options});
  const test::TempDir dir;
  double ours = 0;
  double ours_full = 0;
  double theirs = 0;
  for (auto _ : bench) {
    ours = our_process_cpu(device, false);
    ours_full = our_process_cpu(device, true);
    theirs = aplay_cpu(device, dir);
  }
  bench.counters["ours_cpu_s"] = ours;
  bench.counters["ours_with_pipeline_callback_cpu_s"] = ours_full;
  bench.counters["aplay_cpu_s"] = theirs;
  bench.counters["ours_over_aplay"] = theirs > 0 ? ours / theirs : 0;
  bench.counters["played_s"] = kPlaySeconds;
}
BENCHMARK(BM_StreamThreadCpuAgainstAplay)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
