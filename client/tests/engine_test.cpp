// The whole engine against the loopback test server: handshake, time
// synchronisation, reconnects, commands and message handling. Timings are
// shrunk through ClientTiming only.
#include "../src/controller.hpp"
#include "engine_harness.hpp"
#include "morvane/client/client.hpp"
#include "morvane/log.hpp"
#include "morvane/protocol/custom.hpp"
#include "support/codec_fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace morvane::client {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;
using test::LoopbackServer;
using test::ReceivedFrame;
using test::ServerConnection;
using Kind = MessageType::Kind;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- Hello

struct HelloCase {
  std::string name;
  std::string host_id;
  std::optional<protocol::Auth> auth;
};

TEST(EngineHello, FieldsAndHeader) {
  const std::vector<HelloCase> cases = {
      {"no id, no auth", "", std::nullopt},
      {"id and auth", "living-room", protocol::Auth{"Basic", "dXNlcjpwdw=="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ClientSettings settings = local_settings(server.port());
    settings.client_name = "Morvane";
    settings.instance = 3;
    settings.host_id = c.host_id;
    settings.auth = c.auth;
    RunningClient client(settings);
    std::optional<ReceivedFrame> hello;
    auto conn = greet(server, {1000, 0, 100, false}, &hello);
    ASSERT_TRUE(conn && hello);
    EXPECT_EQ(hello->header.id, 0);
    EXPECT_EQ(hello->header.refers_to, 0);
    EXPECT_EQ(hello->header.received, (protocol::Timeval{0, 0}));
    EXPECT_GE(hello->header.sent.usec, 0);
    EXPECT_LE(hello->header.sent.usec, 999'999);
    const nlohmann::json j = hello_json(*hello);
    const std::string mac = hello_mac_address();
    EXPECT_EQ(j["MAC"], mac);
    EXPECT_EQ(j["HostName"], hello_host_name());
    EXPECT_EQ(j["Version"], "0.17.2");
    EXPECT_EQ(j["ClientName"], "Morvane");
    EXPECT_EQ(j["OS"], "linux");
    EXPECT_EQ(j["Arch"], build_arch());
    EXPECT_EQ(j["Instance"], 3);
    EXPECT_EQ(j["ID"], c.host_id.empty() ? mac : c.host_id);
    EXPECT_EQ(j["CorvStreamProtocolVersion"], 2);
    if (c.auth) {
      EXPECT_EQ(j["Auth"]["scheme"], "Basic");
      EXPECT_EQ(j["Auth"]["param"], "dXNlcjpwdw==");
    } else {
      EXPECT_FALSE(j.contains("Auth"));
    }
    auto connected = client.wait_for<ClientEvent::Connected>();
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, (ClientEvent::Connected{"127.0.0.1", server.port()}));
    client.stop();
  }
}

// ---------------------------------------------------------------- handshake

TEST(EngineHandshake, ErrorMessageRefusesTheHello) {
  log::ScopedCapture cap;
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->receive_type(Kind::Hello));
  conn->send(Kind::Error, protocol::ErrorMessage{7, "busy", "try later"});
  auto gone = client.wait_for<ClientEvent::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "Server rejected Hello: busy (code 7)");
  EXPECT_EQ(count(cap.sink().messages(kController), "Connection failed: Server rejected Hello: busy (code 7)"), 1U);
  // The client retries; let it in to stop it.
  auto again = greet(server);
  ASSERT_TRUE(again);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  client.stop();
}

TEST(EngineHandshake, SilentServerTimesOut) {
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  auto gone = client.wait_for<ClientEvent::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "receive timed out");
  auto again = greet(server);
  ASSERT_TRUE(again);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  client.stop();
}

TEST(EngineHandshake, MessagesBeforeTheSettingsAreIgnored) {
  log::ScopedCapture cap;
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->receive_type(Kind::Hello));
  conn->send(Kind::WireChunk, protocol::WireChunk{{1, 2}, {1, 2, 3, 4}});
  conn->send(Kind::Time, protocol::Timeval{0, 5});
  conn->send(MessageType::custom(14), protocol::Custom{{'{', '}'}});
  conn->send(Kind::ServerSettings, protocol::ServerSettings{900, 0, 40, true});
  auto settings = client.wait_for<ClientEvent::SettingsReceived>();
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (ClientEvent::SettingsReceived{900, 0, 40, true}));
  const auto lines = cap.sink().messages(kController);
  EXPECT_EQ(count(lines, "Ignoring message during handshake: WireChunk"), 1U);
  EXPECT_EQ(count(lines, "Ignoring message during handshake: Time"), 1U);
  EXPECT_EQ(count(lines, "Ignoring message during handshake: Custom(14)"), 1U);
  // The custom message was dropped, not delivered as an event.
  for (const auto& e : client.seen) EXPECT_FALSE(std::holds_alternative<ClientEvent::CustomMessage>(e.value));
  client.stop();
  // Nothing failed on the way: no time-provider sample came from the early reply.
  std::lock_guard lock(client.time_provider->mutex);
  EXPECT_EQ(client.time_provider->value.samples(), 0U);
}

