// A task of async_main that ends by an exception: logged, the engine
// stopped, the run ended with the task's error and status 1; never a
// client that goes on half-working. Each case runs the program's runtime
// and async_main in a forked child against a streaming test server, with
// a fault injected through async_main's task seam. The server runs in the
// child too: a child forked while the parent runs threads may find a lock
// of the allocator held for ever.
#include "morvane/app/async_main.hpp"
#include "morvane/app/logging.hpp"
#include "morvane/log.hpp"
#include "support/process.hpp"
#include "support/running_process.hpp"
#include "support/stream_server.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

namespace morvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

test::StreamSource sine_source() {
  return test::pcm_source(48000, 2, 1.0, 960, [](std::size_t frame, std::size_t) {
    return 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / 48000.0);
  });
}

// Writes every line to standard output and notes when a given message
// has been logged, so that a fault can wait for the program to get there.
class WatchingSink final : public log::Sink {
 public:
  explicit WatchingSink(std::string message) : message_(std::move(message)) {}
  void write(const log::Record& record) override {
    lines_.write(record);
    if (record.message == message_) seen_.store(true);
  }
  [[nodiscard]] bool seen() const { return seen_.load(); }

 private:
  LineSink lines_{1, false, false};
  std::string message_;
  std::atomic<bool> seen_{false};
};

std::shared_ptr<WatchingSink> g_sink;

// Waits (in 10 ms steps, at most 30 s) until the watched message was
// logged, then throws what the case asks for.
asio::awaitable<void> fail_once_there(bool bad_alloc) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 3000 && !g_sink->seen(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (bad_alloc) throw std::bad_alloc();
  throw std::runtime_error("injected fault");
}

struct Case {
  std::string name;
  std::string_view task;       // the task that fails
  bool null_player;
  bool bad_alloc;              // std::bad_alloc, else std::runtime_error("injected fault")
  bool endless_handshake;      // the server never answers the Hello
  std::string wait_for;        // the failure comes once this was logged
  std::string error_text;
};

// The child: the program's end of start-up (the runtime and async_main)
// with one task replaced by a fault; prints the run's error as main does.
int child(const Case& c) {
  g_sink = std::make_shared<WatchingSink>(c.wait_for);
  log::set_sink(g_sink);
  test::StreamServer server({.source = sine_source(), .end_handshake = !c.endless_handshake});
  client::ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.client_name = "Morvane";
  RuntimeSeams seams;
  seams.wrap_task = [&c](std::string_view task, asio::awaitable<void> body) -> asio::awaitable<void> {
    if (task == c.task) return fail_once_there(c.bad_alloc);
    return body;
  };
  const Result<void> result = run_async_main(std::move(settings), "software", c.null_player, seams);
  if (result) return 0;
  std::fputs(result.error().report().c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

struct ChildRun {
  test::ProcessEnd end;
  std::string out;
  std::string err;
};

// Runs the case in a child, to its end (at most 30 s).
std::optional<ChildRun> run_child(const Case& c) {
  auto process = test::RunningProcess::fork_call([&c] { return child(c); });
  if (!process) return std::nullopt;
  const auto end = process->wait(30s);
  EXPECT_TRUE(end) << "still running:\n" << process->output();
  if (!end) return std::nullopt;
  return ChildRun{*end, process->output(), process->errors()};
}

TEST(TaskFailure, AFailedTaskIsLoggedStopsTheEngineAndEndsTheRunWithItsError) {
  const Case cases[] = {
      {"client events", kClientEventsTask, true, false, false, "Connected", "injected fault"},
      {"client events, no memory", kClientEventsTask, true, true, false, "Connected", "std::bad_alloc"},
      {"samples drain", kSamplesDrainTask, true, false, false, "Connected", "injected fault"},
      {"audio pipeline", kAudioPipelineTask, false, false, false, "Connected", "injected fault"},
      {"signals", kSignalsTask, true, true, false, "Connected", "std::bad_alloc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_child(c);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->end.exited_with(1)) << run->end.describe() << "\n" << run->out << run->err;
    EXPECT_THAT(run->out, HasSubstr("ERROR morvane_client: Task failed task=" + std::string(c.task) +
                                    " error=" + c.error_text + "\n"));
    // The engine took the Stop: Client::run returned.
    EXPECT_THAT(run->out, HasSubstr("Stop command received"));
    EXPECT_THAT(run->out, Not(HasSubstr("morvane-client terminated")));
    EXPECT_THAT(run->err, HasSubstr("Error: the " + std::string(c.task) + " task failed\n\nCaused by:\n    " +
                                    c.error_text + "\n"));
  }
}

TEST(TaskFailure, WhenTheEngineNeverTakesTheStopTheWatchdogEndsTheProcessWithStatusOneAndTheReport) {
  // The server takes the connection and never answers the Hello: the
  // engine never reaches the loop that takes commands.
  const Case c{"client events, endless handshake", kClientEventsTask, true, false, true, "Connected",
               "injected fault"};
  const auto run = run_child(c);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->end.exited_with(1)) << run->end.describe() << "\n" << run->out << run->err;
  EXPECT_THAT(run->out, HasSubstr("ERROR morvane_client: Task failed task=client events error=injected fault\n"));
  EXPECT_THAT(run->out, HasSubstr("WARN morvane_client: Forced exit\n"));
  EXPECT_THAT(run->out, Not(HasSubstr("Stop command received")));
  EXPECT_THAT(run->err, HasSubstr("Error: the client events task failed\n\nCaused by:\n    injected fault\n"));
}

// A fault while async_main itself runs (here: while it spawns the
// client-event loop) ends the run with "the main task failed" and the
// exception's text as its cause.
int main_task_child() {
  log::set_sink(std::make_shared<LineSink>(1, false, false));
  test::StreamServer server({.source = sine_source()});
  client::ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  RuntimeSeams seams;
  seams.wrap_task = [](std::string_view task, asio::awaitable<void> body) -> asio::awaitable<void> {
    if (task == kClientEventsTask) throw std::runtime_error("no room for the loop");
    return body;
  };
  const Result<void> result = run_async_main(std::move(settings), "software", true, seams);
  if (result) return 0;
  std::fputs(result.error().report().c_str(), stderr);
  return 1;
}

TEST(TaskFailure, AnExceptionOfAsyncMainItselfIsTheMainTaskFailingWithItsText) {
  auto process = test::RunningProcess::fork_call([] { return main_task_child(); });
  ASSERT_TRUE(process);
  const auto end = process->wait(30s);
  ASSERT_TRUE(end) << process->output();
  EXPECT_TRUE(end->exited_with(1)) << end->describe() << "\n" << process->output() << process->errors();
  EXPECT_EQ(process->errors(), "Error: the main task failed\n\nCaused by:\n    no room for the loop\n");
  EXPECT_THAT(process->output(), Not(HasSubstr("morvane-client terminated")));
}

// The runtime that cannot be built: no worker thread can be made.
TEST(TaskFailure, ARuntimeThatCannotBeBuiltEndsTheRunWithTheSystemsText) {
  client::ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 9;
  RuntimeSeams seams;
  seams.runtime.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const Result<void> result = run_async_main(std::move(settings), "software", true, seams);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().report(), "Error: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace morvane::app
