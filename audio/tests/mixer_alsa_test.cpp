// The hardware mixer against the test ALSA control device: the control
// probe order, the warning texts, and volume and switch as written, read
// back through the device. alsa-lib reads its configuration once per
// process, so every case runs in a process of its own.
#include "morvane/audio/mixer.hpp"

#include "morvane/log.hpp"
#include "support/alsa_ctl.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using morvane::audio::Mixer;
using morvane::audio::SoftwareVolume;
using morvane::test::TestMixerControl;
using morvane::test::TestMixerDevice;

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// Keeps only the records of the player target, each rendered as "LEVEL target: message key=value",
// so lines logged under other targets never take part in the comparisons.
std::vector<std::string> log_lines(morvane::log::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.sink().records()) {
    if (r.target == std::string_view("morvane_client::player")) out.push_back(morvane::log::format_plain(r));
  }
  return out;
}

// Runs `body` in a child process with `device` selected as the ALSA mixer.
void with_device(const std::string& what, const TestMixerDevice& device, const std::function<void()>& body) {
  // The lambda captures by reference; `device` and `body` are used inside the child.
  // `device.select()` has to come before `body()` so that every mixer the body opens, and every
  // `read_control`, reaches the test device through "default".
  morvane::test::run_in_child(what, [&] {
    // Discards alsa-lib's own error printing, so cases that make alsa-lib fail on purpose (the
    // device that will not open) add nothing to stderr.
    snd_lib_error_set_handler(quiet_alsa);
    device.select();
    body();
  });
}

// What the device holds for one simple control, read through alsa-lib.
struct Readback {
  // Holds one entry for a mono control and two (left, right) otherwise, so the mono Master in
  // RangesChannelsAndNoSwitch expects `{-25}`.
  std::vector<long> volumes;   // per playback channel
  std::vector<int> switches;   // per playback channel; empty without a switch
  long min = 0, max = 0;
  friend bool operator==(const Readback&, const Readback&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Readback& r) {
    os << "{volumes";
    for (const long v : r.volumes) os << ' ' << v;
    os << ", switches";
    for (const int s : r.switches) os << ' ' << s;
    return os << ", range " << r.min << ".." << r.max << "}";
  }
};

// Opens a mixer handle of its own on "default" and closes it before returning, so each call sees
// what the device holds now and not what the Mixer under test believes. Failures use EXPECT rather
// than ASSERT; a missing control gives an empty Readback, which then fails the caller's comparison
// with the name in the message.
Readback read_control(const std::string& name) {
  Readback out;
  snd_mixer_t* h = nullptr;
  EXPECT_EQ(snd_mixer_open(&h, 0), 0);
  EXPECT_EQ(snd_mixer_attach(h, "default"), 0);
  EXPECT_EQ(snd_mixer_selem_register(h, nullptr, nullptr), 0);
  EXPECT_EQ(snd_mixer_load(h), 0);
  snd_mixer_selem_id_t* sid = nullptr;
  snd_mixer_selem_id_alloca(&sid);
  snd_mixer_selem_id_set_name(sid, name.c_str());
  snd_mixer_elem_t* elem = snd_mixer_find_selem(h, sid);
  EXPECT_NE(elem, nullptr) << name;
  if (elem != nullptr) {
    snd_mixer_selem_get_playback_volume_range(elem, &out.min, &out.max);
    const bool mono = snd_mixer_selem_is_playback_mono(elem) != 0;
    // Channels are read in the order left, right. The break after left for a mono control keeps
    // `volumes` and `switches` at one entry.
    for (const auto ch : {SND_MIXER_SCHN_FRONT_LEFT, SND_MIXER_SCHN_FRONT_RIGHT}) {
      if (mono && ch != SND_MIXER_SCHN_FRONT_LEFT) break;
      long v = 0;
      snd_mixer_selem_get_playback_volume(elem, ch, &v);
      out.volumes.push_back(v);
      // Switch values are pushed only when the control has a playback switch, which is what leaves
      // `switches` empty for `.has_switch = false`.
      if (snd_mixer_selem_has_playback_switch(elem) != 0) {
        int s = 0;
        snd_mixer_selem_get_playback_switch(elem, ch, &s);
        out.switches.push_back(s);
      }
    }
  }
  snd_mixer_close(h);
  return out;
}

