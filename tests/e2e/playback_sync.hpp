// End to end: the engine against the loopback test server, the audio
// pipeline on the paced test device, and impulses at known server times.
//
// The server's clock runs a known offset ahead of the client's. It sends a
// 48 kHz 16-bit stereo PCM stream in 20 ms chunks; every 100 ms a chunk
// starts with an impulse (left 32767, right the impulse's number). The
// device records when each frame was consumed, so the instant each impulse
// was heard is known to the nanosecond. Its intended instant, on the
// client's clock, is
//     time stamp + buffer length − one callback buffer − offset
// (the pipeline hears every frame one callback buffer before its time
// stamp plus the buffer length, as every client using this output does).
#pragma once

#include "morvane/audio/alsa_output.hpp"
#include "morvane/audio/pipeline.hpp"
#include "morvane/client/client.hpp"
#include "morvane/log.hpp"
#include "morvane/protocol/clock.hpp"
#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"
#include "support/codec_fixtures.hpp"
#include "support/loopback_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace morvane::e2e {

using namespace std::chrono_literals;
using Kind = protocol::MessageType::Kind;

struct SyncOptions {
  double ppm = 0.0;                            // the device's clock error
  std::chrono::milliseconds streaming{8000};   // how long chunks are sent
  std::int64_t offset_us = 3'723'456'789;      // server clock minus client clock
  std::int32_t buffer_ms = 1000;
  std::string device_format;                   // the one sample format the device takes; empty: its default
};

struct HeardImpulse {
  std::uint32_t number = 0;
  double sent_at_s = 0;   // since the first chunk, by its time stamp
  double error_us = 0;    // heard − intended
};

struct SyncResult {
  std::vector<HeardImpulse> impulses;  // in order of their numbers
  std::uint32_t sent = 0;              // impulses sent
  std::size_t hard_syncs = 0;          // "Hard sync" lines after time sync
  std::size_t underruns = 0;           // "Audio stream error" lines (a starved device)
  std::int64_t measured_offset_us = 0; // the engine's offset while streaming
  std::int64_t offset_error_us = 0;    // measured − known
};

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint32_t kChunkFrames = 960;  // 20 ms
inline constexpr std::uint32_t kImpulseEveryChunks = 5;  // 100 ms

inline std::vector<std::uint8_t> chunk_payload(std::uint32_t chunk_index, std::uint32_t& impulse_number) {
  std::vector<std::uint8_t> payload(kChunkFrames * 4, 0);
  if (chunk_index % kImpulseEveryChunks == 0) {
    ++impulse_number;
    const auto left = static_cast<std::uint16_t>(32767);
    const auto right = static_cast<std::uint16_t>(impulse_number);
    payload[0] = static_cast<std::uint8_t>(left);
    payload[1] = static_cast<std::uint8_t>(left >> 8);
    payload[2] = static_cast<std::uint8_t>(right);
    payload[3] = static_cast<std::uint8_t>(right >> 8);
  }
  return payload;
}

// Runs the whole arrangement in this process (call it in a child process).
inline test::PacedDevice sync_device(const SyncOptions& options) {
  test::PacedDeviceOptions device_options;
  device_options.ppm = options.ppm;
  device_options.rates = "48000";
  device_options.format = options.device_format;
  return test::PacedDevice({device_options});
}

