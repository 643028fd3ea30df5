// The client under a service manager that has stopped reading its notify
// socket: the socket's queue fills after a few notices, and the client must
// go on following the server as if nothing had happened.
#include "e2e_fixture.hpp"

#include "support/alsa_ctl.hpp"
#include "support/notify_socket.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace morvane::e2e {
namespace {

using Kind = protocol::MessageType::Kind;

// The test control's state file holds its values on the first line.
bool mixer_shows(const test::TestMixerDevice& mixer, const std::string& values) {
  return test::read_file(mixer.state_path()).starts_with(values + "\n");
}

TEST(StalledNotifyE2E, VolumeChangesStillReachTheMixer) {
  const std::string plugin = test::alsa_ctl_plugin_path();
  if (plugin.empty()) GTEST_SKIP() << "the test ALSA control plugin is not built";
  test::TestMixerDevice mixer({test::TestMixerControl{.name = "Master", .min = 0, .max = 255, .init = 255}});
  ClientEnvironment env;
  test::NotifySocket notify;  // not read until the end: a stalled manager
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", "--mixer", "hardware:Master", server.url()},
                             {{"ALSA_CONFIG_PATH", mixer.config_path()}, {"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(server.wait_streaming(1, 10s));
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();
  // One status notice per volume from here: three times what the queue
  // holds (10 datagrams here), on top of those of the stream's start.
  std::vector<std::string> sent;
  for (std::uint16_t v = 11; v <= 40; ++v) {
    server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, v, false});
    ASSERT_TRUE(client->wait_for_text("Volume changed volume=" + std::to_string(v) + " muted=false", 10s))
        << "the client stopped following the server at volume " << v << "\n"
        << client->output();
    sent.push_back("STATUS=Volume: " + std::to_string(v) + "%\n");
  }
  // 40 % on a 0..255 control: 255 * 0.4^2 = 40.8 -> 40.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!mixer_shows(mixer, "40 40") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(mixer_shows(mixer, "40 40")) << test::read_file(mixer.state_path());
  // What the manager finally reads is the start of what was sent, in
  // order: the stream's notices, then the first of these volumes. The
  // notices that found the queue full were dropped.
  const std::vector<std::string> got = notify.take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "STATUS=Playing pcm (48000 Hz, 16 bits, 2 ch)\n");
  std::vector<std::string> volumes_got;
  for (const auto& d : got) {
    if (std::find(sent.begin(), sent.end(), d) != sent.end()) volumes_got.push_back(d);
  }
  ASSERT_FALSE(volumes_got.empty());
  EXPECT_LT(volumes_got.size(), sent.size());
  EXPECT_THAT(volumes_got, ::testing::ElementsAreArray(sent.begin(), sent.begin() + static_cast<long>(volumes_got.size())));
  // Once it reads again, notices arrive again.
  server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 55, true});
  EXPECT_TRUE(notify.wait_for("STATUS=Volume: 55% (muted)\n", 10s)) << client->output();
  stop_with_sigterm(*client);
}

}  // namespace
}  // namespace morvane::e2e
