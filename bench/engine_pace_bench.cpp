// The engine at the pace of a live stream: one 20 ms chunk every 20 ms.
//
// A server thread sends, on one fixed 20 ms schedule, the same PCM chunk
// frame (48 kHz, 16-bit, stereo) to two clients on loopback sockets: a
// running Client (the engine, on the thread that calls Client::run) and a
// plain blocking reader (recv of the 26 header bytes, then of the body, the
// body thrown away). Both are measured in the same windows of the same run:
//
// - "engine_cpu_us", "reader_cpu_us": CPU time of the thread per chunk
//   (its thread CPU clock) over a 10 s window; "cpu_ratio" is the first
//   over the second. Three such windows are measured and the one with the
//   median ratio reported (all three go to standard error).
// - "engine_allocs", "reader_allocs": heap allocations made on the thread
//   per chunk over that window (every operator new of the program is
//   counted, by thread).
// - "engine_syscalls", "reader_syscalls": system calls of the thread per
//   chunk over a second 10 s window, counted by `strace -c` attached to that
//   thread alone (0 when strace cannot attach); the per-call breakdown goes
//   to standard error. strace slows every system call down, so this window
//   is kept apart from the CPU one.
//
// The server answers the engine's time requests as a real one does, and the
// measuring starts 6 s after the handshake, once the 50 fast requests are
// out: the windows see the steady state (one request a second). A player
// thread pulls 10 ms from the stream every 10 ms, as the output callback
// does, so the stream's queue stays at its buffer length; the samples
// channel is emptied every 5 ms by a polling drain (no wake-up calls).
#include "morvane/client/client.hpp"
#include "morvane/log.hpp"
#include "morvane/protocol/clock.hpp"
#include "morvane/protocol/message.hpp"
#include "support/codec_fixtures.hpp"
#include "support/loopback_server.hpp"
#include "plain_reader.hpp"
#include "thread_cpu.hpp"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Heap allocations, counted per thread.
#include "counting_allocator.hpp"

namespace {

using namespace std::chrono_literals;
using morvane::client::AudioSamples;
using morvane::client::Client;
using morvane::client::ClientCommand;
using morvane::client::ClientEvent;
using morvane::client::ClientSettings;
using morvane::protocol::MessageType;
using Kind = MessageType::Kind;
using Clock = std::chrono::steady_clock;

constexpr auto kChunkPeriod = 20ms;
constexpr std::size_t kChunkBytes = 960 * 2 * 2;  // 20 ms at 48 kHz, 16-bit stereo
constexpr auto kWarmUp = 6s;                       // handshake and the 50 fast time requests
constexpr auto kWindow = 10s;
constexpr int kCpuWindows = 3;

// The chunk frame for chunk `index`, due `buffer` after the server time `us`.
std::vector<std::uint8_t> chunk_frame(std::int64_t server_us) {
  std::vector<std::uint8_t> pcm(kChunkBytes);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(server_us));
  return morvane::test::make_frame(
      Kind::WireChunk, morvane::protocol::WireChunk{{static_cast<std::int32_t>(server_us / 1'000'000),
                                                     static_cast<std::int32_t>(server_us % 1'000'000)},
                                                    std::move(pcm)});
}

// `strace -c` attached to one thread, from start() until stop().
class SyscallCount {
 public:
  explicit SyscallCount(pid_t tid) : tid_(tid) {}
  ~SyscallCount() {
    if (pid_ > 0) stop();
  }
  // Attaches; false when strace cannot be started.
  bool start() {
    path_ = "/tmp/morvane-pace-strace-" + std::to_string(::getpid()) + "-" + std::to_string(tid_);
    const std::string tid = std::to_string(tid_);
    std::vector<std::string> args{"strace", "-c", "-q", "-o", path_, "-p", tid};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "strace", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Detaches and reads the summary: the total number of calls, and the
  // table as strace wrote it.
  std::uint64_t stop(std::string* table = nullptr) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path_.c_str());
    if (table) *table = text.str();
    // The last line: "100.00 <seconds> <usecs/call> <calls> [<errors>] total".
    std::uint64_t total = 0;
    std::string line;
    std::istringstream lines(text.str());
    while (std::getline(lines, line)) {
      if (line.find(" total") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string percent, seconds, per_call;
      fields >> percent >> seconds >> per_call >> total;
    }
    return total;
  }

