/*
 * Binds a non-blocking Unix datagram socket, either to "notify" in its own temporary directory or
 * to a unique abstract name, and records the NOTIFY_SOCKET form in value_. take waits once for
 * readability, then drains every queued datagram and appends it to received_. wait_for searches
 * that history first, then calls take repeatedly with the remaining time.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace morvane::test {

namespace {

std::string unique_abstract_name() {
  static std::atomic<unsigned> counter{0};
  // The PID and a per-process counter keep names distinct across parallel test processes and
  // across several sockets in one process.
  return "morvane-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

NotifySocket::NotifySocket(Kind kind) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::runtime_error("notify socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t length = sizeof addr;
  if (kind == Kind::Path) {
    value_ = (dir_ / "notify").string();
    if (value_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket path too long");
    // The copy includes the terminating NUL; the size check above ensures it fits.
    std::memcpy(addr.sun_path, value_.c_str(), value_.size() + 1);
  } else {
    const std::string name = unique_abstract_name();
    value_ = "@" + name;
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Abstract names are not NUL-terminated, so the length counts exactly the leading NUL and the
    // name bytes; any more bytes would become part of the name.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd_);
    throw std::runtime_error("binding the notify socket");
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> NotifySocket::take(std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // The socket is non-blocking, so recv fails with EAGAIN once the queue is empty, which ends
    // the drain.
    if (n < 0) break;
    out.emplace_back(buf, static_cast<std::size_t>(n));
  }
  received_.insert(received_.end(), out.begin(), out.end());
  return out;
}

bool NotifySocket::wait_for(const std::string& datagram, std::chrono::milliseconds timeout) {
  // A datagram already read by an earlier take or wait_for counts at once.
  if (std::find(received_.begin(), received_.end(), datagram) != received_.end()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto got = take(left);
    if (std::find(got.begin(), got.end(), datagram) != got.end()) return true;
  }
}

}  // namespace morvane::test
