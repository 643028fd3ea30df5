// The client playing a served stream: notices, an encrypted stream on the
// paced device, degraded paths, a clean end.
#include "e2e_fixture.hpp"
#include "recorded_signal.hpp"

#include "support/alsa_ctl.hpp"
#include "support/f32lz4_encoder.hpp"
#include "support/notify_socket.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace morvane::e2e {
namespace {

using Kind = protocol::MessageType::Kind;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the file's first line, or an empty string when the file cannot be opened or is empty, so
// a polling caller simply sees no match yet rather than an error.
std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Each new connection must yield its own Playing status and READY notice. Every datagram received
// must be either READY or a STATUS line, and carry exactly one newline.
TEST(PlayingE2E, NoticesForStreamsVolumesAndEachTimeSync) {
  ClientEnvironment env;
  test::NotifySocket notify;
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", server.url()}, {{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(notify.wait_for("STATUS=Playing pcm (48000 Hz, 16 bits, 2 ch)\n", 10s)) << client->output();
  ASSERT_TRUE(notify.wait_for("READY=1\n", 10s)) << client->output();
  // Buffer 1000 ms, volume 40, muted: the notice below must show both the percentage and the muted
  // mark.
  server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 40, true});
  ASSERT_TRUE(notify.wait_for("STATUS=Volume: 40% (muted)\n", 10s)) << client->output();
  // A new connection: a new stream start and a new readiness notice.
  server.drop_connection();
  ASSERT_TRUE(server.wait_streaming(2, 15s));
  // Polls until the second READY arrives or 10 s pass. Each turn gives take up to 100 ms to
  // collect datagrams into received().
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::count(notify.received().begin(), notify.received().end(), "READY=1\n") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    notify.take(100ms);
  }
  const auto& got = notify.received();
  // Exactly two, not at least two: a duplicate READY for one connection would fail here.
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1\n"), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), "STATUS=Playing pcm (48000 Hz, 16 bits, 2 ch)\n"), 2);
  for (const auto& d : got) {
    EXPECT_TRUE(d == "READY=1\n" || d.rfind("STATUS=", 0) == 0) << d;
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 1) << d;
  }
  // SIGTERM must end the client with status 0, and its log must show the full start-to-termination
  // sequence without a forced exit.
  client->send_signal(SIGTERM);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  const std::string out = client->output();
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: morvane-client starting server=tcp://127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: Connected host=127.0.0.1 port="));
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: Stream started codec=pcm format=48000:16:2\n"));
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: Volume changed volume=40 muted=true\n"));
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: Received SIGTERM, shutting down\n"));
  EXPECT_THAT(out, HasSubstr("INFO morvane_client: morvane-client terminated\n"));
  EXPECT_THAT(out, Not(HasSubstr("Forced exit")));
}

// An encrypted f32lz4 stream of a 440 Hz sine at half scale, 48 kHz
// stereo, 20 ms chunks, two seconds (looped by the server).
test::StreamSource encrypted_f32lz4_sine(const std::string& psk) {
  // Builds 2 * 48000 frames, two seconds, with each frame pushing the same value twice for left
  // and right. rate / 50 = 960 frames gives the 20 ms chunks, and the 0.5 scale matches the
  // SameKey amplitude below.
  constexpr std::uint32_t rate = 48000;
  std::vector<float> samples;
  for (std::size_t f = 0; f < 2 * rate; ++f) {
    const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / rate));
    samples.insert(samples.end(), {v, v});
  }
  return {test::f32lz4_stream(samples, rate, 2, rate / 50, test::F32Lz4Encryption::with_random_salt(psk)), 20000};
}

// A zero amplitude marks the case where nothing may be heard at all, which switches the test to
// its silence and failure-warning checks.
struct KeyCase {
  const char* name;
  const char* client_psk;
  double amplitude;  // of the 440 Hz tone on the device
};
// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class EncryptedStreamE2E : public ::testing::TestWithParam<KeyCase> {};

// The server always encrypts with its own key; only the client's key varies, so a wrong key must
// give silence plus a decryption-failed warning.
TEST_P(EncryptedStreamE2E, PlaysOnTheDeviceWithTheServersKeyOnly) {
  const KeyCase& c = GetParam();
  test::PacedDevice device;
  ClientEnvironment env;
  test::StreamServer server({.source = encrypted_f32lz4_sine("the server's key")});
  auto client = start_client(env, {"--encryption-psk", c.client_psk, server.url()},
                             {{"ALSA_CONFIG_PATH", device.config_path()}});
  ASSERT_TRUE(client->wait_for_text("Stream started codec=f32lz4 format=48000:32:2", 10s)) << client->output();
  ASSERT_TRUE(wait_for_device_start(device, 10s)) << client->output();
  // Measures from 1.5 s after the device started to 3.5 s later, so the 2 s window skips the
  // buffer and the start-up lead.
  const double from_ns = mono_ns() + ns_of(1500ms);  // past the buffer and the lead
  std::this_thread::sleep_for(3500ms);
  const double to_ns = mono_ns();
  stop_with_sigterm(*client);
  const std::string out = client->output();
  EXPECT_THAT(out, HasSubstr("F32LZ4 decryption enabled"));
  const auto track = recorded_channel(device.recorded(), 48000);
  // More than three seconds of recorded samples at 48 kHz proves the device kept running, even in
  // the wrong-key case.
  ASSERT_GT(track.samples.size(), 48000U * 3) << out;
  if (c.amplitude > 0) {
    EXPECT_NEAR(median_amplitude(track, from_ns, to_ns, 440.0), c.amplitude, 0.01) << out;
    EXPECT_THAT(out, Not(HasSubstr("F32LZ4 decryption failed")));
  } else {
    // first_heard_ns returns HUGE_VAL when no sample ever exceeds 1e-6, so any audible output with
    // the wrong key fails here.
    EXPECT_EQ(first_heard_ns(track, 1e-6F), HUGE_VAL);
    EXPECT_THAT(out, HasSubstr("WARN corvella_client::decoder::f32lz4: F32LZ4 decryption failed error="));
  }
}

