// The server's equaliser and speaker-correction messages, heard on the paced
// test device: the level of each tone of a known mix, before and after,
// against the peaking band's response computed here.
#include "e2e_fixture.hpp"
#include "recorded_signal.hpp"

#include "morvane/protocol/custom.hpp"
#include "support/alsa_pcm.hpp"

#include <gmock/gmock.h>

#include <array>
#include <sstream>

namespace morvane::e2e {
namespace {

using Kind = protocol::MessageType::Kind;

// Five tones of 0.08 each, multiples of 10 Hz so that a 100 ms window and
// the 2 s loop hold whole periods. 920 Hz is where a 1000 Hz band built for
// 48000 Hz lands when it runs at 44100 Hz.
constexpr double kToneLevel = 0.08;
constexpr std::array<double, 5> kTones = {200, 920, 1000, 2500, 6000};

test::StreamSource tone_mix(std::uint32_t rate) {
  return test::pcm_source(rate, 2, 2.0, rate / 50, [rate](std::size_t frame, std::size_t) {
    const double t = static_cast<double>(frame) / rate;
    double v = 0;
    for (const double f : kTones) v += kToneLevel * std::sin(2.0 * M_PI * f * t);
    return v;
  });
}

// One peaking band as the server sends it, and its response.
struct Band {
  double freq;
  double gain_db;
  double q;
  [[nodiscard]] double db(double rate, double f) const { return peaking_gain_db(freq, gain_db, q, rate, f); }
};
constexpr Band kMain{1000, 12, 4};
constexpr Band kSpeaker{6000, -9, 2};

protocol::Custom eq_payload(const Band& band, bool enabled) {
  std::ostringstream json;
  json << R"({"enabled":)" << (enabled ? "true" : "false") << R"(,"bands":[{"freq":)" << band.freq << R"(,"gain":)"
       << band.gain_db << R"(,"q":)" << band.q << R"(,"type":"peaking"}]})";
  const std::string text = json.str();
  return protocol::Custom{{text.begin(), text.end()}};
}

// The interval of device instants that only the state after a change
// produced: from 300 ms after the client logged it (more than a device
// buffer) to when the next change was sent.
struct Stretch {
  double from_ns = 0;
  double to_ns = 0;
};

// Sends `message`, waits for the client's `line`, lets the change play for
// `play`, and returns the stretch it played in.
Stretch play_after(test::StreamServer& server, test::RunningProcess& client, protocol::MessageType type,
                   protocol::Custom message, const std::string& line, std::chrono::milliseconds play = 1300ms) {
  server.send(type, std::move(message));
  EXPECT_TRUE(client.wait_for_text(line, 5s)) << line << "\n" << client.output();
  const double from = mono_ns() + ns_of(300ms);
  std::this_thread::sleep_for(play);
  return {from, mono_ns()};
}

// Checks the level of every tone in `stretch` against `reference` (a level
// per tone) raised by `expected_db(f)`, within 1 dB.
template <typename Expected>
void expect_response(const RecordedChannel& track, const Stretch& stretch, const std::array<double, 5>& reference,
                     Expected expected_db, const std::string& what) {
  for (std::size_t i = 0; i < kTones.size(); ++i) {
    const double level = median_amplitude(track, stretch.from_ns, stretch.to_ns, kTones[i]);
    ASSERT_GT(level, 0) << what << ": nothing recorded in the stretch";
    EXPECT_NEAR(decibels(level / reference[i]), expected_db(kTones[i]), 1.0) << what << " at " << kTones[i] << " Hz";
  }
}

std::array<double, 5> levels(const RecordedChannel& track, const Stretch& stretch) {
  std::array<double, 5> out{};
  for (std::size_t i = 0; i < kTones.size(); ++i) out[i] = median_amplitude(track, stretch.from_ns, stretch.to_ns, kTones[i]);
  return out;
}

std::unique_ptr<test::RunningProcess> start_playing(const ClientEnvironment& env, const test::PacedDevice& device,
                                                    test::StreamServer& server) {
  auto client = start_client(env, {server.url()}, {{"ALSA_CONFIG_PATH", device.config_path()}});
  EXPECT_TRUE(client->wait_for_text("Stream started codec=pcm format=48000:16:2", 10s)) << client->output();
  EXPECT_TRUE(wait_for_device_start(device, 10s)) << client->output();
  // The stream's first chunks are heard one buffer length after they were sent.
  std::this_thread::sleep_for(1500ms);
  return client;
}

TEST(EqualizerE2E, MainAndSpeakerBandsShapeTheDeviceOutputAndAddInDecibels) {
  test::PacedDevice device;
  ClientEnvironment env;
  test::StreamServer server({.source = tone_mix(48000)});
  auto client = start_playing(env, device, server);
  const double flat_from = mono_ns();
  std::this_thread::sleep_for(1000ms);
  const Stretch flat{flat_from, mono_ns()};
  const auto eq_kind = protocol::MessageType::custom(protocol::CUSTOM_EQ_CONFIG);
  const auto speaker_kind = protocol::MessageType::custom(protocol::CUSTOM_SPEAKER_EQ);
  const Stretch main_only =
      play_after(server, *client, eq_kind, eq_payload(kMain, true), "EQ config received enabled=true bands=1");
  const Stretch both = play_after(server, *client, speaker_kind, eq_payload(kSpeaker, true),
                                  "Speaker correction received enabled=true bands=1");
  // The main band switched off keeps its filters idle: speaker correction alone.
  const Stretch speaker_only =
      play_after(server, *client, eq_kind, eq_payload(kMain, false), "EQ config received enabled=false bands=1");
  stop_with_sigterm(*client);

  const RecordedChannel left = recorded_channel(device.recorded(), 48000);
  ASSERT_FALSE(left.samples.empty()) << client->output();
  // The reference: what played before the first message, from 200 ms
  // after the stream was first heard (a slow start shortens it).
  const Stretch heard_flat{std::max(flat.from_ns, first_heard_ns(left) + ns_of(200ms)), flat.to_ns};
  ASSERT_GE(heard_flat.to_ns - heard_flat.from_ns, ns_of(300ms)) << "too little was heard before the equalisers";
  const auto reference = levels(left, heard_flat);
  // Before any equaliser message both banks pass the stream as it is.
  for (std::size_t i = 0; i < kTones.size(); ++i) {
    EXPECT_NEAR(decibels(reference[i] / kToneLevel), 0.0, 0.2) << kTones[i] << " Hz before any equaliser";
  }
  expect_response(left, main_only, reference, [](double f) { return kMain.db(48000, f); }, "main equaliser");
  expect_response(left, both, reference, [](double f) { return kMain.db(48000, f) + kSpeaker.db(48000, f); },
                  "both equalisers");
  expect_response(left, speaker_only, reference, [](double f) { return kSpeaker.db(48000, f); },
                  "speaker correction alone");
}

// Which banks are configured before the stream changes to 44100 Hz.
struct RateChangeCase {
  const char* name;
  bool main;
  bool speaker;
};
void PrintTo(const RateChangeCase& c, std::ostream* os) { *os << c.name; }

class EqualizerRateChangeE2E : public ::testing::TestWithParam<RateChangeCase> {};

TEST_P(EqualizerRateChangeE2E, ASavedBandIsRebuiltForTheNewRateAndAnUnconfiguredBankStaysOff) {
  const RateChangeCase& c = GetParam();
  // The test can tell: a band left with its 48000 Hz coefficients would be
  // 4 dB off at 920 Hz and at 1000 Hz.
  for (const double f : {920.0, 1000.0}) {
    ASSERT_GT(std::fabs(kMain.db(48000, f * 48000 / 44100) - kMain.db(44100, f)), 3.0);
  }
  test::PacedDevice device;
  ClientEnvironment env;
  test::StreamServer server({.source = tone_mix(48000)});
  auto client = start_playing(env, device, server);
  if (c.main) {
    play_after(server, *client, protocol::MessageType::custom(protocol::CUSTOM_EQ_CONFIG), eq_payload(kMain, true),
               "EQ config received enabled=true bands=1", 200ms);
  }
  if (c.speaker) {
    play_after(server, *client, protocol::MessageType::custom(protocol::CUSTOM_SPEAKER_EQ), eq_payload(kSpeaker, true),
               "Speaker correction received enabled=true bands=1", 200ms);
  }
  server.switch_source(tone_mix(44100));
  ASSERT_TRUE(client->wait_for_text("Stream started codec=pcm format=44100:16:2", 10s)) << client->output();
  // The new stream's first chunks are heard one buffer length after they were sent.
  const double from = mono_ns() + ns_of(1400ms);
  std::this_thread::sleep_for(2500ms);
  const Stretch after{from, mono_ns()};
  stop_with_sigterm(*client);

  const RecordedChannel left = recorded_channel(device.recorded(), 44100);
  ASSERT_FALSE(left.samples.empty()) << "nothing played at 44100 Hz\n" << client->output();
  std::array<double, 5> input{};
  input.fill(kToneLevel);
  expect_response(left, after, input,
                  [&](double f) {
                    return (c.main ? kMain.db(44100, f) : 0.0) + (c.speaker ? kSpeaker.db(44100, f) : 0.0);
                  },
                  c.name);
}

INSTANTIATE_TEST_SUITE_P(Banks, EqualizerRateChangeE2E,
                         ::testing::Values(RateChangeCase{"main", true, false}, RateChangeCase{"speaker", false, true},
                                           RateChangeCase{"none", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::e2e
