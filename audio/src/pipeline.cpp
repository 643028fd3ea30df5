#include "morvane/audio/pipeline.hpp"

#include "morvane/audio/output_thread.hpp"
#include "morvane/client/channel_asio.hpp"
#include "morvane/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>

namespace morvane::audio {

namespace {

constexpr const char* kTarget = "morvane_client::player";

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits, without blocking the runtime, until the output thread's work is
// over; then joins it (which returns at once). The wake-up the thread
// holds reaches this coroutine only while the runtime exists: released
// meanwhile (a signal during a restart), the runtime destroys this frame,
// whose AudioOutputThread then stops and joins or leaves the thread, and
// the thread's later wake-up does nothing.
asio::awaitable<void> wait_ended(AudioOutputThread& output) {
  // A named registrar holding a plain pointer: g++ 12 destroys temporaries
  // built inside a co_await expression twice, which a shared_ptr capture
  // does not survive. `output` owns the control for the whole wait.
  OutputControl* control = output.control().get();
  const auto registrar = [control](std::function<void()> fire) { return control->set_end_waker(std::move(fire)); };
  co_await client::detail::async_one_shot(registrar, asio::use_awaitable);
  output.join();
}

}  // namespace

namespace {
std::atomic<bool> drain_fault_for_testing{false};
}  // namespace

void detail::fail_drain_for_testing(bool fail) noexcept { drain_fault_for_testing.store(fail, std::memory_order_relaxed); }

asio::awaitable<void> drain_audio_samples(client::Receiver<client::AudioSamples> samples_rx) {
  for (;;) {
    // Named, not tested inside the condition: g++ 12 built a program that
    // stopped on an illegal instruction for a co_await as the loop condition.
    std::optional<client::AudioSamples> item = co_await client::async_receive(samples_rx);
    if (!item) break;
    if (drain_fault_for_testing.load(std::memory_order_relaxed)) throw std::runtime_error("injected drain failure");
  }
  samples_rx.reset();
}

asio::awaitable<void> supervise_audio_pipeline(AudioPipeline pipeline, PipelineTiming timing) {
  const auto executor = co_await asio::this_coro::executor;
  // The drain runs beside the supervisor on the same executor. An exception
  // that ends it is not dropped: the supervisor rethrows it at its next
  // poll, so that the task fails as a whole (and is reported as such)
  // instead of leaving the samples channel full for ever.
  const auto drain_failure = std::make_shared<std::exception_ptr>();
  asio::co_spawn(executor, drain_audio_samples(std::move(pipeline.samples_rx)),
                 [drain_failure](std::exception_ptr failure) {
                   if (failure) *drain_failure = std::move(failure);
                 });
  const auto rethrow_drain_failure = [&drain_failure] {
    if (*drain_failure) std::rethrow_exception(*drain_failure);
  };
  const auto format_changed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<AudioOutputThread> running;  // the output thread, while one runs
  for (;;) {
    protocol::SampleFormat format;
    for (;;) {
      {
        std::lock_guard lock(pipeline.stream->mutex);
        format = pipeline.stream->value.format();
      }
      if (format.rate != 0 && format.channels != 0) break;
      co_await sleep_for(timing.detect_period);
      rethrow_drain_failure();
    }
    MV_INFO(kTarget, "Audio format detected", log::kv("rate", format.rate), log::kv("bits", format.bits),
            log::kv("channels", format.channels));

    {
      // The work and the start's result end here, before any suspension.
      OutputWork work{pipeline.stream,       pipeline.time_provider, pipeline.eq,   pipeline.speaker_eq,
                      pipeline.shared_mixer, pipeline.fade,          format_changed, format};
      Result<std::unique_ptr<AudioOutputThread>> started = AudioOutputThread::start(std::move(work));
      if (started) {
        running = std::move(*started);
      } else {
        MV_ERROR(kTarget, "Audio output failed", log::kv("error", started.error().message()));
      }
    }

    do {
      co_await sleep_for(timing.watch_period);
      rethrow_drain_failure();
    } while (!format_changed->load(std::memory_order_relaxed));
    MV_INFO(kTarget, "Audio format changed, restarting pipeline");

    if (running) {
      running->control()->request_stop();
      co_await wait_ended(*running);
      running.reset();
    }
    format_changed->store(false, std::memory_order_relaxed);
  }
}

}  // namespace morvane::audio
