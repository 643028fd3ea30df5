// The client on the paced ALSA test device and with MPRIS on a private bus.
#include "e2e_fixture.hpp"

#include "morvane/protocol/custom.hpp"
#include "support/alsa_pcm.hpp"
#include "support/dbus_bus.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

namespace morvane::e2e {
namespace {

using Kind = protocol::MessageType::Kind;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Largest absolute sample in [from, to), with to clipped to the vector's size; an empty range
// gives 0.
double peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double p = 0;
  for (std::size_t i = from; i < std::min(to, samples.size()); ++i) p = std::max(p, std::fabs(double(samples[i])));
  return p;
}

// The string's characters as raw bytes, for a custom message payload.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(DeviceE2E, PlaysOnTheDeviceFollowsTheServerVolumeAndEndsOnSigterm) {
  test::PacedDevice device;
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(4.0)});
  // No --player option, so the client plays on the default device, which ALSA_CONFIG_PATH makes
  // the paced test device.
  auto client = start_client(env, {server.url()}, {{"ALSA_CONFIG_PATH", device.config_path()}});
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();
  // The third field is the volume, as the client's log line for this change shows.
  server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 50, false});
  ASSERT_TRUE(client->wait_for_text("Volume changed volume=50", 5s));
  std::this_thread::sleep_for(2500ms);  // one buffer length and more at the new volume
  stop_with_sigterm(*client);
  EXPECT_THAT(client->output(), HasSubstr("morvane-client terminated"));
  const auto blocks = device.recorded();
  ASSERT_FALSE(blocks.empty()) << client->output();
  // Channel 0 of everything the device consumed, in order.
  std::vector<float> left;
  for (const auto& b : blocks) {
    // Every block must run at the stream's 48000 Hz, so frame counts below convert to seconds by
    // dividing by 48000.
    ASSERT_EQ(b.rate, 48000U);
    for (std::size_t f = 0; f < b.frames(); ++f) left.push_back(b.sample(f, 0));
  }
  const std::size_t n = left.size();
  // More than four seconds of frames keep n - 48000 * 4 from wrapping below zero.
  ASSERT_GT(n, 48000U * 4) << blocks.size() << " blocks\n" << client->output();
  // Full volume while the time sync ran (0.5 from the stream), then 50 %,
  // a gain of 0.25 in software, in the last half second.
  EXPECT_NEAR(peak(left, n - 48000 * 4, n - 48000 * 3), 0.5, 0.02);
  // In the last half second the stream's 0.5 times the 0.25 gain gives 0.125.
  EXPECT_NEAR(peak(left, n - 48000 / 2, n), 0.125, 0.01);
}

TEST(RemoteE2E, MetadataCoverAndVolumeThroughPlayerctlAndTheirChangeSignals) {
  MORVANE_REQUIRE_PROGRAM("playerctl");
  MORVANE_REQUIRE_PROGRAM("dbus-daemon");
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running()) << bus.error();
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(2.0)});
  // The client's MPRIS interface is registered on the private bus through its address in the
  // environment.
  auto client = start_client(env, {"--player", "null", server.url()}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(client->wait_for_text("MPRIS2 D-Bus interface registered", 10s)) << client->output();
  ASSERT_TRUE(server.wait_streaming(1, 10s));
  // The fifth and sixth entries are what playerctl reports as title and artist; the first is what
  // it reports as status.
  const std::string meta = R"(["playing","radio",false,"off","Song","Band","Album",null,null,null,null,null,180000,0,false,null,null,null,null,null,null,null,null,false,false,true,false,40,false])";
  server.send(protocol::MessageType::custom(protocol::CUSTOM_TRACK_METADATA), protocol::Custom{bytes(meta)});
  server.send(protocol::MessageType::custom(protocol::CUSTOM_COVER_ART), protocol::Custom{{0xFF, 0xD8, 0xFF, 0xE0}});
  server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 40, false});
  // The volume is sent last, so waiting for its log line comes before playerctl is queried.
  ASSERT_TRUE(client->wait_for_text("Volume changed volume=40 muted=false", 5s)) << client->output();
  // Runs playerctl on the private bus through env and returns its standard output.
  const auto playerctl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "playerctl",
                                     "--player=morvane_client"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv, {}, 20).output;
  };
  EXPECT_EQ(playerctl({"metadata", "title"}), "Song\n");
  EXPECT_EQ(playerctl({"metadata", "artist"}), "Band\n");
  EXPECT_EQ(playerctl({"status"}), "Playing\n");
  const std::string art = playerctl({"metadata", "mpris:artUrl"});
  // The cover is written as a file under the client's own TMPDIR, named morvane-cover- with digits
  // and .jpg.
  EXPECT_THAT(art, MatchesRegex("file://" + env.tmp.path().string() + "/morvane-cover-[0-9]+\\.jpg\n")) << art;
  if (art.size() > 8) {
    const std::string path = art.substr(7, art.size() - 8);
    // The file holds exactly the bytes the server sent as cover art.
    EXPECT_EQ(test::read_file(path), std::string("\xFF\xD8\xFF\xE0"));
  }
  // A server volume of 40 is reported on the 0 to 1 scale as 0.4.
  EXPECT_EQ(playerctl({"volume"}), "0.400000\n");

  // What the server changes next reaches a follower only through the
  // client's PropertiesChanged signals: playerctl --follow prints the value
  // it holds first, then each value a signal brings.
  const auto follow = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"playerctl", "--player=morvane_client", "--follow"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Spawned processes that keep running, reading values as the client's signals arrive; the bus
    // address goes in as an environment change.
    return test::RunningProcess::spawn(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  };
  auto titles = follow({"metadata", "title"});
  auto volumes = follow({"volume"});
  ASSERT_TRUE(titles && volumes);
  // Waiting for the first values means a later line can only come from a change signal.
  ASSERT_TRUE(titles->wait_for_text("Song\n", 10s)) << titles->output() << titles->errors();
  ASSERT_TRUE(volumes->wait_for_text("0.400000\n", 10s)) << volumes->output() << volumes->errors();
  // Only the title and the length differ from the first metadata.
  const std::string next = R"(["playing","radio",false,"off","Encore","Band","Album",null,null,null,null,null,200000,0,false,null,null,null,null,null,null,null,null,false,false,true,false,40,false])";
  server.send(protocol::MessageType::custom(protocol::CUSTOM_TRACK_METADATA), protocol::Custom{bytes(next)});
  EXPECT_TRUE(titles->wait_for_text("Encore\n", 10s)) << titles->output() << titles->errors();
  server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 70, false});
  // The client's log line comes first, so the follower's wait starts only after the client took
  // the change.
  ASSERT_TRUE(client->wait_for_text("Volume changed volume=70 muted=false", 5s)) << client->output();
  EXPECT_TRUE(volumes->wait_for_text("0.700000\n", 10s)) << volumes->output() << volumes->errors();
  stop_with_sigterm(*client);
}

}  // namespace
}  // namespace morvane::e2e
