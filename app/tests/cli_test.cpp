/*
 * Tests command-line parsing: parse_cli takes an argument list whose first entry is the program
 * path. It returns either a filled Cli or a CliExit carrying an exit status plus the texts meant
 * for standard output and standard error. The helpers below put a program path in front and sort
 * the outcomes into three kinds: accepted (parsed), refused with status 2 (refusal), and ended
 * with status 0 for help and version. Table-driven cases cover defaults, the forms a value may
 * take, integer ranges, error texts and the layout of both helps. The last test forks a child to
 * check that Cli::parse ends the process itself.
 */
#include "morvane/app/cli.hpp"

#include "support/running_process.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Puts a program path in front, where argv[0] would be, so each case lists only the arguments the
// user typed.
std::expected<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/morvane-client");
  return parse_cli(args);
}

// On a refusal this records a failure carrying the parser's error text, yet still returns a
// default Cli, so the caller's field checks run instead of dereferencing an empty expected.
Cli parsed(std::vector<std::string> args) {
  auto result = parse(args);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().err);
  return result ? std::move(*result) : Cli{};
}

// A command line refused as an error (status 2, nothing on standard
// output); gives the text for standard error.
std::string refusal(const std::vector<std::string>& args) {
  // An accepted command line gives an empty string here, so the caller's substring checks on the
  // text fail as well and name the case.
  auto result = parse(args);
  const std::string label = testing::PrintToString(args);
  if (result.has_value()) {
    ADD_FAILURE() << label << " was accepted";
    return {};
  }
  EXPECT_EQ(result.error().status, 2) << label;
  EXPECT_EQ(result.error().out, "") << label;
  return result.error().err;
}

// The defaults for a bare invocation are instance 1, latency 0, soundcard "default", mixer
// "software", logsink "stdout" and logfilter "*:info". Every optional field stays empty and player
// is an empty string.
TEST(Cli, NoArgumentsGiveTheDefaults) {
  const Cli cli = parsed({});
  EXPECT_FALSE(cli.url);
  EXPECT_EQ(cli.instance, 1U);
  EXPECT_FALSE(cli.host_id);
  EXPECT_FALSE(cli.certificate);
  EXPECT_FALSE(cli.certificate_key);
  EXPECT_FALSE(cli.key_password);
  EXPECT_FALSE(cli.server_certificate);
  EXPECT_FALSE(cli.list);
  EXPECT_FALSE(cli.test_tone);
  EXPECT_EQ(cli.soundcard, "default");
  EXPECT_EQ(cli.latency, 0);
  EXPECT_FALSE(cli.sampleformat);
  EXPECT_EQ(cli.player, "");
  EXPECT_EQ(cli.mixer, "software");
  EXPECT_FALSE(cli.daemon);
  EXPECT_FALSE(cli.user);
  EXPECT_EQ(cli.logsink, "stdout");
  EXPECT_EQ(cli.logfilter, "*:info");
  EXPECT_FALSE(cli.encryption_psk);
  // The text forms of the two numeric defaults must agree with the numbers checked above.
  EXPECT_EQ(default_instance_text(), "1");
  EXPECT_EQ(default_latency_text(), "0");
}

