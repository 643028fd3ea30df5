// The pipeline supervisor and its output threads on the paced test
// device: format detection, restart on a format change with no overlap
// of outputs, failures not retried, a change of bits alone kept, and the
// one log line each fault of the device gives.
#include "morvane/audio/pipeline.hpp"

#include "morvane/audio/output_thread.hpp"
#include "morvane/log.hpp"
#include "morvane/protocol/clock.hpp"
#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace morvane::audio {
namespace {

using namespace std::chrono_literals;
using protocol::SampleFormat;
using test::PacedDevice;
using test::PacedDeviceOptions;
using test::run_in_child;

// A pipeline over a fresh stream of `format`, with the channel's sender kept.
struct Harness {
  explicit Harness(SampleFormat format) {
    auto [tx, rx] = client::make_channel<client::AudioSamples>(8);
    samples_tx.emplace(std::move(tx));
    pipeline.samples_rx = std::move(rx);
    pipeline.stream = std::make_shared<client::Guarded<client::Stream>>(format, false);
    pipeline.time_provider = std::make_shared<client::Guarded<client::TimeProvider>>();
    pipeline.eq = std::make_shared<client::Guarded<Equalizer>>(Equalizer::for_format(2, 48000.0F));
    pipeline.speaker_eq = std::make_shared<client::Guarded<Equalizer>>(Equalizer::for_format(2, 48000.0F));
    pipeline.shared_mixer = std::make_shared<Mixer>(Mixer::Software{std::make_shared<SoftwareVolume>()});
    pipeline.fade = std::make_shared<FadeState>();
  }
  void set_format(SampleFormat format) {
    std::lock_guard lock(pipeline.stream->mutex);
    pipeline.stream->value = client::Stream(format, false);
  }
  // What an output thread started by hand gets, for `captured`.
  [[nodiscard]] OutputWork work(SampleFormat captured) const {
    return OutputWork{pipeline.stream,       pipeline.time_provider, pipeline.eq,   pipeline.speaker_eq,
                      pipeline.shared_mixer, pipeline.fade,          std::make_shared<std::atomic<bool>>(false),
                      captured};
  }
  void start(asio::io_context& ctx) {
    AudioPipeline handed{std::move(pipeline.samples_rx), pipeline.stream, pipeline.time_provider, pipeline.eq,
                         pipeline.speaker_eq, pipeline.shared_mixer, pipeline.fade};
    asio::co_spawn(ctx, supervise_audio_pipeline(std::move(handed)), asio::detached);
  }
  std::optional<client::Sender<client::AudioSamples>> samples_tx;
  AudioPipeline pipeline;
};

// Runs `ctx` until `done` holds or `limit` has passed: the supervisor's
// steps take longer on a loaded machine, so a check that something
// happened waits for it rather than for a fixed time.
template <typename Done>
void run_until(asio::io_context& ctx, Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) ctx.run_for(20ms);
}

std::vector<std::string> lines(log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const log::Record& r : sink.records()) {
    if (r.target != "morvane_client::player") continue;
    std::string text = std::string(log::level_name(r.level)) + " " + r.message;
    for (const auto& f : r.fields) text += " " + std::string(f.name) + "=" + f.value;
    out.push_back(text);
  }
  return out;
}

// The lines but real underruns, which a loaded machine may add to any test
// (each reported on its own line); for tests about something else.
std::vector<std::string> lines_but_underruns(log::CaptureSink& sink) {
  std::vector<std::string> out = lines(sink);
  std::erase(out, std::string("ERROR Audio stream error error=buffer underrun"));
  return out;
}

TEST(Supervisor, WaitsForAKnownFormatWithoutOpeningTheDevice) {
  const PacedDevice device;
  run_in_child("unknown format", [&] {
    device.select();
    log::ScopedCapture capture;
    asio::io_context ctx;
    Harness h({0, 16, 2});
    h.start(ctx);
    ctx.run_for(500ms);
    EXPECT_TRUE(lines(capture.sink()).empty());
    EXPECT_TRUE(device.events().empty());
    h.set_format({48000, 16, 0});
    ctx.run_for(300ms);
    EXPECT_TRUE(lines(capture.sink()).empty());
    h.set_format({48000, 16, 2});
    run_until(ctx, [&] { return lines(capture.sink()).size() >= 3; });
    const std::vector<std::string> expected = {
        "INFO Audio format detected rate=48000 bits=16 channels=2",
        "INFO Using audio device device=default (Paced test device)",
        "INFO Audio output stream started",
    };
    EXPECT_EQ(lines(capture.sink()), expected);
  });
}

