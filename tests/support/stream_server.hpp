// A streaming server for end-to-end runs: the loopback test server playing
// a real encoded stream at its pace, the way a server does.
//
// On every connection it reads the Hello, sends the codec header and the
// server settings, then answers time requests and sends the chunks, each
// stamped with its server time and sent `lead` ahead of it, looping the
// stream while `loop` is set. When the client goes, it waits for the next
// connection. Other threads change what it does through the methods below,
// which take effect on its thread at the next opportunity.
#pragma once

#include "morvane/protocol/json_bodies.hpp"
#include "morvane/protocol/message.hpp"
#include "support/codec_fixtures.hpp"
#include "support/loopback_server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane::test {

struct StreamSource {
  CodecStream stream;
  std::int64_t chunk_us = 20000;  // duration of every chunk
};

struct StreamServerOptions {
  StreamSource source;
  protocol::ServerSettings settings{1000, 0, 100, false};
  bool loop = true;                          // repeat the chunks for ever
  bool end_handshake = true;                 // false: never answer the Hello
  bool stream = true;                        // false: settings and time answers only, no codec header nor chunks
  std::chrono::milliseconds lead{300};       // how far ahead of its time a chunk is sent
  std::optional<std::uint16_t> port;         // a fixed port (unused_loopback_port)
};

class StreamServer {
 public:
  explicit StreamServer(StreamServerOptions options);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port()); }

  // Sends one message on the current connection (dropped when there is none).
  void send(protocol::MessageType type, protocol::MessageBody body);
  // Sends raw bytes as they are.
  void send_raw(std::vector<std::uint8_t> bytes);
  // Switches to another stream: a new codec header, then its chunks.
  void switch_source(StreamSource source);
  // Closes the current connection (the client reconnects).
  void drop_connection();
  // Stops sending chunks (time requests are still answered) or resumes.
  void set_paused(bool paused);

  // Connections accepted so far, and handshakes that reached the chunks.
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] int streaming_connections() const { return streaming_.load(); }
  // Waits until `streaming_connections() >= n`.
  bool wait_streaming(int n, std::chrono::milliseconds timeout) const;
  // Server time (client monotonic clock) of the first chunk sent on the
  // latest connection, and of chunk 0 of the current source.
  [[nodiscard]] std::int64_t source_start_us() const { return source_start_us_.load(); }
  // Frames received from the client on the latest connection (all kinds).
  std::vector<ReceivedFrame> received() const;

  void stop();

 private:
  void run();
  void serve(ServerConnection& conn);

  StreamServerOptions options_;
  LoopbackServer server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> streaming_{0};
  std::atomic<std::int64_t> source_start_us_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::function<bool(ServerConnection&)>> actions_;
  std::vector<ReceivedFrame> received_;
  bool paused_ = false;
  std::thread thread_;
};

// A generated test stream (sox, the Debian encoders and our f32lz4
// encoder): `codec` is "flac", "ogg", "opus", "pcm", "f32lz4" or "f32lz4e"
// (encrypted under f32lz4_test_psk); chunk_us from the chunk count.
StreamSource make_source(const std::string& codec, const SignalSpec& spec, const std::filesystem::path& dir);

// A PCM stream of `seconds` whose samples come from `sample(frame, channel)`
// (in [-1, 1], written as 16-bit), cut into chunks of `chunk_frames`.
StreamSource pcm_source(std::uint32_t rate, std::uint16_t channels, double seconds, std::size_t chunk_frames,
                        const std::function<double(std::size_t, std::size_t)>& sample);

}  // namespace morvane::test
