// Volume mixers: create_mixer's parse rules and texts, the MIDI messages and
// port matching through the sequencer seam, the software gain, and the
// real sequencer's open failure on a machine without one.
#include "morvane/audio/mixer.hpp"

#include "morvane/log.hpp"
#include "support/alsa_ctl.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using morvane::Error;
using morvane::Result;
using morvane::audio::Mixer;
using morvane::audio::MidiBackend;
using morvane::audio::MidiConnection;
using morvane::audio::MidiOutputClient;
using morvane::audio::MidiPort;
using morvane::audio::SoftwareVolume;

// Only records with this target are kept by `log_lines`; records with any other target are
// ignored.
constexpr const char* kTarget = "morvane_client::player";

std::vector<std::string> log_lines(morvane::log::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.sink().records()) {
    if (r.target == kTarget) out.push_back(morvane::log::format_plain(r));
  }
  return out;
}

// ---- a sequencer of our own, behind the seam ----------------------------

struct FakePort {
  MidiPort port;
  // When this is nullopt, `port_name` fails for this port while `ports()` still lists it, which is
  // how a port with an unreadable name is modelled.
  std::optional<std::string> name;  // nullopt: the name cannot be read
};

// Implements the sequencer seam in memory. The `events` strings are compared verbatim and also
// counted: the balance check in ParseRulesAndTexts treats each "create " as +1 and each "close "
// (which includes "close connection of") as -1.
struct FakeSequencer final : MidiBackend {
  std::vector<FakePort> ports;
  std::optional<std::string> create_error;   // every client creation fails with this
  std::optional<std::string> connect_error;  // the connection fails with this
  std::optional<std::string> send_error;     // every send fails with this
  std::vector<std::string> events;           // what happened, in order
  // Each message passed to `send`, copied byte for byte in order; nothing is recorded when
  // `send_error` is set.
  std::vector<std::vector<std::uint8_t>> sent;

  struct Connection final : MidiConnection {
    FakeSequencer* seq;
    std::string client;
    Connection(FakeSequencer* s, std::string c) : seq(s), client(std::move(c)) {}
    // The connection logs its own close under its client's name. This stands in for the client's
    // close, which the client skips once connected, so a connected client still balances its
    // "create".
    ~Connection() override { seq->events.push_back("close connection of " + client); }
    Result<void> send(std::span<const std::uint8_t> message) override {
      if (seq->send_error) return std::unexpected(Error(*seq->send_error));
      seq->sent.emplace_back(message.begin(), message.end());
      return {};
    }
  };

  struct Client final : MidiOutputClient {
    FakeSequencer* seq;
    std::string name;
    // Set by a successful `connect`. From then on the connection, not the client, records the
    // close.
    bool taken = false;
    Client(FakeSequencer* s, std::string n) : seq(s), name(std::move(n)) {}
    ~Client() override {
      if (!taken) seq->events.push_back("close " + name);
    }
    std::vector<MidiPort> ports() override {
      std::vector<MidiPort> out;
      for (const auto& p : seq->ports) out.push_back(p.port);
      return out;
    }
    // Looks a port up by value. It fails with the same error both for an unknown port and for a
    // port whose name cannot be read.
    Result<std::string> port_name(const MidiPort& port) override {
      for (const auto& p : seq->ports) {
        if (p.port == port && p.name) return *p.name;
      }
      return std::unexpected(Error("cannot query the MIDI port: No such device or address"));
    }
    // The attempt is recorded before `connect_error` is checked, so a failed connect still appears
    // in `events`, followed by the client's own close because `taken` stays false.
    Result<std::unique_ptr<MidiConnection>> connect(const MidiPort& port, std::string_view port_name) override {
      seq->events.push_back(fmt::format("connect {} to {}:{} as {}", name, port.client, port.port, port_name));
      if (seq->connect_error) return std::unexpected(Error(*seq->connect_error));
      taken = true;
      return std::make_unique<Connection>(seq, name);
    }
  };