TEST(Supervisor, RestartsOnARateChangeAfterTheOldOutputIsClosed) {
  const PacedDevice device;
  run_in_child("restart", [&] {
    device.select();
    log::ScopedCapture capture;
    {
      asio::io_context ctx;
      Harness h({48000, 16, 2});
      h.start(ctx);
      run_until(ctx, [&] { return lines(capture.sink()).size() >= 3; });
      h.set_format({44100, 16, 2});
      run_until(ctx, [&] { return lines(capture.sink()).size() >= 7; });
      ctx.run_for(100ms);
      const std::vector<std::string> expected = {
          "INFO Audio format detected rate=48000 bits=16 channels=2",
          "INFO Using audio device device=default (Paced test device)",
          "INFO Audio output stream started",
          "INFO Audio format changed, restarting pipeline",
          "INFO Audio format detected rate=44100 bits=16 channels=2",
          "INFO Using audio device device=default (Paced test device)",
          "INFO Audio output stream started",
      };
      EXPECT_EQ(lines(capture.sink()), expected);
      // The stream outputs, in order: opened with params, closed.
      const auto events = device.events();
      std::vector<std::string> outputs;
      for (const auto& e : events) {
        if (e.what == "params") outputs.push_back("params " + std::to_string(e.values.at(0)));
        if (e.what == "close" && !outputs.empty() && outputs.back().starts_with("params")) outputs.push_back("close");
      }
      EXPECT_EQ(outputs, (std::vector<std::string>{"params 48000", "close", "params 44100"}));
    }
    // Ending the runtime released the last output.
    const auto events = device.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "close");
  });
}

TEST(Supervisor, AChangeOfBitsAloneKeepsTheOutput) {
  const PacedDevice device;
  run_in_child("bits only", [&] {
    device.select();
    log::ScopedCapture capture;
    asio::io_context ctx;
    Harness h({48000, 16, 2});
    h.start(ctx);
    run_until(ctx, [&] { return lines_but_underruns(capture.sink()).size() >= 3; });
    h.set_format({48000, 24, 2});
    ctx.run_for(700ms);
    EXPECT_EQ(lines_but_underruns(capture.sink()).size(), 3U) << ::testing::PrintToString(lines(capture.sink()));
    EXPECT_EQ(test::events_named(device.events(), "params").size(), 1U);
  });
}

TEST(Supervisor, AFailedOutputIsNotRetried) {
  struct Case {
    const char* name;
    bool no_device;
    std::string rates;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no output device", true, "",
       {"INFO Audio format detected rate=48000 bits=16 channels=2", "ERROR Audio output failed error=no output device"}},
      {"default rate differs", false, "44100",
       {"INFO Audio format detected rate=48000 bits=16 channels=2",
        "INFO Using audio device device=default (Paced test device)",
        "WARN Stream format not natively supported, using device default target_rate=48000 target_channels=2",
        "ERROR Audio output failed error=Device default rate (44100 Hz) differs from stream (48000 Hz). Configure the "
        "server to match or enable the 'resampler' feature."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedDeviceOptions o;
    o.rates = c.rates;
    const PacedDevice device = c.no_device ? PacedDevice::without_default() : PacedDevice({o});
    run_in_child(c.name, [&] {
      device.select();
      log::ScopedCapture capture;
      asio::io_context ctx;
      Harness h({48000, 16, 2});
      h.start(ctx);
      run_until(ctx, [&] { return lines(capture.sink()).size() >= c.expected.size(); });
      ctx.run_for(1200ms);  // time for a retry, which must not come
      EXPECT_EQ(lines(capture.sink()), c.expected);
      EXPECT_TRUE(test::events_named(device.events(), "params").empty());
    });
  }
}

TEST(Supervisor, ClosingTheSamplesChannelEndsOnlyTheDrain) {
  const PacedDevice device;
  run_in_child("drain", [&] {
    device.select();
    log::ScopedCapture capture;
    asio::io_context ctx;
    Harness h({0, 0, 0});
    for (int i = 0; i < 8; ++i) ASSERT_EQ(h.samples_tx->try_send(client::AudioSamples{}), client::TrySendResult::Sent);
    h.start(ctx);
    // Drained: there is room again.
    bool sent = false;
    run_until(ctx, [&] {
      sent = h.samples_tx->try_send(client::AudioSamples{}) == client::TrySendResult::Sent;
      return sent;
    });
    EXPECT_TRUE(sent);
    h.samples_tx.reset();  // the last sender goes
    ctx.run_for(150ms);
    h.set_format({48000, 16, 2});
    run_until(ctx, [&] { return lines(capture.sink()).size() >= 3; });
    ctx.run_for(200ms);
    EXPECT_EQ(lines(capture.sink()).size(), 3U) << ::testing::PrintToString(lines(capture.sink()));
  });
}

// A drain that ends by an exception takes the supervisor with it, so the
// task's failure is seen by whoever runs it instead of leaving the samples
// channel unemptied for good.
TEST(Supervisor, AFailedDrainEndsTheSupervisorWithItsException) {
  const PacedDevice device;
  run_in_child("drain failure", [&] {
    device.select();
    asio::io_context ctx;
    Harness h({0, 0, 0});
    AudioPipeline handed{std::move(h.pipeline.samples_rx), h.pipeline.stream, h.pipeline.time_provider,
                         h.pipeline.eq, h.pipeline.speaker_eq, h.pipeline.shared_mixer, h.pipeline.fade};
    std::optional<std::string> failure;
    asio::co_spawn(ctx, supervise_audio_pipeline(std::move(handed)), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
        failure = "returned";
      } catch (const std::exception& ex) {
        failure = ex.what();
      }
    });
    ctx.run_for(300ms);
    EXPECT_FALSE(failure.has_value());
    detail::fail_drain_for_testing(true);
    ASSERT_EQ(h.samples_tx->try_send(client::AudioSamples{}), client::TrySendResult::Sent);
    run_until(ctx, [&] { return failure.has_value(); });
    detail::fail_drain_for_testing(false);
    EXPECT_EQ(failure, std::optional<std::string>("injected drain failure"));
  });
}