// Test names come from the index: 0 is SameKey, anything else is OtherKey.
INSTANTIATE_TEST_SUITE_P(Keys, EncryptedStreamE2E,
                         ::testing::Values(KeyCase{"the server's key", "the server's key", 0.5},
                                           KeyCase{"another key", "not the server's key", 0.0}),
                         [](const auto& info) { return info.index == 0 ? "SameKey" : "OtherKey"; });

TEST(PlayingE2E, NullPlayerStillDrivesTheMixerAndRunsWithoutDbus) {
  const std::string plugin = test::alsa_ctl_plugin_path();
  // Skips rather than fails when the plugin path is empty, since the mixer device cannot be built
  // without it.
  if (plugin.empty()) GTEST_SKIP() << "the test ALSA control plugin is not built";
  test::TestMixerDevice mixer({test::TestMixerControl{.name = "Master", .min = 0, .max = 255, .init = 255}});
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", "--mixer", "hardware:Master", server.url()},
                             {{"ALSA_CONFIG_PATH", mixer.config_path()}});
  ASSERT_TRUE(server.wait_streaming(1, 10s));
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();
  server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 40, false});
  ASSERT_TRUE(client->wait_for_text("Volume changed volume=40 muted=false", 10s)) << client->output();
  // 40 % on a 0..255 control: 255 * 0.4^2 = 40.8 -> 40.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The volume log line can come before the control is written, so the state file is polled every
  // 20 ms for up to 5 s.
  while (first_line(mixer.state_path()) != "40 40" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(first_line(mixer.state_path()), "40 40");
  client->send_signal(SIGTERM);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  const std::string out = client->output();
  // Exactly one occurrence each: the null-player notice and the D-Bus warning must not repeat.
  EXPECT_EQ(occurrences(out, "INFO morvane_client: Null player — audio output disabled\n"), 1U);
  EXPECT_EQ(occurrences(out, "WARN morvane_client: D-Bus not available — MPRIS2 disabled error="), 1U);
  EXPECT_THAT(out, HasSubstr("morvane-client terminated"));
}

// With the null player a stream plays without any output device: the
// paced device, the default one here, is never opened (the same client
// without --player null opens it within a fraction of a second of the
// stream's start, as the device tests show).
TEST(PlayingE2E, NullPlayerOpensNoDevice) {
  test::PacedDevice device;
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", server.url()}, {{"ALSA_CONFIG_PATH", device.config_path()}});
  ASSERT_TRUE(server.wait_streaming(1, 10s));
  ASSERT_TRUE(client->wait_for_text("Stream started codec=", 10s)) << client->output();
  // Waits 1.5 s past the stream start, long enough for the device to have been opened if the
  // client were going to open it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(test::events_named(device.events(), "open").empty());
  client->send_signal(SIGTERM);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  EXPECT_EQ(occurrences(client->output(), "INFO morvane_client: Null player — audio output disabled\n"), 1U);
}

TEST(PlayingE2E, AWebsocketUrlEndsWithStatusOneAfterTheTasksStarted) {
  ClientEnvironment env;
  // The connection attempt fails. The null-player and D-Bus notices show startup got that far
  // first, and the missing "terminated" line shows the client did not take the normal shutdown
  // path.
  const Finished f = run_client(env, {"--player", "null", "ws://127.0.0.1:9"}, 20s);
  EXPECT_TRUE(f.end.exited_with(1)) << f.end.describe();
  EXPECT_THAT(f.out, HasSubstr("Null player — audio output disabled"));
  EXPECT_THAT(f.out, HasSubstr("D-Bus not available — MPRIS2 disabled"));
  EXPECT_THAT(f.out, Not(HasSubstr("morvane-client terminated")));
  EXPECT_THAT(f.err, ::testing::StartsWith("Error: "));
}

TEST(PlayingE2E, AClosedLogPipeDoesNotStopTheClient) {
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", server.url()});
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();
  // From here on the client writes into a pipe with no reader.
  client->close_output_reader();
  // Log lines now fail with EPIPE; the client keeps its connection.
  server.send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 55, false});
  std::this_thread::sleep_for(1500ms);
  // wait(0ms) returning nothing means the process is still running. A single connection count
  // means it never dropped and reconnected.
  EXPECT_FALSE(client->wait(0ms));
  EXPECT_EQ(server.connections(), 1);
  stop_with_sigterm(*client);
}

}  // namespace
}  // namespace morvane::e2e