// Each option is given once, mostly in its separate-value form. "-d 5" shows that daemon takes the
// following word as its value when that word is a number.
TEST(Cli, EveryOptionStoresItsValue) {
  const Cli cli = parsed({"tcp://192.0.2.7:1705", "-i", "7", "--hostID", "kitchen", "--cert", "c.pem", "--cert-key",
                          "k.pem", "--key-password", "pw", "--server-cert", "ca.pem", "-l", "--test-tone", "-s", "hw:1",
                          "--latency", "25", "--sampleformat", "48000:16:2", "--player", "alsa:buffer=100", "--mixer",
                          "hardware:Master", "-d", "5", "--user", "audio:audio", "--logsink", "stderr", "--logfilter",
                          "player:debug", "--encryption-psk", "secret"});
  EXPECT_EQ(cli.url, "tcp://192.0.2.7:1705");
  EXPECT_EQ(cli.instance, 7U);
  EXPECT_EQ(cli.host_id, "kitchen");
  EXPECT_EQ(cli.certificate, "c.pem");
  EXPECT_EQ(cli.certificate_key, "k.pem");
  EXPECT_EQ(cli.key_password, "pw");
  // server_certificate is an optional holding an optional, so the outer level is asserted before
  // its inner value is compared.
  ASSERT_TRUE(cli.server_certificate);
  EXPECT_EQ(*cli.server_certificate, "ca.pem");
  EXPECT_TRUE(cli.list);
  EXPECT_TRUE(cli.test_tone);
  EXPECT_EQ(cli.soundcard, "hw:1");
  EXPECT_EQ(cli.latency, 25);
  EXPECT_EQ(cli.sampleformat, "48000:16:2");
  EXPECT_EQ(cli.player, "alsa:buffer=100");
  EXPECT_EQ(cli.mixer, "hardware:Master");
  ASSERT_TRUE(cli.daemon);
  EXPECT_EQ(*cli.daemon, 5);
  EXPECT_EQ(cli.user, "audio:audio");
  EXPECT_EQ(cli.logsink, "stderr");
  EXPECT_EQ(cli.logfilter, "player:debug");
  EXPECT_EQ(cli.encryption_psk, "secret");
}

// Options whose value is optional: absent, given without a value, given
// with one (also an empty one, which is not "without a value").
TEST(Cli, OptionalValuesKeepThreeStates) {
  using Daemon = std::optional<std::optional<std::int32_t>>;
  using Cert = std::optional<std::optional<std::string>>;
  // For daemon and server_certificate, an empty outer optional means the option was absent, and a
  // set outer optional with an empty inner one means it was given without a value.
  struct Case {
    std::vector<std::string> args;
    Daemon daemon;
    Cert server_certificate;
    std::optional<std::string> url;
  };
  // "-d" followed by "-l", or the bundle "-ld" that ends in d, takes no value because the next
  // word is an option. "-d5", "-d=5" and "-d-5" attach the value, so a negative daemon value works
  // only when attached. "--server-cert=" stores an empty string, which differs from no value.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{"-d"}, Daemon{std::in_place}, std::nullopt, std::nullopt},
      {{"--daemon"}, Daemon{std::in_place}, std::nullopt, std::nullopt},
      {{"-d", "5"}, Daemon{5}, std::nullopt, std::nullopt},
      {{"-d5"}, Daemon{5}, std::nullopt, std::nullopt},
      {{"-d=5"}, Daemon{5}, std::nullopt, std::nullopt},
      {{"--daemon=-5"}, Daemon{-5}, std::nullopt, std::nullopt},
      {{"-d-5"}, Daemon{-5}, std::nullopt, std::nullopt},
      {{"-d", "-l"}, Daemon{std::in_place}, std::nullopt, std::nullopt},
      {{"-ld"}, Daemon{std::in_place}, std::nullopt, std::nullopt},
      {{"-d", "--", "tcp://h"}, Daemon{std::in_place}, std::nullopt, "tcp://h"},
      {{"--server-cert"}, std::nullopt, Cert{std::in_place}, std::nullopt},
      {{"--server-cert", "ca.pem"}, std::nullopt, Cert{"ca.pem"}, std::nullopt},
      {{"--server-cert="}, std::nullopt, Cert{""}, std::nullopt},
      {{"--server-cert", "--list"}, std::nullopt, Cert{std::in_place}, std::nullopt},
      {{"tcp://h", "--server-cert"}, std::nullopt, Cert{std::in_place}, "tcp://h"},
  };
  // Each case checks all three fields, so an option that wrongly swallows the URL shows up as
  // well.
  for (const auto& c : cases) {
    const Cli cli = parsed(c.args);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(cli.daemon, c.daemon) << label;
    EXPECT_EQ(cli.server_certificate, c.server_certificate) << label;
    EXPECT_EQ(cli.url, c.url) << label;
  }
}

