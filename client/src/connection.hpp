// The client's single TCP link to the server: messages into frames and
// frames into messages. No protocol logic, no retries, no logging.
//
// Reading is incremental and keeps its progress in the connection: each
// call of read_available() reads, without waiting, at most what the rest
// of the current message needs (first exactly the 26 header bytes, then
// exactly `size` body bytes) and returns the message once it is whole. A
// message whose reading has begun is therefore always finished before
// anything else is read, however many other things the caller serves in
// between; no byte is skipped or read twice.
//
// Thread: used by the controller's strand only.
#pragma once

#include "morvane/error.hpp"
#include "morvane/protocol/message.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::client {

// The largest message body the reader accepts, inclusive (2 MiB).
inline constexpr std::uint32_t MAX_BODY_LEN = protocol::MAX_FIELD_LEN;

// A host as it is given to the resolver: the brackets around an IPv6
// address ("[::1]") removed; anything else unchanged.
std::string host_for_resolver(const std::string& host);

// The sent/received stamp for a monotonic instant in µs: sec = us / 1e6,
// usec = us % 1e6.
protocol::Timeval timeval_from_us(std::int64_t us) noexcept;

class Connection {
 public:
  // Chooses the transport by the scheme (compared exactly): "tcp" gives an
  // unconnected TCP connection; "ws"/"wss" and anything else fail.
  static Result<Connection> create(const std::string& scheme, const std::string& host, std::uint16_t port);
  static Connection new_tcp(std::string host, std::uint16_t port);

  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  // Resolves "{host}:{port}" and connects to the first address that
  // accepts, in the resolver's order. Errors come within
  // "connecting to {host}:{port}". Closes a previous socket first.
  asio::awaitable<Result<void>> connect();

  // The connected socket, or "not connected".
  Result<asio::ip::tcp::socket*> socket();
  [[nodiscard]] bool connected() const { return socket_.has_value(); }

  // Sends one message with id 0, refers_to 0, received 0 and `sent` now.
  asio::awaitable<Result<void>> send(protocol::MessageType type, const protocol::MessageBody& body);

  // Reads without waiting. A value: the next whole message; nothing: the
  // message is not complete yet (progress kept); an error ends the link.
  Result<std::optional<protocol::Message>> read_available();

  // Whether the socket has bytes (or an end of stream, or an error) to
  // read now. A system call; false when not connected.
  [[nodiscard]] bool readable_now() const;

  // Waits for and reads one whole message.
  asio::awaitable<Result<protocol::Message>> recv();

  // As recv(), but gives up at `timeout` from now: a value of nothing.
  asio::awaitable<Result<std::optional<protocol::Message>>> recv_with_timeout(std::chrono::steady_clock::duration timeout);

  // Closes the socket (it becomes absent) and forgets any partial message.
  void close();

  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  Connection(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
  void reset_reader();

  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<asio::ip::tcp::socket> socket_;

  // Progress of the message being read.
  std::array<std::uint8_t, protocol::BaseMessage::WIRE_SIZE> header_bytes_{};
  std::size_t header_have_ = 0;
  std::optional<protocol::BaseMessage> header_;
  std::vector<std::uint8_t> body_;
  std::size_t body_have_ = 0;
};

}  // namespace morvane::client
