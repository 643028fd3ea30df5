// A service-manager notify socket for tests: a Unix datagram socket bound
// in a fresh temporary directory. Point NOTIFY_SOCKET at path() and read
// what the client sent, one datagram per item.
#pragma once

#include "support/process.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace morvane::test {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] std::string path() const { return path_.string(); }
  // Every datagram that arrived so far (waiting at most `timeout` for the first).
  std::vector<std::string> take(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Reads datagrams until one equals `datagram`, at most `timeout`. All
  // datagrams read are kept in received().
  bool wait_for(const std::string& datagram, std::chrono::milliseconds timeout);
  [[nodiscard]] const std::vector<std::string>& received() const { return received_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

}  // namespace morvane::test
