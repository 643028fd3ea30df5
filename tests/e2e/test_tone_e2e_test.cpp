// The test tone through the real binary on a device that stops consuming:
// unplugged in the middle, stalled in the middle, or never started. The
// callbacks stop, so the tone can never finish: the program gives it up at
// its bound, releases the device and ends with status 1.
#include "e2e_fixture.hpp"

#include "morvane/audio/test_tone.hpp"
#include "support/alsa_pcm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace morvane::e2e {
namespace {

TEST(TestToneE2E, ADeviceThatStopsConsumingEndsTheToneAtItsBound) {
  struct Case {
    std::string name;
    long long stall_at_frame = -1;
    long long vanish_at_frame = -1;
    std::string stream_error;  // what the output layer reports, once
  };
  const Case cases[] = {
      {"unplugged after half a second", -1, 24000, "Audio error: the audio device is gone\n"},
      {"stalled after half a second", 24000, -1, "Audio error: the audio device stopped consuming samples\n"},
      {"never starts consuming", 0, -1, "Audio error: the audio device stopped consuming samples\n"},
  };
  const auto bound = audio::kToneBound;
  ASSERT_EQ(bound.count(), 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PacedDeviceOptions o;
    o.rates = "48000";
    o.stall_at_frame = c.stall_at_frame;
    o.vanish_at_frame = c.vanish_at_frame;
    test::PacedDevice device({o});
    ClientEnvironment env;
    const auto started = std::chrono::steady_clock::now();
    // The wait only guards against a hang: far beyond the bound.
    const Finished f = run_client(env, {"--test-tone"}, bound + 10s, {{"ALSA_CONFIG_PATH", device.config_path()}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(f.end.exited_with(1)) << f.end.describe() << "\nout: " << f.out << "\nerr: " << f.err;
    EXPECT_EQ(f.out, "Playing 440 Hz test tone for 2s on: default (Paced test device)\n");
    EXPECT_EQ(f.err, c.stream_error + "Error: the test tone did not finish within 5 s\n");
    // It waited for the bound, not less.
    EXPECT_GE(took, bound);
    // The device was released; what it consumed stops where it stopped.
    const auto events = device.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "close");
    std::size_t consumed = 0;
    for (const auto& block : device.recorded()) consumed += block.frames();
    EXPECT_EQ(consumed, static_cast<std::size_t>(std::max(c.stall_at_frame, c.vanish_at_frame)));
  }
}

}  // namespace
}  // namespace morvane::e2e