// Every other case here needs the test control plugin; an empty path fails this case first and
// makes the cause plain.
TEST(HardwareMixerDevice, PluginIsBuilt) { ASSERT_FALSE(morvane::test::alsa_ctl_plugin_path().empty()); }

// ---- which control --------------------------------------------------------

struct ProbeCase {
  // Label for the case, used both in the trace and as the child process's name.
  const char* what;
  // The string passed to `create_mixer`: "hardware" probes, "hardware:NAME" names the control.
  std::string option;
  // Controls in the order they are created on the device. The expected results show the mixer
  // lists them in an order of its own: PCM then Master is listed as "Master, PCM".
  std::vector<TestMixerControl> controls;
  // When true, the device cannot be opened at all, which the warning reports as "none".
  bool fail_open;
  std::string control;
  std::vector<std::string> log;
};

TEST(HardwareMixerDevice, ProbeOrderAndWarnings) {
  const std::string P = "morvane_client::player: ";
  // Each warning case ends with this text, then the list of controls (possibly empty), then "
  // control=NAME". With no controls the list is empty, so two spaces come before "control=".
  const std::string missing = "WARN " + P + "ALSA mixer control not found — volume changes will fail. Available controls: ";
  const TestMixerControl capture_front{.name = "Front", .capture = true};
  const TestMixerControl switch_only_bass{.name = "Bass", .volume = false};
  const std::vector<ProbeCase> cases = {
      {"Master first", "hardware", {{.name = "PCM"}, {.name = "Master"}, {.name = "Digital"}}, false, "Master",
       {"INFO " + P + "Hardware mixer initialized control=Master"}},
      {"Digital before PCM", "hardware", {{.name = "Speaker"}, {.name = "PCM"}, {.name = "Digital"}}, false,
       "Digital", {"INFO " + P + "Hardware mixer initialized control=Digital"}},
      {"PCM before Speaker, whatever the mixer's order", "hardware", {{.name = "Speaker"}, {.name = "PCM"}}, false,
       "PCM", {"INFO " + P + "Hardware mixer initialized control=PCM"}},
      {"Speaker last of the names", "hardware", {{.name = "Headphone"}, {.name = "Speaker"}}, false, "Speaker",
       {"INFO " + P + "Hardware mixer initialized control=Speaker"}},
      {"then the first playback volume in the mixer's order", "hardware",
       {switch_only_bass, capture_front, {.name = "Wave"}, {.name = "Headphone"}}, false, "Headphone",
       {"INFO " + P + "Hardware mixer initialized control=Headphone"}},
      {"skipping controls without a playback volume", "hardware", {switch_only_bass, capture_front, {.name = "Wave"}},
       false, "Wave", {"INFO " + P + "Hardware mixer initialized control=Wave"}},
      {"nothing usable: Master, listed controls", "hardware", {switch_only_bass, capture_front}, false, "Master",
       {missing + "Bass, Front control=Master"}},
      {"no controls at all", "hardware", {}, false, "Master", {missing + " control=Master"}},
      {"mixer cannot be opened", "hardware", {{.name = "Master"}}, true, "Master", {missing + "none control=Master"}},
      {"named control present", "hardware:PCM", {{.name = "Master"}, {.name = "PCM"}}, false, "PCM",
       {"INFO " + P + "Hardware mixer initialized control=PCM"}},
      {"named control missing: the card's controls, invalid names skipped", "hardware:Headphone",
       {{.name = "PCM"}, {.name = "Master"}, {.name = "Bad\xFFName"}, capture_front}, false, "Headphone",
       {missing + "Master, PCM, Front control=Headphone"}},
      {"named control used unchanged", "hardware:master", {{.name = "Master"}}, false, "master",
       {missing + "Master control=master"}},
  };
  // `device` is built in the parent for each case, before `with_device`, and is selected only
  // inside the child.
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestMixerDevice device(c.controls, c.fail_open);
    with_device(c.what, device, [&] {
      auto volume = std::make_shared<SoftwareVolume>();
      // The capture starts after the device is selected, so only what `create_mixer` logs is
      // compared.
      morvane::log::ScopedCapture cap;
      Mixer mixer = morvane::audio::create_mixer(c.option, volume);
      // Tag 1 is Hardware. Every case, the failing ones included, must still give a hardware
      // mixer, and ASSERT stops the case before `std::get` could throw on another alternative.
      ASSERT_EQ(mixer.tag(), 1U);
      const auto& hw = std::get<Mixer::Hardware>(mixer.variant());
      EXPECT_EQ(hw.control, c.control);
      EXPECT_EQ(hw.volume, volume);
      EXPECT_EQ(log_lines(cap), c.log);
    });
  }
}

