// The engine on a multi-thread io_context, as the application runs it:
// commands from several threads, an audio-callback stand-in trying the
// stream and time-provider locks, and events drained by a coroutine on the
// same runtime. Under ThreadSanitizer this shows the strand and the
// channels keep every shared access ordered.
#include "morvane/client/channel_asio.hpp"
#include "morvane/client/client.hpp"
#include "morvane/client/client_run.hpp"
#include "support/codec_fixtures.hpp"
#include "support/loopback_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morvane::client {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;
using Kind = MessageType::Kind;

TEST(EngineThreads, CommandsFromManyThreadsArriveInOrderPerProducer) {
  test::LoopbackServer server;
  ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  ClientTiming timing;
  timing.fast_time_period = 5ms;
  timing.fast_time_requests = 20;
  timing.slow_time_period = 20ms;
  Client client(settings, timing);
  auto events = std::move(client.event_rx);
  auto samples = std::move(client.samples_rx);
  SharedStream stream = client.stream;
  SharedTimeProvider time_provider = client.time_provider;

  asio::thread_pool pool(4);
  std::atomic<bool> run_done{false};
  std::atomic<bool> run_ok{false};
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        auto r = co_await run_async(client);
        run_ok = r.has_value();
        run_done = true;
      },
      asio::detached);
  std::atomic<int> event_count{0};
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        while (auto e = co_await async_receive(events)) ++event_count;
      },
      asio::detached);

  auto conn = server.accept(5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->receive_type(Kind::Hello));
  conn->send(Kind::ServerSettings, protocol::ServerSettings{500, 0, 50, false});
  conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", test::wav_header(48000, 16, 2, 0)});

  // The audio side: tries the locks, never waits.
  std::atomic<bool> stop_audio{false};
  std::thread audio([&] {
    std::vector<std::uint8_t> buffer(480 * 4);
    while (!stop_audio) {
      std::int64_t diff = 0;
      if (std::unique_lock lock(time_provider->mutex, std::try_to_lock); lock) diff = time_provider->value.diff();
      if (std::unique_lock lock(stream->mutex, std::try_to_lock); lock)
        stream->value.fill_player_buffer_or_silence(protocol::now_us() + diff, 0, buffer, 480);
      while (samples.try_receive()) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  constexpr int kProducers = 4;
  constexpr int kPerProducer = 40;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = client.command_tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_EQ(tx.send_blocking(ClientCommand::SetVolume{static_cast<std::uint16_t>(p * 100 + i), p % 2 == 1}),
                  TrySendResult::Sent);
    });
  }
  // Meanwhile the server streams chunks and answers time requests.
  std::vector<int> next(kProducers, 0);
  int infos = 0;
  std::int64_t chunk = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (infos < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    const std::int64_t us = protocol::now_us() + 200'000;
    conn->send(Kind::WireChunk, protocol::WireChunk{{static_cast<std::int32_t>(us / 1'000'000),
                                                     static_cast<std::int32_t>(us % 1'000'000)},
                                                    std::vector<std::uint8_t>(480 * 4, static_cast<std::uint8_t>(chunk++))});
    while (auto f = conn->receive(2ms)) {
      if (f->header.message_type == MessageType(Kind::Time)) conn->answer_time(*f);
      if (f->header.message_type != MessageType(Kind::ClientInfo) || !f->message) continue;
      const auto info = std::get<protocol::ClientInfo>(f->message->body);
      const int p = info.volume / 100;
      ASSERT_LT(p, kProducers);
      EXPECT_EQ(info.volume % 100, next[p]) << "producer " << p;
      EXPECT_EQ(info.muted, p % 2 == 1);
      next[p] = info.volume % 100 + 1;
      ++infos;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(infos, kProducers * kPerProducer);

  ASSERT_EQ(client.command_tx.try_send(ClientCommand::Stop{}), TrySendResult::Sent);
  for (int i = 0; i < 5000 && !run_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(run_done);
  EXPECT_TRUE(run_ok);
  stop_audio = true;
  audio.join();
  client.event_tx.reset();  // the last sender: the event drain ends
  pool.join();
  EXPECT_GE(event_count.load(), 4);  // Connected, SettingsReceived, VolumeChanged, StreamStarted at least
}

}  // namespace
}  // namespace morvane::client

namespace morvane::client {
namespace {

// A command producer takes the controller's wake-up callback out of the
// channel together with its item and calls it a moment later, outside the
// channel's lock. If the loop ends in between (here: the socket wakes it,
// it finds the Stop and returns), a blocking Client::run must not return
// and destroy its io_context before that call is done: the late call
// would post to a destroyed event loop.
TEST(EngineThreads, RunWaitsForAWakeUpStillInAProducersHands) {
  test::LoopbackServer server;
  ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  ClientTiming timing;
  timing.fast_time_requests = 0;    // straight to the slow timer ...
  timing.slow_time_period = 3600s;  // ... whose next tick is far away: the loop waits
  Client client(settings, timing);
  auto events = std::move(client.event_rx);
  Sender<ClientCommand> commands = client.command_tx;
  std::atomic<bool> done{false};
  std::optional<Result<void>> result;
  std::thread runner([&] {
    result = client.run();
    done = true;
  });

  auto conn = server.accept(5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->receive_type(Kind::Hello));
  conn->send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 100, false});
  // The first request after the handshake and the slow timer's first tick.
  ASSERT_TRUE(conn->receive_type(Kind::Time));
  ASSERT_TRUE(conn->receive_type(Kind::Time));

  // The producer's side of a send, cut in two: the callback is taken out
  // (the loop is now waiting on it) and the Stop is queued.
  detail::ChannelCore<ClientCommand>::Waker wake;
  for (int i = 0; i < 5000 && !wake; ++i) {
    wake = commands.core()->take_receiver_waker();
    if (!wake) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wake) << "the loop never waited for a command";
  ASSERT_EQ(commands.try_send(ClientCommand::Stop{}), TrySendResult::Sent);
  // The server wakes the loop instead; it takes the Stop and ends.
  conn->send(MessageType::custom(20), protocol::Custom{{1, 2, 3}});
  ASSERT_TRUE(conn->wait_closed(5s));

  // The callback is still in the producer's hands: run() keeps its event
  // loop until the call is done.
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(done) << "Client::run returned while a wake-up call was pending";
  if (done) {
    // Without the guard the event loop is gone: calling (or destroying)
    // the callback now would touch freed memory. Keep it away from both.
    new detail::ChannelCore<ClientCommand>::Waker(std::move(wake));
  } else {
    wake();
    wake = nullptr;
  }
  runner.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
}

}  // namespace
}  // namespace morvane::client
