#include "morvane/app/runtime.hpp"

#include "exception_text.hpp"
#include "morvane/app/shutdown.hpp"
#include "morvane/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <exception>
#include <system_error>
#include <utility>

namespace morvane::app {

namespace {

constexpr const char* kTarget = "morvane_client";

// Makes the loop's I/O and timer drivers now (asio makes them with the
// first timer or socket): epoll, its wake-up descriptor and the timer
// descriptor.
void make_drivers(asio::io_context& loop) { asio::steady_timer timer(loop); }

}  // namespace

Runtime::Runtime() {
  // The main loop is run by one thread only.
  main_.emplace(1);
  tasks_.emplace(static_cast<int>(kTaskWorkers));
}

Result<std::unique_ptr<Runtime>> Runtime::build(const Hooks& hooks) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
    make_drivers(*runtime->main_);
    make_drivers(*runtime->tasks_);
  } catch (...) {
    return std::unexpected(Error(system_error_text(std::current_exception())));
  }
  if (auto started = runtime->start_workers(hooks); !started) return std::unexpected(std::move(started.error()));
  return runtime;
}

Result<void> Runtime::start_workers(const Hooks& hooks) {
  try {
    tasks_work_.emplace(asio::make_work_guard(*tasks_));
    workers_.reserve(kTaskWorkers);
    for (unsigned i = 0; i < kTaskWorkers; ++i) {
      std::function<void()> body = [this] { run_tasks(); };
      workers_.push_back(hooks.start_thread ? hooks.start_thread(std::move(body)) : std::thread(std::move(body)));
    }
  } catch (...) {
    const std::string text = system_error_text(std::current_exception());
    release();
    return std::unexpected(Error(text));
  }
  return {};
}

void Runtime::run_tasks() noexcept {
  for (;;) {
    try {
      tasks_->run();
      return;
    } catch (...) {
      // The loop may be run again at once: the other handlers are intact.
      handler_failed(std::current_exception());
    }
  }
}

void Runtime::handler_failed(const std::exception_ptr& error) noexcept {
  const std::string text = exception_text(error);
  // Kept before it is logged: whoever sees the line sees the run failed.
  bool first = false;
  try {
    Error failure("a runtime handler failed", Error(text));
    {
      std::lock_guard lock(failure_mutex_);
      first = !handler_failure_;
      if (first) handler_failure_ = failure;
    }
    if (first) set_forced_exit_failure(failure.report());
  } catch (...) {
    // No memory for the texts: the run still fails, without them.
    std::lock_guard lock(failure_mutex_);
    first = !handler_failure_ && !handler_failure_without_text_;
    handler_failure_without_text_ = true;
    set_forced_exit_failure("Error: a runtime handler failed\n");
  }
  MV_ERROR(kTarget, "Runtime handler failed", log::kv("error", text));
  if (first) (void)start_watchdog_thread();
}

Result<void> Runtime::block_on(asio::awaitable<Result<void>> main_task) {
  std::optional<Result<void>> outcome;
  asio::io_context& loop = *main_;
  asio::co_spawn(loop, std::move(main_task), [&outcome, &loop](std::exception_ptr error, Result<void> result) {
    if (error) {
      outcome.emplace(std::unexpected(Error("the main task failed", Error(exception_text(error)))));
    } else {
      outcome.emplace(std::move(result));
    }
    // What the main task leaves on its loop (a cancelled socket wait) is
    // dropped with the runtime.
    loop.stop();
  });
  while (!outcome) {
    try {
      loop.run();
    } catch (...) {
      handler_failed(std::current_exception());
      continue;
    }
    // Out of work without a result: nothing can resume the main task.
    if (!outcome) outcome.emplace(std::unexpected(Error("the main task failed", Error("it stopped without a result"))));
  }
  if (*outcome) {
    std::lock_guard lock(failure_mutex_);
    if (handler_failure_) return std::unexpected(*handler_failure_);
    if (handler_failure_without_text_) return std::unexpected(Error("a runtime handler failed"));
  }
  return std::move(*outcome);
}

void Runtime::release() noexcept {
  tasks_work_.reset();
  if (tasks_) tasks_->stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  // No thread of ours runs either loop now. The tasks go first: the audio
  // output is released with its task. What they release wakes nothing on
  // the main loop any more (async_main and all it awaited have ended).
  tasks_.reset();
  main_.reset();
}

Runtime::~Runtime() { release(); }

}  // namespace morvane::app
