// Two Time requests written back to back, as the handshake and an overdue
// burst of the slow phase send them, and the gap between their arrivals
// at the loopback test server: with the connection's TCP_NODELAY, and with
// Nagle's algorithm switched back on for comparison. Without the option
// the second frame waits in the kernel for the first one's acknowledgement
// (the receiver, which answers every request, delays it up to ~40 ms),
// while its `sent` stamp says it left at once. "gap_us" is the mean gap,
// "max_gap_us" the largest.
#include "../client/src/connection.hpp"
#include "support/loopback_server.hpp"
#include "support/run_on.hpp"

#include "morvane/protocol/clock.hpp"

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace {

using morvane::Result;
using morvane::client::Connection;
using morvane::protocol::MessageBody;
using morvane::protocol::MessageType;
using morvane::protocol::Timeval;
using namespace std::chrono_literals;

using morvane::test::run_on;

void BM_BackToBackTimeRequests(benchmark::State& state) {
  const bool nagle = state.range(0) != 0;
  asio::io_context io;
  morvane::test::LoopbackServer server;
  Connection conn = Connection::new_tcp("127.0.0.1", server.port());
  if (auto r = run_on(io, conn.connect()); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  auto peer = server.accept(2s);
  if (!peer) {
    state.SkipWithError("no connection");
    return;
  }
  if (nagle) (*conn.socket())->set_option(asio::ip::tcp::no_delay(false));
  const MessageBody body = Timeval{0, 0};
  auto send_pair = [&]() -> asio::awaitable<Result<void>> {
    if (auto r = co_await conn.send(MessageType(MessageType::Kind::Time), body); !r) co_return r;
    co_return co_await conn.send(MessageType(MessageType::Kind::Time), body);
  };
  double total_gap_us = 0;
  double max_gap_us = 0;
  std::int64_t pairs = 0;
  for (auto _ : state) {
    if (auto r = run_on(io, send_pair()); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    auto first = peer->receive(2s);
    auto second = peer->receive(2s);
    if (!first || !second) {
      state.SkipWithError("a request did not arrive");
      return;
    }
    // The server answers both, as a server does; a receiver that sends
    // data back delays its acknowledgements to ride on it.
    if (!peer->answer_time(*first) || !peer->answer_time(*second)) {
      state.SkipWithError("answering failed");
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (auto reply = run_on(io, conn.recv()); !reply) {
        state.SkipWithError(reply.error().message().c_str());
        return;
      }
    }
    const double gap_us = static_cast<double>(second->received_us - first->received_us);
    total_gap_us += gap_us;
    max_gap_us = std::max(max_gap_us, gap_us);
    ++pairs;
  }
  state.counters["gap_us"] = pairs ? total_gap_us / static_cast<double>(pairs) : 0;
  state.counters["max_gap_us"] = max_gap_us;
  conn.close();
}

BENCHMARK(BM_BackToBackTimeRequests)->ArgName("nagle")->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
