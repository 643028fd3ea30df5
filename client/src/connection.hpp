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
// The select loop does not ask the socket on every pass whether it has
// bytes: when no branch is ready it sleeps in wait_for_bytes(), a read of
// what the current message still needs that takes the bytes into the same
// progress when they come, and that a timer or a command may interrupt.
// Its read attempt is also the readiness check, and the wait is the event
// loop's own, so a chunk costs its two reads, one empty read and one wait.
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
#include <memory>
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
  // accepts, in the resolver's order, and sets TCP_NODELAY on the socket.
  // Errors come within "connecting to {host}:{port}". Closes a previous
  // socket first.
  asio::awaitable<Result<void>> connect();

  // The connected socket, or "not connected".
  Result<asio::ip::tcp::socket*> socket();
  [[nodiscard]] bool connected() const { return socket_.has_value(); }

  // Sends one message with id 0, refers_to 0, received 0 and `sent` now.
  asio::awaitable<Result<void>> send(protocol::MessageType type, const protocol::MessageBody& body);

  // Reads without waiting. A value: the next whole message; nothing: the
  // message is not complete yet (progress kept); an error ends the link.
  // While wait_for_bytes() is in progress it reads nothing (the bytes
  // are that read's to take).
  Result<std::optional<protocol::Message>> read_available();

  // Sleeps until bytes, the end of the stream or an error arrive on the
  // link, or until interrupt_wait(). What arrives is taken into the
  // current message's progress (never more than that message still needs)
  // and link_ready() then tells read_available() to look. Nothing when not
  // connected.
  asio::awaitable<void> wait_for_bytes();
  // Ends a wait_for_bytes() in progress at once; its read delivers nothing
  // unless it had already completed. Nothing when no wait is in progress
  // (a send in progress is never touched).
  void interrupt_wait();
  // A wait delivered bytes, an end of stream or an error that
  // read_available() has not taken yet. No system call.
  [[nodiscard]] bool link_ready() const { return reader_->delivered; }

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
  // Progress of the message being read. Shared with a wait's read, whose
  // buffers must outlive the connection while it is outstanding.
  struct Reader {
    std::array<std::uint8_t, protocol::BaseMessage::WIRE_SIZE> header_bytes{};
    std::size_t header_have = 0;
    std::optional<protocol::BaseMessage> header;
    std::vector<std::uint8_t> body;
    std::size_t body_have = 0;
    bool delivered = false;       // a wait read something; read_available() has not run since
    std::error_code wait_error;   // how the delivered wait's read failed, if it did
  };

  void reset_reader();  // a fresh Reader: a read still outstanding keeps the old one
  void start_message();

  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<asio::ip::tcp::socket> socket_;
  std::shared_ptr<Reader> reader_ = std::make_shared<Reader>();
  bool waiting_ = false;  // wait_for_bytes() is in progress
};

}  // namespace morvane::client