// `device` is sync_device(options), selected in this process.
inline SyncResult run_sync(const SyncOptions& options, const test::PacedDevice& device) {
  SyncResult result;
  log::ScopedCapture capture(log::Level::Info);

  test::LoopbackServer server;
  client::ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  client::ClientTiming timing;
  timing.fast_time_period = 10ms;
  timing.slow_time_period = 200ms;
  client::Client engine(settings, timing);
  auto samples_rx = std::move(engine.samples_rx);
  auto commands = engine.command_tx;
  auto events = std::move(engine.event_rx);
  auto stream = engine.stream;
  auto time_provider = engine.time_provider;
  std::thread engine_thread([&] { (void)engine.run(); });

  std::optional<asio::io_context> runtime(std::in_place);
  asio::io_context& ctx = *runtime;
  auto work = asio::make_work_guard(ctx);
  audio::AudioPipeline pipeline{std::move(samples_rx),
                                stream,
                                time_provider,
                                std::make_shared<client::Guarded<audio::Equalizer>>(audio::Equalizer::for_format(2, 48000.0F)),
                                std::make_shared<client::Guarded<audio::Equalizer>>(audio::Equalizer::for_format(2, 48000.0F)),
                                std::make_shared<audio::Mixer>(audio::Mixer::Software{std::make_shared<audio::SoftwareVolume>()}),
                                std::make_shared<audio::FadeState>()};
  asio::co_spawn(ctx, audio::supervise_audio_pipeline(std::move(pipeline)), asio::detached);
  std::thread audio_thread([&] { ctx.run(); });

  auto conn = server.accept(5s);
  EXPECT_TRUE(conn != nullptr);
  if (conn) {
    conn->set_clock_offset_us(options.offset_us);
    EXPECT_TRUE(conn->receive_type(Kind::Hello, 5s).has_value());
    conn->send(Kind::ServerSettings, protocol::ServerSettings{options.buffer_ms, 0, 100, false});
    conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", test::wav_header(kRate, 16, 2, 0)});

    // Answer time requests until the engine reports its clock offset.
    bool synced = false;
    const auto sync_deadline = std::chrono::steady_clock::now() + 10s;
    while (!synced && std::chrono::steady_clock::now() < sync_deadline) {
      if (auto f = conn->receive(2ms); f && f->header.message_type == protocol::MessageType(Kind::Time)) {
        conn->answer_time(*f);
      }
      while (auto e = events.try_receive()) {
        if (std::holds_alternative<client::ClientEvent::TimeSyncComplete>(e->value)) synced = true;
      }
    }
    EXPECT_TRUE(synced);
    // Replies already on their way are taken in before the offset is read.
    const auto quiet_end = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < quiet_end) (void)conn->receive(5ms);
    const std::size_t lines_before = capture.sink().records().size();

    // Stream: each chunk is sent when the server clock reaches its stamp.
    const std::int64_t first_us = conn->server_now_us();
    std::int64_t next_us = first_us;
    std::uint32_t chunk_index = 0;
    std::map<std::uint32_t, std::int64_t> impulse_stamp;
    const std::int64_t end_us = first_us + std::chrono::duration_cast<std::chrono::microseconds>(options.streaming).count();
    // From here on time requests go unanswered, so the engine's offset
    // stays what it was when playback started (see offset_error_us).
    {
      std::lock_guard lock(time_provider->mutex);
      result.measured_offset_us = time_provider->value.diff();
    }
    while (next_us < end_us) {
      // Waits for the client's frames (unanswered) until the next chunk is due.
      (void)conn->receive(5ms);
      while (conn->server_now_us() >= next_us && next_us < end_us) {
        const std::uint32_t before = result.sent;
        std::vector<std::uint8_t> payload = chunk_payload(chunk_index, result.sent);
        if (result.sent != before) impulse_stamp[result.sent] = next_us;
        conn->send(Kind::WireChunk, protocol::WireChunk{protocol::Timeval::from_us(next_us), std::move(payload)});
        ++chunk_index;
        next_us += static_cast<std::int64_t>(kChunkFrames) * 1'000'000 / kRate;
      }
    }
    // Let the last second be heard.
    const auto tail_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.buffer_ms + 300);
    while (std::chrono::steady_clock::now() < tail_end) (void)conn->receive(5ms);
    const auto records = capture.sink().records();
    for (std::size_t i = lines_before; i < records.size(); ++i) {
      if (records[i].message == "Audio stream error") {
        ++result.underruns;
        std::fprintf(stderr, "%s\n", log::format_plain(records[i]).c_str());
      }
      if (records[i].message.starts_with("Hard sync")) {
        ++result.hard_syncs;
        std::fprintf(stderr, "%s\n", log::format_plain(records[i]).c_str());
      }
    }
    {
      std::lock_guard lock(time_provider->mutex);
      EXPECT_EQ(time_provider->value.diff(), result.measured_offset_us) << "the offset moved while streaming";
    }

    // Stop the audio first (the supervisor's release stops the output), then the engine.
    work.reset();
    ctx.stop();
    audio_thread.join();
    // Releasing the runtime destroys the supervisor, which stops its output.
    runtime.reset();
    // The engine takes the Stop inside its connection and then closes it.
    (void)commands.try_send(client::ClientCommand::Stop{});
    EXPECT_TRUE(conn->wait_closed(5s));
    conn->close();
    engine_thread.join();

    const double period_us = static_cast<double>(audio::output_period_frames(kRate)) * 1e6 / kRate;
    std::map<std::uint32_t, double> heard_ns;
    for (const auto& block : device.recorded()) {
      if (!options.device_format.empty()) {
        EXPECT_EQ(block.format, options.device_format);
      }
      // The impulse's left sample is full scale: 1.0 on a float device, the
      // largest integer on an integer one.
      const float full_scale = test::recorded_full_scale(block.format);
      for (std::size_t i = 0; i < block.frames(); ++i) {
        if (block.sample(i, 0) != full_scale) continue;
        const auto number = static_cast<std::uint32_t>(std::lround(block.sample(i, 1) * 32767.0F));
        heard_ns.emplace(number, block.instant_ns(i));  // a repeated frame: the first counts
      }
    }
    for (const auto& [number, stamp_us] : impulse_stamp) {
      auto it = heard_ns.find(number);
      if (it == heard_ns.end()) continue;
      // The engine's own offset: its error against the known one is the
      // time exchange's over loopback (thread wake-ups on either side),
      // not the output's; it is reported and bounded apart.
      const double intended_us = static_cast<double>(stamp_us) + options.buffer_ms * 1000.0 - period_us -
                                 static_cast<double>(result.measured_offset_us);
      result.impulses.push_back(
          {number, static_cast<double>(stamp_us - first_us) / 1e6, it->second / 1000.0 - intended_us});
    }
  } else {
    work.reset();
    ctx.stop();
    audio_thread.join();
    (void)commands.try_send(client::ClientCommand::Stop{});
    engine_thread.join();
  }
  result.offset_error_us = result.measured_offset_us - options.offset_us;
  return result;
}

