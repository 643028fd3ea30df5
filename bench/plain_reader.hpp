// A plain blocking reader of one loopback connection, the floor any
// reader of the stream pays: recv of the 26 header bytes, then of the body
// into a reused buffer, thrown away. The engine benchmarks measure its
// thread against the engine's.
#pragma once

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

struct PlainReader {
  int fd = -1;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<pid_t> tid{0};
  std::thread thread;

  // Connects to 127.0.0.1:port; the reading starts with start().
  explicit PlainReader(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  // `first` runs on the reader's thread before it reads.
  void start(std::function<void()> first = {}) {
    thread = std::thread([this, first = std::move(first)] {
      if (first) first();
      tid = ::gettid();
      std::uint8_t header[26];
      std::vector<std::uint8_t> body;
      auto read_exact = [&](std::uint8_t* p, std::size_t n) {
        std::size_t have = 0;
        while (have < n) {
          const ssize_t r = ::recv(fd, p + have, n - have, 0);
          if (r <= 0) return false;
          have += static_cast<std::size_t>(r);
        }
        return true;
      };
      while (read_exact(header, sizeof header)) {
        const std::uint32_t size = header[22] | (header[23] << 8) | (header[24] << 16) |
                                   (static_cast<std::uint32_t>(header[25]) << 24);
        body.assign(size, 0);
        if (!read_exact(body.data(), size)) break;
        benchmark::DoNotOptimize(body.data());
        ++frames;
      }
    });
  }
  ~PlainReader() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
};

}  // namespace bench