// ---------------------------------------------------------------- time sync

TEST(EngineTimeSync, RequestScheduleAndOneCompletion) {
  log::ScopedCapture cap(log::Level::Info);
  LoopbackServer server;
  ClientTiming timing = fast_timing();
  timing.fast_time_period = 20ms;
  timing.fast_time_requests = 10;
  timing.slow_time_period = 100ms;
  RunningClient client(local_settings(server.port()), timing);
  // Before the settings go out, so before the client creates its timers:
  // every tick's send time lies at least its due offset after this.
  const std::int64_t before_timers_us = protocol::now_us();
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  // Fast phase: 10 × 20 ms ≈ 200 ms; the slow timer then owes ticks 0 and
  // 1 (0 ms and 100 ms) at once, and one per 100 ms from 200 ms on.
  std::vector<ReceivedFrame> requests;
  const auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline && requests.size() < 1 + 10 + 5) {
    auto f = conn->receive(2s);
    if (!f) break;
    if (f->header.message_type == MessageType(Kind::Time)) requests.push_back(std::move(*f));
  }
  ASSERT_EQ(requests.size(), 16U);
  for (const auto& r : requests) {
    ASSERT_TRUE(r.message);
    EXPECT_EQ(std::get<protocol::Timeval>(r.message->body), (protocol::Timeval{0, 0}));
    EXPECT_EQ(r.header.received, (protocol::Timeval{0, 0}));
  }
  auto sent_us = [&](std::size_t i) { return requests[i].header.sent.to_us(); };
  const std::int64_t t0 = before_timers_us;
  // Request 0 is the one sent at once, request 1 the first fast tick (due at
  // once): fast tick k (request k + 1) is never sent before k periods.
  for (std::size_t k = 0; k < 10; ++k) EXPECT_GE(sent_us(k + 1) - t0, static_cast<std::int64_t>(k) * 20'000) << k;
  // Slow ticks after the fast phase: tick j not before j × 100 ms.
  for (std::size_t j = 0; j < 5; ++j)
    EXPECT_GE(sent_us(11 + j) - t0, static_cast<std::int64_t>(j) * 100'000) << j;

  auto sync = client.wait_for<ClientEvent::TimeSyncComplete>();
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->diff_ms, 0.0);  // no replies were given
  conn->receive_for(150ms);
  EXPECT_EQ(count(cap.sink().messages(kController), "Time sync complete"), 1U);
  std::size_t completions = 1;
  while (auto e = client.next_event(0ms))
    if (std::holds_alternative<ClientEvent::TimeSyncComplete>(e->value)) ++completions;
  EXPECT_EQ(completions, 1U);
  client.stop();
}

TEST(EngineTimeSync, FindsAShiftedServerClock) {
  LoopbackServer server;
  ClientTiming timing = fast_timing();
  timing.fast_time_requests = 30;
  RunningClient client(local_settings(server.port()), timing);
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  constexpr std::int64_t kOffsetUs = 3'723'456'789;  // an hour and a bit ahead
  conn->set_clock_offset_us(kOffsetUs);
  std::size_t answered = 0;
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && answered < 31) {
    auto f = conn->receive(1s);
    if (!f) break;
    if (f->header.message_type == MessageType(Kind::Time)) answered += conn->answer_time(*f) ? 1 : 0;
  }
  ASSERT_EQ(answered, 31U);
  auto sync = client.wait_for<ClientEvent::TimeSyncComplete>();
  ASSERT_TRUE(sync);
  client.stop();
  // The event may precede the last replies; the provider holds them all soon.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(client.time_provider->mutex);
    if (client.time_provider->value.samples() >= 25) break;
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(client.time_provider->mutex);
  EXPECT_NEAR(static_cast<double>(client.time_provider->value.diff()), static_cast<double>(kOffsetUs), 1000.0);
  EXPECT_NEAR(sync->diff_ms, static_cast<double>(kOffsetUs) / 1000.0, 1.0);
}

// ---------------------------------------------------------------- reconnect

