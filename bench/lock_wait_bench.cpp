// How long the real-time audio thread waits for a lock that a normal
// thread holds on a busy CPU: a plain mutex against the shared objects'
// priority-inheriting one.
//
// Everything runs on one CPU: three normal threads that only spin (the
// busy machine), a normal "engine" thread that works all the time, 100 us
// of every 500 inside the lock (adding a chunk, a clock sample; decoding
// outside it),
// and a SCHED_FIFO thread that takes the lock every 10 ms (the output
// callback). With a plain mutex a holder preempted by the spinners keeps
// the real-time thread waiting until the scheduler runs it again; with
// inheritance it runs at once. Needs the right to real-time scheduling.
#include "morvane/client/inheriting_mutex.hpp"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void spin_for(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

struct Waits {
  double worst_us = 0;
  std::size_t over_5ms = 0;
  std::size_t samples = 0;
  bool refused = false;
};

template <class Mutex>
Waits measure(std::chrono::seconds run) {
  Mutex mutex;
  std::atomic<bool> stop{false};
  Waits waits;
  const int cpu = std::max(sched_getcpu(), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      pin_to(cpu);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  threads.emplace_back([&] {
    pin_to(cpu);
    while (!stop.load(std::memory_order_relaxed)) {
      {
        std::lock_guard lock(mutex);
        spin_for(100us);
      }
      spin_for(400us);
    }
  });
  std::thread rt([&] {
    pin_to(cpu);
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      waits.refused = true;
      return;
    }
    const auto end = Clock::now() + run;
    auto next = Clock::now();
    while (Clock::now() < end) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      const auto before = Clock::now();
      { std::lock_guard lock(mutex); }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
      waits.worst_us = std::max(waits.worst_us, us);
      waits.over_5ms += us > 5000.0 ? 1 : 0;
      ++waits.samples;
    }
  });
  rt.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  return waits;
}

template <class Mutex>
void BM_RealTimeLockWaitOnABusyCpu(benchmark::State& bench) {
  Waits waits;
  for (auto _ : bench) waits = measure<Mutex>(std::chrono::seconds(3));
  if (waits.refused) {
    bench.SkipWithError("no right to real-time scheduling");
    return;
  }
  bench.counters["worst_wait_us"] = waits.worst_us;
  bench.counters["waits_over_5ms"] = static_cast<double>(waits.over_5ms);
  bench.counters["waits"] = static_cast<double>(waits.samples);
}
BENCHMARK(BM_RealTimeLockWaitOnABusyCpu<std::mutex>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RealTimeLockWaitOnABusyCpu<morvane::client::InheritingMutex>)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
