// Each case runs in a forked child: signals and the forced exit act on the
// whole process.
#include "morvane/app/logging.hpp"
#include "morvane/app/shutdown.hpp"

#include "support/running_process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace morvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A sink that hangs for ever on "Forced exit", as a pipe nobody drains would.
class StuckSink final : public log::Sink {
 public:
  explicit StuckSink(std::shared_ptr<log::Sink> inner) : inner_(std::move(inner)) {}
  void write(const log::Record& record) override {
    if (record.message == "Forced exit") {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable().wait(lock, [] { return false; });
    }
    inner_->write(record);
  }

 private:
  std::shared_ptr<log::Sink> inner_;
};

struct ChildOptions {
  bool drain_commands = true;  // a consumer takes commands (and reports Stop)
  bool fill_commands = false;  // the command channel is full before the signal
  bool stuck_sink = false;
};

// The child: shutdown_on_signal on a runtime thread; nothing ever ends
// the process cleanly, so only the watchdog can.
int shutdown_child(ChildOptions options) {
  std::shared_ptr<log::Sink> sink = std::make_shared<LineSink>(1, false, false);
  if (options.stuck_sink) sink = std::make_shared<StuckSink>(sink);
  log::set_sink(sink);
  auto [tx, rx] = client::make_channel<client::ClientCommand>(client::COMMAND_CHANNEL_CAPACITY);
  if (options.fill_commands) {
    for (std::size_t i = 0; i < client::COMMAND_CHANNEL_CAPACITY; ++i) tx.try_send(client::ClientCommand::SetVolume{});
  }
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  asio::co_spawn(ctx, shutdown_on_signal(std::move(tx)), asio::detached);
  std::thread runtime([&] { ctx.run(); });
  std::thread consumer;
  if (options.drain_commands) {
    consumer = std::thread([&] {
      while (auto command = rx.receive_blocking()) {
        if (std::holds_alternative<client::ClientCommand::Stop>(command->value)) {
          const char line[] = "Stop received\n";
          (void)::write(1, line, sizeof line - 1);
        }
      }
    });
  }
  // Tell the test once the handlers are in place.
  for (;;) {
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    if (current.sa_handler != SIG_DFL) break;
    std::this_thread::sleep_for(1ms);
  }
  const char ready[] = "listening\n";
  (void)::write(1, ready, sizeof ready - 1);
  for (;;) ::pause();
}

std::unique_ptr<test::RunningProcess> start(ChildOptions options) {
  auto child = test::RunningProcess::fork_call([options] { return shutdown_child(options); });
  EXPECT_TRUE(child);
  EXPECT_TRUE(child->wait_for_text("listening", 10s));
  return child;
}

double seconds_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(Shutdown, FirstSignalStopsTheEngineAndTheWatchdogEndsAStuckShutdownAfterThreeSeconds) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = start({});
    const auto sent = std::chrono::steady_clock::now();
    child->send_signal(sig);
    const auto end = child->wait(10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited_with(0)) << end->describe();
    const double waited = seconds_since(sent, child->ended_at());
    EXPECT_GE(waited, 2.9);
    EXPECT_LT(waited, 6.0);
    const std::string out = child->output();
    EXPECT_THAT(out, HasSubstr(sig == SIGTERM ? "INFO morvane_client: Received SIGTERM, shutting down\n"
                                              : "INFO morvane_client: Received SIGINT, shutting down\n"));
    EXPECT_THAT(out, HasSubstr("Stop received"));
    EXPECT_THAT(out, HasSubstr("WARN morvane_client: Forced exit\n"));
  }
}

TEST(Shutdown, ASecondSignalForcesTheExitAtOnce) {
  for (int second : {SIGINT, SIGTERM}) {
    auto child = start({});
    child->send_signal(SIGINT);
    ASSERT_TRUE(child->wait_for_text("Stop received", 5s));
    std::this_thread::sleep_for(300ms);  // the watchdog listens by now
    const auto sent = std::chrono::steady_clock::now();
    child->send_signal(second);
    const auto end = child->wait(10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited_with(0)) << end->describe();
    EXPECT_LT(seconds_since(sent, child->ended_at()), 1.0);
    EXPECT_THAT(child->output(), HasSubstr("Forced exit"));
  }
}

TEST(Shutdown, ABurstOfSignalsNeverKillsTheProcess) {
  auto child = start({});
  for (int i = 0; i < 50; ++i) child->send_signal(i % 2 == 0 ? SIGINT : SIGTERM);
  const auto end = child->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  EXPECT_THAT(child->output(), HasSubstr("Forced exit"));
}

TEST(Shutdown, AFullCommandChannelCannotHoldTheProcess) {
  auto child = start({.drain_commands = false, .fill_commands = true});
  const auto sent = std::chrono::steady_clock::now();
  child->send_signal(SIGINT);
  const auto end = child->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  EXPECT_LT(seconds_since(sent, child->ended_at()), 6.0);
  EXPECT_THAT(child->output(), HasSubstr("Received SIGINT, shutting down"));
  EXPECT_THAT(child->output(), HasSubstr("Forced exit"));
}

TEST(Shutdown, AStuckLogSinkCannotHoldTheForcedExit) {
  auto child = start({.stuck_sink = true});
  child->send_signal(SIGTERM);
  ASSERT_TRUE(child->wait_for_text("Stop received", 5s));
  std::this_thread::sleep_for(300ms);  // the watchdog listens by now
  const auto sent = std::chrono::steady_clock::now();
  child->send_signal(SIGTERM);
  const auto end = child->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  EXPECT_LT(seconds_since(sent, child->ended_at()), 2.0);
  EXPECT_THAT(child->output(), Not(HasSubstr("Forced exit")));
}

TEST(Shutdown, SignalsKeepTheirDefaultActionUntilTheTaskRuns) {
  auto child = test::RunningProcess::fork_call([] {
    const char ready[] = "listening\n";
    (void)::write(1, ready, sizeof ready - 1);
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(child->wait_for_text("listening", 5s));
  child->send_signal(SIGTERM);
  const auto end = child->wait(5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGTERM);
}

}  // namespace
}  // namespace morvane::app
