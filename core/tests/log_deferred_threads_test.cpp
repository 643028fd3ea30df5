// Deferred delivery under concurrency: several deferred threads, replaced
// one after another like audio stream threads, log while the writer
// delivers, other threads flush and the filter changes. Every line of a
// thread arrives once and in order, and what is missing was reported as
// dropped.
#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace morvane::log {
namespace {

TEST(LogDeferredThreads, LinesOfEachThreadArriveOnceAndInOrder) {
  ScopedCapture capture;
  constexpr int kThreads = 4;
  constexpr int kGenerations = 5;  // each worker is replaced this often
  constexpr int kLines = 3000;
  std::atomic<bool> done{false};

  std::thread flusher([&] {
    int round = 0;
    while (!done.load()) {
      flush();
      if (++round % 8 == 0) set_filter(std::make_shared<LevelFilter>(Level::Trace));
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([w] {
      for (int g = 0; g < kGenerations; ++g) {
        std::thread([w, g] {
          set_thread_deferred(true);
          for (int i = 0; i < kLines; ++i) {
            MV_INFO("corvella_client::stream", "line", kv("thread", w * kGenerations + g), kv("seq", i));
            if (i % 256 == 0) std::this_thread::yield();
          }
        }).join();
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  flusher.join();
  flush();

  std::map<int, int> next;  // thread -> expected next sequence number (at least)
  std::map<int, int> received;
  long dropped_reported = 0;
  for (const Record& r : capture.sink().records()) {
    if (r.target == std::string_view("morvane_client::player")) {
      const auto from = r.message.find(' ') + 1;
      dropped_reported += std::stol(r.message.substr(from, r.message.find(' ', from) - from));
      continue;
    }
    ASSERT_EQ(r.fields.size(), 2U);
    const int thread = std::stoi(r.fields[0].value);
    const int seq = std::stoi(r.fields[1].value);
    ASSERT_GE(seq, next[thread]) << "thread " << thread << " out of order";
    next[thread] = seq + 1;
    ++received[thread];
  }
  long total = 0;
  for (const auto& [thread, count] : received) total += count;
  EXPECT_EQ(total + dropped_reported, static_cast<long>(kThreads) * kGenerations * kLines);
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace morvane::log
