// The program's asynchronous body: wires the engine, the audio output and
// the remote control together, then runs the engine's reconnect loop.
//
// In order: the Client; the shared audio state (both equalisers, the fade,
// the current sample rate, the software volume) and the mixer; the audio
// side (the pipeline supervisor, or only a drain of the samples channel in
// null-player mode), which is already waiting for a format when the engine
// first connects; the MPRIS service (its failure is a warning, not an
// error); the client-event loop and the signal task; then Client::run,
// awaited here.
//
// Threads (runtime.hpp): async_main runs on the main loop, so the MPRIS
// start-up, Client::run and each connection are driven by the main thread;
// the tasks are spawned on the task loop, each on a strand of its own.
// async_main never waits for them.
//
// A task that ends by an exception does not vanish: ERROR "Task failed"
// with the fields `task` (its name, below) and `error` (the exception's
// text) is logged, Stop is sent to the engine (waiting for room when the
// command channel is full) and the forced-exit watchdog is started, as for
// a signal. Client::run then returns and async_main ends with the error
// "the <task> task failed", the exception's text as its cause; if the
// engine does not get that far, the watchdog ends the process after 3 s
// with status 1 and that report. Only the first failure counts.
#pragma once

#include "morvane/app/runtime.hpp"
#include "morvane/client/client.hpp"
#include "morvane/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace morvane::app {

// The spawned tasks' names, as the `task` field shows them.
inline constexpr std::string_view kAudioPipelineTask = "audio pipeline";  // supervise_audio_pipeline
inline constexpr std::string_view kSamplesDrainTask = "samples drain";    // drain_audio_samples (null player)
inline constexpr std::string_view kClientEventsTask = "client events";    // handle_client_events
inline constexpr std::string_view kSignalsTask = "signals";               // shutdown_on_signal

// A test seam: async_main passes each task's name and body through it and
// spawns what it returns (the body itself, or one that fails). The program
// passes none, and spawns the bodies as they are.
using TaskWrapper = std::function<asio::awaitable<void>(std::string_view task, asio::awaitable<void> body)>;

// Success after a stop; the engine's error when it refused to run (an
// unsupported scheme); the first failed task's error. `tasks` is the loop
// the tasks are spawned on.
asio::awaitable<Result<void>> async_main(client::ClientSettings settings, std::string mixer, bool null_player,
                                         asio::io_context::executor_type tasks, TaskWrapper wrap_task = {});

// Test seams of run_async_main; the program passes none.
struct RuntimeSeams {
  Runtime::Hooks runtime;
  TaskWrapper wrap_task;
};

// The end of the start-up, on the main thread: builds the runtime (its
// failure is the operating system's text), blocks on async_main, logs
// INFO "morvane-client terminated" when it succeeded, releases the
// runtime and returns async_main's result.
Result<void> run_async_main(client::ClientSettings engine, std::string mixer, bool null_player,
                            const RuntimeSeams& seams = {});

}  // namespace morvane::app
