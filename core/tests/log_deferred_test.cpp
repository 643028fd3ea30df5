// Deferred delivery: a deferred thread's events arrive in order with their
// own time stamps, full queues drop and report, flush() drains, a thread's
// queue is released when it ends, and the deferred path allocates nothing.
#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Allocations made by operator new on the calling thread.
thread_local std::size_t t_allocations = 0;

}  // namespace

// g++ 12 takes the free() in these replacements for a mismatch with the
// operator new that the same replacement makes with malloc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace morvane::log {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDropTarget = "morvane_client::player";

// Switches the test thread to deferred delivery for one test.
class DeferredThread {
 public:
  DeferredThread() { set_thread_deferred(true); }
  ~DeferredThread() { set_thread_deferred(false); }
  DeferredThread(const DeferredThread&) = delete;
  DeferredThread& operator=(const DeferredThread&) = delete;
};

void log_number(int n) { MV_INFO("morvane_client::player", "line {}", n, kv("n", n)); }

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(LogDeferred, LinesArriveInOrderWithLevelTargetAndFields) {
  ScopedCapture capture;
  DeferredThread deferred;
  for (int i = 0; i < 100; ++i) log_number(i);
  MV_WARN("corvella_client::stream", "Hard sync: |age| > {}ms", 500, kv("age_usec", -612345), kv("codec", "flac"),
          kv("ratio", 0.5));
  flush();
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 101U);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(records[i].message, "line " + std::to_string(i));
    EXPECT_EQ(records[i].level, Level::Info);
    EXPECT_EQ(records[i].target, "morvane_client::player");
    ASSERT_EQ(records[i].fields.size(), 1U);
    EXPECT_EQ(records[i].fields[0].value, std::to_string(i));
  }
  EXPECT_EQ(format_plain(records[100]),
            "WARN corvella_client::stream: Hard sync: |age| > 500ms age_usec=-612345 codec=flac ratio=0.5");
}

TEST(LogDeferred, EachLineCarriesTheTimeOfItsEvent) {
  ScopedCapture capture;
  DeferredThread deferred;
  std::int64_t before = 0;
  std::int64_t after = 0;
  {
    auto hold = detail::hold_deferred_delivery();
    before = wall_clock_us();
    MV_INFO("t", "stamped");
    after = wall_clock_us();
    std::this_thread::sleep_for(50ms);
  }
  flush();
  const std::int64_t delivered_by = wall_clock_us();
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_GE(records[0].unix_us, before);
  EXPECT_LE(records[0].unix_us, after);
  EXPECT_GE(delivered_by - records[0].unix_us, 50'000);
}

TEST(LogDeferred, AFullQueueDropsAndTheCountPrecedesTheNextLine) {
  struct Case {
    const char* what;
    int extra;         // events beyond the queue's capacity while the writer is held
    bool line_after;   // one more event after the queue was drained
  };
  const std::vector<Case> cases = {
      {"drops, then a line", 7, true},
      {"drops and nothing after them", 3, false},
      {"one drop", 1, true},
  };
  constexpr int kCapacity = static_cast<int>(detail::kDeferredQueueRecords);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    DeferredThread deferred;
    {
      auto hold = detail::hold_deferred_delivery();
      for (int i = 0; i < kCapacity + c.extra; ++i) log_number(i);
    }
    flush();
    if (c.line_after) {
      log_number(1000);
      flush();
    }
    std::vector<std::string> expected = numbered(0, kCapacity);
    expected.push_back("Dropped " + std::to_string(c.extra) + " log lines from the audio thread");
    if (c.line_after) expected.push_back("line 1000");
    EXPECT_EQ(capture.sink().messages(), expected);
    const auto records = capture.sink().records();
    EXPECT_EQ(records[kCapacity].level, Level::Warn);
    EXPECT_EQ(records[kCapacity].target, kDropTarget);
  }
}

TEST(LogDeferred, FlushDeliversEverythingQueued) {
  ScopedCapture capture;
  DeferredThread deferred;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) log_number(round * 50 + i);
    flush();
    ASSERT_EQ(capture.sink().size(), static_cast<std::size_t>((round + 1) * 50));
  }
  EXPECT_EQ(capture.sink().messages(), numbered(0, 1000));
}

