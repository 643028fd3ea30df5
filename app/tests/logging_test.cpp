/*
 * Tests the logging layer from option text to written bytes. --logfilter items are turned into
 * target=level directives through the tag table and Unicode lower-casing. They are then chosen
 * against the environment variable and parsed strictly or leniently into a TargetLevelFilter.
 * Records are formatted into timestamped, escaped, optionally coloured lines and written through
 * LineSink on descriptors that can fail. init_logging installs process-wide state, so its tests
 * each run in a forked child whose standard output and error are captured.
 */
#include "morvane/app/logging.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morvane::app {
namespace {

using log::Level;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Items

TEST(ParseLogFilterItem, ConvertsTagsAndLevels) {
  // Cases trace the item rules. An item splits at its first colon, so "a:b:c" yields level "b:c".
  // The tag is lower-cased and mapped through the table or kept as it is, and "*" stands for a
  // bare level. A missing level becomes info. The aliases warning, notice and fatal apply only in
  // lower case, so any other level text, empty included, passes through unchanged. Spaces are not
  // trimmed, which keeps " player" out of the table.
  struct Case {
    std::string item;
    std::string directive;
  };
  const std::vector<Case> cases = {
      {"flac:debug", "corvella_client::decoder::flac=debug"},
      {"FLAC", "corvella_client::decoder::flac=info"},
      {"Player:Warning", "morvane_client::player=Warning"},
      {"player:warning", "morvane_client::player=warn"},
      {"player:notice", "morvane_client::player=info"},
      {"player:fatal", "morvane_client::player=error"},
      {"player:FATAL", "morvane_client::player=FATAL"},
      {"*:warning", "warn"},
      {"*:info", "info"},
      {"*", "info"},
      {"*:", ""},
      {"player:", "morvane_client::player="},
      {"mytag", "mytag=info"},
      {"MyTag:trace", "mytag=trace"},
      {"", "=info"},
      {"stats:trace", "Stats=trace"},
      {"STATS:debug", "Stats=debug"},
      {"latency:debug", "corvella_client::stream=debug"},
      {"connection:debug", "corvella_client::controller=debug"},
      {"alsa:debug", "alsa=debug"},
      {"a:b:c", "a=b:c"},
      {" player:debug", " player=debug"},
      {"player: debug", "morvane_client::player= debug"},
      {"**:debug", "**=debug"},
      {"\xc3\x84" "BC:debug", "\xc3\xa4" "bc=debug"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_filter_item(c.item), c.directive) << "item '" << c.item << "'";
  }
}

// Every table entry must map both as written and upper-cased; an item without a colon gets info.
TEST(ParseLogFilterItem, EveryTableTagInAnyCase) {
  for (const auto& entry : LOG_TAG_TARGETS) {
    std::string upper(entry.tag);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(parse_log_filter_item(std::string(entry.tag) + ":trace"), std::string(entry.target) + "=trace");
    EXPECT_EQ(parse_log_filter_item(upper), std::string(entry.target) + "=info");
  }
}

// Splitting at commas keeps empty items, and each one becomes "=info". The result can be an
// expression the strict parser refuses, as SelectLogFilter shows.
TEST(LogFilterExpression, JoinsEveryItemKeepingEmptyOnes) {
  EXPECT_EQ(log_filter_expression("*:info"), "info");
  EXPECT_EQ(log_filter_expression("*:warning,player:trace"), "warn,morvane_client::player=trace");
  EXPECT_EQ(log_filter_expression("*:info,"), "info,=info");
  // Two commas give three items; an empty input is one empty item.
  EXPECT_EQ(log_filter_expression(",,"), "=info,=info,=info");
  EXPECT_EQ(log_filter_expression(""), "=info");
}

// Full lower-casing against Python's, which implements the whole of
// Unicode's lower-case mapping (special and final-sigma rules included).
TEST(UnicodeLowercase, MatchesAnIndependentImplementation) {
  // Skips when python3 is absent, since the expected output comes from its str.lower.
  MORVANE_REQUIRE_PROGRAM("/usr/bin/python3");
  const std::vector<std::string> samples = {
      "FLAC",
      "\xc3\x84\xc3\x96\xc3\x9c",                     // ÄÖÜ
      "\xc4\xb0stanbul",                              // İstanbul
      "\xce\x9f\xce\x94\xce\x9f\xce\xa3",             // ΟΔΟΣ
      "\xce\xa3",                                     // Σ
      "\xce\xa3\xce\x91",                             // ΣΑ
      "\xce\x91\xce\xa3'",                            // ΑΣ'
      "\xce\x91\xce\xa3'\xce\x92",                    // ΑΣ'Β
      "\xce\x91\xce\xa3 \xce\x92\xce\xa3",            // ΑΣ ΒΣ
      "\xce\x91\xcc\x81\xce\xa3\xcc\x81",             // Ά́Σ́ with combining accents
      "\xe1\xba\x9e",                                 // ẞ
      "\xe2\x84\xaa",                                 // Kelvin sign
      "\xf0\x90\x90\x80",                             // Deseret capital
      "\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90",  // МОСКВА
      "\xe1\xb2\x90",                                 // Georgian Mtavruli
      "MiXeD_Case::Path",
  };
  // One sample per line, so the script's lines line up with the samples; the script drops the
  // empty piece after the final newline.
  std::string input;
  for (const auto& s : samples) input += s + "\n";
  const auto result = test::run_command(
      {"/usr/bin/python3", "-c",
       "import sys\nfor line in sys.stdin.buffer.read().decode().split('\\n')[:-1]:\n"
       "    sys.stdout.buffer.write(line.lower().encode() + b'\\n')\n"},
      input, 30);
  ASSERT_EQ(result.exit_code, 0) << result.errors;
  std::vector<std::string> expected;
  std::string line;
  // Only newline-terminated lines are collected, so a short reply shows up in the size check
  // below.
  for (char c : result.output) {
    if (c == '\n') {
      expected.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  ASSERT_EQ(expected.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(unicode_lowercase(samples[i]), expected[i]) << samples[i];
}

// Bytes that are not valid UTF-8 stay in place while the valid letters around them are still
// lowered.
TEST(UnicodeLowercase, KeepsInvalidBytes) {
  EXPECT_EQ(unicode_lowercase("A\xff" "B\xc3"), "a\xff" "b\xc3");
  EXPECT_EQ(unicode_lowercase("\xce\xa3\xff"), "\xcf\x83\xff");
}

// The result matters to filter selection: an environment value that fails here is ignored in
// favour of the option.
TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("info,\xc3\xa4=debug"));
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(is_valid_utf8("\xff\xfe"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("info\xc3"));          // cut short
}

// ---------------------------------------------------------------------------
// Filter selection

struct SampleEvent {
  const char* name;
  const char* target;
  Level level;
};

// The targets cover the application root, a child of it, another root, a nested decoder and the
// bare Stats target, so prefix matching and table tags can be told apart in one result string.
const std::vector<SampleEvent>& sample_events() {
  static const std::vector<SampleEvent> events = {
      {"app-info", "morvane_client", Level::Info},
      {"app-debug", "morvane_client", Level::Debug},
      {"app-error", "morvane_client", Level::Error},
      {"player-warn", "morvane_client::player", Level::Warn},
      {"player-trace", "morvane_client::player", Level::Trace},
      {"logging-debug", "morvane_client::logging", Level::Debug},
      {"stream-debug", "corvella_client::stream", Level::Debug},
      {"flac-trace", "corvella_client::decoder::flac", Level::Trace},
      {"stats-info", "Stats", Level::Info},
  };
  return events;
}

// Event names come in table order with single spaces and are empty when nothing passes; the
// expected strings rely on both.
std::string passing(const log::Filter& filter) {
  std::string out;
  for (const auto& e : sample_events()) {
    if (!filter.enabled(e.target, e.level)) continue;
    if (!out.empty()) out += ' ';
    out += e.name;
  }
  return out;
}

// The option is converted and parsed strictly. If that fails, the whole option becomes "info":
// "*:debug," yields "debug,=info", which is refused, so even debug is lost. A set environment
// value replaces the option verbatim, even when empty, and is parsed leniently, so junk directives
// drop out. Targets no directive covers get ERROR.
TEST(SelectLogFilter, OptionAndEnvironmentCases) {
  struct Case {
    std::string logfilter;
    std::optional<std::string> environment;
    std::string expression;
    std::string passes;
  };
  // Under plain info the debug and trace events fail, and so does player-warn's sibling
  // player-trace.
  const std::string info_passes = "app-info app-error player-warn stats-info";
  const std::vector<Case> cases = {
      // Defaults.
      {"*:info", std::nullopt, "info", info_passes},
      // Aliases and table tags.
      {"*:warning,player:trace", std::nullopt, "warn,morvane_client::player=trace", "app-error player-warn player-trace"},
      {"*:notice", std::nullopt, "info", info_passes},
      {"*:fatal", std::nullopt, "error", "app-error"},
      {"*:debug,flac:trace", std::nullopt, "debug,corvella_client::decoder::flac=trace",
       "app-info app-debug app-error player-warn logging-debug stream-debug flac-trace stats-info"},
      // A tag outside the table is kept; no bare level leaves ERROR for the rest.
      {"mytag", std::nullopt, "mytag=info", "app-error"},
      {"*:trace,stats:off", std::nullopt, "trace,Stats=off",
       "app-info app-debug app-error player-warn player-trace logging-debug stream-debug flac-trace"},
      {"*:warn,stream:debug", std::nullopt, "warn,corvella_client::stream=debug",
       "app-error player-warn stream-debug"},
      // A trailing comma: "info,=info" does not parse.
      {"*:info,", std::nullopt, "info", info_passes},
      {"*:debug,", std::nullopt, "info", info_passes},
      // Levels the filter does not know.
      {"*:debug,player:loud", std::nullopt, "info", info_passes},
      {"Player:Warning", std::nullopt, "info", info_passes},
      {"*:", std::nullopt, "info", info_passes},
      // The environment replaces the option entirely, also when empty.
      {"*:trace", std::string("warn,corvella_client=trace"), "warn,corvella_client=trace",
       "app-error player-warn stream-debug flac-trace"},
      {"*:trace", std::string(""), "", "app-error"},
      {"*:trace", std::string("debug,bogus,Stats=loud,morvane_client::player=trace,,"),
       "debug,bogus,Stats=loud,morvane_client::player=trace,,",
       "app-info app-debug app-error player-warn player-trace logging-debug stream-debug stats-info"},
      {"*:info", std::string("off,Stats=INFO"), "off,Stats=INFO", "stats-info"},
      {"*:info", std::string(" Debug , morvane_client = warn "), " Debug , morvane_client = warn ",
       "app-error player-warn stream-debug stats-info"},
      // The most specific directive wins; a prefix must end at "::".
      {"*:info", std::string("morvane_client=trace,morvane_client::player=error,morvane_client::log=off"),
       "morvane_client=trace,morvane_client::player=error,morvane_client::log=off",
       "app-info app-debug app-error logging-debug"},
      // Bytes that are not valid text: the option is used.
      {"*:trace", std::string("\xff\xfe" "debug"), "trace",
       "app-info app-debug app-error player-warn player-trace logging-debug stream-debug flac-trace stats-info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("logfilter '" + c.logfilter + "' env " + (c.environment ? "'" + *c.environment + "'" : "unset"));
    // A null environment stands for the variable being unset, which differs from an empty value.
    const auto selection =
        select_log_filter(c.logfilter, c.environment ? std::optional<std::string_view>(*c.environment) : std::nullopt);
    EXPECT_EQ(selection.expression, c.expression);
    // from_environment is true only for a set value that is valid UTF-8; otherwise the option was
    // used.
    EXPECT_EQ(selection.from_environment, c.environment && is_valid_utf8(*c.environment));
    ASSERT_TRUE(selection.filter);
    EXPECT_EQ(passing(*selection.filter), c.passes);
  }
}

// Strict parsing reports the first bad directive with its reason and refuses any empty directive.
// The accepted expression is canonical: trimmed, levels lower-cased, a later bare level replacing
// an earlier one (info over WARN), and a later duplicate target replacing the earlier one (debug
// over Trace for a::b).
TEST(TargetLevelFilter, StrictErrorsAndCanonicalForm) {
  struct Bad {
    std::string expression;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"info,=info", "invalid log filter directive '=info': bad target"},
      {"morvane_client::player=loud", "invalid log filter directive 'morvane_client::player=loud': unknown level 'loud'"},
      {"mytag", "invalid log filter directive 'mytag': not a level"},
      {"a=b=c", "invalid log filter directive 'a=b=c': unknown level 'b=c'"},
      {"info,,debug", "empty log filter directive"},
      {"", "empty log filter directive"},
      {"a b=info", "invalid log filter directive 'a b=info': bad target"},
  };
  for (const auto& b : bad) {
    const auto parsed = TargetLevelFilter::parse(b.expression);
    ASSERT_FALSE(parsed) << b.expression;
    EXPECT_EQ(parsed.error().message(), b.error);
  }
  const auto filter = TargetLevelFilter::parse(" WARN ,a::b=Trace,info,a::b=debug,Stats=off");
  ASSERT_TRUE(filter);
  EXPECT_EQ((*filter)->expression(), "info,a::b=debug,Stats=off");
  // max_level is the most verbose level of any directive, here debug from a::b, with Off not
  // counting.
  EXPECT_EQ((*filter)->max_level(), Level::Debug);
  // level_for uses the longest matching prefix that ends at a "::" boundary, so a::b::c takes
  // a::b's level while a::bc falls back to the bare info.
  EXPECT_EQ((*filter)->level_for("a::b::c"), Level::Debug);
  EXPECT_EQ((*filter)->level_for("a::bc"), Level::Info);
  EXPECT_EQ((*filter)->level_for("Stats"), Level::Off);
  // Off turns a target off entirely, ERROR included.
  EXPECT_FALSE((*filter)->enabled("Stats", Level::Error));
  // An empty expression leaves the ERROR default, and lenient parsing keeps the good directives
  // while dropping junk.
  EXPECT_EQ(TargetLevelFilter::parse_lenient("")->max_level(), Level::Error);
  EXPECT_EQ(TargetLevelFilter::parse_lenient("off")->max_level(), Level::Off);
  EXPECT_EQ(TargetLevelFilter::parse_lenient("x=trace,junk")->expression(), "x=trace");
}

// The facade's call sites obey the filter as installed.
TEST(TargetLevelFilter, DrivesTheFacade) {
  // The captured messages are interleaved in call order, so each call is filtered on its own
  // target: TRACE passes only for the stream target, and INFO is below the warn default.
  log::ScopedCapture capture;
  log::set_filter(TargetLevelFilter::parse_lenient("warn,corvella_client::stream=trace"));
  for (int i = 0; i < 2; ++i) {
    MV_TRACE("corvella_client::stream", "chunk {}", i);
    MV_INFO("morvane_client", "hidden");
    MV_WARN("morvane_client", "shown {}", i);
  }
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"chunk 0", "shown 0", "chunk 1", "shown 1"}));
}

