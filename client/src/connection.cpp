#include "connection.hpp"

// g++ 12 reports asio's coroutine-frame allocator (its own operator new
// and delete) as mismatched; a known false positive of that compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "morvane/protocol/clock.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace morvane::client {

using protocol::BaseMessage;
using protocol::Message;
using protocol::MessageBody;
using protocol::MessageType;
using protocol::Timeval;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// An I/O error as the project's error. The end of stream in the middle of
// a frame reads "early eof".
Error io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return Error("early eof");
  return Error(ec.message());
}

}  // namespace

std::string host_for_resolver(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Timeval timeval_from_us(std::int64_t us) noexcept {
  return Timeval{static_cast<std::int32_t>(us / 1'000'000), static_cast<std::int32_t>(us % 1'000'000)};
}

Result<Connection> Connection::create(const std::string& scheme, const std::string& host, std::uint16_t port) {
  if (scheme == "tcp") return new_tcp(host, port);
  if (scheme == "ws" || scheme == "wss")
    return std::unexpected(Error("websocket audio transport is not supported yet; use tcp:// for Corvella audio"));
  return std::unexpected(Error(fmt::format("unsupported scheme: {}", scheme)));
}

Connection Connection::new_tcp(std::string host, std::uint16_t port) { return Connection(std::move(host), port); }

asio::awaitable<Result<void>> Connection::connect() {
  const std::string address = fmt::format("{}:{}", host_, port_);
  auto wrap = [&](Error e) { return std::unexpected(std::move(e).context(fmt::format("connecting to {}", address))); };
  close();
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host_for_resolver(host_), std::to_string(port_), use_tuple);
  if (rec) co_return wrap(io_error(rec));
  if (results.empty()) co_return wrap(Error("could not resolve to any address"));
  asio::ip::tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
  if (cec) co_return wrap(io_error(cec));
  std::error_code ec;
  socket.non_blocking(true, ec);  // read_available() must never wait
  if (ec) co_return wrap(io_error(ec));
  // Every frame goes out when it is written: with Nagle's algorithm the
  // second of two back-to-back Time requests (and the overdue ones of the
  // slow phase) waits ~40 ms in the kernel for an acknowledgement while
  // its `sent` stamp says it left at once, which skews that clock-offset
  // sample by half the wait.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return wrap(io_error(ec));
  socket_.emplace(std::move(socket));
  reset_reader(RECEIVE_BUFFER_BYTES);
  co_return Result<void>{};
}

Result<asio::ip::tcp::socket*> Connection::socket() {
  if (!socket_) return std::unexpected(Error("not connected"));
  return &*socket_;
}

asio::awaitable<Result<void>> Connection::send(MessageType type, const MessageBody& body) {
  auto sock = socket();
  if (!sock) co_return std::unexpected(sock.error());
  BaseMessage header;
  header.message_type = type;
  header.sent = timeval_from_us(protocol::now_us());
  // The connection's own frame buffer, unless another send still holds it
  // (sends that overlap each other get a buffer of their own).
  std::vector<std::uint8_t> own_frame;
  const bool shared = !sending_;
  std::vector<std::uint8_t>& frame = shared ? send_frame_ : own_frame;
  auto encoded = protocol::encode_message_into(header, body, frame);
  if (!encoded) co_return std::unexpected(Error(fmt::format("serializing: {}", encoded.error().display())));
  sending_ = true;
  // The socket is asked directly, and waited on only while its send
  // buffer is full. asio's own write stops trying at once after a write
  // that moved nothing (a reset the kernel reported to an earlier send)
  // and then waits for the next writability report, which a dead socket
  // under the edge-triggered reactor never raises: the loop would stop in
  // that send for good. A readiness wait re-arms the reactor's check.
  // (Written out here rather than in a helper coroutine: one coroutine
  // frame fewer per send keeps the once-a-second Time request within the
  // event loop's recycled frames.)
  asio::ip::tcp::socket& s = **sock;
  Result<void> result{};
  std::size_t written = 0;
  while (written < frame.size()) {
    std::error_code ec;
    const std::size_t n = s.write_some(asio::buffer(frame) + written, ec);
    written += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await s.async_wait(asio::socket_base::wait_write, use_tuple);
      if (wec) {
        result = std::unexpected(io_error(wec).context("writing frame"));
        break;
      }
      continue;
    }
    if (ec) {
      result = std::unexpected(io_error(ec).context("writing frame"));
      break;
    }
    // A write that stopped accepting bytes without an error.
    if (n == 0) {
      result = std::unexpected(Error("failed to write whole buffer").context("writing frame"));
      break;
    }
  }
  if (shared) {
    sending_ = false;
    // A buffer grown past what is kept goes back to the heap.
    if (frame.capacity() > KEPT_SEND_FRAME_BYTES) frame = {};
  }
  co_return result;
}

void Connection::reset_reader(std::size_t buffer_bytes) {
  reader_ = std::make_shared<Reader>();
  reader_->buffer.resize(buffer_bytes);
}

