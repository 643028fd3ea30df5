// The synchronized stream's fill, as the output callback calls it once per
// device period: 480 and 1024 stereo 16-bit frames, on time (steady state),
// while correcting (a frame removed in the request), in hard sync (silence
// before the first chunk) and at a second boundary (the 100- and 500-value
// medians refreshed), against a plain copy of the same bytes. Each request
// is timed alone (manual time), so the mean and the worst case ("max_ns")
// are of single requests; "allocs" counts heap allocations per request.
//
// Then the engine's side under a flood of one-frame chunks: each add_chunk
// of a million timed alone, its mean per decade of chunks offered (the
// queue holds at most 262,144 of them), and the longest wait of a thread
// that takes the stream's mutex every 5 ms, as the audio callback does,
// while another thread adds a million one-frame chunks under it.
#include "morvane/client/stream.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// Every heap allocation of the program is counted.
#include "counting_allocator.hpp"

namespace {

using morvane::client::PcmChunk;
using morvane::client::Stream;
using morvane::protocol::SampleFormat;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
const SampleFormat kFormat{kRate, 16, 2};
constexpr std::uint32_t kFrameSize = 4;
constexpr std::uint32_t kChunkFrames = 960;  // 20 ms
constexpr std::int64_t kBufferUs = 1'000'000;

// A stream fed with contiguous 20 ms chunks from server time 100 s, and a
// device that follows it `lateness_us` late.
struct Bench {
  Stream stream{kFormat, false};
  std::int64_t next_chunk_us = 100'000'000;
  std::vector<std::uint8_t> buffer;
  std::uint32_t frames;
  std::int64_t delay_us;
  std::uint64_t allocations = 0;
  std::uint64_t requests = 0;
  double max_ns = 0;
  // 10 ns buckets up to 100 µs, for the 99.9th percentile.
  std::vector<std::uint64_t> histogram = std::vector<std::uint64_t>(10'001, 0);

  explicit Bench(std::uint32_t f) : buffer(f * kFrameSize), frames(f), delay_us(10'000 + f * 1'000'000LL / kRate) {
    refill();
  }
  void refill() {
    while (stream.queued_chunks() < 50) {
      PcmChunk chunk;
      chunk.sec = static_cast<std::int32_t>(next_chunk_us / 1'000'000);
      chunk.usec = static_cast<std::int32_t>(next_chunk_us % 1'000'000);
      chunk.format = kFormat;
      chunk.payload.assign(kChunkFrames * kFrameSize, 0x11);
      stream.add_chunk(std::move(chunk));
      next_chunk_us += kChunkFrames * 1'000'000LL / kRate;
    }
  }
  // The server time of the first unread frame.
  std::int64_t position_us() const {
    const PcmChunk* c = stream.current();
    if (c == nullptr) return 100'000'000;
    return c->start_us() + static_cast<std::int64_t>(c->read_pos / kFrameSize) * 1'000'000 / kRate;
  }
  std::int64_t now_for(std::int64_t lateness_us) const { return position_us() + kBufferUs + lateness_us - delay_us; }

  // One timed request; returns its time in seconds.
  double request(std::int64_t server_now_us, std::int64_t delay_us_value) {
    const std::uint64_t before = bench::allocations.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    const bool ok = stream.fill_player_buffer_or_silence(server_now_us, delay_us_value, buffer, frames);
    const auto t1 = Clock::now();
    allocations += bench::allocations.load(std::memory_order_relaxed) - before;
    ++requests;
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buffer.data());
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    if (ns > max_ns) max_ns = ns;
    ++histogram[std::min<std::size_t>(static_cast<std::size_t>(ns / 10.0), histogram.size() - 1)];
    return ns * 1e-9;
  }
  // Hard sync on time, then `warm` requests on time to fill the windows.
  void start(int warm) {
    for (int i = 0; i <= warm; ++i) {
      refill();
      request(now_for(0), delay_us);
    }
    allocations = 0;
    requests = 0;
    max_ns = 0;
    std::fill(histogram.begin(), histogram.end(), 0);
  }
  double percentile_ns(double p) const {
    std::uint64_t total = 0;
    for (auto n : histogram) total += n;
    const auto want = static_cast<std::uint64_t>(static_cast<double>(total) * p);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
      seen += histogram[i];
      if (seen > want) return static_cast<double>(i + 1) * 10.0;
    }
    return max_ns;
  }
  void report(benchmark::State& state) const {
    state.counters["max_ns"] = max_ns;
    state.counters["p999_ns"] = percentile_ns(0.999);
    state.counters["allocs"] = requests ? static_cast<double>(allocations) / static_cast<double>(requests) : 0.0;
  }
};

void BM_SteadyState(benchmark::State& state) {
  Bench b(static_cast<std::uint32_t>(state.range(0)));
  b.start(600);
  for (auto _ : state) {
    b.refill();
    state.SetIterationTime(b.request(b.now_for(0), b.delay_us));
  }
  b.report(state);
}

void BM_Correcting(benchmark::State& state) {
  // 1 ms late: an interval of 2000 frames, so a frame is removed every
  // 2000 / frames requests; only the requests that remove one are timed.
  Bench b(static_cast<std::uint32_t>(state.range(0)));
  b.start(600);
  for (auto _ : state) {
    for (;;) {
      b.refill();
      const std::int64_t before = b.position_us();
      const std::uint32_t acc = b.stream.correction_accumulator();
      const double s = b.request(b.now_for(1000), b.delay_us);
      const bool corrected = b.stream.correct_after_frames() != 0 && b.stream.correction_accumulator() < acc + b.frames &&
                             b.position_us() != before;
      if (corrected) {
        state.SetIterationTime(s);
        break;
      }
    }
  }
  b.report(state);
}

