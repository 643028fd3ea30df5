// The test ALSA control device (tests/support/alsa_ctl/test_ctl.c) and a way
// to run a test body in a process of its own.
//
// alsa-lib reads its configuration once per process, so every test that
// selects a device configuration runs its body with run_in_child(): the
// child sets ALSA_CONFIG_PATH, does its checks with the usual gtest macros
// and reports back through its exit status.
#pragma once

#include "support/process.hpp"

#include <functional>
#include <string>
#include <vector>

namespace morvane::test {

// One simple mixer control of the test device.
struct TestMixerControl {
  std::string name;             // simple control name, e.g. "Master"
  long min = 0;                 // volume range
  long max = 255;
  bool volume = true;           // has a volume element
  bool has_switch = true;       // has a switch element
  bool capture = false;         // capture instead of playback elements
  int channels = 2;
  long init = 0;                // initial volume
};

// A text as an ALSA configuration string: quoted, with the bytes outside
// printable ASCII (and the quotes and backslash) written as octal escapes.
std::string alsa_config_string(const std::string& text);

// The absolute path of the built plugin; empty when the build has none.
std::string alsa_ctl_plugin_path();

// An ALSA configuration whose control device "default" is the test device
// with the given controls (or one whose every open fails), kept in a fresh
// temporary directory.
class TestMixerDevice {
 public:
  explicit TestMixerDevice(std::vector<TestMixerControl> controls, bool fail_open = false);
  // "/usr/share/alsa/alsa.conf:<this configuration>".
  [[nodiscard]] std::string config_path() const;
  // Sets ALSA_CONFIG_PATH for this process (call it in a child process).
  void select() const;
  [[nodiscard]] const std::filesystem::path& state_path() const { return state_; }

 private:
  TempDir dir_;
  std::filesystem::path conf_;
  std::filesystem::path state_;
};

// Runs `body` in a forked child and expects it to end without a gtest
// failure within `timeout_s` seconds. The child's failures are printed by
// the child; the parent adds one failure naming `what`.
void run_in_child(const std::string& what, const std::function<void()>& body, int timeout_s = 60);

}  // namespace morvane::test
