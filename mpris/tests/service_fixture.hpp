// A private bus with the MPRIS service on it, for the bus tests: the test
// holds the command channel's receiver and looks at what the service sends.
#pragma once

#include "morvane/client/channel.hpp"
#include "morvane/client/client.hpp"
#include "morvane/mpris/mpris_service.hpp"
#include "support/dbus_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace morvane::mpris::test {

using morvane::test::PrivateBus;
using morvane::test::ScopedEnv;

// Starts the service and waits (bounded) for its outcome.
inline Result<MprisHandle> start_and_wait(client::Sender<client::ClientCommand> commands, ServiceFaults faults = {}) {
  auto promise = std::make_shared<std::promise<Result<MprisHandle>>>();
  auto future = promise->get_future();
  start_mpris(
      std::move(commands), [promise](Result<MprisHandle> r) { promise->set_value(std::move(r)); }, std::move(faults));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::unexpected(Error("start_mpris did not finish within 30 s"));
  }
  return future.get();
}

// The next command, waiting at most `timeout`.
inline std::optional<client::ClientCommand> next_command(client::Receiver<client::ClientCommand>& rx,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto c = rx.try_receive()) return c;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The JSON text of a control command, or a description of another command.
inline std::string describe(const client::ClientCommand& c) {
  if (const auto* custom = std::get_if<client::ClientCommand::Custom>(&c.value)) {
    return std::to_string(custom->kind) + " " + std::string(custom->payload.begin(), custom->payload.end());
  }
  if (const auto* v = std::get_if<client::ClientCommand::SetVolume>(&c.value)) {
    return "SetVolume " + std::to_string(v->volume) + (v->muted ? " muted" : " unmuted");
  }
  return "Stop";
}

// A private bus and the session address pointing at it.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!morvane::test::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->running()) << bus_->error();
    env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
  }
  void TearDown() override {
    env_.reset();
    bus_.reset();
  }
  // A new command channel: its receiver replaces rx_, its sender is returned.
  client::Sender<client::ClientCommand> commands() {
    auto [tx, rx] = client::make_channel<client::ClientCommand>(client::COMMAND_CHANNEL_CAPACITY);
    rx_ = std::move(rx);
    return tx;
  }

  // Starts a service whose connection breaks on break_connection(): from
  // then on every processing round fails with ECONNRESET.
  Result<MprisHandle> start_breakable() {
    ServiceFaults faults;
    faults.process = [broken = broken_] { return broken->load() ? -ECONNRESET : 0; };
    return start_and_wait(commands(), std::move(faults));
  }
  void break_connection() { broken_->store(true); }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
  client::Receiver<client::ClientCommand> rx_;
  std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(false);
};

// The same with a running service.
class ServiceTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tx_ = commands();
    auto started = start_and_wait(tx_);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    handle_ = std::move(*started);
  }
  void TearDown() override {
    handle_ = MprisHandle();
    BusTest::TearDown();
  }

  // busctl call on the service's object.
  morvane::test::CommandResult call(const std::string& interface, const std::string& method,
                                    std::vector<std::string> args = {}) {
    // "--" ends busctl's options, so that a negative number is an argument.
    std::vector<std::string> argv{"--", "call", handle_.bus_name(), OBJECT_PATH, interface, method};
    argv.insert(argv.end(), args.begin(), args.end());
    return bus_->busctl(argv);
  }
  morvane::test::CommandResult get(const std::string& interface, const std::string& property) {
    return bus_->busctl({"get-property", handle_.bus_name(), OBJECT_PATH, interface, property});
  }
  morvane::test::CommandResult set(const std::string& property, const std::string& type, const std::string& value) {
    return bus_->busctl({"--", "set-property", handle_.bus_name(), OBJECT_PATH, PLAYER_INTERFACE, property, type, value});
  }
  // dbus-send, which shows error names: "Error <name>: <text>". It joins
  // the bus as the session bus (with --address it would skip the hello).
  morvane::test::CommandResult dbus_send(std::vector<std::string> args) {
    std::vector<std::string> argv{"dbus-send", "--session", "--print-reply",
                                  "--dest=" + handle_.bus_name(), OBJECT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return morvane::test::run_command(argv, {}, 20);
  }

  template <class F>
  void with_state(F&& f) {
    PlayerProperties changed;
    {
      MprisStateLock lock = handle_.state().lock_blocking();
      changed = f(*lock);
    }
    handle_.state().notify_changed(changed);
  }

  client::Sender<client::ClientCommand> tx_;
  MprisHandle handle_;
};

}  // namespace morvane::mpris::test
