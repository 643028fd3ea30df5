// The engine's cost per received chunk and when idle.
//
// FullPath: a loopback server streams 20 ms PCM chunks (48 kHz, 16-bit,
// stereo) to a running Client; each chunk is read, decoded, added to the
// stream and copied as floats to the samples channel, which a drain thread
// empties. The time reported per chunk is the CPU time of the engine's
// thread (its thread CPU clock), not wall time.
// ReadAndDiscard: the same server and frames, read whole by a plain
// blocking reader that throws them away: the floor any reader pays.
// IdleConnected: a connected, synchronised client for 10 s, CPU of the
// whole process by getrusage, as a share of one core.
#include "morvane/client/client.hpp"
#include "morvane/protocol/message.hpp"
#include "support/codec_fixtures.hpp"
#include "support/loopback_server.hpp"
#include "plain_reader.hpp"
#include "thread_cpu.hpp"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using morvane::client::AudioSamples;
using morvane::client::Client;
using morvane::client::ClientCommand;
using morvane::client::ClientEvent;
using morvane::client::ClientSettings;
using morvane::protocol::MessageType;
using Kind = MessageType::Kind;

constexpr std::size_t kChunksPerBatch = 2000;
constexpr std::size_t kChunkBytes = 960 * 2 * 2;  // 20 ms at 48 kHz, 16-bit stereo

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::vector<std::uint8_t> chunk_frame(std::int64_t index) {
  std::vector<std::uint8_t> pcm(kChunkBytes);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(index));
  const std::int64_t us = 1'000'000'000 + index * 20'000;
  return morvane::test::make_frame(
      Kind::WireChunk,
      morvane::protocol::WireChunk{{static_cast<std::int32_t>(us / 1'000'000), static_cast<std::int32_t>(us % 1'000'000)},
                                   std::move(pcm)});
}

// One batch of frames, built once and sent by every benchmark.
const std::vector<std::uint8_t>& batch_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < kChunksPerBatch; ++i) {
      auto f = chunk_frame(static_cast<std::int64_t>(i));
      all.insert(all.end(), f.begin(), f.end());
    }
    return all;
  }();
  return bytes;
}

struct RunningEngine {
  morvane::test::LoopbackServer server;
  std::unique_ptr<Client> client;
  morvane::client::Receiver<ClientEvent> events;
  morvane::client::Receiver<AudioSamples> samples;
  morvane::client::Sender<ClientCommand> commands;
  std::thread engine;
  std::unique_ptr<morvane::test::ServerConnection> conn;

  RunningEngine() {
    ClientSettings settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    client = std::make_unique<Client>(settings);
    events = std::move(client->event_rx);
    samples = std::move(client->samples_rx);
    commands = client->command_tx;
    engine = std::thread([this] { (void)client->run(); });
    conn = server.accept(5s);
    if (!conn || !conn->receive_type(Kind::Hello, 5s)) throw std::runtime_error("no Hello");
    conn->send(Kind::ServerSettings, morvane::protocol::ServerSettings{1000, 0, 100, false});
    conn->send(Kind::CodecHeader, morvane::protocol::CodecHeader{"pcm", morvane::test::wav_header(48000, 16, 2, 0)});
  }
  ~RunningEngine() {
    (void)commands.try_send(ClientCommand::Stop{});
    engine.join();
  }
  // The requests the engine sends are read and dropped, so its socket
  // never backs up.
  void drain_requests() {
    while (conn->receive(0ms)) {
    }
  }
};

void FullPath(benchmark::State& state) {
  RunningEngine e;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) {
      if (e.samples.try_receive()) {
        ++received;
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
  });
  const auto& bytes = batch_bytes();
  const std::size_t frame_size = bytes.size() / kChunksPerBatch;
  // Sent in slices of 128 chunks, each waited for, so that the samples
  // channel (256) never overflows and every chunk is counted.
  constexpr std::size_t kSlice = 128;
  std::size_t expected = 0;
  for (auto _ : state) {
    const double cpu0 = bench::thread_cpu_seconds(e.engine.native_handle());
    for (std::size_t at = 0; at < kChunksPerBatch; at += kSlice) {
      const std::size_t n = std::min(kSlice, kChunksPerBatch - at);
      e.conn->send_bytes(std::span(bytes).subspan(at * frame_size, n * frame_size));
      expected += n;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (received < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
      if (received < expected) {
        state.SkipWithError("chunks were lost");
        break;
      }
      e.drain_requests();
    }
    const double cpu = bench::thread_cpu_seconds(e.engine.native_handle()) - cpu0;
    state.SetIterationTime(cpu / kChunksPerBatch);
  }
  stop = true;
  drain.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(FullPath)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void ReadAndDiscard(benchmark::State& state) {
  morvane::test::LoopbackServer server;
  bench::PlainReader reader(server.port());
  auto conn = server.accept(5s);
  reader.start();
  std::atomic<std::uint64_t>& frames = reader.frames;
  const auto& bytes = batch_bytes();
  std::size_t expected = 0;
  for (auto _ : state) {
    const double cpu0 = bench::thread_cpu_seconds(reader.thread.native_handle());
    conn->send_bytes(bytes);
    expected += kChunksPerBatch;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (frames < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    state.SetIterationTime((bench::thread_cpu_seconds(reader.thread.native_handle()) - cpu0) / kChunksPerBatch);
  }
  conn->close();
}
BENCHMARK(ReadAndDiscard)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void IdleConnected(benchmark::State& state) {
  RunningEngine e;
  // Answer time requests like a server until the sync is complete.
  bool synced = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!synced && std::chrono::steady_clock::now() < deadline) {
    if (auto f = e.conn->receive(20ms)) {
      if (f->header.message_type == MessageType(Kind::Time)) e.conn->answer_time(*f);
    }
    while (auto ev = e.events.try_receive())
      if (std::holds_alternative<ClientEvent::TimeSyncComplete>(ev->value)) synced = true;
  }
  if (!synced) state.SkipWithError("time sync did not complete");
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 10s) {
      if (auto f = e.conn->receive(200ms)) {
        if (f->header.message_type == MessageType(Kind::Time)) e.conn->answer_time(*f);
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.SetIterationTime(cpu);
  }
}
BENCHMARK(IdleConnected)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