  // A creation error returns before anything is recorded, which is why that case expects no
  // events.
  Result<std::unique_ptr<MidiOutputClient>> create_output(std::string_view client_name) override {
    if (create_error) return std::unexpected(Error(*create_error));
    events.push_back("create " + std::string(client_name));
    return std::make_unique<Client>(this, std::string(client_name));
  }
};

// Port 14:0 has no readable name and comes first, so it checks that matching skips it. The empty
// pattern then lands on 14:1, and "USB" or "hw:1" land on 20:0.
FakeSequencer standard_ports() {
  FakeSequencer seq;
  seq.ports = {{{14, 0}, std::nullopt},
               {{14, 1}, "Midi Through:Midi Through Port-0 14:1"},
               {{20, 0}, "USB Keyboard:USB Keyboard MIDI 1 (hw:1,0,0) 20:0"}};
  return seq;
}

// ---- create_mixer ---------------------------------------------------------

struct CreateCase {
  std::string option;
  // The tag is asserted for every case. Failed MIDI setups and unknown modes all expect 0, the
  // software fallback.
  std::size_t tag;                       // 0 Software, 1 Hardware, 2 Midi, 3 None
  std::vector<std::string> log;          // lines of the mixer's target
  // Expected values of the Midi alternative: 0-based, while the log shows channel 1-based. They
  // are checked only when the mixer is Midi.
  int channel = -1, cc = -1;             // Midi only
  // Left empty when the sequence of events is not asserted; the create and close balance is
  // checked in every case regardless.
  std::vector<std::string> events = {};  // the sequencer's, when it matters
  std::optional<std::string> create_error = std::nullopt;
  std::optional<std::string> connect_error = std::nullopt;
};

