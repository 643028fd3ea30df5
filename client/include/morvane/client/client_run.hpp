// Running a Client from code that is already on an asio event loop.
//
//   co_await morvane::client::run_async(client);
//
// The reconnect loop and each connection run on a strand of their own,
// made on the awaiting coroutine's executor, so the caller may use a
// multi-thread io_context. Returns when a Stop command (or the command
// channel closing) ends a connection; fails only with
// "run() already called" or the connection layer's error for a scheme
// other than "tcp".
#pragma once

#include "morvane/client/client.hpp"
#include "morvane/error.hpp"

#include <asio/awaitable.hpp>

namespace morvane::client {

asio::awaitable<Result<void>> run_async(Client& client);

}  // namespace morvane::client
