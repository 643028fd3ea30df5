// Logging set-up: which events pass (the filter) and where they go (the sink).
//
// `init_logging` runs once, on the main thread, right after the command line
// is read and before any other thread exists. It builds the filter from the
// MORVANE_LOG environment variable or from the --logfilter text, opens the
// sink named by --logsink, and installs both behind the facade of
// "morvane/log.hpp". Nothing here starts a thread, so the program may fork
// (daemon mode) afterwards; every line is written to its descriptor before the
// log call returns, so nothing buffered is lost or duplicated by a fork or an
// exit.
//
// Filter expression: comma-separated directives, each either a bare level
// (the level of every target not named otherwise) or `target=level` (the
// level of that module path and of every path below it at a "::" boundary;
// the longest matching target wins). Levels: off, error, warn, info, debug,
// trace (any ASCII case). Without a bare level, unnamed targets pass ERROR
// only. White space around a directive, a target or a level is ignored.
//
// A log line: "2026-12-15T19:23:39.123456Z  INFO target: message a=1 b=x",
// UTC with microseconds, the level right-aligned in five columns. Control
// characters in the message and in field values are escaped ("\n", "\x1b"),
// so one event is always exactly one line.
#pragma once

#include "morvane/error.hpp"
#include "morvane/log.hpp"
#include "morvane/app/unicode_lowercase.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::app {

// The environment variable that, when set to valid UTF-8 (the empty text
// included), replaces the --logfilter option entirely; read leniently.
inline constexpr const char* LOG_FILTER_ENV = "MORVANE_LOG";

// The default --logfilter and --logsink texts.
inline constexpr std::string_view DEFAULT_LOG_FILTER = "*:info";
inline constexpr std::string_view DEFAULT_LOG_SINK = "stdout";

struct LogTagTarget {
  std::string_view tag;     // lower case
  std::string_view target;  // the module path the tag stands for
};

// Fixed table from a lower-case --logfilter tag to a log target: the
// targets the engine's events carry ("Stats" is the stream's once-a-second
// statistics line; matching is case-sensitive). The connection logs nothing
// of its own: its failures are the controller's lines.
inline constexpr std::array<LogTagTarget, 16> LOG_TAG_TARGETS = {{
    {"ogg", "corvella_client::decoder::vorbis"},
    {"oggdecoder", "corvella_client::decoder::vorbis"},
    {"flac", "corvella_client::decoder::flac"},
    {"flacdecoder", "corvella_client::decoder::flac"},
    {"opus", "corvella_client::decoder::opus"},
    {"opusdecoder", "corvella_client::decoder::opus"},
    {"stats", "Stats"},
    {"stream", "corvella_client::stream"},
    {"latency", "corvella_client::stream"},
    {"player", "morvane_client::player"},
    {"alsaplayer", "morvane_client::player"},
    {"pulseplayer", "morvane_client::player"},
    {"coreaudioplayer", "morvane_client::player"},
    {"controller", "corvella_client::controller"},
    {"connection", "corvella_client::controller"},
    {"timeprovider", "corvella_client::time_provider"},
}};

// The directive text for one --logfilter item "<tag>[:<level>]": the level
// alone for the tag "*", else "<target>=<level>" with the tag lower-cased
// (full Unicode) and looked up in LOG_TAG_TARGETS. The level defaults to
// "info"; "warning", "notice" and "fatal" (lower case only) become "warn",
// "info" and "error"; any other level text is kept as it is. Nothing is
// trimmed.
std::string parse_log_filter_item(std::string_view item);

// The filter expression for a whole --logfilter text: every item between
// commas (empty ones included) converted and joined with ",".
std::string log_filter_expression(std::string_view logfilter);

// The level named by a filter level text (off, error, warn, info, debug,
// trace; any ASCII case), or nothing.
std::optional<log::Level> parse_log_level(std::string_view text) noexcept;

// The filter built from a filter expression.
class TargetLevelFilter final : public log::Filter {
 public:
  struct Directive {
    std::string target;
    log::Level level;
  };

  // Strict reading: the first directive that does not parse (an empty one
  // included) makes the whole expression an error.
  static Result<std::shared_ptr<const TargetLevelFilter>> parse(std::string_view expression);
  // Lenient reading: directives that do not parse are skipped.
  static std::shared_ptr<const TargetLevelFilter> parse_lenient(std::string_view expression);

  [[nodiscard]] bool enabled(std::string_view target, log::Level level) const override;
  [[nodiscard]] log::Level max_level() const override;

  // The level for events of one target: the most specific matching
  // directive's, else the bare level, else ERROR.
  [[nodiscard]] log::Level level_for(std::string_view target) const;

