#include "morvane/app/shutdown.hpp"

#include "morvane/app/process_exit.hpp"
#include "morvane/client/channel_asio.hpp"
#include "morvane/log.hpp"

#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace morvane::app {

namespace {

// The report of the failure that ends the program; set once, never freed
// (the watchdog may read it at any moment until the process ends).
std::atomic<const std::string*> failure_report{nullptr};

// The report kept when there is no memory to copy the failure's own: made
// at start-up, since making it then would need the memory that is missing.
const std::string kReportWithoutMemory = "Error: a task failed\n";

// Whether a watchdog thread runs.
std::atomic<bool> watchdog_started{false};

void forced_exit_last_words() noexcept {
  emit_forced_exit_event();
  if (const std::string* report = failure_report.load(std::memory_order_acquire)) std::fputs(report->c_str(), stderr);
}

}  // namespace

void emit_forced_exit_event() noexcept { MV_WARN("morvane_client", "Forced exit"); }

void set_forced_exit_failure(std::string_view report) noexcept {
  try {
    auto* kept = new std::string(report);
    const std::string* none = nullptr;
    if (!failure_report.compare_exchange_strong(none, kept, std::memory_order_acq_rel)) delete kept;
  } catch (...) {
    // No memory for the text: the exit status still tells the failure.
    const std::string* none = nullptr;
    failure_report.compare_exchange_strong(none, &kReportWithoutMemory, std::memory_order_acq_rel);
  }
}

int forced_exit_status() noexcept { return failure_report.load(std::memory_order_acquire) != nullptr ? 1 : 0; }

void forced_exit() noexcept {
  exit_process_bounded(forced_exit_status(), &forced_exit_last_words, kForcedExitLogDeadline);
}

void watchdog_thread_main() noexcept {
  // The delay counts from the watchdog's start, also if its runtime fails.
  const auto deadline = std::chrono::steady_clock::now() + kForcedExitDelay;
  try {
    asio::io_context runtime(1);
    asio::signal_set signals(runtime, SIGINT, SIGTERM);
    asio::steady_timer timer(runtime, deadline);
    // Whichever comes first ends the process; nothing is released first.
    signals.async_wait([](const std::error_code& ec, int) {
      if (!ec) forced_exit();
    });
    timer.async_wait([](const std::error_code& ec) {
      if (!ec) forced_exit();
    });
    runtime.run();
  } catch (...) {
    // No runtime for the watchdog: it still keeps the 3-second bound.
  }
  std::this_thread::sleep_until(deadline);
  forced_exit();
}

bool start_watchdog_thread() noexcept {
  if (watchdog_started.exchange(true, std::memory_order_acq_rel)) return true;
  try {
    std::thread(&watchdog_thread_main).detach();
    return true;
  } catch (...) {
    watchdog_started.store(false, std::memory_order_release);
    return false;
  }
}

asio::awaitable<void> shutdown_on_signal(client::Sender<client::ClientCommand> commands) {
  auto executor = co_await asio::this_coro::executor;
  // Never deleted: destroying asio's last signal set for a signal restores
  // its default action, and from now on neither signal may end the process
  // that way. Once the first signal is taken nothing waits on this set any
  // more; a later signal is the watchdog's.
  auto* signals = new asio::signal_set(executor, SIGINT, SIGTERM);
  std::error_code ec;
  const int signal_number = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the runtime is going away
  if (signal_number == SIGINT) {
    MV_INFO("morvane_client", "Received SIGINT, shutting down");
  } else {
    MV_INFO("morvane_client", "Received SIGTERM, shutting down");
  }
  // The watchdog first: the send below may wait for room for ever.
  (void)start_watchdog_thread();
  client::ClientCommand stop{client::ClientCommand::Stop{}};
  // A closed channel (the engine is already gone) is no error.
  (void)co_await client::async_send(commands, std::move(stop));
  commands.reset();
}

}  // namespace morvane::app
