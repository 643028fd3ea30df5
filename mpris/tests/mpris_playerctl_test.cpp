// playerctl, a real MPRIS client, against the service on a private bus.
#include "service_fixture.hpp"

#include "support/dbus_bus.hpp"
#include "support/running_process.hpp"

#include <gtest/gtest.h>

namespace morvane::mpris::test {
namespace {

using morvane::test::RunningProcess;
using morvane::test::run_command;

class Playerctl : public ServiceTest {
 protected:
  // Skips before ServiceTest::SetUp, so no service is started when playerctl is absent.
  void SetUp() override {
    if (!morvane::test::have_program("playerctl")) GTEST_SKIP() << "playerctl is not installed";
    ServiceTest::SetUp();
  }
  morvane::test::CommandResult playerctl(std::vector<std::string> args) {
    // playerctl selects players by the part of the bus name after org.mpris.MediaPlayer2., so this
    // pins every call to the service under test.
    std::vector<std::string> argv{"playerctl", "--player=morvane_client"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {}, 20);
  }
  void show(const std::string& title) {
    protocol::TrackMetadata m;
    m.playback = "playing";
    m.title = title;
    m.artist = "The Band";
    m.album = "";
    // 215000 ms is reported by playerctl as mpris:length 215000000, since MPRIS lengths are in
    // microseconds.
    m.duration_ms = 215000;
    m.volume = 100;
    // Both updates return the properties they changed; the | merges them so with_state receives
    // one combined set.
    with_state([&](MprisState& s) { return update_from_metadata(s, m) | set_art_path(s, "/tmp/morvane-cover-1.jpg"); });
  }
};

TEST_F(Playerctl, ListsThePlayer) {
  const auto r = run_command({"playerctl", "-l"}, {}, 20);
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(r.output, "morvane_client\n");
}

TEST_F(Playerctl, MetadataStatusAndVolume) {
  EXPECT_EQ(playerctl({"status"}).output, "Stopped\n");
  show("First song");
  EXPECT_EQ(playerctl({"status"}).output, "Playing\n");
  EXPECT_EQ(playerctl({"metadata", "title"}).output, "First song\n");
  EXPECT_EQ(playerctl({"metadata", "artist"}).output, "The Band\n");
  EXPECT_EQ(playerctl({"metadata", "mpris:length"}).output, "215000000\n");
  EXPECT_EQ(playerctl({"metadata", "mpris:artUrl"}).output, "file:///tmp/morvane-cover-1.jpg\n");
  EXPECT_EQ(playerctl({"metadata", "album"}).output, "");  // no key for an empty album
  // playerctl's 0.5 reaches the program as a SetVolume command of 50, read from rx_ below.
  const auto r = playerctl({"volume", "0.5"});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  const auto cmd = next_command(rx_);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(describe(*cmd), "SetVolume 50 unmuted");
  EXPECT_EQ(playerctl({"volume"}).output, "0.500000\n");
}

TEST_F(Playerctl, FollowSeesANewTitle) {
  show("First song");
  // With --follow playerctl keeps running and prints the title again on each change, so the second
  // title must arrive through a change signal rather than a fresh query.
  auto follow = RunningProcess::spawn({"playerctl", "--player=morvane_client", "--follow", "metadata", "title"});
  ASSERT_TRUE(follow);
  ASSERT_TRUE(follow->wait_for_text("First song\n", std::chrono::seconds(10))) << follow->output();
  show("Second song");
  EXPECT_TRUE(follow->wait_for_text("Second song\n", std::chrono::seconds(10))) << follow->output();
}

}  // namespace
}  // namespace morvane::mpris::test
