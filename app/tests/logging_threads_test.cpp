// Many threads logging at once into one file sink: every line arrives whole,
// exactly once, and each thread's lines keep their order.
#include "morvane/app/logging.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvane::app {
namespace {

constexpr int THREADS = 8;
constexpr int LINES_PER_THREAD = 2000;

// Each line names its thread and sequence number and carries a payload long
// enough that a torn or interleaved write would show.
std::string payload(int thread, int seq) { return std::string(static_cast<std::size_t>(40 + (thread * 7 + seq) % 200), static_cast<char>('a' + thread)); }

TEST(FileSinkThreads, NoLineTornOrLost) {
  test::TempDir dir;
  const auto path = dir / "threads.log";
  auto opened = open_log_sink("file:" + path.string(), true);
  ASSERT_TRUE(opened) << opened.error().message();

  log::ScopedCapture restore;  // puts the previous sink and filter back afterwards
  log::set_sink(opened->sink);
  log::set_filter(TargetLevelFilter::parse_lenient("info,corvella_client::stream=trace"));

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < LINES_PER_THREAD; ++i) {
        if (i % 2 == 0) {
          MV_INFO("morvane_client", "line {}", payload(t, i), log::kv("thread", t), log::kv("seq", i));
        } else {
          MV_TRACE("corvella_client::stream", "line {}", payload(t, i), log::kv("thread", t), log::kv("seq", i));
        }
        MV_DEBUG("morvane_client", "filtered {}", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  log::flush();

  std::istringstream in(test::read_file(path));
  std::string line;
  std::map<int, int> next_seq;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    const auto msg = line.find(": line ");
    ASSERT_NE(msg, std::string::npos) << line;
    const std::string head = line.substr(0, msg);
    const bool info = head.ends_with("  INFO morvane_client");
    const bool trace = head.ends_with(" TRACE corvella_client::stream");
    ASSERT_TRUE(info || trace) << line;
    const auto fields = line.rfind(" thread=");
    ASSERT_NE(fields, std::string::npos) << line;
    int thread = -1;
    int seq = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + fields, " thread=%d seq=%d", &thread, &seq), 2) << line;
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, THREADS);
    EXPECT_EQ(line.substr(msg + 7, fields - msg - 7), payload(thread, seq)) << line;
    EXPECT_EQ(info, seq % 2 == 0) << line;
    EXPECT_EQ(seq, next_seq[thread]) << "thread " << thread;
    next_seq[thread] = seq + 1;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(lines, THREADS * LINES_PER_THREAD);
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next_seq[t], LINES_PER_THREAD) << "thread " << t;
}

}  // namespace
}  // namespace morvane::app
