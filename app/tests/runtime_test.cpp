// The runtime: which thread runs what, what its failures give.
#include "morvane/app/runtime.hpp"

#include "morvane/app/logging.hpp"
#include "morvane/client/channel_asio.hpp"
#include "morvane/log.hpp"
#include "support/running_process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace morvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<Runtime> build_or_fail() {
  auto runtime = Runtime::build();
  EXPECT_TRUE(runtime) << runtime.error().report();
  return runtime ? std::move(*runtime) : nullptr;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sends the id of the thread it runs on to the main task.
asio::awaitable<void> report_thread(client::Sender<std::thread::id> out) {
  std::thread::id id = std::this_thread::get_id();
  (void)co_await client::async_send(out, std::move(id));
}

struct Threads {
  std::thread::id main_task;
  std::thread::id spawned_task;
};

asio::awaitable<Result<void>> record_threads(asio::io_context::executor_type tasks, Threads* seen) {
  seen->main_task = std::this_thread::get_id();
  auto [tx, rx] = client::make_channel<std::thread::id>(4);
  asio::co_spawn(asio::make_strand(tasks), report_thread(std::move(tx)), asio::detached);
  std::optional<std::thread::id> id = co_await client::async_receive(rx);
  if (id) seen->spawned_task = *id;
  co_return Result<void>{};
}

TEST(Runtime, TheMainTaskRunsOnTheCallingThreadAndSpawnedTasksOnTheWorkers) {
  auto runtime = build_or_fail();
  ASSERT_TRUE(runtime);
  Threads seen;
  const Result<void> result = runtime->block_on(record_threads(runtime->task_executor(), &seen));
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(seen.main_task, std::this_thread::get_id());
  EXPECT_NE(seen.spawned_task, std::thread::id{});
  EXPECT_NE(seen.spawned_task, std::this_thread::get_id());
}

// Every worker held by blocking work (a cover file on a slow disk, a
// mutex held long), as the client-event loop may do. Each hold ends by
// release() or, so that a failing test still finishes, after 30 s; which of
// the two ended it is counted.
struct Blocked {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned holding = 0;
  bool released = false;
  unsigned ended_by_release = 0;
  unsigned ended_by_time_out = 0;

  // Blocks the calling worker until released, at most 30 s.
  void hold() {
    std::unique_lock lock(mutex);
    ++holding;
    changed.notify_all();
    if (changed.wait_for(lock, 30s, [&] { return released; })) {
      ++ended_by_release;
    } else {
      ++ended_by_time_out;
    }
    changed.notify_all();
  }
  bool all_held() {
    std::lock_guard lock(mutex);
    return holding == Runtime::kTaskWorkers;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Waits until every hold that began has ended, at most 60 s (past the
  // holds' own bound), so that none outlives this object.
  void wait_until_all_ended() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return ended_by_release + ended_by_time_out == holding; });
  }
};

struct MainProgress {
  bool all_workers_held = false;
  int timer_waits_while_held = 0;
};

asio::awaitable<Result<void>> run_while_workers_are_blocked(asio::io_context::executor_type tasks, Blocked* blocked,
                                                            MainProgress* progress) {
  for (unsigned i = 0; i < Runtime::kTaskWorkers; ++i) asio::post(tasks, [blocked] { blocked->hold(); });
  // Bounded: 3000 polls of 10 ms.
  for (int i = 0; i < 3000 && !blocked->all_held(); ++i) co_await sleep_for(10ms);
  progress->all_workers_held = blocked->all_held();
  // The main loop's own timers still fire: the engine keeps its pace.
  for (int i = 0; i < 5; ++i) {
    co_await sleep_for(10ms);
    ++progress->timer_waits_while_held;
  }
  blocked->release();
  co_return Result<void>{};
}

TEST(Runtime, TheMainLoopGoesOnWhileEveryTaskWorkerIsBlocked) {
  auto runtime = build_or_fail();
  ASSERT_TRUE(runtime);
  Blocked blocked;
  MainProgress progress;
  const Result<void> result =
      runtime->block_on(run_while_workers_are_blocked(runtime->task_executor(), &blocked, &progress));
  blocked.wait_until_all_ended();
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_TRUE(progress.all_workers_held);
  EXPECT_EQ(progress.timer_waits_while_held, 5);
  // The main task released the workers while they were still held: a main
  // loop that could run only on a free worker would have waited for the
  // holds to time out, and released nobody.
  EXPECT_EQ(blocked.ended_by_release, Runtime::kTaskWorkers);
  EXPECT_EQ(blocked.ended_by_time_out, 0u);
}

enum class Outcome { Success, Error, Throws, ThrowsBadAlloc, ThrowsNonStandard };