// Faults of the device while the supervisor's output plays: each gives one
// "Audio stream error" line from the stream thread (delivered later by the
// log writer), nothing more while the fault lasts and no busy loop; an
// underrun is recovered and playback goes on; and the output is released
// promptly when the runtime ends, whatever the device does.
TEST(Supervisor, ADeviceFaultGivesOneStreamErrorLine) {
  struct Case {
    const char* name;
    long long xrun_at_frame = -1;
    long long stall_at_frame = -1;
    long long vanish_at_frame = -1;
    std::string line;
    bool resumes = false;  // frames are consumed again after the fault
  };
  const std::vector<Case> cases = {
      {"xrun", 9600, -1, -1, "ERROR Audio stream error error=buffer underrun", true},
      {"stall", -1, 4800, -1, "ERROR Audio stream error error=the audio device stopped consuming samples", false},
      {"vanish", -1, -1, 4800, "ERROR Audio stream error error=the audio device is gone", false},
  };
  const std::vector<std::string> started = {
      "INFO Audio format detected rate=48000 bits=16 channels=2",
      "INFO Using audio device device=default (Paced test device)",
      "INFO Audio output stream started",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedDeviceOptions o;
    o.xrun_at_frame = c.xrun_at_frame;
    o.stall_at_frame = c.stall_at_frame;
    o.vanish_at_frame = c.vanish_at_frame;
    const PacedDevice device({o});
    run_in_child(c.name, [&] {
      device.select();
      log::ScopedCapture capture;
      std::optional<asio::io_context> ctx(std::in_place);
      Harness h({48000, 16, 2});
      h.start(*ctx);
      // A loaded machine without real-time priority may also underrun for
      // real, before or after the injected fault: each such underrun gives
      // one "buffer underrun" line of its own (counted against the device's
      // xrun events below); the fault's own line comes once.
      const std::string underrun_line = "ERROR Audio stream error error=buffer underrun";
      const auto fault_seen = [&] {
        const std::vector<std::string> now = lines(capture.sink());
        return std::find(now.begin() + static_cast<std::ptrdiff_t>(std::min(now.size(), started.size())), now.end(),
                         c.line) != now.end();
      };
      // The stall is reported after a second without progress.
      run_until(*ctx, fault_seen);
      ASSERT_TRUE(fault_seen()) << ::testing::PrintToString(lines(capture.sink()));

      // The fault goes on (or is over): no further line but underruns, and
      // the stream thread waits instead of spinning.
      timespec cpu0{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
      ctx->run_for(1500ms);
      timespec cpu1{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
      log::flush();
      const std::vector<std::string> all = lines(capture.sink());
      ASSERT_GE(all.size(), started.size());
      EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(started.size())),
                started);
      std::size_t underrun_lines = 0;
      std::size_t fault_lines = 0;
      for (std::size_t i = started.size(); i < all.size(); ++i) {
        if (all[i] == underrun_line) ++underrun_lines;
        if (all[i] == c.line) ++fault_lines;
        EXPECT_TRUE(all[i] == underrun_line || all[i] == c.line) << "line " << i << ": " << all[i];
      }
      if (!c.resumes) {
        EXPECT_EQ(fault_lines, 1U);
      }
      const double cpu_s = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                           static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
      EXPECT_LT(cpu_s, 0.5) << "CPU seconds over 1.5 s of a faulty device";

      // Ending the runtime releases the output within the stream's bound
      // of about one period; 200 ms leaves room for a loaded machine. The
      // samples sender goes first, while the runtime still exists: the
      // drain task waiting on it would otherwise be woken through an
      // executor that is gone.
      h.samples_tx.reset();
      const auto t0 = std::chrono::steady_clock::now();
      ctx.reset();
      const auto release = std::chrono::steady_clock::now() - t0;
      std::printf("%s: %.3f CPU seconds while faulty, released in %.1f ms\n", c.name, cpu_s,
                  std::chrono::duration<double, std::milli>(release).count());
      EXPECT_LT(release, 200ms);
      const auto closed = device.events();
      ASSERT_FALSE(closed.empty());
      EXPECT_EQ(closed.back().what, "close");

      const std::size_t xruns = test::events_named(closed, "xrun").size();
      EXPECT_EQ(underrun_lines, xruns);

      // The record is complete once the device is closed.
      std::size_t consumed = 0;
      for (const auto& block : device.recorded()) consumed += block.frames();
      if (c.resumes) {
        // Restarted after each underrun (the injected one, and any a
        // loaded machine adds), one line each, then fed for the rest of the
        // 1.5 s: at least 0.5 s more than the frames before the underrun.
        ASSERT_GE(xruns, 1U);
        EXPECT_EQ(test::events_named(closed, "start").size(), xruns + 1);
        EXPECT_GT(consumed, static_cast<std::size_t>(c.xrun_at_frame) + 24000U);
      } else {
        // The device consumed nothing after the fault for the whole wait.
        EXPECT_EQ(consumed, static_cast<std::size_t>(std::max(c.stall_at_frame, c.vanish_at_frame)));
      }
    });
  }
}

