// The program's asynchronous runtime: two event loops and who runs them.
//
// The main loop is run by the thread that calls block_on, the main thread:
// async_main and everything it awaits inline (the MPRIS start-up,
// Client::run with its reconnect loop and each connection) run there, one
// step at a time. The task loop is run by two worker threads: the tasks
// that async_main spawns (the audio side, the client-event loop, the
// signal task), each on a strand of its own. So the engine never waits for
// a thread that the event loop holds with its blocking work (cover files
// written synchronously, the equaliser mutexes), and the tasks never wait
// for the engine's.
//
// Work crosses between the loops only through the channels and the MPRIS
// start-up, whose waits always resume a waiter on its own loop (see
// client/channel_asio.hpp).
//
// Both loops' I/O and timer drivers (epoll, its wake-up descriptor, the
// timer descriptor) are made when the runtime is built, so a process short
// of descriptors fails there with the system's text, before anything runs.
#pragma once

#include "morvane/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane::app {

class Runtime {
 public:
  // The number of task workers, whatever the number of cores: the tasks
  // are few and mostly wait; every further worker costs wake-ups and
  // memory (a stack and a malloc arena), while two still run one task
  // while another is busy.
  static constexpr unsigned kTaskWorkers = 2;

  // Where the runtime meets the operating system, replaceable by tests.
  struct Hooks {
    // Starts one worker thread running `body`; throws std::system_error
    // when no thread can be made. Empty: std::thread.
    std::function<std::thread(std::function<void()> body)> start_thread;
  };

  // Builds both loops with their drivers and starts the task workers.
  // Fails with the operating system's text (e.g. "Too many open files",
  // "Resource temporarily unavailable"); nothing is left running then.
  static Result<std::unique_ptr<Runtime>> build(const Hooks& hooks = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The task loop, for async_main's spawns.
  [[nodiscard]] asio::io_context::executor_type task_executor() noexcept { return tasks_->get_executor(); }

  // Runs `main_task` on the main loop on the calling thread until it ends
  // and returns its result. An exception that ends it becomes the error
  // "the main task failed" with the exception's text as its cause. Called
  // once.
  //
  // A handler that lets an exception out of either loop (our tasks never
  // do: they end by the exception instead) is logged as ERROR "Runtime
  // handler failed" with `error`; the loop goes on, the forced-exit
  // watchdog bounds the end, and the run's result is the error "a runtime
  // handler failed" with the text as its cause.
  Result<void> block_on(asio::awaitable<Result<void>> main_task);

  // Stops the task workers, then drops what is left of the tasks (the
  // audio output stops its device on the way) and of the main loop. Runs
  // on the main thread; idempotent.
  void release() noexcept;

 private:
  Runtime();
  Result<void> start_workers(const Hooks& hooks);
  void run_tasks() noexcept;
  void handler_failed(const std::exception_ptr& error) noexcept;

  std::optional<asio::io_context> main_;
  std::optional<asio::io_context> tasks_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> tasks_work_;
  std::vector<std::thread> workers_;

  std::mutex failure_mutex_;
  std::optional<Error> handler_failure_;     // the first handler failure, guarded by failure_mutex_
  bool handler_failure_without_text_ = false;  // one failed when no memory was left for its error
};

}  // namespace morvane::app
