// Ending the client with signals, with the real binary.
#include "e2e_fixture.hpp"

#include "morvane/client/client.hpp"
#include "support/dbus_bus.hpp"

#include <gmock/gmock.h>
#include <systemd/sd-bus.h>

namespace morvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Waits until the server has the client's Hello, at most 10 s.
bool wait_for_hello(const test::StreamServer& server) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.received().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return !server.received().empty();
}

// Sends one SIGINT to a client whose clean end never comes: the watchdog
// ends it with "Forced exit" and status 0 about 3 s later.
void expect_sigint_forced_out_by_the_watchdog(test::RunningProcess& client) {
  const auto sent = std::chrono::steady_clock::now();
  client.send_signal(SIGINT);
  auto end = client.wait(10s);
  ASSERT_TRUE(end) << client.output();
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  const double waited = seconds_between(sent, client.ended_at());
  EXPECT_GE(waited, 2.5);
  EXPECT_LT(waited, 6.0);
  const std::string out = client.output();
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: Received SIGINT, shutting down\n"));
  EXPECT_THAT(out, HasSubstr("WARN morvane_client: Forced exit\n"));
  EXPECT_THAT(out, Not(HasSubstr("morvane-client terminated")));
}

// A server that takes the Hello and never answers it: the engine never
// reaches the loop that takes commands, so only the watchdog ends it.
TEST(ShutdownE2E, SigintDuringAnEndlessHandshakeIsForcedOutAfterThreeSeconds) {
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(1.0), .end_handshake = false});
  auto client = start_client(env, {"--player", "null", server.url()});
  ASSERT_TRUE(client->wait_for_text("D-Bus not available", 10s));
  ASSERT_TRUE(wait_for_hello(server)) << "no Hello";
  expect_sigint_forced_out_by_the_watchdog(*client);
}

TEST(ShutdownE2E, ASecondSigintForcesTheExitAtOnce) {
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(1.0), .end_handshake = false});
  auto client = start_client(env, {"--player", "null", server.url()});
  ASSERT_TRUE(wait_for_hello(server)) << "no Hello";
  client->send_signal(SIGINT);
  ASSERT_TRUE(client->wait_for_text("Received SIGINT", 5s));
  std::this_thread::sleep_for(100ms);
  const auto second = std::chrono::steady_clock::now();
  client->send_signal(SIGINT);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  EXPECT_LT(seconds_between(second, client->ended_at()), 1.0);
  EXPECT_THAT(client->output(), HasSubstr("Forced exit"));
}

// The client with MPRIS on a private bus, connected to a server that never
// answers the Hello, its command channel filled through MPRIS: transport
// methods until the channel is full, then a Volume write that waits for
// room the engine never makes. The clean end is held back for good: the
// shutdown's Stop cannot be queued either.
class StuckWithAFullCommandChannel : public ::testing::Test {
 protected:
  static constexpr const char* kBusName = "org.mpris.MediaPlayer2.morvane_client";
  static constexpr const char* kPath = "/org/mpris/MediaPlayer2";
  static constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

  void SetUp() override {
    MORVANE_REQUIRE_PROGRAM("dbus-daemon");
    MORVANE_REQUIRE_PROGRAM("busctl");
    bus_ = std::make_unique<test::PrivateBus>();
    ASSERT_TRUE(bus_->running()) << bus_->error();
    server_ = std::make_unique<test::StreamServer>(
        test::StreamServerOptions{.source = sine_source(1.0), .end_handshake = false});
    client_ = start_client(env_, {"--player", "null", server_->url()}, {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
    ASSERT_TRUE(client_->wait_for_text("MPRIS2 D-Bus interface registered", 10s)) << client_->output();
    ASSERT_TRUE(wait_for_hello(*server_)) << "no Hello";

    test::BusConnection caller(bus_->address());
    ASSERT_TRUE(caller.connected());
    // Every call is answered at once; the commands pile up in the channel.
    for (std::size_t i = 0; i < client::COMMAND_CHANNEL_CAPACITY + 4; ++i) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      const int r = sd_bus_call_method(caller.get(), kBusName, kPath, kPlayer, "Play", &error, &reply, "");
      const std::string what = error.message != nullptr ? error.message : "";
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      ASSERT_GE(r, 0) << "Play " << i << ": " << what;
    }
    volume_writer_ = test::RunningProcess::spawn({"busctl", "--address=" + bus_->address(), "--timeout=30",
                                                  "set-property", kBusName, kPath, kPlayer, "Volume", "d", "0.5"});
    ASSERT_TRUE(volume_writer_);
    // The write waits for room in the channel: it stays unanswered.
    ASSERT_FALSE(volume_writer_->wait(500ms)) << "the Volume write was answered: " << volume_writer_->output()
                                              << volume_writer_->errors();
  }

  ClientEnvironment env_;
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::StreamServer> server_;
  std::unique_ptr<test::RunningProcess> client_;
  std::unique_ptr<test::RunningProcess> volume_writer_;
};

TEST_F(StuckWithAFullCommandChannel, SigintIsForcedOutAfterThreeSecondsWithStatusZero) {
  expect_sigint_forced_out_by_the_watchdog(*client_);
  // The waiting caller learns that the player went away.
  EXPECT_TRUE(volume_writer_->wait(5s));
}

TEST_F(StuckWithAFullCommandChannel, TwoSigintsAHundredMillisecondsApartForceTheExitAtTheSecond) {
  const auto first = std::chrono::steady_clock::now();
  client_->send_signal(SIGINT);
  ASSERT_TRUE(client_->wait_for_text("Received SIGINT, shutting down", 5s)) << client_->output();
  std::this_thread::sleep_for(100ms);
  const auto second = std::chrono::steady_clock::now();
  client_->send_signal(SIGINT);
  auto end = client_->wait(10s);
  ASSERT_TRUE(end) << client_->output();
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  EXPECT_LT(seconds_between(second, client_->ended_at()), 1.0);
  // Well before the watchdog's own 3 s.
  EXPECT_LT(seconds_between(first, client_->ended_at()), 2.0);
  const std::string out = client_->output();
  EXPECT_EQ(occurrences(out, "WARN morvane_client: Forced exit\n"), 1U) << out;
  EXPECT_THAT(out, Not(HasSubstr("morvane-client terminated")));
}

TEST(ShutdownE2E, SigtermWhilePlayingEndsCleanly) {
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", server.url()});
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();
  const auto sent = std::chrono::steady_clock::now();
  client->send_signal(SIGTERM);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  EXPECT_LT(seconds_between(sent, client->ended_at()), 2.0);
  const std::string out = client->output();
  EXPECT_THAT(out, HasSubstr("Received SIGTERM, shutting down"));
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: morvane-client terminated\n"));
  EXPECT_THAT(out, Not(HasSubstr("Forced exit")));
}

}  // namespace
}  // namespace morvane::e2e