Result<std::optional<Message>> Connection::read_available() {
  if (!socket_) return std::unexpected(Error("not connected"));
  if (waiting_) return std::optional<Message>{};
  Reader& r = *reader_;
  r.delivered = false;
  if (!r.header) {
    if (r.buffered() < BaseMessage::WIRE_SIZE) {
      if (r.wait_error) return std::unexpected(io_error(std::exchange(r.wait_error, {})).context("reading base message header"));
      return std::optional<Message>{};
    }
    protocol::Cursor cursor(r.buffer.data() + r.begin, BaseMessage::WIRE_SIZE);
    auto header = BaseMessage::read(cursor);
    if (!header) return std::unexpected(Error(fmt::format("parsing header: {}", header.error().display())));
    r.begin += BaseMessage::WIRE_SIZE;
    // The header's bytes came with the last read.
    header->received = timeval_from_us(r.read_us);
    if (header->size > MAX_BODY_LEN) return std::unexpected(Error(fmt::format("payload too large: {} bytes", header->size)));
    if (r.buffered() >= header->size) {
      const std::span<const std::uint8_t> body(r.buffer.data() + r.begin, header->size);
      r.begin += header->size;
      if (r.begin == r.end) r.begin = r.end = 0;
      return finish_message(*header, body);
    }
    // The rest of the body is read straight into a buffer of its own.
    r.body.assign(header->size, 0);
    r.body_have = r.buffered();
    std::memcpy(r.body.data(), r.buffer.data() + r.begin, r.body_have);
    r.begin = r.end = 0;
    r.header = *header;
  }
  if (r.body_have < r.body.size()) {
    if (r.wait_error) return std::unexpected(io_error(std::exchange(r.wait_error, {})).context("reading payload"));
    return std::optional<Message>{};
  }
  const BaseMessage header = *r.header;
  const std::vector<std::uint8_t> body = std::exchange(r.body, {});
  r.header.reset();
  r.body_have = 0;
  return finish_message(header, body);
}

Result<std::optional<Message>> Connection::finish_message(const BaseMessage& header, std::span<const std::uint8_t> body) {
  auto message = protocol::decode_message_body(header, body);
  if (!message) return std::unexpected(Error(fmt::format("deserializing: {}", message.error().display())));
  return std::optional<Message>(std::move(*message));
}

asio::awaitable<void> Connection::wait_for_bytes() {
  if (!socket_ || waiting_ || link_ready()) co_return;
  // The frame keeps the progress (and with it the read's buffer) alive
  // for as long as the read is outstanding.
  const std::shared_ptr<Reader> reader = reader_;
  Reader& r = *reader;
  asio::mutable_buffer wanted;
  if (r.header) {
    wanted = asio::buffer(r.body.data() + r.body_have, r.body.size() - r.body_have);
  } else {
    // Less than a header is left: it moves to the front, so that the whole
    // buffer but those few bytes is free for the read.
    if (r.begin > 0) {
      std::memmove(r.buffer.data(), r.buffer.data() + r.begin, r.buffered());
      r.end -= r.begin;
      r.begin = 0;
    }
    wanted = asio::buffer(r.buffer.data() + r.end, r.buffer.size() - r.end);
  }
  waiting_ = true;
  auto [ec, n] = co_await socket_->async_read_some(wanted, use_tuple);
  if (reader != reader_) co_return;  // closed meanwhile: the connection has forgotten this progress
  waiting_ = false;
  if (ec == asio::error::operation_aborted) co_return;  // interrupted
  if (ec) {
    r.wait_error = ec;
  } else {
    r.read_us = protocol::now_us();
    if (r.header) {
      r.body_have += n;
    } else {
      r.end += n;
    }
  }
  r.delivered = true;
}

void Connection::interrupt_wait() {
  if (!waiting_ || !socket_) return;
  std::error_code ignored;
  socket_->cancel(ignored);
}

asio::awaitable<Result<Message>> Connection::recv() {
  for (;;) {
    auto got = read_available();
    if (!got) co_return std::unexpected(got.error());
    if (*got) co_return std::move(**got);
    co_await wait_for_bytes();
  }
}

asio::awaitable<Result<std::optional<Message>>> Connection::recv_with_timeout(std::chrono::steady_clock::duration timeout) {
  // The deadline interrupts the read's wait. The timer's handler may run
  // after this call has returned (its expiry was queued when the message
  // came): the shared flag tells it that the wait is no longer this
  // call's to interrupt.
  struct Deadline {
    Connection* connection;
    bool passed = false;
  };
  const auto deadline = std::make_shared<Deadline>(Deadline{this});
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([deadline](const std::error_code& ec) {
    if (ec || deadline->connection == nullptr) return;
    deadline->passed = true;
    deadline->connection->interrupt_wait();
  });
  struct Disarm {
    Deadline& deadline;
    ~Disarm() { deadline.connection = nullptr; }
  } disarm{*deadline};
  for (;;) {
    auto got = read_available();
    if (!got) co_return std::unexpected(got.error());
    if (*got) co_return std::move(*got);
    if (deadline->passed) co_return std::optional<Message>{};
    co_await wait_for_bytes();
  }
}

void Connection::close() {
  if (socket_) {
    std::error_code ignored;
    socket_->shutdown(asio::socket_base::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
  }
  waiting_ = false;
  reset_reader();
}

}  // namespace morvane::client
