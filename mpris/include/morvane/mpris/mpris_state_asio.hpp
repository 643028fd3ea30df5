// Coroutine wait for the MprisState lock (mpris_state.hpp) for asio code.
//
//   MprisStateLock lock = co_await async_lock(state);
//
// The wait is first-come-first-served and blocks no thread. It honours the
// awaiting operation's cancellation slot: a cancelled wait leaves the queue
// and completes with asio::error::operation_aborted (thrown in a coroutine).
#pragma once

#include "morvane/mpris/mpris_state.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace morvane::mpris {

namespace detail {

// A completion handler that two parties race to complete (a wake-up from
// another thread and a cancellation): the first take() gets it.
template <class Handler>
class OnceHandler {
 public:
  explicit OnceHandler(Handler h) : handler_(std::move(h)) {}
  std::optional<Handler> take() {
    std::lock_guard lock(mutex_);
    std::optional<Handler> out = std::move(handler_);
    handler_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

}  // namespace detail

template <class Token = asio::use_awaitable_t<>>
auto async_lock(const SharedMprisState& state, Token&& token = {}) {
  return asio::async_initiate<Token, void(std::error_code, MprisStateLock)>(
      [](auto handler, SharedMprisState state) {
        using Handler = decltype(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler runs once: either the grant or the cancellation takes it.
        auto pending = std::make_shared<detail::OnceHandler<Handler>>(std::move(handler));
        const std::uint64_t ticket = state.lock_async([pending, work](MprisStateLock lock) mutable {
          asio::post(work, [pending, lock = std::move(lock)]() mutable {
            if (auto h = pending->take()) std::move (*h)(std::error_code{}, std::move(lock));
          });
        });
        if (slot.is_connected()) {
          slot.assign([pending, work, state, ticket](asio::cancellation_type) {
            if (!state.cancel_lock(ticket)) return;  // already granted: the grant completes it
            asio::post(work, [pending]() {
              if (auto h = pending->take()) std::move (*h)(asio::error::operation_aborted, MprisStateLock{});
            });
          });
        }
      },
      token, state);
}

}  // namespace morvane::mpris