// run_sync, up to twice more when the stream thread missed its
// ring on a loaded machine: an underrun makes a gap that the stream then
// rightly hard-syncs over, which says nothing about the steering.
inline SyncResult run_sync_unstarved(const SyncOptions& options) {
  // alsa-lib reads its configuration once per process: one device for all attempts.
  const test::PacedDevice device = sync_device(options);
  device.select();
  SyncResult r = run_sync(options, device);
  for (int attempt = 1; attempt < 3 && r.underruns > 0; ++attempt) {
    std::printf("underrun on a loaded machine; running again\n");
    ::truncate(device.record_path().c_str(), 0);
    ::truncate(device.events_path().c_str(), 0);
    r = run_sync(options, device);
  }
  EXPECT_EQ(r.underruns, 0U);
  return r;
}

// Prints the error distribution of the impulses sent from `from_s` on.
inline void print_errors(const SyncResult& r, double from_s) {
  double worst = 0;
  double sum = 0;
  std::size_t n = 0;
  for (const auto& i : r.impulses) {
    if (i.sent_at_s < from_s) continue;
    worst = std::max(worst, std::fabs(i.error_us));
    sum += i.error_us;
    ++n;
  }
  std::printf("impulses sent %u, heard %zu, from %.0f s: %zu, mean error %.1f us, worst |error| %.1f us, hard syncs %zu, "
              "offset error %lld us\n",
              r.sent, r.impulses.size(), from_s, n, n ? sum / static_cast<double>(n) : 0.0, worst, r.hard_syncs,
              static_cast<long long>(r.offset_error_us));
}

// The drift check: with the device off by `ppm` for 60 s, no hard sync
// after the first and every impulse of the last 30 s within 600 us.
inline void check_drift(double ppm) {
  test::run_in_child("drift", [ppm] {
    SyncOptions options;
    options.ppm = ppm;
    options.streaming = 60000ms;
    const SyncResult r = run_sync_unstarved(options);
    print_errors(r, 30.0);
    EXPECT_EQ(r.hard_syncs, 0U);
    EXPECT_LT(std::llabs(r.offset_error_us), 500);
    std::size_t checked = 0;
    for (const auto& i : r.impulses) {
      if (i.sent_at_s < 30.0) continue;
      EXPECT_LE(std::fabs(i.error_us), 600.0) << "impulse " << i.number << " at " << i.sent_at_s << " s";
      ++checked;
    }
    EXPECT_GE(checked, 280U);  // of 300; the soft sync may drop an impulse frame
  }, 300);
}

}  // namespace morvane::e2e
