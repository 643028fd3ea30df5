// Shutdown on SIGINT or SIGTERM, and the forced-exit watchdog.
//
// shutdown_on_signal runs as a task of the main runtime. On the first
// signal it logs it, starts the watchdog thread and sends Stop to the
// engine; the clean end then happens elsewhere (the engine returns,
// async_main returns, the process exits 0). The watchdog, on a thread and
// runtime of its own so that it works even when every worker is blocked,
// ends the process with status 0 on a second signal or 3 s after it
// started, whichever comes first.
//
// From the moment shutdown_on_signal registers its handlers, SIGINT and
// SIGTERM never again have their default action: the registration is kept
// for the rest of the process's life and the task only stops listening, so
// a quick second Ctrl-C before the watchdog listens cannot kill the process.
//
// The watchdog starts before the Stop send, which waits for room in the
// command channel: a channel that stays full cannot hold the process.
//
// A task that fails (async_main.hpp) stops the program the same way: Stop
// to the engine, and the watchdog to bound the end. It first records its
// error report here, and a forced exit then ends the process with status 1
// and that report on standard error instead of status 0.
#pragma once

#include "morvane/client/client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace morvane::app {

// How long the watchdog waits for the clean end.
inline constexpr std::chrono::milliseconds kForcedExitDelay{3000};
// How long the forced exit waits for its log line to be written.
inline constexpr std::chrono::milliseconds kForcedExitLogDeadline{200};

// The task; takes ownership of one command sender and releases it at its end.
asio::awaitable<void> shutdown_on_signal(client::Sender<client::ClientCommand> commands);

// Body of the watchdog thread: its own single-thread runtime running the
// watchdog until it ends the process. Never returns.
[[noreturn]] void watchdog_thread_main() noexcept;

// Starts the watchdog thread, detached; at most one per process (a signal
// and a failed task may both ask for it). Returns false when no thread
// could be started (the clean shutdown goes on without it); a later call
// then tries again.
bool start_watchdog_thread() noexcept;

// Records the error report ("Error: ...", as main prints it) of a failure
// that ends the program: from now on a forced exit writes it to standard
// error after "Forced exit" and ends the process with status 1. The first
// report stays; later ones are ignored.
void set_forced_exit_failure(std::string_view report) noexcept;

// The status a forced exit ends the process with: 0, or 1 once a failure
// was recorded.
int forced_exit_status() noexcept;

// WARN "Forced exit" under morvane_client.
void emit_forced_exit_event() noexcept;

// Logs "Forced exit" and the recorded failure report, if any (bounded),
// and ends the process with forced_exit_status().
[[noreturn]] void forced_exit() noexcept;

}  // namespace morvane::app
