// The state lock under contention: threads and event loops take it at
// once; every holder must be alone, and cancelled waits must not leak it.
#include "morvane/mpris/mpris_state.hpp"
#include "morvane/mpris/mpris_state_asio.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace morvane::mpris {
namespace {

TEST(StateLockThreads, HoldersAreExclusiveAcrossThreadsAndLoops) {
  SharedMprisState state;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int ROUNDS = 2000;
  auto critical = [&](MprisState& s) {
    if (inside.fetch_add(1) != 0) overlap = true;
    s.position_ms += 1;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        MprisStateLock lock = state.lock_blocking();
        critical(*lock);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < ROUNDS; ++i) {
              MprisStateLock lock = co_await async_lock(state);
              critical(*lock);
            }
          },
          asio::detached);
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(state.lock_blocking()->position_ms, 4 * ROUNDS);
}

TEST(StateLockThreads, CancelledWaitLeavesTheQueue) {
  SharedMprisState state;
  asio::io_context io;
  MprisStateLock held = state.lock_blocking();
  asio::cancellation_signal cancel;
  std::atomic<int> outcome{0};  // 1 granted, 2 aborted
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          MprisStateLock lock = co_await async_lock(state);
          outcome = 1;
        } catch (const std::system_error& e) {
          if (e.code() == asio::error::operation_aborted) outcome = 2;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(outcome.load(), 2);
  held.unlock();
  EXPECT_TRUE(state.try_lock().has_value());  // not handed to the cancelled waiter
}

// A thread that releases the lock runs the next waiter's callback, which may
// hold an executor of the waiter's event loop. Whoever destroys that loop
// first waits for such hand-overs: wait_for_grants returns only after the
// callback has returned and its captures are destroyed.
TEST(StateLockThreads, WaitForGrantsOutlastsAHandOverOnAnotherThread) {
  SharedMprisState state;
  MprisStateLock held = state.lock_blocking();
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  (void)state.lock_async([capture = std::move(capture), &entered, open](MprisStateLock) {
    entered.set_value();
    open.wait();
  });
  std::thread releaser([&] { held.unlock(); });
  entered.get_future().wait();  // the hand-over runs on `releaser` now
  auto waited = std::async(std::launch::async, [&] {
    state.wait_for_grants();
    return watch.expired();
  });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.set_value();
  EXPECT_TRUE(waited.get());  // the callback and its captures were gone first
  releaser.join();
  state.wait_for_grants();  // nothing running: returns at once
}

}  // namespace
}  // namespace morvane::mpris