TEST(OutputThread, DestroyingTheHandleStopsAndJoinsARunningOutput) {
  const PacedDevice device;
  run_in_child("handle", [&] {
    device.select();
    Harness h({48000, 16, 2});
    auto output = AudioOutputThread::start(h.work({48000, 16, 2}));
    ASSERT_TRUE(output.has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE((*output)->control()->ended());
    const auto t0 = std::chrono::steady_clock::now();
    output->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    const auto events = device.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "close");
  });
}

// The text of an errno value, as std::system_error gives it.
std::string errno_text(int err) { return std::system_error(err, std::generic_category()).code().message(); }

// The fields of the ERROR lines "Audio output failed".
std::vector<std::string> output_failures(log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const log::Record& r : sink.records()) {
    if (r.target != "morvane_client::player" || r.message != "Audio output failed") continue;
    EXPECT_EQ(r.level, log::Level::Error);
    for (const auto& f : r.fields) {
      if (f.name == "error") out.push_back(f.value);
    }
  }
  return out;
}

// A thread the output layer cannot start (here the log writer's, refused as
// the system refuses threads) fails the output, whether it comes back as an
// error or as an exception: one ERROR line with the system's text, the
// device released, the thread's end marked, the process alive.
TEST(OutputThread, AFailedThreadStartEndsTheOutputWithOneErrorLine) {
  const PacedDevice device;
  run_in_child("thread start", [&] {
    device.select();
    log::ScopedCapture capture;
    log::detail::fail_writer_start_for_testing(EAGAIN);
    Harness h({48000, 16, 2});
    OutputControl control;
    audio_output_thread(h.work({48000, 16, 2}), control);
    log::detail::fail_writer_start_for_testing(0);
    EXPECT_TRUE(control.ended());
    const std::vector<std::string> failures = output_failures(capture.sink());
    ASSERT_EQ(failures.size(), 1U) << ::testing::PrintToString(lines(capture.sink()));
    EXPECT_NE(failures[0].find(errno_text(EAGAIN)), std::string::npos) << failures[0];
    // Opened, never started, closed.
    const auto events = device.events();
    EXPECT_EQ(test::events_named(events, "params").size(), 1U);
    EXPECT_TRUE(test::events_named(events, "start").empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "close");
  });
}