  // The filter as an expression in canonical spelling: the bare level first
  // (when one was given), then the target directives in the order given; a
  // repeated target or bare level keeps its last value.
  [[nodiscard]] std::string expression() const;

 private:
  std::optional<log::Level> bare_;
  std::vector<Directive> directives_;
};

// Which filter `init_logging` installs, and from what.
struct LogFilterSelection {
  bool from_environment = false;  // MORVANE_LOG was set to valid UTF-8
  std::string expression;         // the text the filter was read from ("info" after a failed strict read)
  std::shared_ptr<const TargetLevelFilter> filter;
};

// Filter selection. `environment` is the raw value of MORVANE_LOG, nothing
// when it is unset. Valid UTF-8 there (also the empty text) is read
// leniently and the option is not used; otherwise the option's expression is
// read strictly, and becomes "info" if any directive does not parse.
LogFilterSelection select_log_filter(std::string_view logfilter, std::optional<std::string_view> environment);

// Colours in log lines: off only when NO_COLOR holds a non-empty valid
// UTF-8 text. `no_color` is its raw value, nothing when unset.
bool log_colours_enabled(std::optional<std::string_view> no_color) noexcept;

// Wall-clock time in microseconds since the Unix epoch; the sinks' clock.
using log::wall_clock_us;
using WallClock = std::int64_t (*)() noexcept;

// Appends one formatted line (with its line feed) for `record`, stamped with
// `unix_us`, to `out`. `colours` adds terminal colour sequences.
void append_log_line(fmt::memory_buffer& out, const log::Record& record, std::int64_t unix_us, bool colours);
std::string format_log_line(const log::Record& record, std::int64_t unix_us, bool colours);

// A sink that formats every record as one line and writes it to a file
// descriptor with as few write(2) calls as the kernel allows (one, normally),
// under a lock, so lines from many threads never interleave. Without a
// descriptor (the "null" sink) lines are formatted and discarded. A failing
// write drops the line; write() never throws. Lines are not buffered: once
// write() returns, the line is in the kernel's hands. A line cut short (a
// full disk, a non-blocking descriptor that took only part of it) is ended
// with a line feed before the next one is written, so every event still
// starts a line of its own. A line is stamped with the record's own time
// when it has one (a deferred event), else with `clock` at the write.
class LineSink final : public log::Sink {
 public:
  // `fd` is written to (-1: discard); `owns_fd` closes it when the sink goes.
  LineSink(int fd, bool owns_fd, bool colours, WallClock clock = &wall_clock_us) noexcept;
  ~LineSink() override;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void write(const log::Record& record) noexcept override;
  // Nothing is held back in user space, so there is nothing left to push.
  void flush() noexcept override {}

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool colours() const noexcept { return colours_; }

 private:
  // The number of bytes written before the kernel took no more.
  std::size_t write_all(const char* data, std::size_t size) noexcept;

  int fd_;
  bool owns_fd_;
  bool colours_;
  WallClock clock_;
  std::mutex mutex_;       // one line at a time on the descriptor
  bool mid_line_ = false;  // a line was cut short: the next one first ends it
};

enum class LogSinkKind { Stdout, Stderr, System, Null, File };

struct OpenedLogSink {
  LogSinkKind kind;
  std::shared_ptr<LineSink> sink;
};

// The sink for a --logsink text, compared exactly: "stdout" or "" (standard
// output), "stderr", "system" (standard error), "null", "file:<path>" (opened
// with O_WRONLY|O_APPEND|O_CREAT|O_CLOEXEC and mode 0666; never coloured).
// Errors: "invalid log sink: {} (expected stdout|stderr|null|system|file:<path>)"
// and "failed to open log file {}: {}" (path, system error text), neither
// with a cause.
Result<OpenedLogSink> open_log_sink(std::string_view logsink, bool colours);

// Installs `sink` and `filter` as the process-wide logger, then routes
// alsa-lib's own error lines into it (DEBUG events of the target `alsa`). Fails with
// "Unable to install global subscriber" when a logger was installed before.
Result<void> install_logger(std::shared_ptr<log::Sink> sink, std::shared_ptr<const log::Filter> filter);

// The installation shared by the "stderr" and "system" sinks: a line sink on
// standard error with the given colour setting, over `filter`.
Result<void> install_stderr_logger(bool colours, std::shared_ptr<const log::Filter> filter);

// The DEBUG event that tells a "system" sink was mapped to standard error.
void emit_syslog_mapped_event();

// Sets up logging from the --logsink and --logfilter texts, reading
// MORVANE_LOG and NO_COLOR from the environment. Once per process, on the
// main thread, before other threads exist. On an error nothing is installed
// (the facade's default, INFO and above to standard error, stays).
Result<void> init_logging(std::string_view logsink, std::string_view logfilter);

}  // namespace morvane::app
