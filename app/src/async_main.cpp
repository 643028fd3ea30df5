#include "morvane/app/async_main.hpp"

#include "morvane/app/client_events.hpp"
#include "morvane/app/remote_control.hpp"
#include "morvane/app/shutdown.hpp"
#include "morvane/audio/mixer.hpp"
#include "morvane/audio/pipeline.hpp"
#include "morvane/client/client_run.hpp"
#include "morvane/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

namespace morvane::app {

asio::awaitable<Result<void>> async_main(client::ClientSettings settings, std::string mixer, bool null_player) {
  auto executor = co_await asio::this_coro::executor;
  // Each spawned task on a strand of its own: one task's steps never run
  // on two threads at once.
  const auto spawn = [&executor](asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
  };

  client::Client client(std::move(settings));
  client::Sender<client::ClientCommand> shutdown_commands = client.command_tx;

  auto eq = std::make_shared<client::Guarded<audio::Equalizer>>();
  auto speaker_eq = std::make_shared<client::Guarded<audio::Equalizer>>();
  auto fade = std::make_shared<audio::FadeState>();
  auto current_sample_rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  auto software_volume = std::make_shared<audio::SoftwareVolume>();
  auto shared_mixer = std::make_shared<audio::Mixer>(audio::create_mixer(mixer, software_volume));

  if (null_player) {
    MV_INFO("morvane_client", "Null player — audio output disabled");
    spawn(audio::drain_audio_samples(std::move(client.samples_rx)));
  } else {
    audio::AudioPipeline pipeline{std::move(client.samples_rx), client.stream, client.time_provider, eq,
                                  speaker_eq, shared_mixer, fade};
    spawn(audio::supervise_audio_pipeline(std::move(pipeline)));
  }

  std::optional<RemoteControl> remote;
  {
    client::Sender<client::ClientCommand> mpris_commands = client.command_tx;
    auto started = co_await start_remote_control(std::move(mpris_commands));
    if (started) {
      remote = std::move(*started);
    } else {
      MV_WARN("morvane_client", "D-Bus not available — MPRIS2 disabled", log::kv("error", started.error().message()));
    }
  }
  std::shared_ptr<MprisUpdates> mpris_state = remote ? remote->updates : nullptr;

  spawn(handle_client_events(mpris_state, std::move(client.event_rx), shared_mixer, current_sample_rate, eq,
                             speaker_eq, fade));
  spawn(shutdown_on_signal(std::move(shutdown_commands)));

  Result<void> result = co_await client::run_async(client);

  mpris_state.reset();
  remote.reset();
  co_return result;
}

}  // namespace morvane::app