// Leading zeros ("017" gives 17, "0017" gives 17) and a leading '+' are accepted. Instance spans
// the full unsigned 32-bit range 0..4294967295 and latency the full signed 32-bit range. Where
// only one option is given, the other keeps its default (instance 1, latency 0).
TEST(Cli, IntegersAreStrictDecimalWithRangeChecks) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t instance;
    std::int32_t latency;
  };
  const std::vector<Case> cases = {
      {{"-i", "017"}, 17, 0},
      {{"--instance=+3"}, 3, 0},
      {{"-i", "0"}, 0, 0},
      {{"-i", "4294967295"}, 4294967295U, 0},
      {{"-i4294967295"}, 4294967295U, 0},
      {{"--latency", "2147483647"}, 1, 2147483647},
      {{"--latency=-2147483648"}, 1, -2147483648},
      {{"--latency=-5"}, 1, -5},
      {{"--latency", "0017"}, 1, 17},
  };
  for (const auto& c : cases) {
    const Cli cli = parsed(c.args);
    EXPECT_EQ(cli.instance, c.instance) << testing::PrintToString(c.args);
    EXPECT_EQ(cli.latency, c.latency) << testing::PrintToString(c.args);
  }
}

// Every command-line error: status 2, nothing on standard output, the
// parser's text on standard error.
TEST(Cli, ErrorsExitWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Hex, a leading space and an exponent all count as invalid digits. 4294967296 is one past the
  // instance maximum, so it is too large. "-1" for the unsigned instance is an invalid digit
  // rather than too small. A separate "--latency -5" reads "-5" as an option, so latency lacks a
  // value, although "--latency=-5" is accepted above. For a repeated option or a second URL, only
  // the name or value it must mention is checked. In "-lx" only "-x" is named. Option names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {{"-i", "0x10"}, "invalid value '0x10' for '--instance <INSTANCE>': invalid digit found in string"},
      {{"-i", "4294967296"}, "invalid value '4294967296' for '--instance <INSTANCE>': number too large to fit in target type"},
      {{"-i=-1"}, "invalid value '-1' for '--instance <INSTANCE>': invalid digit found in string"},
      {{"--instance="}, "invalid value '' for '--instance <INSTANCE>': cannot parse integer from empty string"},
      {{"-i", " 1"}, "invalid value ' 1' for '--instance <INSTANCE>': invalid digit found in string"},
      {{"-i", "1e3"}, "invalid value '1e3' for '--instance <INSTANCE>': invalid digit found in string"},
      {{"--latency", "2147483648"}, "invalid value '2147483648' for '--latency <LATENCY>': number too large to fit in target type"},
      {{"--latency=-2147483649"}, "invalid value '-2147483649' for '--latency <LATENCY>': number too small to fit in target type"},
      {{"--latency=+"}, "invalid value '+' for '--latency <LATENCY>': invalid digit found in string"},
      {{"-d", "x"}, "invalid value 'x' for '--daemon <DAEMON>': invalid digit found in string"},
      {{"--daemon="}, "invalid value '' for '--daemon <DAEMON>': cannot parse integer from empty string"},
      {{"-d", "2147483648"}, "invalid value '2147483648' for '--daemon <DAEMON>': number too large to fit in target type"},
      {{"--latency", "-5"}, "a value is required for '--latency <LATENCY>' but none was supplied"},
      {{"-s", "-x"}, "a value is required for '--soundcard <SOUNDCARD>' but none was supplied"},
      {{"--mixer"}, "a value is required for '--mixer <MIXER>' but none was supplied"},
      {{"-ls"}, "a value is required for '--soundcard <SOUNDCARD>' but none was supplied"},
      {{"-d", "-5"}, "unexpected argument '-5' found"},
      {{"-5"}, "unexpected argument '-5' found"},
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"--bogus=1"}, "unexpected argument '--bogus=1' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"-lx"}, "unexpected argument '-x' found"},
      {{"--list=1"}, "unexpected value '1' for '--list' found; no more were expected"},
      {{"--test-tone=true"}, "unexpected value 'true' for '--test-tone' found; no more were expected"},
      {{"--help=1"}, "unexpected value '1' for '--help' found; no more were expected"},
      {{"--latency", "1", "--latency", "2"}, "--latency"},
      {{"-l", "--list"}, "--list"},
      {{"tcp://a", "tcp://b"}, "tcp://b"},
      {{"--LIST"}, "unexpected argument '--LIST' found"},
  };
  // Every error text must also carry the pointer to "--help", beside the case's own text.
  for (const auto& c : cases) {
    const std::string err = refusal(c.args);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_THAT(err, HasSubstr(c.text)) << label;
    EXPECT_THAT(err, HasSubstr("--help")) << label;
  }
}

