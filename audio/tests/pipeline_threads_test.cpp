// The supervisor's runtime released while it waits for an output thread
// to end (a signal during a restart): the runtime takes the waiting
// supervisor with it, and the output thread, ending later, reaches
// nothing that is gone. Run under AddressSanitizer and ThreadSanitizer.
#include "morvane/audio/output_thread.hpp"
#include "morvane/audio/pipeline.hpp"
#include "morvane/log.hpp"
#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace morvane::audio {
namespace {

using namespace std::chrono_literals;
using protocol::SampleFormat;
using test::PacedDevice;
using test::run_in_child;

// Where output threads are held before their end is marked.
struct EndGate {
  std::mutex mutex;
  std::condition_variable cv;
  int held = 0;       // threads waiting at the gate
  bool open = false;
};
EndGate g_gate;

void hold_at_gate() {
  std::unique_lock lock(g_gate.mutex);
  ++g_gate.held;
  g_gate.cv.notify_all();
  g_gate.cv.wait(lock, [] { return g_gate.open; });
}

// Waits up to `limit` for `done`: a bounded wait for something that must
// happen, never a measurement.
template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool logged(log::CaptureSink& sink, const std::string& message) {
  for (const std::string& m : sink.messages("morvane_client::player")) {
    if (m == message) return true;
  }
  return false;
}

TEST(SupervisorThreads, ARuntimeReleasedDuringARestartTakesTheWaitWithIt) {
  const PacedDevice device;
  run_in_child("released during a restart", [&] {
    device.select();
    log::ScopedCapture capture;
    set_output_end_hook_for_testing(&hold_at_gate);

    auto [tx, rx] = client::make_channel<client::AudioSamples>(8);
    std::optional<client::Sender<client::AudioSamples>> samples_tx(std::move(tx));
    auto stream = std::make_shared<client::Guarded<client::Stream>>(SampleFormat{48000, 16, 2}, false);
    auto fade = std::make_shared<FadeState>();
    // Only the supervisor and its output hold the fade: it is gone once
    // both are.
    const std::weak_ptr<FadeState> fade_alive = fade;
    AudioPipeline pipeline{std::move(rx),
                           stream,
                           std::make_shared<client::Guarded<client::TimeProvider>>(),
                           std::make_shared<client::Guarded<Equalizer>>(Equalizer::for_format(2, 48000.0F)),
                           std::make_shared<client::Guarded<Equalizer>>(Equalizer::for_format(2, 48000.0F)),
                           std::make_shared<Mixer>(Mixer::Software{std::make_shared<SoftwareVolume>()}),
                           std::move(fade)};

    std::optional<asio::io_context> runtime(std::in_place);
    auto work = asio::make_work_guard(*runtime);
    asio::co_spawn(*runtime, supervise_audio_pipeline(std::move(pipeline), PipelineTiming{20ms, 20ms}),
                   asio::detached);
    std::thread worker([&] { runtime->run(); });

    ASSERT_TRUE(wait_for([&] { return logged(capture.sink(), "Audio output stream started"); }));
    // A new rate: the callback raises the flag, the supervisor stops the
    // output and waits for its thread, which the gate holds.
    {
      std::lock_guard lock(stream->mutex);
      stream->value = client::Stream(SampleFormat{44100, 16, 2}, false);
    }
    const bool held = wait_for([] {
      std::lock_guard lock(g_gate.mutex);
      return g_gate.held == 1;
    });
    EXPECT_TRUE(held);
    EXPECT_TRUE(logged(capture.sink(), "Audio format changed, restarting pipeline"));

    // The runtime ends. run() returns between two handlers, so the
    // supervisor's wait, registered in the handler that asked the output
    // to stop, is in place; the runtime's release destroys it (and the
    // supervisor gives the held thread up after its join bound).
    runtime->stop();
    worker.join();
    work.reset();
    runtime.reset();

    // Now the thread ends and wakes the supervisor that is no more; then
    // the last sender of the samples channel goes, waking the drain that
    // is no more either.
    {
      std::lock_guard lock(g_gate.mutex);
      g_gate.open = true;
    }
    g_gate.cv.notify_all();
    EXPECT_TRUE(wait_for([&] { return fade_alive.expired(); })) << "the output thread or the supervisor lives on";
    samples_tx.reset();
    set_output_end_hook_for_testing(nullptr);

    // One output was opened and closed; the new one never started.
    const auto events = device.events();
    EXPECT_EQ(test::events_named(events, "params").size(), 1U);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "close");
  });
}

}  // namespace
}  // namespace morvane::audio