// Colours stay on when NO_COLOR is unset, empty, or not valid UTF-8; any other value, even "0",
// turns them off.
TEST(LogColours, NoColorRule) {
  EXPECT_TRUE(log_colours_enabled(std::nullopt));
  EXPECT_TRUE(log_colours_enabled(""));
  EXPECT_TRUE(log_colours_enabled("\xff"));
  EXPECT_FALSE(log_colours_enabled("1"));
  EXPECT_FALSE(log_colours_enabled("0"));
}

// ---------------------------------------------------------------------------
// Lines

log::Record record(Level level, std::string_view target, std::string message, std::vector<log::Field> fields = {}) {
  // unix_us is left at its default, so a sink stamps the record with its own clock.
  log::Record r;
  r.level = level;
  r.target = target;
  r.message = std::move(message);
  r.fields = std::move(fields);
  return r;
}

// The value is in microseconds since the Unix epoch, the unit format_log_line and unix_us take.
constexpr std::int64_t T0 = 1'765'826'619'123'456;  // 2025-12-15T19:23:39.123456Z

TEST(LogLine, PlainLayout) {
  struct Case {
    log::Record rec;
    std::int64_t at;
    std::string line;
  };
  // The layout is a six-digit-fraction UTC timestamp, the level right-aligned to five columns
  // (hence two spaces before INFO and WARN), the target and a colon, the message, then
  // space-separated key=value fields. -1 lands on the last microsecond before the epoch.
  const std::vector<Case> cases = {
      {record(Level::Info, "morvane_client", "morvane-client starting",
              {{"server", "tcp://127.0.0.1:1704"}, {"instance", "1"}}),
       T0, "2025-12-15T19:23:39.123456Z  INFO morvane_client: morvane-client starting server=tcp://127.0.0.1:1704 instance=1\n"},
      {record(Level::Error, "Stats", "x"), 0, "1970-01-01T00:00:00.000000Z ERROR Stats: x\n"},
      {record(Level::Warn, "a", ""), 951'782'400'000'001, "2000-02-29T00:00:00.000001Z  WARN a: \n"},
      {record(Level::Debug, "a", "m"), 4'102'444'799'999'999, "2099-12-31T23:59:59.999999Z DEBUG a: m\n"},
      {record(Level::Trace, "a", "m"), -1, "1969-12-31T23:59:59.999999Z TRACE a: m\n"},
      // Control characters never break the line or reach the terminal.
      {record(Level::Warn, "a", "two\nlines\r\x1b[31mred\x7f\ttab \xc2\x9b" "csi \xc2\xa0nbsp",
              {{"error", "bad\nvalue"}}),
       T0, "2025-12-15T19:23:39.123456Z  WARN a: two\\nlines\\r\\x1b[31mred\\x7f\ttab \\u{9b}csi \xc2\xa0nbsp error=bad\\nvalue\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.rec, c.at, false), c.line);
}

// Each part gets its own escape sequence and a reset, and the level's padding stays outside the
// colour codes.
TEST(LogLine, ColouredLayout) {
  EXPECT_EQ(format_log_line(record(Level::Info, "morvane_client", "hello", {{"port", "1704"}}), T0, true),
            "\x1b[2m2025-12-15T19:23:39.123456Z\x1b[0m  \x1b[32mINFO\x1b[0m \x1b[2mmorvane_client:\x1b[0m hello "
            "\x1b[3mport\x1b[0m\x1b[2m=\x1b[0m1704\n");
  const std::vector<std::pair<Level, std::string>> colours = {
      {Level::Error, "\x1b[31mERROR"}, {Level::Warn, "\x1b[33mWARN"}, {Level::Info, "\x1b[32mINFO"},
      {Level::Debug, "\x1b[34mDEBUG"}, {Level::Trace, "\x1b[35mTRACE"}};
  for (const auto& [level, text] : colours) {
    EXPECT_THAT(format_log_line(record(level, "a", "m"), T0, true), HasSubstr(text));
  }
}

// ---------------------------------------------------------------------------
// Sinks opened in this process

std::int64_t fixed_clock() noexcept { return T0; }

// Only the exact lower-case keywords and the "file:" prefix are accepted, with no trimming. Open
// failures carry the OS error text and no cause.
TEST(OpenLogSink, RefusedTexts) {
  test::TempDir dir;
  struct Case {
    std::string logsink;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Stdout", "invalid log sink: Stdout (expected stdout|stderr|null|system|file:<path>)"},
      {"syslog", "invalid log sink: syslog (expected stdout|stderr|null|system|file:<path>)"},
      {" stdout", "invalid log sink:  stdout (expected stdout|stderr|null|system|file:<path>)"},
      {"File:x", "invalid log sink: File:x (expected stdout|stderr|null|system|file:<path>)"},
      {"file:", "failed to open log file : No such file or directory"},
      {"file:" + dir.path().string(), "failed to open log file " + dir.path().string() + ": Is a directory"},
      {"file:" + (dir / "missing/x.log").string(),
       "failed to open log file " + (dir / "missing/x.log").string() + ": No such file or directory"},
      // A NUL inside the path: refused, not cut short to another file's name.
      {"file:" + (dir / "cut.log").string() + std::string("\0.old", 5),
       "failed to open log file " + (dir / "cut.log").string() + std::string("\0.old", 5) + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    const auto opened = open_log_sink(c.logsink, true);
    ASSERT_FALSE(opened) << c.logsink;
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_EQ(opened.error().cause(), nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "cut.log"));
}

// An empty text means stdout, and system writes to stderr. The null sink has no descriptor (-1). A
// file sink has a descriptor of its own above the standard three and reports no colours, although
// colours were requested.
TEST(OpenLogSink, AcceptedTexts) {
  test::TempDir dir;
  struct Case {
    std::string logsink;
    LogSinkKind kind;
    int fd;  // -2: a file of its own
    bool colours;
  };
  const std::vector<Case> cases = {
      {"stdout", LogSinkKind::Stdout, STDOUT_FILENO, true}, {"", LogSinkKind::Stdout, STDOUT_FILENO, true},
      {"stderr", LogSinkKind::Stderr, STDERR_FILENO, true}, {"system", LogSinkKind::System, STDERR_FILENO, true},
      {"null", LogSinkKind::Null, -1, true},               {"file:" + (dir / "a.log").string(), LogSinkKind::File, -2, false},
  };
  for (const auto& c : cases) {
    const auto opened = open_log_sink(c.logsink, true);
    ASSERT_TRUE(opened) << c.logsink;
    EXPECT_EQ(opened->kind, c.kind) << c.logsink;
    EXPECT_EQ(opened->sink->colours(), c.colours) << c.logsink;
    if (c.fd == -2) {
      EXPECT_GT(opened->sink->fd(), STDERR_FILENO);
    } else {
      EXPECT_EQ(opened->sink->fd(), c.fd) << c.logsink;
    }
  }
}

// umask is cleared so the file's mode shows the requested 0666 unmasked, and it is restored right
// after the open so later files are unaffected.
TEST(FileSink, AppendsAcrossRunsCreatesWith0666AndIsNeverColoured) {
  test::TempDir dir;
  const auto path = dir / "client.log";
  const mode_t old_mask = ::umask(0);
  {
    auto opened = open_log_sink("file:" + path.string(), true);
    ::umask(old_mask);
    ASSERT_TRUE(opened);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666U);
    // The descriptor must be close-on-exec and opened write-only in append mode, so a second open
    // adds to the file rather than truncating it.
    EXPECT_EQ(::fcntl(opened->sink->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(opened->sink->fd(), F_GETFL) & (O_APPEND | O_ACCMODE), O_APPEND | O_WRONLY);
    opened->sink->write(record(Level::Info, "morvane_client", "first run", {{"n", "1"}}));
    // Written before the call returns: nothing waits for a flush.
    EXPECT_THAT(test::read_file(path), HasSubstr("first run n=1\n"));
  }
  {
    auto opened = open_log_sink("file:" + path.string(), true);
    ASSERT_TRUE(opened);
    opened->sink->write(record(Level::Warn, "morvane_client", "second run"));
    opened->sink->flush();
  }
  const std::string text = test::read_file(path);
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, ::testing::MatchesRegex("[0-9T:.Z-]{27}  INFO morvane_client: first run n=1\n"
                                            "[0-9T:.Z-]{27}  WARN morvane_client: second run\n"));
}

// Both writes fail, one with a broken pipe and one with a bad descriptor, and neither may throw or
// stop the test. SIGPIPE is ignored so the broken pipe returns an error instead of killing the
// process, and the old handler is restored afterwards.
TEST(LineSink, FailingWritesAreDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // A pipe without a reader (SIGPIPE ignored, as the program does) and a
  // descriptor number that cannot be open: the lines are dropped, quietly.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // Far above any descriptor number a process gets, so writes to it always fail.
  constexpr int NEVER_OPEN = 1 << 30;
  {
    // The owning sink (true) closes fds[1] when its scope ends; the facade's sink shares that
    // descriptor without owning it.
    LineSink broken(fds[1], true, false, &fixed_clock);
    broken.write(record(Level::Error, "a", "lost"));
    LineSink closed(NEVER_OPEN, false, false, &fixed_clock);
    closed.write(record(Level::Error, "a", "lost"));
    // Through the facade, too.
    log::ScopedCapture capture;
    log::set_sink(std::make_shared<LineSink>(fds[1], false, false, &fixed_clock));
    MV_ERROR("a", "lost {}", 1);
    log::flush();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // the owning sink closed its descriptor
}

// A descriptor that takes only part of a line (here a non-blocking pipe with
// room for less than the line): the rest is dropped, and the next line still
// starts on a line of its own instead of continuing the cut one.
TEST(LineSink, LineCutShortIsEndedBeforeTheNext) {
  // The pipe is non-blocking and sized to 4096 bytes or more (the kernel may round up), so a write
  // can only partly succeed.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GE(capacity, 4096);
  const auto drain_pipe = [&] {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  const std::string prefix = "2025-12-15T19:23:39.123456Z  INFO a: ";
  {
    LineSink sink(fds[1], false, false, &fixed_clock);
    // The message is twice the capacity, so exactly capacity bytes arrive: the prefix and as many
    // x's as fit.
    sink.write(record(Level::Info, "a", std::string(static_cast<std::size_t>(capacity) * 2, 'x')));
    const std::string cut = drain_pipe();
    ASSERT_EQ(cut.size(), static_cast<std::size_t>(capacity));
    EXPECT_EQ(cut, prefix + std::string(cut.size() - prefix.size(), 'x'));

    // The pipe full: neither the end of the cut line nor the next line fit.
    ASSERT_EQ(::write(fds[1], std::string(static_cast<std::size_t>(capacity), 'f').data(),
                      static_cast<std::size_t>(capacity)),
              capacity);
    // With the pipe full, this line and the rest of the cut one are both dropped.
    sink.write(record(Level::Info, "a", "dropped"));
    EXPECT_EQ(drain_pipe(), std::string(static_cast<std::size_t>(capacity), 'f'));

    // The sink still holds an unfinished line, so the next write first sends "\n" to end it; after
    // that, lines come plain.
    sink.write(record(Level::Info, "a", "next"));
    sink.write(record(Level::Info, "a", "after"));
    EXPECT_EQ(drain_pipe(), "\n" + prefix + "next\n" + prefix + "after\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A record whose unix_us is set keeps that time, and one left at the default takes the sink's
// clock.
TEST(LineSink, ADeferredEventKeepsItsOwnTime) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  {
    LineSink sink(fds[1], false, false, &fixed_clock);
    log::Record stamped = record(Level::Warn, "a", "queued");
    stamped.unix_us = 1'000'000;  // 1970-01-01T00:00:01Z
    sink.write(stamped);
    sink.write(record(Level::Info, "a", "now"));
  }
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "1970-01-01T00:00:01.000000Z  WARN a: queued\n2025-12-15T19:23:39.123456Z  INFO a: now\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A line of one mebibyte to a regular file must arrive whole, not cut at any buffer size.
TEST(LineSink, LongLinesAreWrittenWhole) {
  test::TempDir dir;
  const auto path = dir / "long.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  LineSink sink(fd, true, false, &fixed_clock);
  const std::string big(1 << 20, 'x');
  sink.write(record(Level::Info, "a", big));
  EXPECT_EQ(test::read_file(path), "2025-12-15T19:23:39.123456Z  INFO a: " + big + "\n");
}

// ---------------------------------------------------------------------------
// init_logging in a child process: it installs process-wide state once, and
// reads the environment.

struct ChildResult {
  // Stays -1 unless the child exits normally, which also covers a failed fork or pipe.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads both descriptors until both reach their end (a pseudo-terminal's
// master reports EIO once the child's side is closed), at most 20 s.
void drain(int out_fd, int err_fd, ChildResult& result) {
  // The deadline caps a child that never closes its ends, and the 200 ms poll timeout lets the
  // loop check it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Runs `body` in a forked child whose standard output is a pipe, or a
// pseudo-terminal in raw mode, and whose standard error is a pipe; the
// child's exit status is the body's result.
ChildResult run_child(const std::function<int()>& body, bool stdout_terminal = false) {
  ChildResult result;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (stdout_terminal) {
    // Raw mode turns off output processing, so the child's bytes reach the master unchanged,
    // without newlines becoming CR LF.
    out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0) return result;
    out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(out[1], &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(out[1], TCSANOW, &tio);
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    return result;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) return result;
  // Pending stdio output is flushed before the fork so the child does not inherit and write it a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The child exits with 101 when the body throws.
    int code = 100;
    try {
      code = body();
    } catch (...) {
      code = 101;
    }
    // _exit skips stdio and atexit handlers, so log output is flushed explicitly first.
    log::flush();
    ::_exit(code);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed its copies of the write ends, so both reads reach their end once the child
  // exits.
  drain(out[0], err[0], result);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Sets or clears an environment variable in the child.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Installs logging and writes one INFO and one DEBUG event.
int init_and_log(const std::string& logsink, const std::string& logfilter) {
  ::signal(SIGPIPE, SIG_IGN);
  // On failure the message goes to stderr and the child exits with 3, which the tests read as a
  // failed set-up.
  auto done = init_logging(logsink, logfilter);
  if (!done) {
    std::fprintf(stderr, "init failed: %s\n", done.error().message().c_str());
    return 3;
  }
  // log::kv adds a field that shows up as port=1704 after the message.
  MV_INFO("morvane_client", "info line {}", 1, log::kv("port", 1704));
  MV_DEBUG("morvane_client", "debug line");
  return 0;
}

// The two spaces come from INFO being padded to five columns after the timestamp's separating
// space.
const std::string INFO_LINE_PLAIN = "  INFO morvane_client: info line 1 port=1704\n";
const std::string INFO_LINE_COLOURED = "\x1b[32mINFO\x1b[0m \x1b[2mmorvane_client:\x1b[0m info line 1 \x1b[3mport";

// Whether colours are used depends on NO_COLOR, not on whether the stream is a terminal: stdout on
// a pipe is coloured too when NO_COLOR is unset. Exactly one newline means only the INFO line was
// written, because DEBUG is filtered under "*:info".
TEST(InitLogging, StandardStreamsAndColours) {
  struct Case {
    std::string logsink;
    std::optional<std::string> no_color;
    bool terminal;
    bool on_stdout;  // else on stderr
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"stdout", std::nullopt, false, true, true},  {"stdout", std::nullopt, true, true, true},
      {"stdout", std::string("1"), true, true, false}, {"stdout", std::string(""), false, true, true},
      {"stdout", std::string("\xff"), false, true, true}, {"", std::nullopt, false, true, true},
      {"", std::string("yes"), false, true, false},  {"stderr", std::nullopt, false, false, true},
      {"stderr", std::string("1"), false, false, false}, {"system", std::nullopt, false, false, true},
      {"system", std::string("1"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("logsink '" + c.logsink + "' NO_COLOR " + (c.no_color ? "'" + *c.no_color + "'" : "unset") +
                 (c.terminal ? " on a terminal" : " on a pipe"));
    const auto result = run_child(
        [&] {
          set_env("NO_COLOR", c.no_color);
          // The environment variable is cleared so the option, not an inherited filter, takes
          // effect.
          set_env(LOG_FILTER_ENV, std::nullopt);
          return init_and_log(c.logsink, "*:info");
        },
        c.terminal);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& written = c.on_stdout ? result.out : result.err;
    const std::string& other = c.on_stdout ? result.err : result.out;
    EXPECT_EQ(other, "");
    EXPECT_THAT(written, HasSubstr(c.coloured ? INFO_LINE_COLOURED : INFO_LINE_PLAIN));
    if (!c.coloured) {
      EXPECT_THAT(written, Not(HasSubstr("\x1b")));
    }
    EXPECT_THAT(written, Not(HasSubstr("debug line")));
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  }
}

// The null sink drops everything, even with the environment turning on trace.
TEST(InitLogging, NullSinkWritesNothing) {
  const auto result = run_child([] {
    set_env(LOG_FILTER_ENV, std::string("trace"));
    return init_and_log("null", "*:info");
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// The system sink reports its mapping to stderr as a DEBUG event on the logging target, before the
// other lines. It appears only when that target is enabled at debug: with
// "error,morvane_client::logging=debug" the mapping line shows and the info line does not.
TEST(InitLogging, SystemSinkTellsItsMappingAtDebug) {
  const std::string mapped = "DEBUG morvane_client::logging: Log sink 'system' mapped to stderr (syslog not available)\n";
  const auto debug = run_child([] {
    set_env("NO_COLOR", std::string("1"));
    set_env(LOG_FILTER_ENV, std::nullopt);
    return init_and_log("system", "*:debug");
  });
  ASSERT_EQ(debug.status, 0) << debug.err;
  EXPECT_EQ(debug.out, "");
  EXPECT_THAT(debug.err, ::testing::MatchesRegex("[0-9T:.Z-]{27} " + std::string("DEBUG morvane_client::logging: Log sink 'system' mapped to stderr \\(syslog not available\\)\n") +
                                                 "[0-9T:.Z-]{27}  INFO morvane_client: info line 1 port=1704\n"
                                                 "[0-9T:.Z-]{27} DEBUG morvane_client: debug line\n"));
  const auto info = run_child([] {
    set_env("NO_COLOR", std::string("1"));
    set_env(LOG_FILTER_ENV, std::nullopt);
    return init_and_log("system", "*:info");
  });
  EXPECT_THAT(info.err, Not(HasSubstr(mapped)));
  const auto only_logging = run_child([] {
    set_env("NO_COLOR", std::string("1"));
    set_env(LOG_FILTER_ENV, std::string("error,morvane_client::logging=debug"));
    return init_and_log("system", "*:info");
  });
  EXPECT_THAT(only_logging.err, HasSubstr(mapped));
  EXPECT_THAT(only_logging.err, Not(HasSubstr("info line")));
  // "stderr" does not write it.
  const auto plain_stderr = run_child([] {
    set_env(LOG_FILTER_ENV, std::string("debug"));
    return init_and_log("stderr", "*:info");
  });
  // The stderr sink never writes the mapping line, even at debug.
  EXPECT_THAT(plain_stderr.err, Not(HasSubstr("mapped")));
  EXPECT_THAT(plain_stderr.err, HasSubstr("debug line"));
}

// The environment replaces the option whole. An invalid-UTF-8 value is ignored, so "*:debug"
// applies. "player:loud" makes the strict parse fail and the option falls back to info, which
// hides the debug line.
TEST(InitLogging, EnvironmentReplacesTheOption) {
  struct Case {
    std::optional<std::string> environment;
    std::string logfilter;
    bool info_shown;
    bool debug_shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "*:debug", true, true},
      {std::string("warn"), "*:debug", false, false},
      {std::string(""), "*:debug", false, false},
      {std::string("morvane_client=debug"), "*:error", true, true},
      {std::string("\xff"), "*:debug", true, true},
      {std::nullopt, "*:debug,player:loud", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment ? "env '" + *c.environment + "'" : "env unset");
    const auto result = run_child([&] {
      set_env(LOG_FILTER_ENV, c.environment);
      set_env("NO_COLOR", std::string("1"));
      return init_and_log("stdout", c.logfilter);
    });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("info line") != std::string::npos, c.info_shown) << result.out;
    EXPECT_EQ(result.out.find("debug line") != std::string::npos, c.debug_shown) << result.out;
  }
}

// A failed init_logging leaves the default facade in place: INFO and above, without a timestamp or
// padding, on stderr. The environment's trace is not applied then, and a later correct call still
// succeeds.
TEST(InitLogging, ErrorsInstallNothing) {
  test::TempDir dir;
  struct Case {
    std::string logsink;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Stdout", "invalid log sink: Stdout (expected stdout|stderr|null|system|file:<path>)"},
      {"file:", "failed to open log file : No such file or directory"},
      {"file:" + dir.path().string(), "failed to open log file " + dir.path().string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    const auto result = run_child([&] {
      set_env(LOG_FILTER_ENV, std::string("trace"));
      auto done = init_logging(c.logsink, "*:info");
      if (done) return 1;
      std::fprintf(stdout, "%s\n", done.error().message().c_str());
      std::fflush(stdout);
      // The facade's default stays: INFO and above, plain, on stderr.
      MV_DEBUG("morvane_client", "hidden");
      MV_INFO("morvane_client", "still logging");
      // A later, correct call still installs.
      return init_logging("stdout", "*:info") ? 0 : 2;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.error + "\n");
    EXPECT_EQ(result.err, "INFO morvane_client: still logging\n");
  }
}

// The first installation stays: its stderr sink and info filter keep running. The second call's
// error is logged through that first sink as its only line.
TEST(InitLogging, SecondInstallationFails) {
  const auto result = run_child([] {
    set_env(LOG_FILTER_ENV, std::nullopt);
    set_env("NO_COLOR", std::string("1"));
    if (!init_logging("stderr", "*:info")) return 1;
    auto again = init_logging("stdout", "*:trace");
    if (again) return 2;
    MV_DEBUG("morvane_client", "hidden");
    MV_INFO("morvane_client", "{}", again.error().message());
    return 0;
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, ::testing::EndsWith("  INFO morvane_client: Unable to install global subscriber\n"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

// No thread is started, so a fork after the set-up is safe; and no line is
// held in a buffer that the child would inherit and write a second time.
TEST(InitLogging, StartsNoThreadAndSurvivesAFork) {
  test::TempDir dir;
  const auto path = dir / "fork.log";
  const auto result = run_child([&] {
    set_env(LOG_FILTER_ENV, std::nullopt);
    const auto threads = [] {
      std::size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
      return n;
    };
    const std::size_t before = threads();
    if (!init_logging("file:" + path.string(), "*:info")) return 1;
    MV_INFO("morvane_client", "before fork");
    if (threads() != before) return 2;
    log::flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
      MV_INFO("morvane_client", "in child");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    MV_INFO("morvane_client", "in parent");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
  });
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(test::read_file(path),
              ::testing::MatchesRegex("[0-9T:.Z-]{27}  INFO morvane_client: before fork\n"
                                      "[0-9T:.Z-]{27}  INFO morvane_client: in child\n"
                                      "[0-9T:.Z-]{27}  INFO morvane_client: in parent\n"));
}

}  // namespace
}  // namespace morvane::app
