/*
 * Tests direct logging and rate-limited call sites. Events pass the global filter and reach the
 * global sink, and `ScopedCapture` collects them for each test. A call site caches whether its
 * level is enabled and re-checks after `set_filter()`. `format_plain()` renders a record as level,
 * target, message and key=value fields with control characters escaped, and the default sink
 * writes that line to stderr. `RateLimit` passes ten lines per second of a settable clock and adds
 * the held-back count to the next line that passes.
 */
#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::log {
namespace {

// A filter that enables one target at DEBUG and everything else at WARN.
class OneTarget final : public Filter {
 public:
  // A level passes when it is at or below the target's limit, so Debug passes only for the stream
  // target and every other target stops at Warn.
  bool enabled(std::string_view target, Level level) const override {
    return level <= (target == "corvella_client::stream" ? Level::Debug : Level::Warn);
  }
  // Debug is the most verbose level this filter passes for any target.
  Level max_level() const override { return Level::Debug; }
};

// Both macros sit in this one function, so the Trace calls before and after `set_filter()` hit the
// same call site and its cached answer.
void log_from_one_site(Level level, int n) {
  // One call site for every level passed in, as in real code with a fixed level.
  if (level == Level::Trace) MV_TRACE("corvella_client::stream", "chunk {}", n);
  if (level == Level::Info) MV_INFO("corvella_client::stream", "info {}", n);
}

TEST(Log, MessageAndFieldsAreDelivered) {
  ScopedCapture capture;
  MV_INFO("corvella_client::controller", "Connected to {}:{}", "host", 1704, kv("attempt", 3), kv("name", "x"));
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "corvella_client::controller");
  EXPECT_EQ(records[0].message, "Connected to host:1704");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "attempt");
  EXPECT_EQ(records[0].fields[0].value, "3");
  EXPECT_EQ(records[0].fields[1].value, "x");
  EXPECT_EQ(format_plain(records[0]), "INFO corvella_client::controller: Connected to host:1704 attempt=3 name=x");
}

TEST(Log, FilterAppliesPerTargetAndCallSitesFollowChanges) {
  ScopedCapture capture;
  log_from_one_site(Level::Trace, 1);  // enabled: capture traces everything
  set_filter(std::make_shared<OneTarget>());
  log_from_one_site(Level::Trace, 2);  // the cached answer must be refreshed
  MV_DEBUG("corvella_client::stream", "debug on");
  MV_DEBUG("corvella_client::controller", "debug off");
  MV_WARN("corvella_client::controller", "warn on");
  // "chunk 2" is absent because the re-checked Trace site is refused by `OneTarget`, and "debug
  // off" is refused because the controller target stops at Warn.
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"chunk 1", "debug on", "warn on"}));
  EXPECT_TRUE(enabled("corvella_client::stream", Level::Debug));
  EXPECT_FALSE(enabled("corvella_client::stream", Level::Trace));
}

TEST(Log, BadFormatStringKeepsTheText) {
  ScopedCapture capture;
  // One argument for two placeholders makes formatting fail, and the unformatted format string is
  // delivered instead.
  MV_INFO("t", "value {} and {}", 1);
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"value {} and {}"}));
}

class ThrowingSink final : public Sink {
 public:
  void write(const Record&) override { throw std::runtime_error("disk full"); }
};

// The exception from the sink's `write()` must stay inside the logging call.
TEST(Log, FailingSinkNeverThrowsToTheCaller) {
  ScopedCapture capture;
  set_sink(std::make_shared<ThrowingSink>());
  auto log_once = [] { MV_ERROR("t", "dropped"); };
  EXPECT_NO_THROW(log_once());
}

TEST(Log, DefaultIsInfoToStderr) {
  // The capture's filter passes Info and above here, so the Trace line is refused and only "info
  // 2" arrives.
  ScopedCapture capture(Level::Info);
  log_from_one_site(Level::Trace, 1);
  log_from_one_site(Level::Info, 2);
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"info 2"}));
}

}  // namespace
}  // namespace morvane::log

