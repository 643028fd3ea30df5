// The bounded channel under several producer threads: nothing lost or
// reordered per producer, and the close rules for both ends.
#include "morvane/client/channel.hpp"
#include "morvane/client/channel_asio.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvane::client {
namespace {

struct Item {
  int producer = 0;
  int seq = 0;
};

constexpr int kProducers = 6;
constexpr int kPerProducer = 5000;

// Producers that wait for room never lose an item; per producer the
// sequence arrives in order, and the consumer sees the end after the last.
TEST(ChannelThreads, BlockingProducersLoseNothingAndKeepOrder) {
  auto [tx, rx] = make_channel<Item>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(sender.send_blocking(Item{p, i}), TrySendResult::Sent);
    });
  }
  tx.reset();  // only the producers' copies remain
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.receive_blocking()) {
    ASSERT_EQ(item->seq, next[item->producer]) << "producer " << item->producer;
    ++next[item->producer];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_EQ(rx.state(), ChannelState::Closed);
}

// try_send drops only when full: every item a producer was told is Sent
// arrives, in order, and never more than the capacity is queued.
TEST(ChannelThreads, TrySendDeliversEverySentItemInOrder) {
  auto [tx, rx] = make_channel<Item>(16);
  std::vector<std::vector<int>> sent(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, &sent, sender = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        const TrySendResult r = sender.try_send(Item{p, i});
        ASSERT_NE(r, TrySendResult::Closed);
        if (r == TrySendResult::Sent) sent[p].push_back(i);
      }
    });
  }
  tx.reset();
  std::vector<std::vector<int>> got(kProducers);
  for (;;) {
    ASSERT_LE(rx.size(), 16U);
    auto item = rx.receive_blocking();
    if (!item) break;
    got[item->producer].push_back(item->seq);
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(got[p], sent[p]) << "producer " << p;
}

// Coroutine producers on a thread pool, a coroutine consumer on another
// context: async_send waits for room from a foreign executor, async_receive
// wakes across threads, and nothing is lost or reordered.
TEST(ChannelThreads, AsyncSendAndReceiveAcrossExecutors) {
  auto [tx, rx] = make_channel<Item>(4);
  asio::thread_pool pool(4);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(pool),
        [](int producer, Sender<Item> sender) -> asio::awaitable<void> {
          for (int i = 0; i < 2000; ++i) {
            const TrySendResult r = co_await async_send(sender, Item{producer, i});
            if (r != TrySendResult::Sent) throw std::runtime_error("send failed");
          }
        }(p, tx),
        asio::detached);
  }
  tx.reset();
  asio::io_context consumer_ctx;
  std::vector<int> next(kProducers, 0);
  int total = 0;
  bool order_ok = true;
  asio::co_spawn(
      consumer_ctx,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await async_receive(rx)) {
          if (item->seq != next[item->producer]) order_ok = false;
          next[item->producer] = item->seq + 1;
          ++total;
        }
      },
      asio::detached);
  consumer_ctx.run();
  pool.join();
  EXPECT_TRUE(order_ok);
  EXPECT_EQ(total, kProducers * 2000);
}

// Producers of items of several sizes on a channel bounded in bytes: the
// blocking and the coroutine sends both wait for bytes, not only for
// slots; nothing is lost or reordered, and the queue never holds more than
// the bound.
TEST(ChannelThreads, ByteBoundedProducersLoseNothing) {
  struct Sized {
    int producer = 0;
    int seq = 0;
    std::size_t bytes = 0;
  };
  constexpr std::size_t kMaxBytes = 1000;
  auto [tx, rx] = make_channel<Sized>(64, kMaxBytes, [](const Sized& s) { return s.bytes; });
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(sender.send_blocking(Sized{p, i, static_cast<std::size_t>((i * 37 + p * 101) % 700)}),
                  TrySendResult::Sent);
    });
  }
  asio::thread_pool pool(2);
  for (int p = 3; p < 5; ++p) {
    asio::co_spawn(
        asio::make_strand(pool),
        [](int producer, Sender<Sized> sender) -> asio::awaitable<void> {
          for (int i = 0; i < 3000; ++i) {
            const TrySendResult r =
                co_await async_send(sender, Sized{producer, i, static_cast<std::size_t>((i * 53 + producer) % 900)});
            if (r != TrySendResult::Sent) throw std::runtime_error("send failed");
          }
        }(p, tx),
        asio::detached);
  }
  tx.reset();
  std::vector<int> next(5, 0);
  int total = 0;
  for (;;) {
    ASSERT_LE(rx.core()->bytes(), kMaxBytes);
    auto item = rx.receive_blocking();
    if (!item) break;
    ASSERT_EQ(item->seq, next[item->producer]) << "producer " << item->producer;
    ++next[item->producer];
    ++total;
  }
  for (auto& t : producers) t.join();
  pool.join();
  EXPECT_EQ(total, 5 * 3000);
}

// Items queued before the last sender goes stay receivable; the end is
// seen only after them.
TEST(ChannelThreads, BufferedItemsSurviveTheSenders) {
  auto [tx, rx] = make_channel<std::string>(3);
  std::thread producer([sender = std::move(tx)]() mutable {
    EXPECT_EQ(sender.try_send("a"), TrySendResult::Sent);
    EXPECT_EQ(sender.try_send("b"), TrySendResult::Sent);
    EXPECT_EQ(sender.try_send("c"), TrySendResult::Sent);
    EXPECT_EQ(sender.try_send("d"), TrySendResult::Full);
  });
  producer.join();
  EXPECT_EQ(rx.state(), ChannelState::Ready);
  EXPECT_EQ(rx.receive_blocking(), std::optional<std::string>("a"));
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("b"));
  EXPECT_EQ(rx.receive_blocking(), std::optional<std::string>("c"));
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  EXPECT_EQ(rx.state(), ChannelState::Closed);
}

// Dropping the receiver wakes producers blocked on a full queue, and every
// later send reports Closed.
TEST(ChannelThreads, DroppedReceiverWakesWaitingProducers) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  std::vector<std::future<TrySendResult>> waiting;
  for (int p = 0; p < 3; ++p)
    waiting.push_back(std::async(std::launch::async, [sender = tx]() mutable { return sender.send_blocking(2); }));
  asio::thread_pool pool(1);
  std::promise<TrySendResult> async_result;
  asio::co_spawn(
      pool,
      [](Sender<int> sender, std::promise<TrySendResult>& out) -> asio::awaitable<void> {
        out.set_value(co_await async_send(sender, 3));
      }(tx, async_result),
      asio::detached);
  rx.reset();
  for (auto& f : waiting) EXPECT_EQ(f.get(), TrySendResult::Closed);
  EXPECT_EQ(async_result.get_future().get(), TrySendResult::Closed);
  EXPECT_EQ(tx.try_send(4), TrySendResult::Closed);
  EXPECT_TRUE(tx.is_closed());
  pool.join();
}

// A consumer waiting for readiness is woken by the last sender going.
TEST(ChannelThreads, LastSenderGoingWakesTheConsumer) {
  auto [tx, rx] = make_channel<int>(2);
  asio::io_context ctx;
  bool saw_end = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto item = co_await async_receive(rx);
        saw_end = !item.has_value();
      },
      asio::detached);
  std::thread dropper([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.reset();
  });
  ctx.run();
  dropper.join();
  EXPECT_TRUE(saw_end);
}

}  // namespace
}  // namespace morvane::client