TEST(Supervisor, AFailedThreadStartIsLoggedAndTheSupervisorGoesOn) {
  const PacedDevice device;
  run_in_child("supervisor thread start", [&] {
    device.select();
    log::ScopedCapture capture;
    log::detail::fail_writer_start_for_testing(EAGAIN);
    {
      asio::io_context ctx;
      Harness h({48000, 16, 2});
      h.start(ctx);
      run_until(ctx, [&] { return !output_failures(capture.sink()).empty(); });
      ctx.run_for(500ms);  // time for anything else to happen, which must not
      const std::vector<std::string> seen = lines(capture.sink());
      ASSERT_EQ(seen.size(), 3U) << ::testing::PrintToString(seen);
      EXPECT_EQ(seen[0], "INFO Audio format detected rate=48000 bits=16 channels=2");
      EXPECT_EQ(seen[1], "INFO Using audio device device=default (Paced test device)");
      EXPECT_TRUE(seen[2].starts_with("ERROR Audio output failed error=")) << seen[2];
      EXPECT_NE(seen[2].find(errno_text(EAGAIN)), std::string::npos) << seen[2];
      const auto events = device.events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().what, "close");
      h.samples_tx.reset();
    }
    log::detail::fail_writer_start_for_testing(0);
  });
}

// A 65535-channel stream (a header may announce it): no device range has
// that many channels, the device's stereo default is opened, and the
// output plays silence while the stream is consumed.
TEST(Supervisor, AStreamOfMoreChannelsThanAnyDeviceIsConsumedInSilence) {
  const PacedDevice device;
  run_in_child("65535 channels", [&] {
    device.select();
    log::ScopedCapture capture;
    asio::io_context ctx;
    const SampleFormat wide{48000, 16, 65535};
    Harness h(wide);
    // 40 frames a chunk (5 MB), due from 3 s on: the output has started
    // by then, even on a loaded machine.
    const std::int64_t first = protocol::now_us() + 3'000'000 - 1'000'000;
    {
      std::lock_guard lock(h.pipeline.stream->mutex);
      for (int i = 0; i < 8; ++i) {
        client::PcmChunk chunk;
        chunk.format = wide;
        chunk.payload.assign(static_cast<std::size_t>(wide.frame_size()) * 40, 0x40);
        const std::int64_t start = first + i * 40 * 1'000'000 / 48000;
        chunk.sec = static_cast<std::int32_t>(start / 1'000'000);
        chunk.usec = static_cast<std::int32_t>(start % 1'000'000);
        h.pipeline.stream->value.add_chunk(std::move(chunk));
      }
      ASSERT_EQ(h.pipeline.stream->value.queued_chunks(), 8U);
    }
    h.start(ctx);
    const auto consumed = [&] {
      std::lock_guard lock(h.pipeline.stream->mutex);
      return h.pipeline.stream->value.queued_chunks() == 0 && h.pipeline.stream->value.current() == nullptr;
    };
    run_until(ctx, consumed);
    EXPECT_TRUE(consumed());
    {
      std::lock_guard lock(h.pipeline.stream->mutex);
      EXPECT_FALSE(h.pipeline.stream->value.hard_sync()) << "the stream never started playing";
    }
    const std::vector<std::string> seen = lines(capture.sink());
    ASSERT_GE(seen.size(), 4U) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "INFO Audio format detected rate=48000 bits=16 channels=65535");
    EXPECT_EQ(seen[2],
              "WARN Stream format not natively supported, using device default target_rate=48000 target_channels=65535");
    EXPECT_EQ(seen[3], "INFO Audio output stream started");
    h.samples_tx.reset();
    ctx.run_for(50ms);
    const auto params = test::events_named(device.events(), "params");
    ASSERT_EQ(params.size(), 1U);
    EXPECT_EQ(params[0].values.at(1), 2);
    for (const auto& block : device.recorded()) {
      for (const float sample : block.samples) ASSERT_EQ(sample, 0.0F);
    }
  });
}

}  // namespace
}  // namespace morvane::audio
