// Runs one coroutine to its end on a given io_context, for tests and
// benchmarks that drive engine parts (whose sockets live on that context)
// from a plain thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace morvane::test {

// The coroutine's result; an exception it throws is rethrown here.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  io.restart();
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

}  // namespace morvane::test
