// The program's own figures, measured on the built binary
// (build/app/morvane-client) as a user runs it: against the streaming test
// server (a FLAC stream, 48 kHz, 16 bits, stereo, made by sox and flac,
// looped), playing on the paced ALSA test device (its plugin runs inside
// the client, so its work is counted too), with MPRIS on a private
// dbus-daemon when one can be started.
//
//   StartToFirstSound  process start to the time sync, to the device's
//                      start, and to the first frame the device consumed
//                      that is not silence; then SIGTERM to exit
//   IdleCpu            CPU of a client connected and synchronised to a
//                      server that sends no stream (no codec header: no
//                      output open) / a codec header and no chunks (the
//                      output open and playing silence)
//   PlayingFlac        CPU while playing, resident memory (smaps_rollup and
//                      smaps: private and shared, and the pages of mapped
//                      shared libraries apart from the rest), SIGTERM to exit
//
// "Shared" pages are those another process maps too; this benchmark maps
// most of the same libraries itself, so read libs_rss_mib rather than
// libs_shared_mib for what the libraries cost.
//
// CPU is user plus system time from /proc/PID/stat over the window, as a
// share of one core. The windows are 10 s (idle) and 20 s (playing);
// MORVANE_BENCH_WINDOW_S=N makes the idle windows N s and the playing
// window 2N s (only longer: shorter values are ignored);
// MORVANE_BENCH_CLIENT=PATH runs another build of the client. The ten
// largest shared libraries by resident size are listed on stderr.
#include "e2e/recorded_signal.hpp"
#include "support/alsa_pcm.hpp"
#include "support/client_environment.hpp"
#include "support/codec_fixtures.hpp"
#include "support/dbus_bus.hpp"
#include "support/stream_server.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The client to run: the build's own, or MORVANE_BENCH_CLIENT (another
// build, to compare two of them on the same machine in the same hour).
std::string client_path() {
  if (const char* path = std::getenv("MORVANE_BENCH_CLIENT"); path != nullptr && *path != '\0') return path;
  return test::client_binary();
}

// The idle window in seconds (the playing window is twice as long).
int idle_window_s() {
  constexpr int kDefault = 10;
  if (const char* text = std::getenv("MORVANE_BENCH_WINDOW_S")) return std::max(kDefault, std::atoi(text));
  return kDefault;
}
const int kIdleWindowS = idle_window_s();

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// CLOCK_MONOTONIC (the paced device's clock) in nanoseconds.
double mono_ns(Clock::time_point at = Clock::now()) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

// What every run shares: the FLAC stream and the bus, made once.
struct Shared {
  test::TempDir dir;
  test::StreamSource flac;
  std::unique_ptr<test::PrivateBus> bus;

