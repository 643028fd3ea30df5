#include "morvane/app/settings.hpp"

#include "morvane/app/default_psk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::app {
namespace {

Cli with_url(std::optional<std::string> url) {
  Cli cli;
  cli.url = std::move(url);
  return cli;
}

TEST(SettingsFromCli, ServerUrls) {
  struct Case {
    std::optional<std::string> url;
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> auth_param;  // Basic
  };
  const std::vector<Case> cases = {
      {std::nullopt, "tcp", "", 1704, std::nullopt},
      {"tcp://", "tcp", "", 1704, std::nullopt},
      {"tcp://server", "tcp", "server", 1704, std::nullopt},
      {"ws://server", "ws", "server", 1780, std::nullopt},
      {"wss://server", "wss", "server", 1788, std::nullopt},
      {"tcp://192.0.2.1:1705", "tcp", "192.0.2.1", 1705, std::nullopt},
      {"ws://server:0", "ws", "server", 0, std::nullopt},
      {"tcp://server:+80", "tcp", "server", 80, std::nullopt},
      {"tcp://server:65535", "tcp", "server", 65535, std::nullopt},
      {"tcp://:1800", "tcp", "", 1800, std::nullopt},
      {"tcp://[fe80::1]:1704", "tcp", "[fe80::1]", 1704, std::nullopt},
      {"tcp://[::1]:9", "tcp", "[::1]", 9, std::nullopt},
      {"tcp://a:b:1704", "tcp", "a:b", 1704, std::nullopt},
      // Credentials: everything before the first '@'; the password keeps
      // its own ':' (and may hold '@' only after the first one is taken).
      {"tcp://user:pass@server", "tcp", "server", 1704, "dXNlcjpwYXNz"},
      {"tcp://user:pa:ss@server:1705", "tcp", "server", 1705, "dXNlcjpwYTpzcw=="},
      {"tcp://user@server", "tcp", "server", 1704, std::nullopt},
      {"tcp://:@server", "tcp", "server", 1704, "Og=="},
      {"tcp://u:p@h@x:1", "tcp", "h@x", 1, "dTpw"},
      {"tcp://user:pass@", "tcp", "", 1704, "dXNlcjpwYXNz"},
  };
  for (const auto& c : cases) {
    auto settings = settings_from_cli(with_url(c.url));
    const std::string label = c.url.value_or("(none)");
    ASSERT_TRUE(settings.has_value()) << label << ": " << settings.error().report();
    EXPECT_EQ(settings->server.scheme, c.scheme) << label;
    EXPECT_EQ(settings->server.host, c.host) << label;
    EXPECT_EQ(settings->server.port, c.port) << label;
    if (c.auth_param) {
      ASSERT_TRUE(settings->server.auth) << label;
      EXPECT_EQ(settings->server.auth->scheme, "Basic") << label;
      EXPECT_EQ(settings->server.auth->param, *c.auth_param) << label;
    } else {
      EXPECT_FALSE(settings->server.auth) << label;
    }
  }
}

TEST(SettingsFromCli, LongCredentialsHaveNoLineBreak) {
  const std::string user(40, 'u');
  const std::string password(40, 'p');
  auto settings = settings_from_cli(with_url("tcp://" + user + ":" + password + "@server"));
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(settings->server.auth);
  const std::string& param = settings->server.auth->param;
  // 108 characters in one piece (Python's base64.b64encode gives the same).
  EXPECT_EQ(param,
            "dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dTpwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw");
  // Every length of padding, against known values.
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\0\xff\xfe", 3)), "AP/+");
}

TEST(SettingsFromCli, ErrorsWithTheirCauses) {
  struct Case {
    Cli cli;
    std::string report;
  };
  auto cli_with = [](auto change) {
    Cli cli;
    change(cli);
    return cli;
  };
  const std::vector<Case> cases = {
      {with_url("server:1704"), "Error: missing scheme separator '://'\n"},
      {with_url("TCP://server"), "Error: unsupported scheme: TCP (expected tcp, ws, or wss)\n"},
      {with_url("http://server"), "Error: unsupported scheme: http (expected tcp, ws, or wss)\n"},
      {with_url("://server"), "Error: unsupported scheme:  (expected tcp, ws, or wss)\n"},
      {with_url("tcp://server:"),
       "Error: invalid port: \n\nCaused by:\n    cannot parse integer from empty string\n"},
      {with_url("tcp://server:65536"),
       "Error: invalid port: 65536\n\nCaused by:\n    number too large to fit in target type\n"},
      {with_url("tcp://server:99999"),
       "Error: invalid port: 99999\n\nCaused by:\n    number too large to fit in target type\n"},
      {with_url("tcp://server:1704/path"),
       "Error: invalid port: 1704/path\n\nCaused by:\n    invalid digit found in string\n"},
      {with_url("tcp://server:-1"), "Error: invalid port: -1\n\nCaused by:\n    invalid digit found in string\n"},
      {with_url("tcp://[fe80::1]"), "Error: invalid port: 1]\n\nCaused by:\n    invalid digit found in string\n"},
      {cli_with([](Cli& c) { c.sampleformat = "48000:16"; }),
       "Error: invalid sample format: 48000:16\n\nCaused by:\n"
       "    sample format must be <rate>:<bits>:<channels>, got 48000:16\n"},
      {cli_with([](Cli& c) { c.mixer = "?"; }), "Error: unknown mixer mode: ?\n"},
      {cli_with([](Cli& c) { c.mixer = ""; }), "Error: unknown mixer mode: \n"},
      {cli_with([](Cli& c) { c.mixer = "Software"; }), "Error: unknown mixer mode: Software\n"},
      {cli_with([](Cli& c) { c.mixer = ":Master"; }), "Error: unknown mixer mode: \n"},
      // Only the first failing step is reported: URL, then sample format, then mixer.
      {cli_with([](Cli& c) {
         c.url = "udp://x";
         c.sampleformat = "bad";
         c.mixer = "?";
       }),
       "Error: unsupported scheme: udp (expected tcp, ws, or wss)\n"},
      {cli_with([](Cli& c) {
         c.sampleformat = "1:2";
         c.mixer = "?";
       }),
       "Error: invalid sample format: 1:2\n\nCaused by:\n    sample format must be <rate>:<bits>:<channels>, got 1:2\n"},
  };
  for (const auto& c : cases) {
    auto settings = settings_from_cli(c.cli);
    ASSERT_FALSE(settings.has_value()) << c.report;
    EXPECT_EQ(settings.error().report(), c.report);
  }
  // A sample-format field that is not a number: the chain has its parse error.
  Cli bad_number;
  bad_number.sampleformat = "48000:x:2";
  auto settings = settings_from_cli(bad_number);
  ASSERT_FALSE(settings.has_value());
  const auto chain = settings.error().chain();
  ASSERT_GE(chain.size(), 2U);
  EXPECT_EQ(chain[0], "invalid sample format: 48000:x:2");
}

TEST(SettingsFromCli, MixerPlayerAndSampleFormat) {
  struct Case {
    std::string mixer;
    MixerMode mode;
    std::string parameter;
  };
  const std::vector<Case> cases = {
      {"software", MixerMode::Software, ""},
      {"hardware:Master", MixerMode::Hardware, "Master"},
      {"hardware:", MixerMode::Hardware, ""},
      {"script", MixerMode::Script, ""},
      {"script:/usr/bin/vol", MixerMode::Script, "/usr/bin/vol"},
      {"none", MixerMode::None, ""},
      {"midi", MixerMode::None, ""},
      {"midi:interface:ch[:cc]", MixerMode::None, "interface:ch[:cc]"},
      {"midi:Port 1:0:7", MixerMode::None, "Port 1:0:7"},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.mixer = c.mixer;
    auto settings = settings_from_cli(cli);
    ASSERT_TRUE(settings.has_value()) << c.mixer;
    EXPECT_EQ(settings->player.mixer_mode, c.mode) << c.mixer;
    EXPECT_EQ(settings->player.mixer_parameter, c.parameter) << c.mixer;
  }

  struct PlayerCase {
    std::string player;
    std::string name;
    std::string parameter;
  };
  for (const auto& c : std::vector<PlayerCase>{{"", "", ""},
                                               {"null", "null", ""},
                                               {"alsa:buffer=100", "alsa", "buffer=100"},
                                               {"alsa:a:b", "alsa", "a:b"},
                                               {":x", "", "x"}}) {
    Cli cli;
    cli.player = c.player;
    auto settings = settings_from_cli(cli);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->player.player_name, c.name) << c.player;
    EXPECT_EQ(settings->player.player_parameter, c.parameter) << c.player;
  }