namespace morvane::log {
namespace {

TEST(Log, DefaultSinkEscapesServerText) {
  // The default sink, before the program installs its own: a server's
  // error text with a line feed and terminal sequences stays one line.
  char path[] = "/tmp/morvane-log-stderr-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Stderr is pointed at the temporary file so the default sink's output can be read back, and the
  // saved descriptor restores it afterwards.
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
  const auto previous_sink = sink();
  const auto previous_filter = filter();
  // Null sink and filter select the defaults, and the previous ones are put back right after the
  // single line.
  set_sink(nullptr);
  set_filter(nullptr);
  MV_ERROR("corvella_client::controller", "Server error", kv("code", 401),
           kv("error", "bad\n2026-01-01T00:00:00Z  INFO forged: line\x1b[2J\r\x7f \xc2\x9b" "c \xc2\xa0ok\ttab"));
  set_sink(previous_sink);
  set_filter(previous_filter);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written(4096, '\0');
  // `pread` from offset 0, since the file offset shared with stderr already sits after the written
  // text.
  const ssize_t n = pread(fd, written.data(), written.size(), 0);
  close(fd);
  unlink(path);
  ASSERT_GT(n, 0);
  written.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(written,
            "ERROR corvella_client::controller: Server error code=401 "
            "error=bad\\n2026-01-01T00:00:00Z  INFO forged: line\\x1b[2J\\r\\x7f \\u{9b}c \xc2\xa0ok\ttab\n");
}

TEST(Log, FormatPlainEscapesMessageAndFieldValues) {
  Record record;
  record.level = Level::Warn;
  record.target = "a";
  record.message = "two\nlines\x01";
  record.fields.push_back(Field{"e", "x\x1b[31my"});
  // The message is escaped like field values, so byte 0x01 becomes \x01.
  EXPECT_EQ(format_plain(record), "WARN a: two\\nlines\\x01 e=x\\x1b[31my");
}

// ---- Rate-limited call sites ----

std::atomic<std::int64_t> g_now_us{0};
std::int64_t test_clock() noexcept { return g_now_us.load(); }

// Points the rate limiter at `g_now_us` for one test and resets it with null on destruction, so
// tests move time by assigning `g_now_us`.
class TestClock {
 public:
  explicit TestClock(std::int64_t start_us) {
    g_now_us = start_us;
    detail::set_rate_limit_clock(&test_clock);
  }
  ~TestClock() { detail::set_rate_limit_clock(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
};

TEST(RateLimit, TenLinesInEachSecond) {
  struct Case {
    std::int64_t now_us;
    bool passes;
  };
  detail::RateLimit limit;
  std::vector<Case> cases;
  for (int i = 0; i < 10; ++i) cases.push_back({5'000'000 + i * 1000, true});
  cases.push_back({5'010'000, false});
  cases.push_back({5'999'999, false});
  cases.push_back({6'000'000, true});  // a new second
  for (int i = 1; i < 10; ++i) cases.push_back({6'500'000, true});
  cases.push_back({6'900'000, false});
  cases.push_back({60'000'000, true});  // long after
  cases.push_back({59'000'000, true});  // the clock went back: another second
  for (const Case& c : cases) EXPECT_EQ(limit.allow(c.now_us), c.passes) << c.now_us;
  // Three lines were held back: 5'010'000 and 5'999'999 in the first second, and 6'900'000 as the
  // eleventh in the next. Taking the count resets it to zero.
  EXPECT_EQ(limit.take_suppressed(), 3U);
  EXPECT_EQ(limit.take_suppressed(), 0U);
}

void decode_failed(int chunk) {
  MV_WARN_LIMITED("corvella_client::decoder::flac", "decode failed", kv("codec", "flac"), kv("chunk", chunk));
}
void decrypt_failed(int chunk) {
  MV_ERROR_LIMITED("corvella_client::decoder::f32lz4", "F32LZ4 decryption failed", kv("chunk", chunk));
}

TEST(RateLimit, EachCallSiteHoldsBackItsFloodAndReportsTheCount) {
  ScopedCapture capture;
  TestClock clock(100'000'000);
  // All 1000 decode calls and 12 decrypt calls happen at one instant, so each site passes its
  // first ten and holds back 990 and 2.
  for (int i = 0; i < 1000; ++i) {
    decode_failed(i);
    if (i < 12) decrypt_failed(i);
  }
  // 1.2 s later a new second starts, so each site's first line carries its suppressed count and
  // the following one carries none.
  g_now_us = 101'200'000;
  decode_failed(1000);
  decode_failed(1001);
  decrypt_failed(1000);
  std::vector<std::string> lines;
  for (const Record& r : capture.sink().records()) lines.push_back(format_plain(r));
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back("WARN corvella_client::decoder::flac: decode failed codec=flac chunk=" + std::to_string(i));
    expected.push_back("ERROR corvella_client::decoder::f32lz4: F32LZ4 decryption failed chunk=" + std::to_string(i));
  }
  expected.push_back("WARN corvella_client::decoder::flac: decode failed codec=flac chunk=1000 suppressed=990");
  expected.push_back("WARN corvella_client::decoder::flac: decode failed codec=flac chunk=1001");
  expected.push_back("ERROR corvella_client::decoder::f32lz4: F32LZ4 decryption failed chunk=1000 suppressed=2");
  EXPECT_EQ(lines, expected);
}

TEST(RateLimit, FilteredLinesAreNotCounted) {
  ScopedCapture capture(Level::Error);
  TestClock clock(200'000'000);
  for (int i = 0; i < 50; ++i) decode_failed(i);  // WARN filtered out
  set_filter(std::make_shared<LevelFilter>(Level::Trace));
  decode_failed(50);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(format_plain(records[0]), "WARN corvella_client::decoder::flac: decode failed codec=flac chunk=50");
}

}  // namespace
}  // namespace morvane::log
