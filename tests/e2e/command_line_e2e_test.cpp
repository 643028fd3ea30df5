// The command line through the real binary: exit statuses, which stream
// gets what, the key texts.
#include "e2e_fixture.hpp"

#include "support/alsa_pcm.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

namespace morvane::e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One row of the argument table; rows that give only the first six fields leave out_empty and
// err_empty false, so neither stream is then checked for being empty.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;      // texts on standard output
  std::vector<std::string> err;      // texts on standard error
  std::vector<std::string> absent;   // texts on neither
  bool out_empty = false;
  bool err_empty = false;
};

// Each row runs the binary to its end; the expected statuses are 0 for the version, help and list
// modes, 2 for arguments the parser rejects, and 1 for errors found after parsing, such as a bad
// log sink, URL or sample format.
TEST(CommandLineE2E, ArgumentTable) {
  // The long help must contain this example while the short help must mention --mixer but not
  // contain "Examples:".
  const std::string mixer_examples = "--mixer hardware:Master";
  const std::vector<Case> cases = {
      {"version", {"--version"}, 0, {"morvane-client 0.27.0\n"}, {}, {}, false, true},
      {"short version", {"-V"}, 0, {"morvane-client 0.27.0\n"}, {}, {}, false, true},
      {"long help has the mixer examples", {"--help"}, 0, {"Usage:", "Examples:", mixer_examples}, {}, {}, false, true},
      {"short help has none", {"-h"}, 0, {"Usage:", "--mixer"}, {}, {"Examples:"}, false, true},
      {"unknown option", {"--bogus"}, 2, {}, {"error:", "--bogus"}, {}, true, false},
      {"value beginning with a dash", {"--latency", "-5"}, 2, {}, {"error:"}, {"Error: "}, true, false},
      {"list, default player", {"--list"}, 0, {"No device listing available for ''\n"}, {}, {}, false, true},
      {"list names the player before ':'", {"--list", "--player", "alsa:hw:0"}, 0,
       {"No device listing available for 'alsa'\n"}, {}, {}, false, true},
      {"list ignores a bad url", {"--list", "nonsense"}, 0, {"No device listing available for ''"}, {}, {}},
      {"list with a bad sink", {"--list", "--logsink", "bad"}, 1, {},
       {"Error: invalid log sink: bad (expected stdout|stderr|null|system|file:<path>)\n"}, {"No device listing"},
       true, false},
      {"missing scheme", {"--player", "null", "192.0.2.1"}, 1, {}, {"Error: missing scheme separator '://'\n"}, {"Caused by:"}},
      {"bad port has one cause", {"--player", "null", "tcp://host:99999"}, 1, {},
       {"Error: invalid port: 99999\n\nCaused by:\n    number too large to fit in target type\n"}, {"morvane-client starting"}},
      {"bad sample format", {"--player", "null", "--sampleformat", "x", "tcp://host"}, 1, {},
       {"Error: invalid sample format: x\n\nCaused by:\n    "}, {}},
  };
  // One environment serves every row, since each run ends before the next starts.
  ClientEnvironment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run_client waits at most 20 s; if the client is still running, its own expectation fails and
    // f.end keeps its default value.
    const Finished f = run_client(env, c.args, 20s);
    // Both streams are printed with a wrong status, so a failing row shows what the client said.
    EXPECT_TRUE(f.end.exited_with(c.status)) << f.end.describe() << "\nout: " << f.out << "\nerr: " << f.err;
    for (const auto& t : c.out) EXPECT_THAT(f.out, HasSubstr(t));
    for (const auto& t : c.err) EXPECT_THAT(f.err, HasSubstr(t));
    // The absent texts are searched in both streams joined, so each must appear on neither.
    for (const auto& t : c.absent) EXPECT_THAT(f.out + f.err, Not(HasSubstr(t)));
    if (c.out_empty) {
      EXPECT_THAT(f.out, IsEmpty());
    }
    if (c.err_empty) {
      EXPECT_THAT(f.err, IsEmpty());
    }
  }
}