 private:
  pid_t tid_;
  pid_t pid_ = -1;
  std::string path_;
};

struct Pace {
  morvane::test::LoopbackServer server;
  std::unique_ptr<Client> client;
  morvane::client::Receiver<ClientEvent> events;
  morvane::client::Receiver<AudioSamples> samples;
  morvane::client::Sender<ClientCommand> commands;
  std::atomic<std::uint64_t> engine_allocations{0};
  std::atomic<pid_t> engine_tid{0};
  std::thread engine;
  std::unique_ptr<morvane::test::ServerConnection> engine_conn;
  std::unique_ptr<bench::PlainReader> reader;
  std::atomic<std::uint64_t> reader_allocations{0};
  std::unique_ptr<morvane::test::ServerConnection> reader_conn;

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> chunks_sent{0};
  std::atomic<std::uint64_t> samples_received{0};
  std::thread sender, player, drain;

  Pace() {
    ClientSettings settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    client = std::make_unique<Client>(settings);
    events = std::move(client->event_rx);
    samples = std::move(client->samples_rx);
    commands = client->command_tx;
    engine = std::thread([this] {
      bench::t_thread_allocations = &engine_allocations;
      engine_tid = ::gettid();
      (void)client->run();
    });
    engine_conn = server.accept(5s);
    if (!engine_conn || !engine_conn->receive_type(Kind::Hello, 5s)) throw std::runtime_error("no Hello");
    engine_conn->send(Kind::ServerSettings, morvane::protocol::ServerSettings{1000, 0, 100, false});
    engine_conn->send(Kind::CodecHeader, morvane::protocol::CodecHeader{"pcm", morvane::test::wav_header(48000, 16, 2, 0)});
    reader = std::make_unique<bench::PlainReader>(server.port());
    reader_conn = server.accept(5s);
    if (!reader_conn) throw std::runtime_error("the plain reader did not connect");
    reader->start([this] { bench::t_thread_allocations = &reader_allocations; });

    // One schedule for both clients; the engine's requests are answered
    // between two chunks.
    sender = std::thread([this] {
      auto due = Clock::now();
      while (!stop) {
        const std::int64_t server_us = engine_conn->server_now_us();
        const auto frame = chunk_frame(server_us);
        engine_conn->send_bytes(frame);
        reader_conn->send_bytes(frame);
        ++chunks_sent;
        due += kChunkPeriod;
        while (Clock::now() < due) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
          if (left < 1ms) {
            std::this_thread::sleep_until(due);
            break;
          }
          auto request = engine_conn->receive(left);
          if (request && request->header.message_type == MessageType(Kind::Time)) engine_conn->answer_time(*request);
        }
      }
    });
    // 10 ms of audio every 10 ms, as the output callback takes it.
    player = std::thread([this] {
      std::vector<std::uint8_t> buffer(480 * 4);
      auto due = Clock::now();
      while (!stop) {
        std::int64_t diff = 0;
        {
          std::lock_guard lock(client->time_provider->mutex);
          diff = client->time_provider->value.diff();
        }
        {
          std::lock_guard lock(client->stream->mutex);
          client->stream->value.fill_player_buffer_or_silence(morvane::protocol::now_us() + diff, 10'000, buffer, 480);
        }
        due += 10ms;
        std::this_thread::sleep_until(due);
      }
    });
    drain = std::thread([this] {
      while (!stop) {
        while (samples.try_receive()) ++samples_received;
        while (events.try_receive()) {
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Pace() {
    stop = true;
    sender.join();
    player.join();
    drain.join();
    (void)commands.try_send(ClientCommand::Stop{});
    engine.join();
  }
};

void BM_StreamPace(benchmark::State& state) {
  morvane::log::set_filter(std::make_shared<morvane::log::LevelFilter>(morvane::log::Level::Warn));
  for (auto _ : state) {
    Pace pace;
    std::this_thread::sleep_for(kWarmUp);

    // Windows 1 to 3: CPU and allocations. The machine's load moves both
    // threads' figures; the window with the median ratio is reported.
    struct CpuWindow {
      double chunks, engine_cpu, reader_cpu, engine_allocs, reader_allocs;
      [[nodiscard]] double ratio() const { return reader_cpu > 0 ? engine_cpu / reader_cpu : 0; }
    };
    std::vector<CpuWindow> windows;
    for (int w = 0; w < kCpuWindows; ++w) {
      const std::uint64_t c0 = pace.chunks_sent;
      const std::uint64_t ea0 = pace.engine_allocations, ra0 = pace.reader_allocations;
      const double e0 = bench::thread_cpu_seconds(pace.engine.native_handle());
      const double r0 = bench::thread_cpu_seconds(pace.reader->thread.native_handle());
      std::this_thread::sleep_for(kWindow);
      windows.push_back({static_cast<double>(pace.chunks_sent - c0),
                         bench::thread_cpu_seconds(pace.engine.native_handle()) - e0,
                         bench::thread_cpu_seconds(pace.reader->thread.native_handle()) - r0,
                         static_cast<double>(pace.engine_allocations - ea0),
                         static_cast<double>(pace.reader_allocations - ra0)});
    }
    std::sort(windows.begin(), windows.end(), [](const CpuWindow& a, const CpuWindow& b) { return a.ratio() < b.ratio(); });
    for (const CpuWindow& w : windows) {
      std::fprintf(stderr, "window: engine %.1f us, reader %.1f us per chunk, ratio %.2f\n", 1e6 * w.engine_cpu / w.chunks,
                   1e6 * w.reader_cpu / w.chunks, w.ratio());
    }
    const CpuWindow& median = windows[windows.size() / 2];
    const double chunks = median.chunks;
    const double engine_cpu = median.engine_cpu;
    const double reader_cpu = median.reader_cpu;
    const double engine_allocs = median.engine_allocs;
    const double reader_allocs = median.reader_allocs;

    // Window 2: system calls.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    SyscallCount engine_calls(pace.engine_tid), reader_calls(pace.reader->tid);
    double syscall_chunks = 0;
    std::uint64_t engine_total = 0, reader_total = 0;
    std::string engine_table, reader_table;
    const std::uint64_t s0 = pace.chunks_sent;
    if (engine_calls.start() && reader_calls.start()) {
      std::this_thread::sleep_for(kWindow);
      engine_total = engine_calls.stop(&engine_table);
      reader_total = reader_calls.stop(&reader_table);
      syscall_chunks = static_cast<double>(pace.chunks_sent - s0);
    }
    std::fprintf(stderr, "engine thread, %.0f chunks:\n%s\nplain reader thread:\n%s\n", syscall_chunks,
                 engine_table.c_str(), reader_table.c_str());

    state.SetIterationTime(engine_cpu / chunks);
    state.counters["chunks"] = chunks;
    state.counters["engine_cpu_us"] = 1e6 * engine_cpu / chunks;
    state.counters["reader_cpu_us"] = 1e6 * reader_cpu / chunks;
    state.counters["cpu_ratio"] = reader_cpu > 0 ? engine_cpu / reader_cpu : 0;
    state.counters["engine_allocs"] = engine_allocs / chunks;
    state.counters["reader_allocs"] = reader_allocs / chunks;
    state.counters["engine_syscalls"] = syscall_chunks > 0 ? static_cast<double>(engine_total) / syscall_chunks : 0;
    state.counters["reader_syscalls"] = syscall_chunks > 0 ? static_cast<double>(reader_total) / syscall_chunks : 0;
  }
}
BENCHMARK(BM_StreamPace)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
