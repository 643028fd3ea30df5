// Starting the MPRIS service from a coroutine (mpris_service.hpp).
//
//   Result<MprisHandle> mpris = co_await async_start_mpris(commands);
//
// The start-up runs on the service's own thread; the awaiting coroutine is
// resumed on its own executor with the handle or the error.
#pragma once

#include "morvane/mpris/mpris_service.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace morvane::mpris {

template <class Token = asio::use_awaitable_t<>>
auto async_start_mpris(client::Sender<client::ClientCommand> commands, Token&& token = {}) {
  return asio::async_initiate<Token, void(Result<MprisHandle>)>(
      [](auto handler, client::Sender<client::ClientCommand> commands) {
        using Handler = decltype(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<Handler>(std::move(handler));
        start_mpris(std::move(commands), [shared, work](Result<MprisHandle> result) {
          asio::post(work, [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
        });
      },
      token, std::move(commands));
}

}  // namespace morvane::mpris