asio::awaitable<Result<void>> main_task(Outcome outcome) {
  co_await sleep_for(1ms);
  switch (outcome) {
    case Outcome::Success:
      break;
    case Outcome::Error:
      co_return std::unexpected(Error("refused", Error("the reason")));
    case Outcome::Throws:
      throw std::runtime_error("boom");
    case Outcome::ThrowsBadAlloc:
      throw std::bad_alloc();
    case Outcome::ThrowsNonStandard:
      throw 42;
  }
  co_return Result<void>{};
}

TEST(Runtime, TheMainTasksResultOrExceptionIsTheRunsResult) {
  struct Case {
    Outcome outcome;
    std::string report;  // empty: success
  };
  const Case cases[] = {
      {Outcome::Success, ""},
      {Outcome::Error, "Error: refused\n\nCaused by:\n    the reason\n"},
      {Outcome::Throws, "Error: the main task failed\n\nCaused by:\n    boom\n"},
      {Outcome::ThrowsBadAlloc, "Error: the main task failed\n\nCaused by:\n    std::bad_alloc\n"},
      {Outcome::ThrowsNonStandard, "Error: the main task failed\n\nCaused by:\n    unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto runtime = build_or_fail();
    ASSERT_TRUE(runtime);
    const Result<void> result = runtime->block_on(main_task(c.outcome));
    if (c.report.empty()) {
      EXPECT_TRUE(result) << result.error().report();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().report(), c.report);
    }
  }
}

TEST(Runtime, AWorkerThatCannotStartFailsTheBuildWithTheSystemsTextAndLeavesNothingRunning) {
  for (unsigned failing = 0; failing < Runtime::kTaskWorkers; ++failing) {
    SCOPED_TRACE(failing);
    std::atomic<unsigned> started{0};
    std::atomic<unsigned> ended{0};
    Runtime::Hooks hooks;
    hooks.start_thread = [&](std::function<void()> body) {
      if (started.load() == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::thread([&ended, body = std::move(body)] {
        body();
        ++ended;
      });
    };
    auto runtime = Runtime::build(hooks);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().report(), "Error: Resource temporarily unavailable\n");
    // The workers that had started have been stopped and joined.
    EXPECT_EQ(started.load(), failing);
    EXPECT_EQ(ended.load(), failing);
  }
}

// Writes every line to standard output and notes the failure line.
class WatchingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    lines_.write(record);
    if (record.message == "Runtime handler failed") seen_.store(true);
  }
  [[nodiscard]] bool seen() const { return seen_.load(); }

 private:
  LineSink lines_{1, false, false};
  std::atomic<bool> seen_{false};
};

asio::awaitable<Result<void>> throw_in_a_handler(asio::io_context::executor_type tasks, bool main_loop,
                                                 std::shared_ptr<WatchingSink> sink) {
  auto [tx, rx] = client::make_channel<int>(4);
  const asio::any_io_executor loop =
      main_loop ? asio::any_io_executor(co_await asio::this_coro::executor) : asio::any_io_executor(tasks);
  asio::post(loop, [] { throw std::runtime_error("handler fault"); });
  // Bounded: 3000 polls of 10 ms.
  for (int i = 0; i < 3000 && !sink->seen(); ++i) co_await sleep_for(10ms);
  // The same loop still runs what comes after.
  asio::post(loop, [tx = std::move(tx)]() mutable { tx.try_send(1); });
  std::optional<int> after = co_await client::async_receive(rx);
  std::fputs(after ? "ran after the fault\n" : "nothing after the fault\n", stdout);
  std::fflush(stdout);
  co_return Result<void>{};
}

// The child: a handler on one of the loops throws; the run goes on and
// its result tells it. Writes the report and ends with status 1, as main
// does, before the watchdog's 3 s.
int throwing_handler_child(bool on_main_loop) {
  auto sink = std::make_shared<WatchingSink>();
  log::set_sink(sink);
  auto runtime = Runtime::build();
  if (!runtime) return 10;
  Runtime& rt = **runtime;
  const Result<void> result = rt.block_on(throw_in_a_handler(rt.task_executor(), on_main_loop, sink));
  rt.release();
  if (result) return 0;
  std::fputs(result.error().report().c_str(), stderr);
  return 1;
}

TEST(Runtime, AHandlerThatThrowsIsLoggedTheLoopGoesOnAndTheRunFails) {
  for (bool on_main_loop : {false, true}) {
    SCOPED_TRACE(on_main_loop ? "main loop" : "task loop");
    auto child = test::RunningProcess::fork_call([on_main_loop] { return throwing_handler_child(on_main_loop); });
    ASSERT_TRUE(child);
    const auto end = child->wait(20s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited_with(1)) << end->describe() << "\n" << child->output() << child->errors();
    EXPECT_THAT(child->output(), HasSubstr("ERROR morvane_client: Runtime handler failed error=handler fault\n"));
    EXPECT_THAT(child->output(), HasSubstr("ran after the fault\n"));
    EXPECT_THAT(child->errors(), HasSubstr("Error: a runtime handler failed\n\nCaused by:\n    handler fault\n"));
  }
}

}  // namespace
}  // namespace morvane::app
