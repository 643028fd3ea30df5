#include "morvane/app/async_main.hpp"

// g++ 12 reports asio's coroutine-frame allocator (its own operator new
// and delete) as mismatched; a known false positive of that compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "exception_text.hpp"
#include "morvane/app/client_events.hpp"
#include "morvane/app/remote_control.hpp"
#include "morvane/app/shutdown.hpp"
#include "morvane/audio/mixer.hpp"
#include "morvane/audio/pipeline.hpp"
#include "morvane/client/channel_asio.hpp"
#include "morvane/client/client_run.hpp"
#include "morvane/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace morvane::app {

namespace {

constexpr const char* kTarget = "morvane_client";

using TaskStrand = asio::strand<asio::io_context::executor_type>;

asio::awaitable<void> send_stop(client::Sender<client::ClientCommand> commands) {
  client::ClientCommand stop{client::ClientCommand::Stop{}};
  // A closed channel: the engine has ended already.
  (void)co_await client::async_send(commands, std::move(stop));
}

// What a failed task does to the program. The first failure is kept for
// async_main to return; it sends Stop to the engine and starts the
// watchdog, whose forced exit then has status 1 and the failure's report.
class TaskFailures {
 public:
  explicit TaskFailures(client::Sender<client::ClientCommand> commands) : commands_(std::move(commands)) {}

  // Runs on the failed task's strand.
  void failed(std::string_view task, const std::exception_ptr& error, const TaskStrand& strand) noexcept {
    const std::string text = exception_text(error);
    MV_ERROR(kTarget, "Task failed", log::kv("task", task), log::kv("error", text));
    bool first = false;
    std::string report;
    try {
      Error failure(fmt::format("the {} task failed", task), Error(text));
      report = failure.report();
      std::lock_guard lock(mutex_);
      first = !first_ && !no_memory_;
      if (first) first_ = std::move(failure);
    } catch (...) {
      // No memory for the texts: the run still fails, without them.
      std::lock_guard lock(mutex_);
      first = !first_ && !no_memory_;
      no_memory_ = true;
    }
    if (!first) return;
    set_forced_exit_failure(report.empty() ? std::string_view("Error: a task failed\n") : std::string_view(report));
    // The watchdog first: the send may wait for room for ever.
    (void)start_watchdog_thread();
    try {
      client::ClientCommand stop{client::ClientCommand::Stop{}};
      if (commands_.try_send_keep(stop) == client::TrySendResult::Full) {
        asio::co_spawn(strand, send_stop(commands_), asio::detached);
      }
    } catch (...) {
      // The watchdog ends the process.
    }
  }

  // The first failure, if any.
  [[nodiscard]] std::optional<Error> first() const {
    std::lock_guard lock(mutex_);
    if (!first_ && no_memory_) return Error("a task failed");
    return first_;
  }

 private:
  client::Sender<client::ClientCommand> commands_;  // only the first failure sends on it
  mutable std::mutex mutex_;
  std::optional<Error> first_;
  bool no_memory_ = false;
};

}  // namespace

asio::awaitable<Result<void>> async_main(client::ClientSettings settings, std::string mixer, bool null_player,
                                         asio::io_context::executor_type tasks, TaskWrapper wrap_task) {
  client::Client client(std::move(settings));
  client::Sender<client::ClientCommand> shutdown_commands = client.command_tx;
  auto failures = std::make_shared<TaskFailures>(client.command_tx);

  // Each task on a strand of its own on the task loop: one task's steps
  // never run on two threads at once, and two tasks never wait for each
  // other's thread.
  const auto spawn = [&tasks, &wrap_task, &failures](std::string_view name, asio::awaitable<void> body) {
    const TaskStrand strand = asio::make_strand(tasks);
    if (wrap_task) body = wrap_task(name, std::move(body));
    asio::co_spawn(strand, std::move(body), [failures, name, strand](std::exception_ptr error) {
      if (error) failures->failed(name, error, strand);
    });
  };

  auto eq = std::make_shared<client::Guarded<audio::Equalizer>>();
  auto speaker_eq = std::make_shared<client::Guarded<audio::Equalizer>>();
  auto fade = std::make_shared<audio::FadeState>();
  auto current_sample_rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  auto software_volume = std::make_shared<audio::SoftwareVolume>();
  auto shared_mixer = std::make_shared<audio::Mixer>(audio::create_mixer(mixer, software_volume));

  if (null_player) {
    MV_INFO(kTarget, "Null player — audio output disabled");
    spawn(kSamplesDrainTask, audio::drain_audio_samples(std::move(client.samples_rx)));
  } else {
    audio::AudioPipeline pipeline{std::move(client.samples_rx), client.stream, client.time_provider, eq,
                                  speaker_eq, shared_mixer, fade};
    spawn(kAudioPipelineTask, audio::supervise_audio_pipeline(std::move(pipeline)));
  }

  std::optional<RemoteControl> remote;
  {
    client::Sender<client::ClientCommand> mpris_commands = client.command_tx;
    auto started = co_await start_remote_control(std::move(mpris_commands));
    if (started) {
      remote = std::move(*started);
    } else {
      MV_WARN(kTarget, "D-Bus not available — MPRIS2 disabled", log::kv("error", started.error().message()));
    }
  }
  std::shared_ptr<MprisUpdates> mpris_state = remote ? remote->updates : nullptr;

  spawn(kClientEventsTask, handle_client_events(mpris_state, std::move(client.event_rx), shared_mixer,
                                                current_sample_rate, eq, speaker_eq, fade));
  spawn(kSignalsTask, shutdown_on_signal(std::move(shutdown_commands)));

  // A task that has failed already: no need to start the engine.
  if (std::optional<Error> failure = failures->first()) co_return std::unexpected(std::move(*failure));

  Result<void> result = co_await client::run_async(client);

  mpris_state.reset();
  remote.reset();
  if (result) {
    if (std::optional<Error> failure = failures->first()) result = std::unexpected(std::move(*failure));
  }
  co_return result;
}

Result<void> run_async_main(client::ClientSettings engine, std::string mixer, bool null_player,
                            const RuntimeSeams& seams) {
  auto runtime = Runtime::build(seams.runtime);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  Runtime& rt = **runtime;
  Result<void> result =
      rt.block_on(async_main(std::move(engine), std::move(mixer), null_player, rt.task_executor(), seams.wrap_task));
  if (result) MV_INFO(kTarget, "morvane-client terminated");
  rt.release();
  return result;
}

}  // namespace morvane::app