// Positional arguments after the URL are refused by naming exactly those
// the user wrote, in the order written; nothing the parser added itself.
TEST(Cli, ExtraPositionalArgumentsAreNamedAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line of the error text
  };
  // The wording changes from singular to plural with the count. After "--", "-b" is positional,
  // and a second "--" counts as an argument. In the last case the options placed between
  // positionals are still parsed, and only b and c are named.
  const std::vector<Case> cases = {
      {{"tcp://a", "b"}, "error: The following argument was not expected: b"},
      {{"a", "b", "c"}, "error: The following arguments were not expected: b c"},
      {{"--", "a", "-b"}, "error: The following argument was not expected: -b"},
      {{"a", "--", "b"}, "error: The following argument was not expected: b"},
      {{"a", "--", "--"}, "error: The following argument was not expected: --"},
      {{"--latency=5", "a", "-l", "b", "--mixer", "none", "c"},
       "error: The following arguments were not expected: b c"},
  };
  for (const auto& c : cases) {
    // The whole error text is fixed: the error line, a blank line, the usage line, a blank line,
    // then the hint.
    EXPECT_EQ(refusal(c.args),
              c.line + "\n\nUsage: morvane-client [OPTIONS] [url]\n\nFor more information, try '--help'.\n")
        << testing::PrintToString(c.args);
  }
  // A help request still wins over arguments left over.
  auto help = parse({"a", "b", "-h"});
  // Extra positionals do not stop help: the exit is status 0 with the usage text on standard
  // output.
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_THAT(help.error().out, HasSubstr("Usage"));
}

