// The audio pipeline supervisor: turns the engine's synchronized stream
// into sound on the default output device.
//
// It waits until the stream's format is known (polling every 100 ms),
// starts one output thread for that format (output_thread.hpp), and
// restarts the output whenever the output callback raises
// `format_changed` (checked every 200 ms): the old output is stopped and
// has released its device before the next one is opened. An output that
// failed is not retried. The supervisor also empties the samples channel.
//
// Runs as a task of the application's asio runtime for the program's
// life; waiting for an output thread's end never blocks the runtime.
// Destroying the task (the runtime's release) stops the running output.
#pragma once

#include "morvane/audio/output_callback.hpp"
#include "morvane/client/client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace morvane::audio {

// The handles the application gives the supervisor.
struct AudioPipeline {
  client::Receiver<client::AudioSamples> samples_rx;  // moved in; only emptied
  client::SharedStream stream;
  client::SharedTimeProvider time_provider;
  SharedEqualizer eq;                   // main equaliser
  SharedEqualizer speaker_eq;           // speaker correction
  std::shared_ptr<Mixer> shared_mixer;
  std::shared_ptr<FadeState> fade;
};

// The supervisor's two periods.
struct PipelineTiming {
  std::chrono::milliseconds detect_period{100};  // polling for a known format
  std::chrono::milliseconds watch_period{200};   // polling format_changed
};

// The supervisor; never returns. It ends by an exception only when its
// drain of the samples channel ended by one (rethrown here).
asio::awaitable<void> supervise_audio_pipeline(AudioPipeline pipeline, PipelineTiming timing = {});

namespace detail {
// Test seam: while set, the drain throws after each item it receives.
void fail_drain_for_testing(bool fail) noexcept;
}  // namespace detail

// Receives and discards every item until all senders are gone.
asio::awaitable<void> drain_audio_samples(client::Receiver<client::AudioSamples> samples_rx);

}  // namespace morvane::audio
