// The server ends the link in the middle of a frame body while the select
// loop sleeps: the engine sees the end, ends the connection and connects
// again, whatever else (timer ticks, commands) wakes the loop around it.
#include "engine_harness.hpp"
#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace morvane::client {
namespace {

// How the server breaks the frame off, and what else goes on meanwhile.
struct LinkEndCase {
  std::string name;
  std::chrono::milliseconds fast_period;  // the fast Time timer's period
  bool header_apart = false;              // header and partial body in two writes, apart
  bool wait_for_tick = false;             // close right after a Time request arrived
  bool command_after = false;             // a command right after the close
  bool reset = false;                     // the server resets the link instead of closing it
};

std::string case_name(const testing::TestParamInfo<LinkEndCase>& info) { return info.param.name; }
// CTest lists each case by its name rather than its bytes.
void PrintTo(const LinkEndCase& c, std::ostream* os) { *os << c.name; }

class EngineLinkEnd : public testing::TestWithParam<LinkEndCase> {};

TEST_P(EngineLinkEnd, PartialBodyThenCloseEndsTheConnection) {
  const LinkEndCase& c = GetParam();
  log::ScopedCapture cap(log::Level::Debug);
  LoopbackServer server;
  ClientTiming timing = fast_timing();
  timing.fast_time_period = c.fast_period;
  timing.fast_time_requests = 100'000;  // the fast phase lasts the whole test
  timing.backoff_step = 5ms;
  RunningClient client(local_settings(server.port()), timing);

  // A header that announces 1000 body bytes, and 400 of them.
  std::vector<std::uint8_t> frame = test::make_frame(MessageType::custom(14), protocol::Custom{std::vector<std::uint8_t>(1000, 7)});
  ASSERT_EQ(frame.size(), 26U + 1000U);
  const std::span<const std::uint8_t> header(frame.data(), 26);
  const std::span<const std::uint8_t> part(frame.data() + 26, 400);

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto conn = greet(server);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
    // The client is in its select loop once its first Time request is here.
    ASSERT_TRUE(conn->receive_type(Kind::Time));
    if (c.wait_for_tick) {
      ASSERT_TRUE(conn->receive_type(Kind::Time));
    }
    if (c.header_apart) {
      ASSERT_TRUE(conn->send_bytes(header));
      std::this_thread::sleep_for(20ms);  // the client has read the header and sleeps on the body
      ASSERT_TRUE(conn->send_bytes(part));
      std::this_thread::sleep_for(20ms);  // and has taken the 400 bytes
    } else {
      ASSERT_TRUE(conn->send_bytes(std::span<const std::uint8_t>(frame.data(), header.size() + part.size())));
    }
    if (c.reset) {
      conn->reset();
    } else {
      conn->close();
    }
    // A command sent then (and the ticks due meanwhile) make the loop send
    // on the dead link, more than once before it reads.
    if (c.command_after) (void)client.commands.try_send(ClientCommand::SetVolume{50, false});
    auto gone = client.wait_for<ClientEvent::Disconnected>(3s);
    ASSERT_TRUE(gone) << "the engine kept the dead link";
    // A command's ClientInfo may meet the broken link first.
    if (c.command_after && gone->reason == "writing frame") continue;
    EXPECT_EQ(gone->reason, "reading payload");
  }
  // The round after the last break connects again, too.
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  client.stop();

  std::size_t ended = 0;
  for (const auto& r : cap.sink().records()) {
    if (r.target != kController) continue;
    if (r.message.starts_with("Connection failed: ") || r.message.starts_with("Reconnect attempt ")) ++ended;
  }
  EXPECT_EQ(ended, static_cast<std::size_t>(kRounds));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLinkEnd,
    testing::Values(LinkEndCase{"OneWrite", 100ms}, LinkEndCase{"HeaderApart", 100ms, true},
                    LinkEndCase{"RightAfterATick", 100ms, false, true}, LinkEndCase{"WithACommand", 100ms, false, false, true},
                    LinkEndCase{"TicksEveryMillisecond", 1ms}, LinkEndCase{"TicksEveryMillisecondHeaderApart", 1ms, true},
                    LinkEndCase{"TicksEveryMillisecondWithACommand", 1ms, true, false, true},
                    LinkEndCase{"ResetWithACommand", 1ms, false, false, true, true},
                    LinkEndCase{"ResetHeaderApartWithACommand", 1ms, true, false, true, true}),
    case_name);

}  // namespace
}  // namespace morvane::client
