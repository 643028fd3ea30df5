#include "morvane/audio/pipeline.hpp"

#include "morvane/audio/output_thread.hpp"
#include "morvane/client/channel_asio.hpp"
#include "morvane/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace morvane::audio {

namespace {

constexpr const char* kTarget = "morvane_client::player";

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits, without blocking the runtime, until the output thread's work is
// over; then joins it (which returns at once).
asio::awaitable<void> wait_ended(AudioOutputThread& output) {
  const std::shared_ptr<OutputControl> control = output.control();
  co_await client::detail::async_one_shot(
      [control](std::function<void()> fire) { return control->set_end_waker(std::move(fire)); },
      asio::use_awaitable);
  output.join();
}

}  // namespace

asio::awaitable<void> drain_audio_samples(client::Receiver<client::AudioSamples> samples_rx) {
  for (;;) {
    // Named, not tested inside the condition: g++ 12 miscompiles a
    // co_await used directly as a loop condition.
    std::optional<client::AudioSamples> item = co_await client::async_receive(samples_rx);
    if (!item) break;
  }
  samples_rx.reset();
}

asio::awaitable<void> supervise_audio_pipeline(AudioPipeline pipeline, PipelineTiming timing) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, drain_audio_samples(std::move(pipeline.samples_rx)), asio::detached);
  const auto format_changed = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    protocol::SampleFormat format;
    for (;;) {
      {
        std::lock_guard lock(pipeline.stream->mutex);
        format = pipeline.stream->value.format();
      }
      if (format.rate != 0 && format.channels != 0) break;
      co_await sleep_for(timing.detect_period);
    }
    MV_INFO(kTarget, "Audio format detected", log::kv("rate", format.rate), log::kv("bits", format.bits),
            log::kv("channels", format.channels));

    OutputWork work{pipeline.stream,       pipeline.time_provider, pipeline.eq,   pipeline.speaker_eq,
                    pipeline.shared_mixer, pipeline.fade,          format_changed, format};
    Result<std::unique_ptr<AudioOutputThread>> output = AudioOutputThread::start(std::move(work));
    if (!output) {
      MV_ERROR(kTarget, "Audio output failed", log::kv("error", output.error().message()));
    }

    do {
      co_await sleep_for(timing.watch_period);
    } while (!format_changed->load(std::memory_order_relaxed));
    MV_INFO(kTarget, "Audio format changed, restarting pipeline");

    if (output) {
      (*output)->control()->request_stop();
      co_await wait_ended(**output);
    }
    format_changed->store(false, std::memory_order_relaxed);
  }
}

}  // namespace morvane::audio