// Lookups are exact and case-sensitive: "master" is not found next to "Master". A capture-only
// control such as Front still counts as existing and is listed, although probing skips it. With a
// device that cannot be opened, existence is false and the list is nullopt rather than an empty
// string. The last two checks pin the fallback name and the "none" text used in the warnings
// above.
TEST(HardwareMixerDevice, ControlQueries) {
  TestMixerDevice device({{.name = "PCM"}, {.name = "Master"}, {.name = "Front", .capture = true}});
  with_device("control queries", device, [] {
    EXPECT_TRUE(morvane::audio::mixer_control_exists("Master"));
    EXPECT_TRUE(morvane::audio::mixer_control_exists("Front"));
    EXPECT_FALSE(morvane::audio::mixer_control_exists("master"));
    EXPECT_FALSE(morvane::audio::mixer_control_exists("Speaker"));
    EXPECT_EQ(morvane::audio::list_mixer_controls(), std::optional<std::string>("Master, PCM, Front"));
  });
  TestMixerDevice broken({{.name = "Master"}}, true);
  with_device("control queries without a mixer", broken, [] {
    EXPECT_FALSE(morvane::audio::mixer_control_exists("Master"));
    EXPECT_EQ(morvane::audio::list_mixer_controls(), std::nullopt);
  });
  EXPECT_EQ(morvane::audio::default_control_name(), "Master");
  EXPECT_EQ(morvane::audio::no_controls_text(), "none");
}

// ---- volume and switch ----------------------------------------------------

TEST(HardwareMixerDevice, VolumeAndSwitchAsWritten) {
  struct Step {
    std::uint8_t percent;
    bool muted;
    Readback expected;
  };
  // Steps run in order against one control, so each expectation is the state after all earlier
  // writes. Hardware values follow percent squared over 0..255: 50 gives 0.25 × 255 = 63.75, kept
  // as 63; 99 gives 0.9801 × 255 = 249.9, kept as 249.
  const std::vector<Step> steps = {
      {50, false, {{63, 63}, {1, 1}, 0, 255}},
      {80, true, {{0, 0}, {0, 0}, 0, 255}},     // mute: min, switch off
      {80, false, {{163, 163}, {1, 1}, 0, 255}},  // unmute at 80: 0.64 of the range
      {0, false, {{0, 0}, {0, 0}, 0, 255}},     // volume 0 turns the switch off
      {99, false, {{249, 249}, {1, 1}, 0, 255}},
      // Above 100 clamped to max; straight after 99, since alsa-lib would
      // silently keep the old value for one beyond the range.
      {150, false, {{255, 255}, {1, 1}, 0, 255}},
      {100, false, {{255, 255}, {1, 1}, 0, 255}},
      {255, false, {{255, 255}, {1, 1}, 0, 255}},
  };
  // Master starts at 17, a value no step writes, so a write that did not reach the device would
  // show up. PCM takes the defaults, which the final check reads as 0..255, volume 0 and switch
  // on.
  TestMixerDevice device({{.name = "Master", .min = 0, .max = 255, .init = 17}, {.name = "PCM"}});
  with_device("volume steps", device, [&] {
    auto volume = std::make_shared<SoftwareVolume>();
    // "hardware" probes, and Master wins over PCM, which is why every log line names
    // control=Master.
    Mixer mixer = morvane::audio::create_mixer("hardware", volume);
    for (const Step& s : steps) {
      SCOPED_TRACE(std::to_string(s.percent) + (s.muted ? " muted" : ""));
      morvane::log::ScopedCapture cap;
      mixer.set_volume(s.percent, s.muted);
      // Each step logs exactly one debug line with the percent and mute as requested, not as
      // written to the device.
      EXPECT_EQ(log_lines(cap), std::vector<std::string>{fmt::format(
                                    "DEBUG morvane_client::player: Hardware volume set control=Master percent={} muted={}",
                                    s.percent, s.muted)});
      EXPECT_EQ(read_control("Master"), s.expected);
      // The hardware mixer also records the requested percent and mute in the shared software
      // volume, even though, as OtherMixersNeverScale shows, it does not scale samples.
      EXPECT_EQ(volume->percent.load(), s.percent);
      EXPECT_EQ(volume->muted.load(), s.muted);
    }
    // The other control is left alone.
    EXPECT_EQ(read_control("PCM"), (Readback{{0, 0}, {1, 1}, 0, 255}));
  });
}