TEST(Cli, ShortAndLongHelpDiffer) {
  auto short_help = parse({"-h"});
  auto long_help = parse({"--help"});
  ASSERT_FALSE(short_help.has_value());
  ASSERT_FALSE(long_help.has_value());
  // Both exits give status 0, put their text only on standard output and leave standard error
  // empty.
  for (const CliExit* exit : {&short_help.error(), &long_help.error()}) {
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->err, "");
    const std::string& text = exit->out;
    // The about text, every option with its help, the after-help lines.
    EXPECT_THAT(text, HasSubstr("Morvane multiroom audio client"));
    EXPECT_THAT(text, HasSubstr("Usage: morvane-client [OPTIONS] [url]\n"));
    // Every fragment must appear in both the short and the long help.
    for (const char* expected : {
             "Corvserver URL: `<tcp|ws|wss>://<host>[:<port>]`",
             "-i,--instance INSTANCE", "Instance id when running multiple instances on the same host",
             "--hostID HOST_ID", "Unique host id (default: MAC address)",
             "--cert CERTIFICATE", "Client certificate file (PEM format)",
             "--cert-key CERTIFICATE_KEY", "Client private key file (PEM format)",
             "--key-password KEY_PASSWORD", "Key password (for encrypted private key)",
             "--server-cert SERVER_CERTIFICATE",
             "Verify server with CA certificate (PEM format). Use without value for default certificates",
             "-l,--list", "List PCM devices",
             "--test-tone", "Play a test tone and exit (verifies audio output works)",
             "-s,--soundcard SOUNDCARD", "PCM device index or name",
             "--latency LATENCY", "Additional latency of the audio device (ms)",
             "--sampleformat SAMPLEFORMAT", "Resample to `<rate>:<bits>:<channels>`",
             "--player PLAYER", "Audio player backend and optional parameters: `<name>[:<params>|?]`",
             "--mixer MIXER", "Mixer mode: `software|hardware|midi|none|?[:<params>]`",
             "-d,--daemon DAEMON", "Daemonize, optional process priority [-20..19]",
             "--user USER", "The `user[:group]` to run corvclient as when daemonized",
             "--logsink LOGSINK", "Log sink: null|system|stdout|stderr|file:`<path>`",
             "--logfilter LOGFILTER", "Log filter: `<tag>:<level>[,<tag>:<level>]*`",
             "--encryption-psk ENCRYPTION_PSK", "Pre-shared key for f32lz4e decryption (default: built-in key)",
             "-V,--version",
             "With 'url' = <tcp|ws|wss>://<corvserver host or IP or mDNS service name>[:port]\n"
             "For example: '",
             "\nIf 'url' is not configured, morvane-client defaults to 'tcp://_morvane._tcp'",
         }) {
      EXPECT_THAT(text, HasSubstr(expected));
    }
    // The defaults are shown beside their options; the built-in key is not.
    EXPECT_THAT(text, HasSubstr("--mixer MIXER=software "));
    EXPECT_THAT(text, HasSubstr("--logfilter LOGFILTER=*:info\n"));
    EXPECT_THAT(text, Not(HasSubstr("quernbol")));
  }
  const std::string examples =
      "Examples: --mixer software (default, PCM amplitude scaling) --mixer hardware:Master (ALSA control, Linux "
      "only) --mixer midi:interface:ch[:cc] (MIDI CC, default CC7) --mixer none";
  // Pins the combined size of the mixer's help line, its blank line and the examples at 233
  // characters.
  EXPECT_EQ(std::string("Mixer mode: `software|hardware|midi|none|?[:<params>]`\n\n").size() + examples.size(), 233U);
  const std::string& short_text = short_help.error().out;
  const std::string& long_text = long_help.error().out;
  EXPECT_THAT(long_text, HasSubstr(examples));
  // Each example only in the long help (the option's own line names
  // "software" in both, so the examples are looked for with their notes).
  for (const char* example : {"--mixer software (default, PCM amplitude scaling)",
                              "--mixer hardware:Master (ALSA control, Linux only)",
                              "--mixer midi:interface:ch[:cc] (MIDI CC, default CC7)", "--mixer none", "Examples:"}) {
    EXPECT_THAT(long_text, HasSubstr(example));
    EXPECT_THAT(short_text, Not(HasSubstr(example)));
  }
  // Only the short help goes straight from the mixer's line to the next option.
  const std::string mixer_then_daemon = "Mixer mode: `software|hardware|midi|none|?[:<params>]`\n  -d,--daemon DAEMON";
  EXPECT_THAT(short_text, HasSubstr(mixer_then_daemon));
  EXPECT_THAT(long_text, Not(HasSubstr(mixer_then_daemon)));
  // Apart from the examples block, the two helps are the same text.
  std::string long_without_examples = long_text;
  // In the long help the examples follow a newline, a line of 30 spaces, and another newline with
  // 30 spaces of indent. Removing exactly that block must leave the short help unchanged.
  const std::string block = "\n" + std::string(30, ' ') + "\n" + std::string(30, ' ') + examples;
  const auto at = long_without_examples.find(block);
  ASSERT_NE(at, std::string::npos);
  long_without_examples.erase(at, block.size());
  EXPECT_EQ(long_without_examples, short_text);
}