TEST(LogDeferred, TheWriterDeliversWithoutAFlush) {
  ScopedCapture capture;
  DeferredThread deferred;
  log_number(1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (capture.sink().size() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(capture.sink().messages(), numbered(1, 2));
}

TEST(LogDeferred, NoAllocationPerEvent) {
  ScopedCapture capture;
  DeferredThread deferred;
  const std::string owned = "a server text";
  log_number(0);  // warm
  flush();
  // A filter change makes every call site's cache stale: the deferred
  // thread must not refresh it (the writer does).
  set_filter(std::make_shared<LevelFilter>(Level::Trace));
  const std::size_t before = t_allocations;
  for (int i = 0; i < 3 * static_cast<int>(detail::kDeferredQueueRecords); ++i) {
    MV_INFO("morvane_client::player", "Audio stream error: {} ({} of {})", owned, i, 1.25, kv("frames", 480U),
            kv("error", std::string_view("xrun")), kv("late_us", -12345678901LL));
    MV_DEBUG("Stats", "Chunk: {}\t{}\t{}", i, i * 2, i * 3);
  }
  const std::size_t allocations = t_allocations - before;
  EXPECT_EQ(allocations, 0U);
  flush();
  EXPECT_GT(capture.sink().size(), 0U);
}

TEST(LogDeferred, LongTextIsCutAtACharacterBoundaryAndFieldsBeyondTheLimitDropped) {
  ScopedCapture capture;
  DeferredThread deferred;
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "\xc3\xa9";  // é, two bytes each
  MV_INFO("t", "{}", long_text);
  MV_INFO("t", "x{}", long_text, kv("f", 1));
  MV_INFO("t", "fields", kv("a", 1), kv("b", 2), kv("c", 3), kv("d", 4), kv("e", 5), kv("f", 6), kv("g", 7),
          kv("h", 8), kv("i", 9));
  flush();
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].message, long_text.substr(0, detail::kDeferredTextBytes));
  EXPECT_EQ(records[1].message, "x" + long_text.substr(0, detail::kDeferredTextBytes - 2));
  ASSERT_EQ(records[1].fields.size(), 1U);
  EXPECT_EQ(records[1].fields[0].value, "1");  // the one byte left
  ASSERT_EQ(records[2].fields.size(), detail::kDeferredMaxFields);
  EXPECT_EQ(records[2].fields.back().name, "h");
  EXPECT_EQ(records[2].fields.back().value, "8");
}

// DEBUG for one target, INFO for the others.
class DebugFor final : public Filter {
 public:
  explicit DebugFor(std::string_view target) : target_(target) {}
  bool enabled(std::string_view target, Level level) const override {
    return level <= (target == target_ ? Level::Debug : Level::Info);
  }
  Level max_level() const override { return Level::Debug; }

 private:
  std::string_view target_;
};

TEST(LogDeferred, TheFilterAtDeliveryDecidesForStaleCallSites) {
  ScopedCapture capture;
  DeferredThread deferred;
  const auto log_debug = [](int n) { MV_DEBUG("t", "debug {}", n); };
  set_filter(std::make_shared<DebugFor>("t"));
  log_debug(1);  // stale cache: queued, and the writer's filter passes it
  flush();
  set_filter(std::make_shared<DebugFor>("other"));
  log_debug(2);  // stale again: queued, and the filter refuses it
  flush();
  const std::size_t before = t_allocations;
  log_debug(3);  // the writer refreshed the cache: refused at the call site
  EXPECT_EQ(t_allocations, before);
  flush();
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"debug 1"}));
}

TEST(LogDeferred, BadFormatStringKeepsTheText) {
  ScopedCapture capture;
  DeferredThread deferred;
  MV_INFO("t", "value {} and {}", 1, kv("k", 2));
  flush();
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "value {} and {}");
  EXPECT_EQ(records[0].fields.at(0).value, "2");
}

TEST(LogDeferred, SwitchingOffReturnsToDirectDelivery) {
  ScopedCapture capture;
  set_thread_deferred(true);
  log_number(1);
  flush();
  set_thread_deferred(false);
  {
    auto hold = detail::hold_deferred_delivery();  // the writer cannot deliver now
    log_number(2);
    EXPECT_EQ(capture.sink().messages(), numbered(1, 3));
  }
  set_thread_deferred(true);  // the thread's queue is used again
  log_number(3);
  flush();
  EXPECT_EQ(capture.sink().messages(), numbered(1, 4));
  set_thread_deferred(false);
}

TEST(LogDeferred, AnEndedThreadsLinesAreDeliveredAndItsQueueReleased) {
  ScopedCapture capture;
  flush();
  const std::size_t queues_before = detail::deferred_queue_count();
  // Restarts of the audio output: one new deferred thread after another.
  for (int t = 0; t < 30; ++t) {
    std::thread([t] {
      set_thread_deferred(true);
      log_number(t);
    }).join();
  }
  flush();
  EXPECT_EQ(capture.sink().messages(), numbered(0, 30));
  EXPECT_EQ(detail::deferred_queue_count(), queues_before);
}

}  // namespace
}  // namespace morvane::log
