#include "connection.hpp"

#include "morvane/protocol/clock.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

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

// Waits until the socket is readable or the deadline passes, whichever is
// first. Both waits only report readiness, so nothing is lost when one of
// them is cancelled.
asio::awaitable<void> wait_readable_until(asio::ip::tcp::socket& socket,
                                          std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  co_await asio::experimental::make_parallel_group(socket.async_wait(asio::socket_base::wait_read, asio::experimental::deferred),
                                                   timer.async_wait(asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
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
  reset_reader();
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
  auto frame = protocol::encode_message(header, body);
  if (!frame) co_return std::unexpected(Error(fmt::format("serializing: {}", frame.error().display())));
  // The socket is asked directly, and waited on only while its send
  // buffer is full. asio's own write stops trying at once after a write
  // that moved nothing (a reset the kernel reported to an earlier send)
  // and then waits for the next writability report, which a dead socket
  // under the edge-triggered reactor never raises: the loop would stop in
  // that send for good. A readiness wait re-arms the reactor's check.
  asio::ip::tcp::socket& s = **sock;
  std::size_t written = 0;
  while (written < frame->size()) {
    std::error_code ec;
    const std::size_t n = s.write_some(asio::buffer(*frame) + written, ec);
    written += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await s.async_wait(asio::socket_base::wait_write, use_tuple);
      if (wec) co_return std::unexpected(io_error(wec).context("writing frame"));
      continue;
    }
    if (ec) co_return std::unexpected(io_error(ec).context("writing frame"));
    // A write that stopped accepting bytes without an error.
    if (n == 0) co_return std::unexpected(Error("failed to write whole buffer").context("writing frame"));
  }
  co_return Result<void>{};
}

void Connection::reset_reader() { reader_ = std::make_shared<Reader>(); }

void Connection::start_message() {
  Reader& r = *reader_;
  r.header_have = 0;
  r.header.reset();
  r.body = {};
  r.body_have = 0;
}

Result<std::optional<Message>> Connection::read_available() {
  auto sock = socket();
  if (!sock) return std::unexpected(sock.error());
  asio::ip::tcp::socket& s = **sock;
  Reader& r = *reader_;
  if (waiting_) return std::optional<Message>{};
  r.delivered = false;
  // An end of stream or an error that the wait's read met comes first.
  std::error_code ec = std::exchange(r.wait_error, {});
  auto would_block = [&] { return ec == asio::error::would_block || ec == asio::error::try_again; };
  while (!r.header) {
    if (ec || r.header_have < r.header_bytes.size()) {
      const std::size_t n =
          ec ? 0 : s.read_some(asio::buffer(r.header_bytes.data() + r.header_have, r.header_bytes.size() - r.header_have), ec);
      if (would_block()) return std::optional<Message>{};
      if (ec) return std::unexpected(io_error(ec).context("reading base message header"));
      r.header_have += n;
      continue;
    }
    protocol::Cursor cursor(r.header_bytes.data(), r.header_bytes.size());
    auto header = BaseMessage::read(cursor);
    if (!header) return std::unexpected(Error(fmt::format("parsing header: {}", header.error().display())));
    header->received = timeval_from_us(protocol::now_us());
    if (header->size > MAX_BODY_LEN) return std::unexpected(Error(fmt::format("payload too large: {} bytes", header->size)));
    r.body.assign(header->size, 0);
    r.body_have = 0;
    r.header = *header;
  }
  while (ec || r.body_have < r.body.size()) {
    const std::size_t n = ec ? 0 : s.read_some(asio::buffer(r.body.data() + r.body_have, r.body.size() - r.body_have), ec);
    if (would_block()) return std::optional<Message>{};
    if (ec) return std::unexpected(io_error(ec).context("reading payload"));
    r.body_have += n;
  }
  const BaseMessage header = *r.header;
  std::vector<std::uint8_t> body = std::move(r.body);
  start_message();
  auto message = protocol::decode_message_body(header, body);
  if (!message) return std::unexpected(Error(fmt::format("deserializing: {}", message.error().display())));
  return std::optional<Message>(std::move(*message));
}

asio::awaitable<void> Connection::wait_for_bytes() {
  if (!socket_ || waiting_ || reader_->delivered) co_return;
  // The frame keeps the progress (and with it the read's buffer) alive
  // for as long as the read is outstanding.
  const std::shared_ptr<Reader> reader = reader_;
  Reader& r = *reader;
  const asio::mutable_buffer wanted =
      r.header ? asio::buffer(r.body.data() + r.body_have, r.body.size() - r.body_have)
               : asio::buffer(r.header_bytes.data() + r.header_have, r.header_bytes.size() - r.header_have);
  waiting_ = true;
  auto [ec, n] = co_await socket_->async_read_some(wanted, use_tuple);
  if (reader != reader_) co_return;  // closed meanwhile: the connection has forgotten this progress
  waiting_ = false;
  if (ec == asio::error::operation_aborted) co_return;  // interrupted
  if (ec) {
    r.wait_error = ec;
  } else if (r.header) {
    r.body_have += n;
  } else {
    r.header_have += n;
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
    auto sock = socket();
    if (!sock) co_return std::unexpected(sock.error());
    co_await (*sock)->async_wait(asio::socket_base::wait_read, use_tuple);
  }
}

asio::awaitable<Result<std::optional<Message>>> Connection::recv_with_timeout(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = read_available();
    if (!got) co_return std::unexpected(got.error());
    if (*got) co_return std::move(*got);
    if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<Message>{};
    auto sock = socket();
    if (!sock) co_return std::unexpected(sock.error());
    co_await wait_readable_until(**sock, deadline);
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