TEST(CreateMixer, ParseRulesAndTexts) {
  const std::string P = "morvane_client::player: ";
  const std::string init_failed = "ERROR " + P + "MIDI mixer init failed, falling back to software error=";
  // Names are quoted and comma-separated inside brackets, and unnamed 14:0 is left out.
  const std::string available = R"(["Midi Through:Midi Through Port-0 14:1", "USB Keyboard:USB Keyboard MIDI 1 (hw:1,0,0) 20:0"])";
  // As the expectations read, the mode is the text before the first colon and is case-sensitive,
  // and an empty mode is silently software. Channel accepts "+2" and "01" but not a space, a sign
  // alone, 0 or 17, and the error quotes the raw text. An unusable cc (x, empty, 128, 256, -5)
  // falls back to 7 without a warning. In "midi:hw:1:2:3" the interface keeps its colon.
  const std::vector<CreateCase> cases = {
      {"software", 0, {}},
      {"", 0, {}},
      {":", 0, {}},
      {":hardware", 0, {}},
      {"none", 3, {}},
      {"none:whatever", 3, {}},
      {"script", 0, {"WARN " + P + "Unknown mixer mode, using software mode=script"}},
      {"script:/usr/bin/vol", 0, {"WARN " + P + "Unknown mixer mode, using software mode=script"}},
      {"Software", 0, {"WARN " + P + "Unknown mixer mode, using software mode=Software"}},
      {"midi:USB:1", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7,
       {"create morvane-client", "connect morvane-client to 20:0 as morvane-mixer"}},
      {"midi:USB:16:74", 2, {"INFO " + P + "MIDI mixer connected channel=16 cc=74"}, 15, 74},
      {"midi:usb:+2:+9", 2, {"INFO " + P + "MIDI mixer connected channel=2 cc=9"}, 1, 9},
      {"midi:USB:01:007", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7},
      {"midi:USB:1:x", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7},
      {"midi:USB:1:", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7},
      {"midi:USB:1:127", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=127"}, 0, 127},
      {"midi:USB:1:128", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7},
      {"midi:USB:1:256", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7},
      {"midi:USB:1:-5", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7},
      {"midi:hw:1:2:3", 2, {"INFO " + P + "MIDI mixer connected channel=2 cc=3"}, 1, 3,
       {"create morvane-client", "connect morvane-client to 20:0 as morvane-mixer"}},
      {"midi::1", 2, {"INFO " + P + "MIDI mixer connected channel=1 cc=7"}, 0, 7,
       {"create morvane-client", "connect morvane-client to 14:1 as morvane-mixer"}},
      {"midi:through:3", 2, {"INFO " + P + "MIDI mixer connected channel=3 cc=7"}, 2, 7,
       {"create morvane-client", "connect morvane-client to 14:1 as morvane-mixer"}},
      {"midi:USB:17", 0, {init_failed + "MIDI channel must be 1-16, got '17'"}, -1, -1, {}},
      {"midi:USB:0", 0, {init_failed + "MIDI channel must be 1-16, got '0'"}},
      {"midi:USB:", 0, {init_failed + "MIDI channel must be 1-16, got ''"}},
      {"midi:USB:+", 0, {init_failed + "MIDI channel must be 1-16, got '+'"}},
      {"midi:USB:-1", 0, {init_failed + "MIDI channel must be 1-16, got '-1'"}},
      {"midi:USB: 1", 0, {init_failed + "MIDI channel must be 1-16, got ' 1'"}},
      {"midi:USB:x:7", 0, {init_failed + "MIDI channel must be 1-16, got 'x'"}},
      {"midi:USB", 0, {init_failed + "expected midi:interface:ch[:cc]"}},
      {"midi", 0, {init_failed + "expected midi:interface:ch[:cc]"}},
      {"midi:", 0, {init_failed + "expected midi:interface:ch[:cc]"}},
      {"midi:Nope:1", 0, {init_failed + "MIDI interface 'Nope' not found. Available: " + available}, -1, -1,
       {"create morvane-client", "create probe", "close probe", "close morvane-client"}},
      {"midi:USB:1", 0, {init_failed + "cannot open the ALSA sequencer: No such file or directory"}, -1, -1, {},
       "cannot open the ALSA sequencer: No such file or directory"},
      {"midi:USB:1", 0, {init_failed + "cannot connect to the MIDI port: Operation not permitted"}, -1, -1,
       {"create morvane-client", "connect morvane-client to 20:0 as morvane-mixer", "close morvane-client"},
       std::nullopt, "cannot connect to the MIDI port: Operation not permitted"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE("option '" + c.option + "'");
    FakeSequencer seq = standard_ports();
    seq.create_error = c.create_error;
    seq.connect_error = c.connect_error;
    auto volume = std::make_shared<SoftwareVolume>();
    morvane::log::ScopedCapture cap;
    {
      Mixer mixer = morvane::audio::create_mixer(c.option, volume, seq);
      EXPECT_EQ(mixer.tag(), c.tag);
      EXPECT_EQ(log_lines(cap), c.log);
      // Only one of these two checks can apply, depending on which alternative the mixer holds. A
      // software fallback must keep the caller's volume object.
      if (const auto* midi = std::get_if<Mixer::Midi>(&mixer.variant())) {
        EXPECT_EQ(midi->channel, c.channel);
        EXPECT_EQ(midi->cc, c.cc);
      }
      if (const auto* software = std::get_if<Mixer::Software>(&mixer.variant())) {
        EXPECT_EQ(software->volume, volume);
      }
      if (!c.events.empty()) {
        EXPECT_EQ(seq.events, c.events);
      }
    }
    // Nothing the mixer opened outlives it.
    int opened = 0;
    for (const auto& e : seq.events) {
      if (e.starts_with("create ")) ++opened;
      if (e.starts_with("close ")) --opened;
    }
    EXPECT_EQ(opened, 0);
  }
}

// Both ports are listed but neither has a readable name, so even the empty pattern finds nothing,
// and the "Available" list is empty.
TEST(CreateMixer, PortsWithoutReadableNamesAreSkippedEverywhere) {
  FakeSequencer seq;
  seq.ports = {{{1, 0}, std::nullopt}, {{2, 0}, std::nullopt}};
  morvane::log::ScopedCapture cap;
  Mixer mixer = morvane::audio::create_mixer("midi::1", std::make_shared<SoftwareVolume>(), seq);
  EXPECT_EQ(mixer.tag(), 0U);
  EXPECT_EQ(log_lines(cap), std::vector<std::string>{"ERROR morvane_client::player: MIDI mixer init failed, falling "
                                                     "back to software error=MIDI interface '' not found. Available: []"});
}

TEST(MidiPorts, MatchAndListText) {
  using morvane::audio::match_midi_port;
  // The result is an index into `names`. Matching is a case-insensitive substring test in list
  // order, with nullopt entries skipped: "usb" picks index 2 over 3 because 2 comes first, and ""
  // picks the first readable name, index 1.
  const std::vector<std::optional<std::string>> names = {std::nullopt, "Midi Through Port-0", "ÄUSB Keys", "usb two"};
  EXPECT_EQ(match_midi_port(names, "usb"), 2U);
  EXPECT_EQ(match_midi_port(names, "USB T"), 3U);
  EXPECT_EQ(match_midi_port(names, ""), 1U);
  EXPECT_EQ(match_midi_port(names, "port-0"), 1U);
  EXPECT_EQ(match_midi_port(names, "serial"), std::nullopt);
  EXPECT_EQ(match_midi_port({}, ""), std::nullopt);
  // An empty list still prints brackets; names are quoted and joined with ", ".
  EXPECT_EQ(morvane::audio::midi_port_list_text({}), "[]");
  EXPECT_EQ(morvane::audio::midi_port_list_text({"a"}), R"(["a"])");
  EXPECT_EQ(morvane::audio::midi_port_list_text({"a b", "c"}), R"(["a b", "c"])");
}

// ---- set_volume -----------------------------------------------------------

TEST(MidiMixer, ControlChangeBytes) {
  struct Case {
    std::string option;
    std::uint8_t percent;
    bool muted;
    std::vector<std::uint8_t> bytes;
  };
  // The data byte is linear, percent × 127 / 100 with the remainder dropped: 50 gives 63.5, sent
  // as 63 (0x3F), and 64 gives 81.28, sent as 81. Above 100 it stays at 127, and muted sends 0.
  // The status byte is 0xB0 plus the 0-based channel, so channel 16 is 0xBF and channel 10 is
  // 0xB9.
  const std::vector<Case> cases = {
      {"midi:USB:1", 50, false, {0xB0, 0x07, 0x3F}},  {"midi:USB:1", 0, false, {0xB0, 0x07, 0}},
      {"midi:USB:1", 99, false, {0xB0, 0x07, 125}},   {"midi:USB:1", 100, false, {0xB0, 0x07, 127}},
      {"midi:USB:1", 150, false, {0xB0, 0x07, 127}},  {"midi:USB:1", 255, false, {0xB0, 0x07, 127}},
      {"midi:USB:1", 80, true, {0xB0, 0x07, 0}},      {"midi:USB:16:74", 1, false, {0xBF, 0x4A, 1}},
      {"midi:USB:10:127", 64, false, {0xB9, 0x7F, 81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + std::to_string(c.percent) + (c.muted ? " muted" : ""));
    FakeSequencer seq = standard_ports();
    auto volume = std::make_shared<SoftwareVolume>();
    Mixer mixer = morvane::audio::create_mixer(c.option, volume, seq);
    ASSERT_EQ(mixer.tag(), 2U);
    mixer.set_volume(c.percent, c.muted);
    ASSERT_EQ(seq.sent.size(), 1U);
    EXPECT_EQ(seq.sent[0], c.bytes);
    // 100 and unmuted are the state a fresh SoftwareVolume starts in, so these checks show the
    // MIDI mixer wrote nothing to it.
    EXPECT_EQ(volume->percent.load(), 100);  // the software volume is not touched
    EXPECT_FALSE(volume->muted.load());
  }
}

// A send failure is logged as a warning on every call and does not change the mixer; the second
// call fails and warns the same way.
TEST(MidiMixer, SendFailureIsLogged) {
  FakeSequencer seq = standard_ports();
  seq.send_error = "cannot send the MIDI message: Broken pipe";
  Mixer mixer = morvane::audio::create_mixer("midi:USB:1", std::make_shared<SoftwareVolume>(), seq);
  morvane::log::ScopedCapture cap;
  mixer.set_volume(40, false);
  mixer.set_volume(41, false);
  EXPECT_EQ(log_lines(cap), (std::vector<std::string>{
                                "WARN morvane_client::player: MIDI send failed error=cannot send the MIDI message: Broken pipe",
                                "WARN morvane_client::player: MIDI send failed error=cannot send the MIDI message: Broken pipe"}));
}

// Takes the channel 0-based. Mute wins over any percent, including one above 100.
TEST(MidiMixer, MessageForAVolume) {
  using morvane::audio::midi_volume_message;
  EXPECT_EQ(midi_volume_message(0, 7, 50, false), (std::array<std::uint8_t, 3>{0xB0, 0x07, 0x3F}));
  EXPECT_EQ(midi_volume_message(15, 74, 100, false), (std::array<std::uint8_t, 3>{0xBF, 74, 127}));
  EXPECT_EQ(midi_volume_message(3, 1, 200, true), (std::array<std::uint8_t, 3>{0xB3, 1, 0}));
}

// The gain is (percent / 100)² stored in the shared volume, and mute forces 0. The exact EXPECT_EQ
// ties the result to that float expression, while EXPECT_FLOAT_EQ compares it with the
// hand-written value. For 150 and 255 the gain exceeds 1, yet the expected samples stay at 0.8, so
// gains above 1 leave samples unscaled.
TEST(SoftwareMixer, GainIsPercentSquaredAndMuteIsZero) {
  struct Case {
    std::uint8_t percent;
    bool muted;
    float gain;
    float sample_after;  // 0.8 through apply_software_gain
  };
  const std::vector<Case> cases = {
      {100, false, 1.0F, 0.8F},          {50, false, 0.25F, 0.8F * 0.25F}, {0, false, 0.0F, 0.0F},
      {99, false, 0.99F * 0.99F, 0.8F * (0.99F * 0.99F)}, {150, false, 2.25F, 0.8F},
      {255, false, 2.55F * 2.55F, 0.8F}, {100, true, 0.0F, 0.0F},         {50, true, 0.0F, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + (c.muted ? " muted" : ""));
    auto volume = std::make_shared<SoftwareVolume>();
    Mixer mixer = morvane::audio::create_mixer("software", volume);
    mixer.set_volume(c.percent, c.muted);
    EXPECT_EQ(volume->percent.load(), c.percent);
    EXPECT_EQ(volume->muted.load(), c.muted);
    const float p = static_cast<float>(c.percent) / 100.0F;
    EXPECT_EQ(morvane::audio::software_gain(*volume), c.muted ? 0.0F : p * p);
    EXPECT_FLOAT_EQ(morvane::audio::software_gain(*volume), c.gain);
    std::vector<float> samples = {0.8F, 0.8F, 0.8F};
    mixer.apply_software_gain(samples.data(), samples.size());
    for (const float s : samples) EXPECT_EQ(s, c.sample_after);
  }
}

// The volume is set to a muted 10 percent, which as software gain would zero the samples. The
// none, MIDI and hardware mixers must still leave samples untouched. One shared volume serves all
// of them, and the hardware mixer is built directly, so no ALSA device is needed.
TEST(SoftwareMixer, OtherMixersNeverScale) {
  FakeSequencer seq = standard_ports();
  auto volume = std::make_shared<SoftwareVolume>();
  volume->percent = 10;
  volume->muted = true;
  for (const char* option : {"none", "midi:USB:1"}) {
    SCOPED_TRACE(option);
    Mixer mixer = morvane::audio::create_mixer(option, volume, seq);
    std::vector<float> samples = {0.5F, -0.5F};
    mixer.apply_software_gain(samples.data(), samples.size());
    EXPECT_EQ(samples, (std::vector<float>{0.5F, -0.5F}));
  }
  Mixer hardware(Mixer::Hardware{volume, "Master"});
  std::vector<float> samples = {0.5F, -0.5F};
  hardware.apply_software_gain(samples.data(), samples.size());
  EXPECT_EQ(samples, (std::vector<float>{0.5F, -0.5F}));
}

TEST(HardwareMixer, VolumeValue) {
  using morvane::audio::hardware_volume_value;
  // Spans up to the full width of long long test that the arithmetic reaches both ends exactly. At
  // 50 percent, min + 0.25 × 2⁶⁴ = -2⁶³ + 2⁶² = -2⁶².
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  struct Case {
    long long min, max;
    std::uint8_t percent;
    bool muted;
    long long value;
  };
  // The offset from min is truncated towards min: 33 percent of 0..65536 is 0.1089 × 65536 =
  // 7136.97, giving 7136. With a reversed range 10..0 at 50 percent, 10 - 2.5 = 7.5, which gives
  // 8. A range of one value (5..5) gives that value at any percent.
  const std::vector<Case> cases = {
      {0, 255, 0, false, 0},       {0, 255, 50, false, 63},   {0, 255, 99, false, 249},
      {0, 255, 100, false, 255},   {0, 255, 150, false, 255}, {0, 255, 255, false, 255},
      {0, 255, 80, true, 0},       {0, 255, 80, false, 163},  {-50, 50, 50, false, -25},
      {-10239, 0, 50, false, -7680}, {-10239, 0, 0, false, -10239}, {0, 65536, 33, false, 7136},
      {5, 5, 70, false, 5},
      // Ranges as wide as the type: no overflow, the ends reached exactly.
      {kMin, kMax, 0, false, kMin},  {kMin, kMax, 100, false, kMax},  {kMin, kMax, 50, false, -(1LL << 62)},
      {kMin, kMax, 80, true, kMin},  {kMin, 0, 100, false, 0},        {0, kMax, 100, false, kMax},
      // Upside down: from min towards max, as the formula reads.
      {10, 0, 50, false, 8},         {kMax, kMin, 100, false, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hardware_volume_value(c.min, c.max, c.percent, c.muted), c.value)
        << c.min << ".." << c.max << " " << int(c.percent) << (c.muted ? " muted" : "");
  }
}

// ---- the real sequencer -------------------------------------------------

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

TEST(AlsaSequencer, OpenFailureFallsBackToSoftware) {
  // Runs only where there is no sequencer device, since the failure being checked is the open
  // failing.
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
  morvane::test::run_in_child("sequencer open failure", [] {
    snd_lib_error_set_handler(quiet_alsa);
    ::unsetenv("ALSA_CONFIG_PATH");
    auto volume = std::make_shared<SoftwareVolume>();
    morvane::log::ScopedCapture cap;
    // No backend is passed, so this goes through the real ALSA sequencer rather than the fake.
    Mixer mixer = morvane::audio::create_mixer("midi:USB:1", volume);
    EXPECT_EQ(mixer.tag(), 0U);
    EXPECT_EQ(log_lines(cap), std::vector<std::string>{"ERROR morvane_client::player: MIDI mixer init failed, "
                                                       "falling back to software error=cannot open the ALSA "
                                                       "sequencer: No such file or directory"});
    mixer.set_volume(50, false);
    // After the fallback the mixer acts on the caller's volume: 50 percent gives 0.5² = 0.25.
    EXPECT_EQ(morvane::audio::software_gain(*volume), 0.25F);
  });
}

}  // namespace