  Shared() {
    flac = test::make_source("flac", test::SignalSpec{48000, 16, 2, 10.0}, dir.path());
    if (test::have_program("dbus-daemon")) {
      bus = std::make_unique<test::PrivateBus>();
      if (!bus->running()) {
        std::fprintf(stderr, "no private bus, MPRIS off: %s\n", bus->error().c_str());
        bus.reset();
      }
    }
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

// One run of the client against `server` on `device`.
struct ClientRun {
  test::ClientEnvironment env;
  Clock::time_point spawned_at;
  std::unique_ptr<test::RunningProcess> process;

  ClientRun(const test::StreamServer& server, const test::PacedDevice& device) {
    test::EnvChanges changes = env.changes();
    changes.emplace_back("ALSA_CONFIG_PATH", device.config_path());
    if (shared().bus) changes.emplace_back("DBUS_SESSION_BUS_ADDRESS", shared().bus->address());
    spawned_at = Clock::now();
    process = test::RunningProcess::spawn({client_path(), server.url()}, changes);
  }

  // SIGTERM to the end of the process in milliseconds; -1 when it did not
  // end within 10 s or not with status 0.
  double sigterm_to_exit_ms() {
    const auto sent = Clock::now();
    process->send_signal(SIGTERM);
    const auto end = process->wait(10s);
    if (!end || !end->exited_with(0)) return -1;
    return seconds_between(sent, process->ended_at()) * 1000.0;
  }

  [[nodiscard]] bool mpris_registered() const {
    return process->output().find("MPRIS2 D-Bus interface registered") != std::string::npos;
  }
};

// CPU of `pid` over `window` as % of one core; -1 when /proc cannot be read.
double cpu_percent(pid_t pid, std::chrono::seconds window) {
  const long long ticks0 = test::cpu_ticks(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const long long ticks1 = test::cpu_ticks(pid);
  const auto t1 = Clock::now();
  if (ticks0 < 0 || ticks1 < 0) return -1;
  const double cpu_s = static_cast<double>(ticks1 - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return cpu_s / seconds_between(t0, t1) * 100.0;
}

// The "Name: value kB" fields of a smaps block.
struct SmapsFields {
  long rss = 0, pss = 0, shared_clean = 0, shared_dirty = 0, private_clean = 0, private_dirty = 0, anonymous = 0;
  [[nodiscard]] long shared() const { return shared_clean + shared_dirty; }
  [[nodiscard]] long private_total() const { return private_clean + private_dirty; }
  // Adds a field line; false when it is not one of ours.
  bool add(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = line.substr(0, colon);
    const long kib = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    static const std::map<std::string, long SmapsFields::*> fields = {
        {"Rss", &SmapsFields::rss},
        {"Pss", &SmapsFields::pss},
        {"Shared_Clean", &SmapsFields::shared_clean},
        {"Shared_Dirty", &SmapsFields::shared_dirty},
        {"Private_Clean", &SmapsFields::private_clean},
        {"Private_Dirty", &SmapsFields::private_dirty},
        {"Anonymous", &SmapsFields::anonymous}};
    const auto it = fields.find(name);
    if (it == fields.end()) return false;
    this->*(it->second) += kib;
    return true;
  }
};

// A mapping's header line: "start-end perms offset dev inode [path]".
bool mapping_header(const std::string& line, std::string& path) {
  std::istringstream fields(line);
  std::string range, perms, offset, dev, inode;
  if (!(fields >> range >> perms >> offset >> dev >> inode)) return false;
  if (range.find('-') == std::string::npos || range.find_first_not_of("0123456789abcdef-") != std::string::npos)
    return false;
  std::getline(fields >> std::ws, path);
  return true;
}

bool shared_library(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash != std::string::npos && path.find(".so", slash) != std::string::npos;
}

struct Memory {
  SmapsFields total;   // smaps_rollup
  SmapsFields libs;    // the mappings of shared libraries (*.so*)
  std::map<std::string, long> rss_by_lib;
  long peak_rss = -1;  // VmHWM
  long threads = -1;
};

Memory read_memory(pid_t pid) {
  Memory m;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream rollup(proc + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) m.total.add(line);
  std::ifstream smaps(proc + "/smaps");
  bool in_lib = false;
  std::string path;
  for (std::string line; std::getline(smaps, line);) {
    if (mapping_header(line, path)) {
      in_lib = shared_library(path);
      continue;
    }
    if (!in_lib) continue;
    const long rss_before = m.libs.rss;
    if (m.libs.add(line)) m.rss_by_lib[path.substr(path.rfind('/') + 1)] += m.libs.rss - rss_before;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) m.peak_rss = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) m.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return m;
}

void print_largest_libraries(const Memory& m) {
  std::vector<std::pair<long, std::string>> libs;
  for (const auto& [name, kib] : m.rss_by_lib) libs.emplace_back(kib, name);
  std::sort(libs.rbegin(), libs.rend());
  std::fprintf(stderr, "shared libraries, resident KiB (%ld in all, %ld of it shared with other processes):\n",
               m.libs.rss, m.libs.shared());
  for (std::size_t i = 0; i < std::min<std::size_t>(10, libs.size()); ++i) {
    std::fprintf(stderr, "  %6ld  %s\n", libs[i].first, libs[i].second.c_str());
  }
}

void StartToFirstSound(benchmark::State& bench) {
  const test::PacedDevice device;
  test::StreamServer server({.source = shared().flac});
  double to_sync_s = 0, to_output_s = 0, to_sound_s = 0, exit_ms = 0;
  bool mpris = false;
  for (auto _ : bench) {
    ClientRun run(server, device);
    if (!run.process) return bench.SkipWithError("cannot start the client");
    if (!run.process->wait_for_text("Time sync complete", 15s)) return bench.SkipWithError("no time sync");
    to_sync_s = seconds_between(run.spawned_at, Clock::now());
    if (!e2e::wait_for_device_start(device, 15s)) return bench.SkipWithError("the device never started");
    // The first chunk plays one server buffer (1 s) after it was sent;
    // the record is written when the device stops.
    std::this_thread::sleep_for(2500ms);
    mpris = run.mpris_registered();
    exit_ms = run.sigterm_to_exit_ms();
    const auto starts = test::events_named(device.events(), "start");
    // The first frame of at least one 16-bit step (2^-15) is the first sound.
    const double sound_ns = e2e::first_heard_ns(e2e::recorded_channel(device.recorded(), 48000), 1.0F / 32768.0F);
    if (starts.empty() || !std::isfinite(sound_ns)) return bench.SkipWithError("nothing but silence was played");
    to_output_s = (static_cast<double>(starts.front().ns) - mono_ns(run.spawned_at)) / 1e9;
    to_sound_s = (sound_ns - mono_ns(run.spawned_at)) / 1e9;
  }
  bench.counters["to_time_sync_s"] = to_sync_s;
  bench.counters["to_output_start_s"] = to_output_s;
  bench.counters["to_first_sound_s"] = to_sound_s;
  bench.counters["sigterm_to_exit_ms"] = exit_ms;
  bench.counters["mpris"] = mpris ? 1 : 0;
}
BENCHMARK(StartToFirstSound)->Iterations(1)->Unit(benchmark::kSecond);

// Argument 0: no codec header; 1: a codec header and no chunks.
void IdleCpu(benchmark::State& bench) {
  const bool header = bench.range(0) != 0;
  test::PacedDeviceOptions quiet;
  quiet.record = false;
  const test::PacedDevice device({quiet});
  test::StreamServer server({.source = shared().flac, .stream = header});
  server.set_paused(true);
  double cpu = 0;
  Memory memory;
  bool mpris = false;
  for (auto _ : bench) {
    ClientRun run(server, device);
    if (!run.process) return bench.SkipWithError("cannot start the client");
    if (!run.process->wait_for_text("Time sync complete", 15s)) return bench.SkipWithError("no time sync");
    if (header && !e2e::wait_for_device_start(device, 15s)) return bench.SkipWithError("the device never started");
    std::this_thread::sleep_for(1s);  // past the start-up's own work
    cpu = cpu_percent(run.process->pid(), std::chrono::seconds(kIdleWindowS));
    memory = read_memory(run.process->pid());
    mpris = run.mpris_registered();
    if (run.sigterm_to_exit_ms() < 0) return bench.SkipWithError("no clean exit on SIGTERM");
  }
  bench.counters["cpu_pct"] = cpu;
  bench.counters["window_s"] = kIdleWindowS;
  bench.counters["rss_kib"] = static_cast<double>(memory.total.rss);
  bench.counters["threads"] = static_cast<double>(memory.threads);
  bench.counters["mpris"] = mpris ? 1 : 0;
}
BENCHMARK(IdleCpu)->ArgName("codec_header")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void PlayingFlac(benchmark::State& bench) {
  test::PacedDeviceOptions quiet;
  quiet.record = false;
  const test::PacedDevice device({quiet});
  test::StreamServer server({.source = shared().flac});
  const auto window = std::chrono::seconds(2 * kIdleWindowS);
  double cpu = 0, exit_ms = 0;
  Memory memory;
  bool mpris = false;
  for (auto _ : bench) {
    ClientRun run(server, device);
    if (!run.process) return bench.SkipWithError("cannot start the client");
    if (!e2e::wait_for_device_start(device, 15s)) return bench.SkipWithError("the device never started");
    std::this_thread::sleep_for(3s);  // the first chunks heard, the buffers full
    cpu = cpu_percent(run.process->pid(), window);
    memory = read_memory(run.process->pid());
    mpris = run.mpris_registered();
    exit_ms = run.sigterm_to_exit_ms();
    if (exit_ms < 0) return bench.SkipWithError("no clean exit on SIGTERM");
    if (run.process->output().find("Stream started codec=flac") == std::string::npos)
      return bench.SkipWithError("the FLAC stream never started");
  }
  print_largest_libraries(memory);
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  bench.counters["cpu_pct"] = cpu;
  bench.counters["window_s"] = static_cast<double>(window.count());
  bench.counters["rss_mib"] = mib(memory.total.rss);
  bench.counters["peak_rss_mib"] = mib(memory.peak_rss);
  bench.counters["pss_mib"] = mib(memory.total.pss);
  bench.counters["private_mib"] = mib(memory.total.private_total());
  bench.counters["shared_mib"] = mib(memory.total.shared());
  bench.counters["anon_mib"] = mib(memory.total.anonymous);
  bench.counters["libs_rss_mib"] = mib(memory.libs.rss);
  bench.counters["libs_shared_mib"] = mib(memory.libs.shared());
  bench.counters["libs_private_mib"] = mib(memory.libs.private_total());
  // What is the program's own: its anonymous memory, its binary, stacks.
  bench.counters["own_rss_mib"] = mib(memory.total.rss - memory.libs.rss);
  bench.counters["threads"] = static_cast<double>(memory.threads);
  bench.counters["sigterm_to_exit_ms"] = exit_ms;
  bench.counters["mpris"] = mpris ? 1 : 0;
}
BENCHMARK(PlayingFlac)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
