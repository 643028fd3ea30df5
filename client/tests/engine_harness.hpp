// Running a Client against the loopback test server, for the engine tests.
#pragma once

#include "morvane/client/client.hpp"
#include "morvane/protocol/message.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane::client {

using namespace std::chrono_literals;
using protocol::MessageType;
using test::LoopbackServer;
using test::ReceivedFrame;
using test::ServerConnection;
using Kind = MessageType::Kind;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kController = "corvella_client::controller";

inline ClientTiming fast_timing() {
  ClientTiming t;
  t.handshake_timeout = 400ms;
  t.fast_time_period = 10ms;
  t.fast_time_requests = 8;
  t.slow_time_period = 40ms;
  t.backoff_step = 30ms;
  t.backoff_max_steps = 30;
  return t;
}

inline ClientSettings local_settings(std::uint16_t port) {
  ClientSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  return s;
}

// A Client running on its own thread, with the application's ends of the
// channels taken out of it.
class RunningClient {
 public:
  RunningClient(ClientSettings settings, ClientTiming timing = fast_timing())
      : client_(std::move(settings), timing),
        events(std::move(client_.event_rx)),
        samples(std::move(client_.samples_rx)),
        commands(client_.command_tx),
        stream(client_.stream),
        time_provider(client_.time_provider) {
    thread_ = std::thread([this] {
      result_ = client_.run();
      done_ = true;
    });
  }
  ~RunningClient() { stop(); }

  // Sends Stop and waits (bounded) for run() to return.
  void stop() {
    if (!thread_.joinable()) return;
    (void)commands.try_send(ClientCommand::Stop{});
    if (!wait_done(10s)) {
      // A client that never reaches its select loop (no server any more
      // after an earlier failed assertion) never takes the Stop: joining
      // would hang the test until CTest's time-out. End it here, reported.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    thread_.join();
  }
  bool wait_done(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!done_) ADD_FAILURE() << "Client::run did not return";
    return done_;
  }
  [[nodiscard]] bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Result<void>>& result() { return result_; }
  Client& client() { return client_; }

  // The next event within `timeout`.
  std::optional<ClientEvent> next_event(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto e = events.try_receive()) return e;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  // The next event of type E, skipping others (kept in `seen`).
  template <class E>
  std::optional<E> wait_for(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto e = next_event(std::max(left, 0ms));
      if (!e) return std::nullopt;
      seen.push_back(*e);
      if (auto* hit = std::get_if<E>(&e->value)) return *hit;
    }
  }
  std::optional<AudioSamples> next_samples(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto s = samples.try_receive()) return s;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  Client client_;

 public:
  Receiver<ClientEvent> events;
  Receiver<AudioSamples> samples;
  Sender<ClientCommand> commands;
  SharedStream stream;
  SharedTimeProvider time_provider;
  std::vector<ClientEvent> seen;

 private:
  std::thread thread_;
  std::optional<Result<void>> result_;
  std::atomic<bool> done_{false};
};

inline nlohmann::json hello_json(const ReceivedFrame& frame) {
  // A JSON body: u32 length, then the text.
  EXPECT_GE(frame.body.size(), 4U);
  return nlohmann::json::parse(frame.body.begin() + 4, frame.body.end());
}

// Accepts the client, reads its Hello and ends the handshake with `settings`.
inline std::unique_ptr<ServerConnection> greet(LoopbackServer& server, protocol::ServerSettings settings = {1000, 0, 100, false},
                                        std::optional<ReceivedFrame>* hello = nullptr) {
  auto conn = server.accept(5s);
  if (!conn) {
    ADD_FAILURE() << "no connection";
    return nullptr;
  }
  auto frame = conn->receive_type(Kind::Hello, 5s);
  if (!frame) {
    ADD_FAILURE() << "no Hello";
    return nullptr;
  }
  if (hello) *hello = frame;
  conn->send(Kind::ServerSettings, settings);
  return conn;
}

inline std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

}  // namespace morvane::client
