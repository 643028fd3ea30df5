// The client's single TCP link to the server: messages into frames and
// frames into messages. No protocol logic, no retries, no logging.
//
// Reading is buffered: every read takes whatever the socket has, up to the
// free room of the connection's receive buffer (RECEIVE_BUFFER_BYTES,
// allocated once per connect), and read_available() parses the messages
// out of that buffer one at a time. A header is parsed once its 26 bytes
// are buffered; a body that is not yet whole in the buffer is moved into
// a buffer of its own and completed by reads straight into it (never more
// than it still needs). The progress of the current message stays in the
// connection, so a message whose reading has begun is finished before
// anything else is read, however many other things the caller serves in
// between; no byte is skipped or read twice.
//
// Only wait_for_bytes() reads from the socket, through the event loop's
// own read: the select loop sleeps in it when no branch is ready, and a
// timer or a command may interrupt it. That read tries the socket once
// when it starts and then waits for the next readiness report, which the
// event loop never loses (edge-triggered reports are kept for a read that
// starts later). A chunk that arrives whole costs one wait and two reads
// (the one that finds nothing when the next wait starts, and the one that
// takes the chunk), and several messages that arrive together cost one
// read.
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
#include <span>
#include <string>
#include <vector>

namespace morvane::client {

// The largest message body the reader accepts, inclusive (2 MiB).
inline constexpr std::uint32_t MAX_BODY_LEN = protocol::MAX_FIELD_LEN;

// The receive buffer's size in bytes (64 KiB): a few seconds of a
// compressed stream, or several uncompressed chunks, per read.
inline constexpr std::size_t RECEIVE_BUFFER_BYTES = 64 * 1024;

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

  // Parses the next message out of what the reads have buffered; never
  // reads from the socket itself. A value: the next whole message;
  // nothing: the message is not complete yet (progress kept); an error
  // (one a read met, or a malformed or oversize frame) ends the link.
  // While wait_for_bytes() is in progress it parses nothing.
  Result<std::optional<protocol::Message>> read_available();

  // Sleeps until bytes, the end of the stream or an error arrive on the
  // link, or until interrupt_wait(). What arrives is buffered (into the
  // receive buffer, or straight into a body that is being completed,
  // never past its end) and link_ready() then tells read_available() to
  // look. Returns at once when not connected or when read_available()
  // already has something to take.
  asio::awaitable<void> wait_for_bytes();
  // Ends a wait_for_bytes() in progress at once; its read delivers nothing
  // unless it had already completed. Nothing when no wait is in progress
  // (a send in progress is never touched).
  void interrupt_wait();
  // read_available() has something to take: a wait delivered bytes, an
  // end of stream or an error, or a whole header is buffered. No system
  // call.
  [[nodiscard]] bool link_ready() const {
    const Reader& r = *reader_;
    return r.delivered || r.wait_error || r.header_buffered();
  }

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
  // Progress of the message being read, and the bytes read past it.
  // Shared with a wait's read, whose buffers must outlive the connection
  // while it is outstanding.
  struct Reader {
    std::vector<std::uint8_t> buffer;  // the receive buffer; empty while not connected
    std::size_t begin = 0;             // buffer[begin, end): read and not parsed yet
    std::size_t end = 0;
    std::optional<protocol::BaseMessage> header;  // of the message being completed in `body`
    std::vector<std::uint8_t> body;               // that message's body, `body_have` bytes of it read
    std::size_t body_have = 0;
    std::int64_t read_us = 0;     // protocol clock when the last read delivered bytes
    bool delivered = false;       // a wait read something; read_available() has not run since
    std::error_code wait_error;   // how the delivered wait's read failed, if it did

    [[nodiscard]] std::size_t buffered() const { return end - begin; }
    // A whole header is buffered and no body is being completed.
    [[nodiscard]] bool header_buffered() const {
      return !header && buffered() >= protocol::BaseMessage::WIRE_SIZE;
    }
  };

  // A fresh Reader (a read still outstanding keeps the old one) with a
  // receive buffer of `buffer_bytes`.
  void reset_reader(std::size_t buffer_bytes = 0);
  // The message that read_available() takes, once its body is whole.
  Result<std::optional<protocol::Message>> finish_message(const protocol::BaseMessage& header,
                                                          std::span<const std::uint8_t> body);

  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<asio::ip::tcp::socket> socket_;
  std::shared_ptr<Reader> reader_ = std::make_shared<Reader>();
  // The frame being sent, kept between sends (up to KEPT_SEND_FRAME_BYTES
  // of capacity) so that the small frames sent all the time allocate nothing.
  static constexpr std::size_t KEPT_SEND_FRAME_BYTES = 4096;
  std::vector<std::uint8_t> send_frame_;
  bool sending_ = false;  // a send() is using send_frame_
  bool waiting_ = false;                  // wait_for_bytes() is in progress
};

}  // namespace morvane::client
