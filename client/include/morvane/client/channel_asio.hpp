// Coroutine waits on the bounded channel (channel.hpp) for asio code.
//
//   co_await async_send(tx, item);      // waits for room; Sent or Closed
//   auto item = co_await async_receive(rx);  // nothing once closed and drained
//   co_await async_wait_ready(rx);      // an item is queued, or the channel closed
//
// These waits only ever learn "something changed" from the channel and then
// retry the non-waiting operation, so an item is never taken by a wait that
// is then abandoned. The awaiting coroutine may run on any executor and any
// thread, independent of the thread that wakes it. The waits are not
// cancellable; a waiting coroutine is resumed when the channel changes.
#pragma once

#include "morvane/client/channel.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace morvane::client {

namespace detail {

// An asio operation that completes once `reg` has been told to fire: reg
// receives a callable to invoke (from any thread) and returns false when
// the condition already holds, in which case the operation completes at
// once. Completion always goes through the handler's executor.
template <class Register, class Token>
auto async_one_shot(Register reg, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, Register registrar) {
        using Handler = decltype(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        std::function<void()> fire = [slot, work]() {
          asio::post(work, [slot]() {
            if (!slot->has_value()) return;
            Handler h = std::move(**slot);
            slot->reset();
            std::move(h)();
          });
        };
        if (!registrar(fire)) fire();
      },
      token, std::move(reg));
}

}  // namespace detail

// Waits until an item is queued or the channel is closed for the consumer.
template <class T>
asio::awaitable<void> async_wait_ready(Receiver<T>& rx) {
  auto* core = rx.core();
  if (core == nullptr) co_return;
  co_await detail::async_one_shot(
      [core](std::function<void()> fire) { return core->set_receiver_waker(std::move(fire)); },
      asio::use_awaitable);
}

// The next item; nothing once every sender is gone and the queue is drained.
template <class T>
asio::awaitable<std::optional<T>> async_receive(Receiver<T>& rx) {
  for (;;) {
    if (auto item = rx.try_receive()) co_return item;
    if (rx.state() == ChannelState::Closed) co_return std::nullopt;
    co_await async_wait_ready(rx);
  }
}

// Queues the item, waiting for room as long as the receiver exists.
// Returns Sent, or Closed when the receiver is gone (the item is dropped).
template <class T>
asio::awaitable<TrySendResult> async_send(Sender<T>& tx, T item) {
  for (;;) {
    const TrySendResult result = tx.try_send_keep(item);
    if (result != TrySendResult::Full) co_return result;
    auto* core = tx.core();
    const std::size_t bytes = core->bytes_of(item);
    co_await detail::async_one_shot(
        [core, bytes](std::function<void()> fire) { return core->add_room_waker(std::move(fire), bytes) != 0; },
        asio::use_awaitable);
  }
}

}  // namespace morvane::client
