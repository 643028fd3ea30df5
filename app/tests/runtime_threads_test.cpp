// Channels between the runtime's two loops: the engine's side on the main
// loop, the tasks on the workers. Every wait is resumed on its own loop,
// whichever thread made the channel ready, and no item is lost.
#include "morvane/app/runtime.hpp"

#include "morvane/client/channel_asio.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace morvane::app {
namespace {

constexpr std::uint32_t kItems = 20000;

struct Seen {
  std::uint32_t received = 0;
  std::uint32_t out_of_order = 0;
  std::uint32_t off_loop = 0;  // resumed on a thread of the wrong loop
};

// Sends 0..kItems-1, waiting for room (a small channel keeps it waiting).
asio::awaitable<void> produce(client::Sender<std::uint32_t> tx, std::thread::id main_thread, bool on_main,
                              std::atomic<std::uint32_t>* off_loop) {
  for (std::uint32_t i = 0; i < kItems; ++i) {
    std::uint32_t item = i;
    (void)co_await client::async_send(tx, std::move(item));
    if ((std::this_thread::get_id() == main_thread) != on_main) off_loop->fetch_add(1);
  }
}

asio::awaitable<void> consume(client::Receiver<std::uint32_t> rx, std::thread::id main_thread, bool on_main,
                              Seen* seen) {
  for (;;) {
    std::optional<std::uint32_t> item = co_await client::async_receive(rx);
    if ((std::this_thread::get_id() == main_thread) != on_main) ++seen->off_loop;
    if (!item) break;
    if (*item != seen->received) ++seen->out_of_order;
    ++seen->received;
  }
}

asio::awaitable<void> consume_then_tell(client::Receiver<std::uint32_t> rx, std::thread::id main_thread, Seen* seen,
                                        client::Sender<int> finished) {
  co_await consume(std::move(rx), main_thread, false, seen);
  finished.try_send(1);
}

// The main task: one channel from the main loop to a task and one back,
// both running at once; it ends when both consumers have all their items.
asio::awaitable<Result<void>> both_ways(asio::io_context::executor_type tasks, std::thread::id main_thread,
                                        Seen* at_task, Seen* at_main, std::atomic<std::uint32_t>* off_loop) {
  auto [to_task, task_rx] = client::make_channel<std::uint32_t>(2);
  auto [to_main, main_rx] = client::make_channel<std::uint32_t>(2);
  auto [finished_tx, finished_rx] = client::make_channel<int>(1);
  const auto strand = asio::make_strand(tasks);
  asio::co_spawn(strand, consume_then_tell(std::move(task_rx), main_thread, at_task, std::move(finished_tx)),
                 asio::detached);
  asio::co_spawn(strand, produce(std::move(to_main), main_thread, false, off_loop), asio::detached);
  const auto here = co_await asio::this_coro::executor;
  asio::co_spawn(here, produce(std::move(to_task), main_thread, true, off_loop), asio::detached);
  co_await consume(std::move(main_rx), main_thread, true, at_main);
  (void)co_await client::async_receive(finished_rx);
  co_return Result<void>{};
}

TEST(RuntimeThreads, ChannelsBetweenTheTwoLoopsLoseNothingAndResumeEachWaiterOnItsOwnLoop) {
  auto runtime = Runtime::build();
  ASSERT_TRUE(runtime) << runtime.error().report();
  Seen at_task, at_main;
  std::atomic<std::uint32_t> off_loop{0};
  const Result<void> result = (*runtime)->block_on(
      both_ways((*runtime)->task_executor(), std::this_thread::get_id(), &at_task, &at_main, &off_loop));
  ASSERT_TRUE(result) << result.error().report();
  (*runtime)->release();
  EXPECT_EQ(at_main.received, kItems);
  EXPECT_EQ(at_main.out_of_order, 0U);
  EXPECT_EQ(at_main.off_loop, 0U);
  EXPECT_EQ(at_task.received, kItems);
  EXPECT_EQ(at_task.out_of_order, 0U);
  EXPECT_EQ(at_task.off_loop, 0U);
  EXPECT_EQ(off_loop.load(), 0U);
}

}  // namespace
}  // namespace morvane::app
