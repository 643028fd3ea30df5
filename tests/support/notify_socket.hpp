// A service-manager notify socket for tests: a Unix datagram socket bound
// in a fresh temporary directory, or to a unique name in the abstract
// namespace. Point NOTIFY_SOCKET at path() and read what the client sent,
// one datagram per item. A socket that is never read fills up like a
// stalled service manager's (net.unix.max_dgram_qlen datagrams).
#pragma once

#include "support/process.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace morvane::test {

class NotifySocket {
 public:
  enum class Kind { Path, Abstract };
  explicit NotifySocket(Kind kind = Kind::Path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The NOTIFY_SOCKET value: the socket's path, or "@" and the abstract name.
  [[nodiscard]] const std::string& path() const { return value_; }
  // Every datagram that arrived so far (waiting at most `timeout` for the first).
  std::vector<std::string> take(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Reads datagrams until one equals `datagram`, at most `timeout`. All
  // datagrams read are kept in received().
  bool wait_for(const std::string& datagram, std::chrono::milliseconds timeout);
  [[nodiscard]] const std::vector<std::string>& received() const { return received_; }

 private:
  TempDir dir_;
  std::string value_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

}  // namespace morvane::test