// TLS options are parsed and then ignored with one warning, in a client that still connects.
TEST(CommandLineE2E, TlsOptionsAreAcceptedWithOneWarning) {
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(1.0)});
  // --server-cert is placed after the URL, so this run also passes an option that follows the
  // positional argument.
  auto client = start_client(env, {"--player", "null", "--cert", "/c.pem", "--key-password", "hunter2", server.url(),
                                   "--server-cert"});
  // Reaching "Connected" shows the ignored options did not stop the client from using the server.
  ASSERT_TRUE(client->wait_for_text("Connected", 10s)) << client->output();
  client->send_signal(SIGTERM);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  const std::string out = client->output();
  // The warning is matched as a whole line, from its leading space to its newline, and must occur
  // exactly once.
  EXPECT_EQ(occurrences(out, " WARN morvane_client: TLS is not implemented; --cert, --cert-key, --key-password and "
                             "--server-cert are ignored\n"),
            1U);
  // Neither the key password's value nor the certificate path may be echoed in the output.
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(out, Not(HasSubstr("/c.pem")));
  // Not in the one-shot modes (the test tone's own test checks it there).
  const Finished listed = run_client(env, {"--list", "--cert", "/c.pem"});
  // The list mode says nothing about TLS on either stream.
  EXPECT_THAT(listed.out + listed.err, Not(HasSubstr("TLS")));
}

TEST(CommandLineE2E, TestTonePlaysTwoSecondsOnTheDeviceAndIgnoresTlsOptionsSilently) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // The same two-second tone and the same output are expected with and without the TLS options.
  const Case cases[] = {
      {"test tone", {"--test-tone"}},
      {"test tone with TLS options", {"--test-tone", "--cert", "/c.pem", "--key-password", "hunter2", "--server-cert"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device and environment per case keep one case's recording out of the other's.
    test::PacedDevice device;
    ClientEnvironment env;
    // ALSA_CONFIG_PATH makes the client's default device the paced test device.
    const Finished f = run_client(env, c.args, 20s, {{"ALSA_CONFIG_PATH", device.config_path()}});
    EXPECT_TRUE(f.end.exited_with(0)) << f.end.describe() << "\nout: " << f.out << "\nerr: " << f.err;
    EXPECT_EQ(f.out, "Playing 440 Hz test tone for 2s on: default (Paced test device)\n");
    EXPECT_EQ(f.err, "");
    EXPECT_THAT(f.out + f.err, Not(HasSubstr("TLS")));
    // The device consumed the tone: 0.3 peak, two seconds from its first
    // sounding frame to its last, every channel alike.
    const auto blocks = device.recorded();
    ASSERT_FALSE(blocks.empty());
    std::uint32_t rate = 0;
    // frame counts frames across all blocks; first and last are the indices of the first and last
    // frame whose channel 0 is not zero; unequal counts samples on other channels that differ from
    // channel 0.
    std::size_t frame = 0, first = 0, last = 0, unequal = 0;
    bool sounded = false;
    double peak = 0;
    for (const auto& b : blocks) {
      // rate ends as the last block's rate.
      rate = b.rate;
      for (std::size_t i = 0; i < b.frames(); ++i, ++frame) {
        const float left = b.sample(i, 0);
        // Channel equality is counted before silent frames are skipped, so silence is checked too.
        for (std::size_t ch = 1; ch < b.channels; ++ch) unequal += b.sample(i, ch) != left ? 1 : 0;
        // Frames with a silent channel 0 set neither the span nor the peak, so silence around the
        // tone is not counted as part of its two seconds.
        if (left == 0.0F) continue;
        if (!sounded) first = frame;
        sounded = true;
        last = frame;
        peak = std::max(peak, std::fabs(double(left)));
      }
    }
    ASSERT_TRUE(sounded);
    ASSERT_GT(rate, 0U);
    EXPECT_NEAR(peak, 0.3, 0.005);
    EXPECT_EQ(unequal, 0U);
    // The sounding span in frames must be two seconds within two frames: at 48000 Hz, 96000 ± 2.
    EXPECT_NEAR(double(last - first + 1), 2.0 * rate, 2.0);
  }
}

}  // namespace
}  // namespace morvane::e2e