TEST(EngineReconnect, BackOffLogsAndCountKeptAcrossAGoodConnection) {
  log::ScopedCapture cap(log::Level::Debug);
  const std::uint16_t port = test::unused_loopback_port();
  ClientTiming timing = fast_timing();
  timing.backoff_step = 60ms;
  const auto started = Clock::now();
  RunningClient client(local_settings(port), timing);
  const std::string reason = fmt::format("connecting to 127.0.0.1:{}", port);
  std::vector<Clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    auto gone = client.wait_for<ClientEvent::Disconnected>();
    ASSERT_TRUE(gone) << i;
    EXPECT_EQ(gone->reason, reason);
    at.push_back(Clock::now());
  }
  // The waits after failures 1 and 2 are 1 and 2 steps (lower bounds:
  // an event is seen at or after the moment it was sent).
  EXPECT_GE(at[1] - started, 60ms);
  EXPECT_GE(at[2] - started, 180ms);

  // Now a server appears: the next attempt (after 3 steps) connects.
  LoopbackServer server(port);
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  const auto broke = Clock::now();
  conn->close();  // the good connection breaks
  auto gone = client.wait_for<ClientEvent::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "reading base message header");
  auto conn2 = greet(server);
  ASSERT_TRUE(conn2);
  // The count was not reset: 4 failures, a wait of 4 steps (a reset count
  // would wait 1 step).
  EXPECT_GE(Clock::now() - broke, 240ms);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  client.stop();

  std::vector<std::string> warn, debug;
  for (const auto& r : cap.sink().records()) {
    if (r.target != kController) continue;
    if (r.level == log::Level::Warn) warn.push_back(r.message);
    if (r.level == log::Level::Debug && r.message.starts_with("Reconnect")) debug.push_back(r.message);
  }
  EXPECT_EQ(warn, (std::vector<std::string>{"Connection failed: " + reason}));
  EXPECT_EQ(debug, (std::vector<std::string>{"Reconnect attempt 1 failed: " + reason,
                                             "Reconnect attempt 2 failed: " + reason,
                                             "Reconnect attempt 3 failed: reading base message header"}));
}

TEST(EngineReconnect, StopEndsRunAtOnceAndNothingFollows) {
  log::ScopedCapture cap(log::Level::Info);
  LoopbackServer server;
  // No fast phase and a far slow tick: after the first two requests the
  // client has nothing of its own to send, so any frame after the Stop
  // would be the Stop's doing.
  ClientTiming timing = fast_timing();
  timing.fast_time_requests = 0;
  timing.slow_time_period = 3600s;
  RunningClient client(local_settings(server.port()), timing);
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(client.wait_for<ClientEvent::TimeSyncComplete>());
  ASSERT_TRUE(conn->receive_type(Kind::Time));  // the request right after the handshake
  ASSERT_TRUE(conn->receive_type(Kind::Time));  // the slow timer's first tick
  ASSERT_EQ(client.commands.try_send(ClientCommand::Stop{}), TrySendResult::Sent);
  ASSERT_TRUE(client.wait_done(5s));
  client.join();
  ASSERT_TRUE(client.result().has_value());
  EXPECT_TRUE(client.result()->has_value());
  // The link is closed and nothing else was sent; no new attempt follows.
  EXPECT_FALSE(conn->receive(2s).has_value());
  EXPECT_TRUE(conn->wait_closed(2s));
  EXPECT_EQ(server.accept(300ms), nullptr);
  EXPECT_EQ(count(cap.sink().messages(kController), "Stop command received"), 1U);
  for (const auto& e : client.seen) EXPECT_FALSE(std::holds_alternative<ClientEvent::Disconnected>(e.value));
  while (auto e = client.next_event(0ms)) EXPECT_FALSE(std::holds_alternative<ClientEvent::Disconnected>(e->value));

  // A second run on the same client fails at once.
  auto second = client.client().run();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "run() already called");
}

TEST(EngineReconnect, CommandChannelClosingEndsRun) {
  LoopbackServer server;
  ClientTiming timing = fast_timing();
  std::optional<Result<void>> result;
  std::unique_ptr<ServerConnection> conn;
  {
    Client client(local_settings(server.port()), timing);
    client.command_tx.reset();  // no producer left but the run's own
    std::thread runner([&] { result = client.run(); });
    conn = greet(server);
    runner.join();
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST(EngineReconnect, RefusedSchemesAndEmptyHost) {
  struct Case {
    std::string scheme;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ws", "websocket audio transport is not supported yet; use tcp:// for Corvella audio"},
      {"wss", "websocket audio transport is not supported yet; use tcp:// for Corvella audio"},
      {"WS", "unsupported scheme: WS"},
      {"http", "unsupported scheme: http"},
  };
  for (const auto& c : cases) {
    ClientSettings s = local_settings(1);
    s.scheme = c.scheme;
    Client client(s, fast_timing());
    auto events = std::move(client.event_rx);
    auto r = client.run();
    ASSERT_FALSE(r.has_value()) << c.scheme;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(events.try_receive(), std::nullopt);
  }

  // An empty host fails the lifetime at once, before any socket exists.
  auto [etx, erx] = make_channel<ClientEvent>(8);
  auto [ctx, crx] = make_channel<ClientCommand>(8);
  auto [stx, srx] = make_channel<AudioSamples>(8);
  auto controller = Controller::create(ClientSettings{}, etx, std::move(crx), stx,
                                       std::make_shared<Guarded<TimeProvider>>(),
                                       std::make_shared<Guarded<Stream>>(protocol::SampleFormat{}, false), fast_timing());
  ASSERT_TRUE(controller);
  asio::io_context io;
  std::optional<Result<void>> ended;
  asio::co_spawn(io, (*controller)->run_connection(), [&](std::exception_ptr, Result<void> r) { ended = std::move(r); });
  io.run();
  ASSERT_TRUE(ended && !ended->has_value());
  EXPECT_EQ(ended->error().message(), "No server host configured — specify a server address");
  EXPECT_FALSE((*controller)->has_decoder());
}

}  // namespace
}  // namespace morvane::client
