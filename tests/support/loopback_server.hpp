// A scripted stream server on 127.0.0.1, for the engine's tests.
//
// The test drives it from its own thread with plain blocking sockets (an
// implementation independent of the engine's): accept a connection, read
// the client's frames with the local receive time of each, send replies
// whole or dribbled in small pieces, answer time requests with a clock
// shifted by a known amount, close. Every wait has a time limit, and the
// listener binds port 0 on 127.0.0.1 only.
#pragma once

#include "morvane/protocol/message.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace morvane::test {

using namespace std::chrono_literals;

// One frame as the server received it.
struct ReceivedFrame {
  protocol::BaseMessage header;
  std::vector<std::uint8_t> body;
  std::int64_t received_us = 0;            // protocol::now_us() when the frame was complete
  std::optional<protocol::Message> message;  // the decoded message, when the body decodes
};

// The frame for a message: header with the given sent stamp, id 0.
std::vector<std::uint8_t> make_frame(protocol::MessageType type, const protocol::MessageBody& body,
                                     protocol::Timeval sent = {});

class ServerConnection {
 public:
  explicit ServerConnection(int fd);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // The next frame within `timeout`; nothing on time-out or when the peer closed.
  std::optional<ReceivedFrame> receive(std::chrono::milliseconds timeout = 5s);
  // Frames until one of `type` arrives (the others are appended to `skipped`).
  std::optional<ReceivedFrame> receive_type(protocol::MessageType type, std::chrono::milliseconds timeout = 5s,
                                            std::vector<ReceivedFrame>* skipped = nullptr);
  // Every frame that arrives within `duration`.
  std::vector<ReceivedFrame> receive_for(std::chrono::milliseconds duration);

  bool send_bytes(std::span<const std::uint8_t> bytes);
  // Sends `bytes` in pieces of `piece` bytes with `gap` between them.
  bool send_slowly(std::span<const std::uint8_t> bytes, std::size_t piece, std::chrono::milliseconds gap);
  // Sends one message whose `sent` stamp is the server clock now.
  bool send(protocol::MessageType type, const protocol::MessageBody& body);

  // The server clock: the client machine's monotonic clock plus an offset.
  void set_clock_offset_us(std::int64_t offset_us) { clock_offset_us_ = offset_us; }
  [[nodiscard]] std::int64_t server_now_us() const;
  // Answers a Time request as a server would: header `sent` = server time
  // now, body = server receive time − the request's sent stamp.
  bool answer_time(const ReceivedFrame& request);

  // Whether bytes (or the peer's close) are waiting to be read, within `timeout`.
  bool wait_readable(std::chrono::milliseconds timeout) const;

  // Whether the peer closes the link within `timeout` (frames arriving
  // meanwhile are discarded).
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();
  // Closes with a reset (RST) instead of an orderly end of stream.
  void reset();

 private:
  bool read_exact(std::uint8_t* out, std::size_t len, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::int64_t clock_offset_us_ = 0;
};

class LoopbackServer {
 public:
  LoopbackServer();  // listens on 127.0.0.1, port chosen by the system
  // Listens on 127.0.0.1 at a port found by unused_loopback_port(), to let
  // a client that failed against it connect later.
  explicit LoopbackServer(std::uint16_t port);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The next connection within `timeout`, or nothing.
  std::unique_ptr<ServerConnection> accept(std::chrono::milliseconds timeout = 5s);
  // Stops listening: later connection attempts are refused.
  void stop_listening();

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
std::uint16_t unused_loopback_port();

}  // namespace morvane::test