  Cli cli;
  cli.sampleformat = "48000:16:*";
  auto settings = settings_from_cli(cli);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->player.resample, (protocol::SampleFormat{48000, 16, 0}));
  auto plain = settings_from_cli(Cli{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->player.resample, (protocol::SampleFormat{0, 0, 0}));
}

TEST(SettingsFromCli, CopiesTheRestAndGroupsTheDaemonOptions) {
  Cli cli;
  cli.soundcard = "hw:1,0";
  cli.latency = -20;
  cli.instance = 3;
  cli.host_id = "kitchen";
  cli.logsink = "file:/x";
  cli.logfilter = "player:debug";
  cli.certificate = "c.pem";
  cli.certificate_key = "k.pem";
  cli.key_password = "pw";
  cli.server_certificate = std::optional<std::string>{};
  cli.user = "audio";
  auto settings = settings_from_cli(cli);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->player.pcm_device.name, "hw:1,0");
  EXPECT_EQ(settings->player.pcm_device.description, "");
  EXPECT_EQ(settings->player.pcm_device.idx, -1);
  EXPECT_EQ(settings->player.latency, -20);
  EXPECT_EQ(settings->instance, 3U);
  EXPECT_EQ(settings->host_id, "kitchen");
  EXPECT_EQ(settings->logsink, "file:/x");
  EXPECT_EQ(settings->logfilter, "player:debug");
  EXPECT_EQ(settings->server.certificate, "c.pem");
  EXPECT_EQ(settings->server.certificate_key, "k.pem");
  EXPECT_EQ(settings->server.key_password, "pw");
  EXPECT_EQ(settings->server.server_certificate, "");  // given without a value: the default certificates
  EXPECT_FALSE(settings->daemon);                      // --user without --daemon is dropped

  EXPECT_EQ(settings_from_cli(Cli{})->host_id, "");
  EXPECT_FALSE(settings_from_cli(Cli{})->server.server_certificate);

  struct DaemonCase {
    std::optional<std::int32_t> value;
    std::int32_t priority;
  };
  for (const auto& c : std::vector<DaemonCase>{{std::nullopt, DEFAULT_DAEMON_PRIORITY}, {5, 5}, {-50, -50}}) {
    Cli daemon;
    daemon.daemon = c.value;
    daemon.user = "audio:audio";
    auto s = settings_from_cli(daemon);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->daemon);
    EXPECT_EQ(s->daemon->priority, c.priority);  // clamped only when it is set
    EXPECT_EQ(s->daemon->user, "audio:audio");
  }
  EXPECT_EQ(DEFAULT_DAEMON_PRIORITY, -3);
}

TEST(DefaultPsk, IsTheBuildSetting) {
  // The factory value unless the build was configured with another one.
  const std::string psk = default_psk();
  EXPECT_EQ(psk, MORVANE_TEST_DEFAULT_PSK);
  for (char c : psk) {
    EXPECT_TRUE(c >= ' ' && c <= '~' && c != '"' && c != '\\');
  }
}

}  // namespace
}  // namespace morvane::app
