/*
 * Builds the test control device's ALSA configuration and runs test bodies in forked children.
 * TestMixerDevice writes an asound.conf into its own temporary directory that loads the built
 * plugin as ctl_type morvane_test, makes it the default control device and points it at a state
 * file in the same directory. config_path() puts the standard alsa.conf ahead of it, and select()
 * exports that path for the calling process, which is meant to be a child of run_in_child(). The
 * child's exit status carries its gtest result back to the parent.
 */
#include "support/alsa_ctl.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace morvane::test {

std::string alsa_ctl_plugin_path() {
#ifdef MORVANE_TEST_CTL_PLUGIN
  return MORVANE_TEST_CTL_PLUGIN;
#else
  return {};
#endif
}

std::string alsa_config_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Control bytes, non-ASCII bytes, both quote characters and the backslash become three-digit
    // octal escapes, so a newline (byte 10) is written as \012.
    if (byte < 0x20 || byte >= 0x7F || ch == '"' || ch == '\\' || ch == '\'') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", byte);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TestMixerDevice::TestMixerDevice(std::vector<TestMixerControl> controls, bool fail_open)
    : conf_(dir_ / "asound.conf"), state_(dir_ / "mixer.state") {
  std::ofstream conf(conf_);
  conf << "ctl_type.morvane_test { lib " << alsa_config_string(alsa_ctl_plugin_path()) << " }\n";
  conf << "ctl.!default {\n  type morvane_test\n  state " << alsa_config_string(state_.string()) << "\n";
  conf << "  fail_open " << (fail_open ? 1 : 0) << "\n  controls {\n";
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const TestMixerControl& c = controls[i];
    conf << "    " << i << " { name " << alsa_config_string(c.name) << " min " << c.min << " max " << c.max << " volume "
         << (c.volume ? 1 : 0) << " switch " << (c.has_switch ? 1 : 0) << " capture " << (c.capture ? 1 : 0)
         << " channels " << c.channels << " init " << c.init << " }\n";
  }
  conf << "  }\n}\n";
}

std::string TestMixerDevice::config_path() const { return "/usr/share/alsa/alsa.conf:" + conf_.string(); }

void TestMixerDevice::select() const { ::setenv("ALSA_CONFIG_PATH", config_path().c_str(), 1); }

void run_in_child(const std::string& what, const std::function<void()>& body, int timeout_s) {
  // Flushed before the fork so that output still buffered is not written twice, once by each
  // process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // At the deadline the child is killed and reaped so that no zombie is left, and only the
    // timeout is reported.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << what << ": timed out after " << timeout_s << " s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": failed in its own process (status "
                                                              << status << ")";
}

}  // namespace morvane::test
