// Ending the client with signals, with the real binary.
#include "e2e_fixture.hpp"

#include <gmock/gmock.h>

namespace morvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A server that takes the Hello and never answers it: the engine never
// reaches the loop that takes commands, so only the watchdog ends it.
TEST(ShutdownE2E, SigintDuringAnEndlessHandshakeIsForcedOutAfterThreeSeconds) {
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(1.0), .end_handshake = false});
  auto client = start_client(env, {"--player", "null", server.url()});
  ASSERT_TRUE(client->wait_for_text("D-Bus not available", 10s));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.received().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server.received().empty()) << "no Hello";
  const auto sent = std::chrono::steady_clock::now();
  client->send_signal(SIGINT);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  const double waited = seconds_between(sent, client->ended_at());
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 5.0);
  const std::string out = client->output();
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: Received SIGINT, shutting down\n"));
  EXPECT_THAT(out, HasSubstr("WARN morvane_client: Forced exit\n"));
  EXPECT_THAT(out, Not(HasSubstr("morvane-client terminated")));
}

TEST(ShutdownE2E, ASecondSigintForcesTheExitAtOnce) {
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(1.0), .end_handshake = false});
  auto client = start_client(env, {"--player", "null", server.url()});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.received().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server.received().empty()) << "no Hello";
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
