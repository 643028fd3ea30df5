#include "support/loopback_server.hpp"

#include "morvane/protocol/clock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace morvane::test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because a negative poll timeout would block forever; an expired deadline must
  // make poll return at once.
  return left <= 0 ? 0 : static_cast<int>(left);
}

protocol::Timeval tv_from_us(std::int64_t us) {
  // Integer division truncates toward zero: 2'500'000 gives {2, 500000}, and -1'500'000 gives {-1,
  // -500000}.
  return protocol::Timeval{static_cast<std::int32_t>(us / 1'000'000), static_cast<std::int32_t>(us % 1'000'000)};
}

}  // namespace

std::vector<std::uint8_t> make_frame(protocol::MessageType type, const protocol::MessageBody& body,
                                     protocol::Timeval sent) {
  protocol::BaseMessage header;
  header.message_type = type;
  header.sent = sent;
  auto frame = protocol::encode_message(header, body);
  if (!frame) throw std::runtime_error("test frame cannot be encoded: " + frame.error().display());
  return std::move(*frame);
}

ServerConnection::ServerConnection(int fd) : fd_(fd) {
  // Nagle's algorithm is disabled so that small frames and the pieces from send_slowly leave at
  // once instead of being coalesced.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

ServerConnection::~ServerConnection() { close(); }

void ServerConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a later close(), reset() or the destructor a no-op rather than a second
  // close.
  fd_ = -1;
}

void ServerConnection::reset() {
  if (fd_ < 0) return;
  const linger abort{1, 0};  // a zero linger time makes close() send a reset
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

bool ServerConnection::read_exact(std::uint8_t* out, std::size_t len, Clock::time_point deadline) {
  std::size_t have = 0;
  while (have < len) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    // A time-out, poll error, peer close or receive error all return false. Bytes already read are
    // lost, so the stream cannot be resumed mid-frame.
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, out + have, len - have, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<ReceivedFrame> ServerConnection::receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  std::uint8_t raw[protocol::BaseMessage::WIRE_SIZE];
  if (!read_exact(raw, sizeof raw, deadline)) return std::nullopt;
  protocol::Cursor cursor(raw, sizeof raw);
  auto header = protocol::BaseMessage::read(cursor);
  // Bodies announced as larger than 64 MiB are rejected before anything is allocated.
  if (!header || header->size > 64U * 1024U * 1024U) return std::nullopt;
  ReceivedFrame frame;
  frame.header = *header;
  frame.body.resize(header->size);
  // A body already announced is waited for a little longer than the rest.
  if (!read_exact(frame.body.data(), frame.body.size(), std::max(deadline, Clock::now() + 2s))) return std::nullopt;
  frame.received_us = protocol::now_us();
  // A body that fails to decode still returns the frame, with `message` left empty, so tests can
  // inspect the raw bytes.
  if (auto message = protocol::decode_message_body(frame.header, frame.body)) frame.message = std::move(*message);
  return frame;
}

std::optional<ReceivedFrame> ServerConnection::receive_type(protocol::MessageType type, std::chrono::milliseconds timeout,
                                                            std::vector<ReceivedFrame>* skipped) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Every call shares one deadline, so skipped frames use up the same timeout. Without `skipped`
    // they are discarded.
    auto frame = receive(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!frame) return std::nullopt;
    if (frame->header.message_type == type) return frame;
    if (skipped) skipped->push_back(std::move(*frame));
  }
}

std::vector<ReceivedFrame> ServerConnection::receive_for(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  std::vector<ReceivedFrame> out;
  while (Clock::now() < deadline) {
    auto frame = receive(std::chrono::milliseconds(remaining_ms(deadline)));
    // A peer close or a short read ends the collection early, keeping the frames already gathered.
    if (!frame) break;
    out.push_back(std::move(*frame));
  }
  return out;
}

bool ServerConnection::send_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  const auto deadline = Clock::now() + 10s;
  while (sent < bytes.size()) {
    pollfd pfd{fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) return false;
    // MSG_NOSIGNAL makes sending to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process. The whole buffer shares one 10-second limit.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ServerConnection::send_slowly(std::span<const std::uint8_t> bytes, std::size_t piece,
                                   std::chrono::milliseconds gap) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // No sleep before the first piece: 10 bytes in pieces of 4 go out as 4, 4 and 2 bytes with two
    // gaps.
    if (at != 0) std::this_thread::sleep_for(gap);
    if (!send_bytes(bytes.subspan(at, std::min(piece, bytes.size() - at)))) return false;
  }
  return true;
}

bool ServerConnection::wait_readable(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  // Also true when the peer has closed or the socket is in error, because poll reports those as
  // readable.
  return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

std::int64_t ServerConnection::server_now_us() const { return protocol::now_us() + clock_offset_us_; }

bool ServerConnection::send(protocol::MessageType type, const protocol::MessageBody& body) {
  return send_bytes(make_frame(type, body, tv_from_us(server_now_us())));
}

bool ServerConnection::answer_time(const ReceivedFrame& request) {
  // The server's receive time on its own clock, minus the client's send
  // stamp: the client-to-server transit plus the clock offset.
  const std::int64_t server_received = request.received_us + clock_offset_us_;
  const std::int64_t c2s = server_received - request.header.sent.to_us();
  // Example: offset 1'000'000, received_us 5'000'000 and a client stamp of 5'200'000 give
  // server_received 6'000'000 and c2s 800'000, sent as {0, 800000}.
  protocol::Timeval latency{static_cast<std::int32_t>(c2s / 1'000'000), static_cast<std::int32_t>(c2s % 1'000'000)};
  return send(protocol::MessageType::Kind::Time, latency);
}

bool ServerConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::uint8_t scratch[4096];
  while (fd_ >= 0) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    // End of stream or a hard error such as a reset both count as closed; data that arrives is
    // read and thrown away.
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
  // A connection that is already closed locally counts as closed.
  return true;
}

LoopbackServer::LoopbackServer() : LoopbackServer(std::uint16_t{0}) {}

LoopbackServer::LoopbackServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reads back the port the system actually assigned when the requested port was 0.
  port_ = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() { stop_listening(); }

void LoopbackServer::stop_listening() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::unique_ptr<ServerConnection> LoopbackServer::accept(std::chrono::milliseconds timeout) {
  if (listen_fd_ < 0) return nullptr;
  pollfd pfd{listen_fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
  // SOCK_CLOEXEC keeps accepted sockets out of processes the test spawns.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<ServerConnection>(fd);
}

std::uint16_t unused_loopback_port() {
  LoopbackServer probe;
  const std::uint16_t port = probe.port();
  // The listener is closed at once, so connecting to the port is refused until something binds it
  // again.
  probe.stop_listening();
  return port;
}

}  // namespace morvane::test