// Master is mono, has no switch and a range around zero; PCM is stereo with a negative range. 50
// percent on -50..50 is -50 + 0.25 × 100 = -25. Muting a control without a switch writes only the
// minimum and leaves `switches` empty. On -10239..0, 50 percent is -10239 + 2559 = -7680.
TEST(HardwareMixerDevice, RangesChannelsAndNoSwitch) {
  TestMixerDevice device({{.name = "Master", .min = -50, .max = 50, .has_switch = false, .channels = 1},
                          {.name = "PCM", .min = -10239, .max = 0, .channels = 2}});
  with_device("ranges", device, [] {
    Mixer master = morvane::audio::create_mixer("hardware", std::make_shared<SoftwareVolume>());
    master.set_volume(50, false);
    EXPECT_EQ(read_control("Master"), (Readback{{-25}, {}, -50, 50}));
    master.set_volume(30, true);
    EXPECT_EQ(read_control("Master"), (Readback{{-50}, {}, -50, 50}));

    // The named form is needed to reach PCM, since probing picks Master.
    Mixer pcm = morvane::audio::create_mixer("hardware:PCM", std::make_shared<SoftwareVolume>());
    pcm.set_volume(50, false);
    EXPECT_EQ(read_control("PCM"), (Readback{{-7680, -7680}, {1, 1}, -10239, 0}));
  });
}

TEST(HardwareMixerDevice, IndependentReaderSeesTheValue) {
  // Skips when amixer is not installed, since the check depends on its output text.
  MORVANE_REQUIRE_PROGRAM("amixer");
  TestMixerDevice device({{.name = "Master", .min = 0, .max = 255}});
  with_device("amixer", device, [&] {
    Mixer mixer = morvane::audio::create_mixer("hardware", std::make_shared<SoftwareVolume>());
    mixer.set_volume(50, false);
    // Reads back through an unrelated program. With the squared curve, 50 percent writes 63 of
    // 0..255, which amixer prints as 25% of the raw range, on both channels and with the switch
    // on.
    const auto out = morvane::test::run_command({"amixer", "-D", "default", "sget", "Master"});
    ASSERT_EQ(out.exit_code, 0) << out.errors;
    EXPECT_NE(out.output.find("Front Left: Playback 63 [25%] [on]"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("Front Right: Playback 63 [25%] [on]"), std::string::npos) << out.output;
  });
}

// A named control that does not exist still gives a hardware mixer, as ProbeOrderAndWarnings
// shows. Each `set_volume`, muted or not, then fails with the same warning, and the control that
// does exist is left unchanged.
TEST(HardwareMixerDevice, MissingControlFailsEveryChange) {
  TestMixerDevice device({{.name = "PCM"}});
  with_device("missing control", device, [] {
    Mixer mixer = morvane::audio::create_mixer("hardware:Headphone", std::make_shared<SoftwareVolume>());
    morvane::log::ScopedCapture cap;
    mixer.set_volume(50, false);
    mixer.set_volume(60, true);
    const std::string line =
        "WARN morvane_client::player: Failed to set ALSA volume control=Headphone error=ALSA control 'Headphone' not "
        "found";
    EXPECT_EQ(log_lines(cap), (std::vector<std::string>{line, line}));
    EXPECT_EQ(read_control("PCM"), (Readback{{0, 0}, {1, 1}, 0, 255}));
  });
  TestMixerDevice broken({{.name = "Master"}}, true);
  with_device("mixer gone", broken, [] {
    // Built directly rather than through `create_mixer`, so the mixer exists even though the
    // device cannot be opened, and the failure shows up at `set_volume` as an attach error.
    Mixer mixer(Mixer::Hardware{std::make_shared<SoftwareVolume>(), "Master"});
    morvane::log::ScopedCapture cap;
    mixer.set_volume(50, false);
    EXPECT_EQ(log_lines(cap), std::vector<std::string>{"WARN morvane_client::player: Failed to set ALSA volume "
                                                       "control=Master error=cannot attach the ALSA mixer to "
                                                       "'default': No such device"});
  });
}

}  // namespace