void BM_HardSyncSilence(benchmark::State& state) {
  // The first chunk is due 300 ms after the playback moment.
  Bench b(static_cast<std::uint32_t>(state.range(0)));
  const std::int64_t now = 100'000'000 + kBufferUs - 300'000 - b.delay_us;
  for (auto _ : state) state.SetIterationTime(b.request(now, b.delay_us));
  b.report(state);
}

void BM_SecondBoundary(benchmark::State& state) {
  // Every request lands in another server-time second at the same playback
  // moment (the delay makes up the difference), so each one refreshes the
  // medians of the full 100- and 500-value windows.
  Bench b(static_cast<std::uint32_t>(state.range(0)));
  b.start(600);
  bool odd = false;
  for (auto _ : state) {
    b.refill();
    const std::int64_t shift = odd ? 1'000'000 : 0;
    odd = !odd;
    state.SetIterationTime(b.request(b.now_for(0) + shift, b.delay_us - shift));
  }
  b.report(state);
}

void BM_PlainCopy(benchmark::State& state) {
  // The same bytes copied from a chunk-sized source, timed the same way.
  Bench b(static_cast<std::uint32_t>(state.range(0)));
  const std::size_t bytes = b.buffer.size();
  std::vector<std::uint8_t> source(kChunkFrames * 4 * kFrameSize, 0x11);
  std::size_t offset = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(b.buffer.data(), source.data() + offset, bytes);
    benchmark::DoNotOptimize(b.buffer.data());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    offset = (offset + bytes) % (source.size() - bytes);
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    b.max_ns = std::max(b.max_ns, ns);
    ++b.histogram[std::min<std::size_t>(static_cast<std::size_t>(ns / 10.0), b.histogram.size() - 1)];
    state.SetIterationTime(ns * 1e-9);
  }
  b.report(state);
}

PcmChunk one_frame_chunk(std::int64_t frame) {
  const std::int64_t t = 100'000'000 + frame * 1'000'000 / kRate;
  PcmChunk chunk;
  chunk.sec = static_cast<std::int32_t>(t / 1'000'000);
  chunk.usec = static_cast<std::int32_t>(t % 1'000'000);
  chunk.format = kFormat;
  chunk.payload.assign(kFrameSize, 0x11);
  return chunk;
}

void BM_AddChunkFlood(benchmark::State& state) {
  // A million one-frame chunks offered, each add timed alone; the mean per
  // decade of offered chunks shows whether an add gets dearer as the queue
  // grows (it holds at most 262,144 of them, the byte bound).
  for (auto _ : state) {
    Stream stream(kFormat, false);
    std::vector<double> ns_of(1'000'000);
    double total_s = 0;
    for (std::int64_t frame = 0; frame < 1'000'000; ++frame) {
      PcmChunk chunk = one_frame_chunk(frame);
      const auto t0 = Clock::now();
      stream.add_chunk(std::move(chunk));
      const auto t1 = Clock::now();
      ns_of[static_cast<std::size_t>(frame)] = std::chrono::duration<double, std::nano>(t1 - t0).count();
      total_s += ns_of[static_cast<std::size_t>(frame)] * 1e-9;
    }
    state.SetIterationTime(total_s);
    const char* names[] = {"ns_10-100", "ns_100-1k", "ns_1k-10k", "ns_10k-100k", "ns_100k-1M"};
    std::size_t from = 10;
    for (const char* name : names) {
      const std::size_t to = from * 10;
      double sum = 0;
      for (std::size_t i = from; i < to; ++i) sum += ns_of[i];
      state.counters[name] = sum / static_cast<double>(to - from);
      from = to;
    }
    std::sort(ns_of.begin(), ns_of.end());
    state.counters["p999_ns"] = ns_of[ns_of.size() * 999 / 1000];
    state.counters["p9999_ns"] = ns_of[ns_of.size() * 9999 / 10000];
    state.counters["max_ns"] = ns_of.back();
    state.counters["queued"] = static_cast<double>(stream.queued_chunks());
  }
}

void BM_FloodMutexWait(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    Stream stream(kFormat, false);
    std::atomic<bool> done{false};
    double max_wait_us = 0;
    std::uint64_t waits = 0;
    std::thread audio([&] {
      while (!done.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        {
          std::lock_guard lock(mutex);
          const auto t1 = Clock::now();
          max_wait_us = std::max(max_wait_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        ++waits;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = Clock::now();
    for (std::int64_t frame = 0; frame < 1'000'000; ++frame) {
      PcmChunk chunk = one_frame_chunk(frame);
      std::lock_guard lock(mutex);
      stream.add_chunk(std::move(chunk));
    }
    const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    audio.join();
    state.SetIterationTime(flood_s);
    state.counters["max_wait_us"] = max_wait_us;
    state.counters["waits"] = static_cast<double>(waits);
  }
}

BENCHMARK(BM_AddChunkFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodMutexWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyState)->Arg(480)->Arg(1024)->UseManualTime();
BENCHMARK(BM_Correcting)->Arg(480)->Arg(1024)->UseManualTime();
BENCHMARK(BM_HardSyncSilence)->Arg(480)->Arg(1024)->UseManualTime();
BENCHMARK(BM_SecondBoundary)->Arg(480)->Arg(1024)->UseManualTime();
BENCHMARK(BM_PlainCopy)->Arg(480)->Arg(1024)->UseManualTime();

}  // namespace
