// The client losing its message bus while it plays: MPRIS goes, with one
// warning, and everything else goes on.
#include "e2e_fixture.hpp"

#include "morvane/protocol/custom.hpp"
#include "support/dbus_bus.hpp"

#include <gmock/gmock.h>

namespace morvane::e2e {
namespace {

using Kind = protocol::MessageType::Kind;
using ::testing::HasSubstr;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(BusLostE2E, TheClientPlaysOnWithoutMprisAfterTheBusGoes) {
  MORVANE_REQUIRE_PROGRAM("dbus-daemon");
  auto bus = std::make_unique<test::PrivateBus>();
  ASSERT_TRUE(bus->running()) << bus->error();
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", server.url()}, {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
  ASSERT_TRUE(client->wait_for_text("MPRIS2 D-Bus interface registered", 10s)) << client->output();
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();

  bus.reset();  // the daemon is killed: the client's connection ends under it
  ASSERT_TRUE(client->wait_for_text("WARN morvane_client::dbus: D-Bus connection lost — MPRIS2 disabled error=", 10s))
      << client->output();

  // Volume, metadata and cover art still reach the client; the MPRIS state
  // takes them without anyone to show them to.
  const std::string meta = R"(["playing","radio",false,"off","Song","Band","Album",null,null,null,null,null,180000,0,false,null,null,null,null,null,null,null,null,false,false,true,false,40,false])";
  server.send(protocol::MessageType::custom(protocol::CUSTOM_TRACK_METADATA), protocol::Custom{bytes(meta)});
  server.send(protocol::MessageType::custom(protocol::CUSTOM_COVER_ART), protocol::Custom{{0xFF, 0xD8, 0xFF, 0xE0}});
  for (std::uint16_t v = 31; v <= 35; ++v) {
    server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, v, false});
    ASSERT_TRUE(client->wait_for_text("Volume changed volume=" + std::to_string(v) + " muted=false", 10s))
        << client->output();
  }
  stop_with_sigterm(*client);
  const std::string out = client->output();
  EXPECT_EQ(occurrences(out, "D-Bus connection lost — MPRIS2 disabled"), 1U) << out;
  EXPECT_THAT(out, HasSubstr("morvane-client terminated"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Forced exit")));
}

}  // namespace
}  // namespace morvane::e2e
