// Each case runs in a forked child: signals, their actions and the forced
// exit act on the whole process.
#include "morvane/app/cli.hpp"
#include "morvane/app/client_main.hpp"
#include "morvane/app/logging.hpp"
#include "morvane/app/settings.hpp"
#include "morvane/app/shutdown.hpp"
#include "morvane/audio/mixer.hpp"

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
#include <string_view>
#include <thread>
#include <vector>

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

bool has_default_action(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

void say(std::string_view line) { (void)::write(1, line.data(), line.size()); }

// The child: the program's start-up steps that come before the signal task
// (the SIGPIPE step, the command line, logging, settings, the engine and
// the mixer), then either a SIGTERM to itself, or the signal task on a
// runtime that is then torn down under it, and both signals to itself.
int signal_registration_child(bool signal_before_task) {
  ignore_sigpipe();
  const std::vector<std::string> args = {"morvane-client", "--player", "null", "--logsink", "stdout",
                                         "tcp://127.0.0.1:9"};
  auto cli = parse_cli(args);
  if (!cli) return 10;
  if (!init_logging(cli->logsink, cli->logfilter)) return 11;
  const std::string mixer_option = cli->mixer;
  auto settings = settings_from_cli(std::move(*cli));
  if (!settings) return 12;
  client::Client client(engine_settings(*settings, std::nullopt));
  const audio::Mixer mixer = audio::create_mixer(mixer_option, std::make_shared<audio::SoftwareVolume>());

  struct sigaction broken_pipe {};
  ::sigaction(SIGPIPE, nullptr, &broken_pipe);
  if (broken_pipe.sa_handler == SIG_IGN) say("SIGPIPE ignored\n");
  if (has_default_action(SIGINT) && has_default_action(SIGTERM)) say("default action before the task\n");
  if (signal_before_task) {
    ::raise(SIGTERM);
    say("survived SIGTERM before the task\n");
    return 0;
  }
  {
    asio::io_context ctx;
    auto guard = asio::make_work_guard(ctx);
    asio::co_spawn(ctx, shutdown_on_signal(client.command_tx), asio::detached);
    std::thread runtime([&] { ctx.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((has_default_action(SIGINT) || has_default_action(SIGTERM)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!has_default_action(SIGINT) && !has_default_action(SIGTERM)) say("registered by the task\n");
    guard.reset();
    ctx.stop();
    runtime.join();
  }  // the runtime is gone, and the waiting task with it
  if (!has_default_action(SIGINT) && !has_default_action(SIGTERM)) say("still registered after the task\n");
  ::raise(SIGINT);
  ::raise(SIGTERM);
  say("survived both signals\n");
  return 0;
}

TEST(Shutdown, SignalsKeepTheirDefaultActionUntilTheTaskRegistersThemAndStayRegisteredAfterIt) {
  struct Case {
    bool signal_before_task;
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {true, {"SIGPIPE ignored\n", "default action before the task\n"}, {"survived"}},
      {false,
       {"SIGPIPE ignored\n", "default action before the task\n", "registered by the task\n",
        "still registered after the task\n", "survived both signals\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_before_task ? "signal before the task" : "task registered");
    auto child = test::RunningProcess::fork_call([&c] { return signal_registration_child(c.signal_before_task); });
    ASSERT_TRUE(child);
    const auto end = child->wait(10s);
    ASSERT_TRUE(end);
    const std::string out = child->output();
    if (c.signal_before_task) {
      EXPECT_FALSE(end->exited) << end->describe() << "\n" << out;
      EXPECT_EQ(end->signal, SIGTERM);
    } else {
      EXPECT_TRUE(end->exited_with(0)) << end->describe() << "\n" << out;
    }
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const auto found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "in:\n" << out;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const auto& text : c.absent) EXPECT_THAT(out, Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace morvane::app