// "-V" wins even when other options come before it, and prints one line with status 0.
TEST(Cli, VersionAndHelpWinOverOtherOptions) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"-l", "-V"}}) {
    auto result = parse(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().out, "morvane-client 0.27.0\n");
    EXPECT_EQ(result.error().err, "");
  }
  // "-h" wins even between a valued option and a URL.
  auto help = parse({"--latency", "5", "-h", "tcp://h"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_THAT(help.error().out, HasSubstr("Usage"));
}

TEST(Cli, ValuesAreTakenAsGiven) {
  // A value may contain '=' and ':'; a lone "-" is a positional URL; after
  // "--" a URL may begin with '-'.
  EXPECT_EQ(parsed({"--mixer=midi:a=b:c"}).mixer, "midi:a=b:c");
  EXPECT_EQ(parsed({"-s=hw:0"}).soundcard, "hw:0");
  EXPECT_EQ(parsed({"-shw:0"}).soundcard, "hw:0");
  EXPECT_EQ(parsed({"--player", ""}).player, "");
  EXPECT_EQ(parsed({"--logsink="}).logsink, "");
  EXPECT_EQ(parsed({"--encryption-psk="}).encryption_psk, "");
  // A lone "-" is not treated as an option, so it becomes the URL.
  EXPECT_EQ(parsed({"-"}).url, "-");
  EXPECT_EQ(parsed({"--", "-odd"}).url, "-odd");
  EXPECT_EQ(parsed({"--user", "a b"}).user, "a b");
  // Bytes that are not valid UTF-8 pass through unchanged.
  EXPECT_EQ(parsed({"--hostID", "\xff\xfe"}).host_id, "\xff\xfe");
}

// Cli::parse ends the process the way every exit path does: what stdio
// still buffers is written, and no exit handler (nor static destructor) runs.
TEST(Cli, ParseEndsTheProcessWithFlushedStdioAndNoExitHandlers) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<const char*> argv;
    int status;
    std::string out;  // after the text the child had left in stdout's buffer
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"morvane-client", "--version"}, 0, "morvane-client 0.27.0\n", ""},
      {{"morvane-client", "-h"}, 0, "Usage: morvane-client [OPTIONS] [url]", ""},
      {{"morvane-client", "--bogus"}, 2, "", "error: unexpected argument '--bogus' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    // The lambda runs in a forked child, and its return value would become the child's exit status
    // if parse ever came back.
    auto child = test::RunningProcess::fork_call([&c] {
      // The handler writes with raw write() to descriptor 1, bypassing stdio. If its line shows up
      // in the output, exit handlers ran.
      std::atexit([] {
        const char line[] = "exit handler ran\n";
        (void)::write(1, line, sizeof line - 1);
      });
      // Standard output is a pipe here: fully buffered, still unwritten.
      std::fputs("buffered before the parse\n", stdout);
      (void)Cli::parse(static_cast<int>(c.argv.size()), c.argv.data());
      return 99;  // parse came back: not expected for these arguments
    });
    ASSERT_TRUE(child);
    // Waits at most ten seconds, so a child that hangs fails the test instead of blocking it.
    const auto end = child->wait(10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited_with(c.status)) << end->describe();
    const std::string out = child->output();
    // The buffered line can only appear if parse flushed stdio before ending the process.
    EXPECT_THAT(out, HasSubstr("buffered before the parse\n"));
    EXPECT_THAT(out, Not(HasSubstr("exit handler ran")));
    // When a case expects nothing extra, standard output must hold only the buffered line.
    if (c.out.empty()) {
      EXPECT_EQ(out, "buffered before the parse\n");
    } else {
      EXPECT_THAT(out, HasSubstr(c.out));
    }
    EXPECT_THAT(child->errors(), HasSubstr(c.err));
    // A case with no expected error text requires standard error to be completely empty.
    if (c.err.empty()) {
      EXPECT_EQ(child->errors(), "");
    }
  }
}

}  // namespace
}  // namespace morvane::app
