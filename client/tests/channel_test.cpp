// The channel's byte bound, alone and on the client's event and samples
// channels: a send beyond it is refused exactly like one to a full channel.
#include "morvane/client/channel.hpp"
#include "morvane/client/channel_asio.hpp"
#include "morvane/client/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace morvane::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t size_of(const Bytes& b) { return b.size(); }

// One step of a program on a channel of 4 items and 100 bytes.
struct Step {
  char op;            // 's' try_send, 'r' try_receive
  std::size_t bytes;  // the item sent, or the size expected to be received
  TrySendResult result = TrySendResult::Sent;
  std::size_t queued_bytes;  // after the step
};

TEST(Channel, ByteBoundRefusesLikeFull) {
  const Step program[] = {
      {'s', 60, TrySendResult::Sent, 60},
      {'s', 40, TrySendResult::Sent, 100},  // exactly the bound
      {'s', 1, TrySendResult::Full, 100},
      {'s', 0, TrySendResult::Sent, 100},  // an empty item fits
      {'r', 60, TrySendResult::Sent, 40},
      {'s', 61, TrySendResult::Full, 40},
      {'s', 60, TrySendResult::Sent, 100},
      {'r', 40, TrySendResult::Sent, 60},
      {'r', 0, TrySendResult::Sent, 60},
      {'r', 60, TrySendResult::Sent, 0},
      {'s', 500, TrySendResult::Sent, 500},  // alone in the queue, an item always fits
      {'s', 0, TrySendResult::Full, 500},
      {'r', 500, TrySendResult::Sent, 0},
      {'s', 1, TrySendResult::Sent, 1},  // and the item bound still holds
      {'s', 1, TrySendResult::Sent, 2},
      {'s', 1, TrySendResult::Sent, 3},
      {'s', 1, TrySendResult::Sent, 4},
      {'s', 0, TrySendResult::Full, 4},
  };
  auto [tx, rx] = make_channel<Bytes>(4, 100, &size_of);
  int i = 0;
  for (const auto& step : program) {
    if (step.op == 's') {
      Bytes item(step.bytes, 0x5A);
      EXPECT_EQ(tx.try_send_keep(item), step.result) << "step " << i;
      // Refused: the item stays with the caller, as on a full channel.
      if (step.result == TrySendResult::Full) {
        EXPECT_EQ(item.size(), step.bytes) << "step " << i;
      }
    } else {
      auto item = rx.try_receive();
      ASSERT_TRUE(item.has_value()) << "step " << i;
      EXPECT_EQ(item->size(), step.bytes) << "step " << i;
    }
    EXPECT_EQ(rx.core()->bytes(), step.queued_bytes) << "step " << i;
    ++i;
  }
}

TEST(Channel, AsyncSendWaitsForBytesNotOnlyForSlots) {
  auto [tx, rx] = make_channel<Bytes>(8, 100, &size_of);
  ASSERT_EQ(tx.try_send(Bytes(30)), TrySendResult::Sent);
  ASSERT_EQ(tx.try_send(Bytes(30)), TrySendResult::Sent);
  asio::io_context context;
  std::optional<TrySendResult> result;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result = co_await async_send(tx, Bytes(70)); }, asio::detached);
  context.poll();
  EXPECT_FALSE(result.has_value()) << "60 + 70 bytes exceed the bound";
  ASSERT_TRUE(rx.try_receive().has_value());  // 30 left: 100 with the new item
  context.restart();
  context.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, TrySendResult::Sent);
  EXPECT_EQ(rx.core()->bytes(), 100U);
}

TEST(Channel, ClientSamplesChannelHoldsAt64MiB) {
  Client client(ClientSettings{});
  // 4 Mi floats, 16 MiB: half the largest decoded f32lz4 chunk.
  constexpr std::size_t kFloats = std::size_t{4} << 20;
  int sent = 0;
  for (int i = 0; i < 6; ++i) {
    AudioSamples samples{std::vector<float>(kFloats, 0.5F), 48000, 2, i};
    if (client.samples_tx.try_send(std::move(samples)) == TrySendResult::Sent) ++sent;
  }
  // Three fit in 64 MiB; a fourth, with the records' own bytes, would not.
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(client.samples_rx.size(), 3U);
  // Small items still pass up to the item bound.
  auto [tx, rx] = make_channel<AudioSamples>(SAMPLES_CHANNEL_CAPACITY, SAMPLES_CHANNEL_MAX_BYTES, &channel_bytes);
  int small = 0;
  while (tx.try_send(AudioSamples{std::vector<float>(960, 0.F), 48000, 2, 0}) == TrySendResult::Sent) ++small;
  EXPECT_EQ(small, 256);
}

TEST(Channel, ClientEventChannelHoldsAt64MiB) {
  Client client(ClientSettings{});
  constexpr std::size_t kPayload = std::size_t{2} << 20;  // the largest custom payload
  int sent = 0;
  for (int i = 0; i < 40; ++i) {
    ClientEvent event = ClientEvent::CustomMessage{9, std::vector<std::uint8_t>(kPayload, 1)};
    if (client.event_tx.try_send(std::move(event)) == TrySendResult::Sent) ++sent;
  }
  EXPECT_EQ(sent, 31) << "32 payloads of 2 MiB and their records exceed 64 MiB";
  // Small events are refused only by the item bound.
  auto [tx, rx] = make_channel<ClientEvent>(EVENT_CHANNEL_CAPACITY, EVENT_CHANNEL_MAX_BYTES, &channel_bytes);
  int small = 0;
  while (tx.try_send(ClientEvent::VolumeChanged{50, false}) == TrySendResult::Sent) ++small;
  EXPECT_EQ(small, 256);
}

}  // namespace
}  // namespace morvane::client
