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
// cancellable; a waiting coroutine is resumed when the channel changes. A
// coroutine still waiting when its execution context is destroyed goes
// with the context, and a wake-up that comes after it does nothing.
#pragma once

#include "morvane/client/channel.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace morvane::client {

namespace detail {

class OneShotWait;
struct OneShotTicket;

// The one-shot waits (async_one_shot) pending on one execution context.
//
// A pending wait's handler holds the awaiting coroutine and a count of
// outstanding work on its executor: it must be run or destroyed while
// that context exists. The callable that wakes the wait is handed to code
// that may keep it and call or drop it from any thread at any later time
// (an output thread that ends after the runtime is gone). So the handler
// lives here, and the callable reaches it only through the registry: when
// the context shuts down, every pending handler is destroyed with the
// context's other work (the coroutine frames go with it), and a wake-up
// that comes later finds nothing to do. Shared by the context's service
// and every wake-up callable, so it outlives both.
struct OneShotRegistry {
  std::mutex mutex;
  std::condition_variable idle;
  OneShotWait* head = nullptr;  // the pending waits, newest first
  std::size_t completing = 0;   // waits being posted or destroyed outside the lock right now
  bool shut_down = false;       // the context is shutting down: nothing more is posted
};

// One pending wait, linked in its context's registry; owned by whoever
// unlinks it (its wake-up, or the registry's shutdown).
class OneShotWait {
 public:
  virtual ~OneShotWait() = default;
  // Posts the handler to its executor. Unlinked, registry lock not held;
  // the context is kept from shutting down meanwhile.
  virtual void complete() noexcept = 0;

  OneShotWait* prev = nullptr;
  OneShotWait* next = nullptr;
  OneShotTicket* ticket = nullptr;  // the wake-up's side, while linked
};

// The wake-up's side of one wait, shared by every copy of its callable.
// Waking twice, or after the context has shut down, does nothing. The last
// copy dropped without waking abandons the wait: its handler is destroyed,
// and with it the waiting coroutine (unwound through its executor).
struct OneShotTicket {
  explicit OneShotTicket(std::shared_ptr<OneShotRegistry> r) : registry(std::move(r)) {}
  OneShotTicket(const OneShotTicket&) = delete;
  OneShotTicket& operator=(const OneShotTicket&) = delete;
  ~OneShotTicket() { finish(false); }

  void wake() noexcept { finish(true); }

  // Takes the wait out of the registry and, with the context kept from
  // shutting down meanwhile, posts its handler (run) or destroys it.
  void finish(bool run) noexcept {
    OneShotRegistry& r = *registry;
    std::unique_ptr<OneShotWait> taken;
    {
      std::lock_guard lock(r.mutex);
      if (pending == nullptr) return;
      taken.reset(pending);
      pending = nullptr;
      taken->ticket = nullptr;
      unlink(r, taken.get());
      ++r.completing;
    }
    if (run) taken->complete();
    taken.reset();  // what is left of the handler, and its work count
    {
      std::lock_guard lock(r.mutex);
      --r.completing;
    }
    r.idle.notify_all();
  }

  static void link(OneShotRegistry& r, OneShotWait* w) noexcept {
    w->prev = nullptr;
    w->next = r.head;
    if (r.head != nullptr) r.head->prev = w;
    r.head = w;
  }
  static void unlink(OneShotRegistry& r, OneShotWait* w) noexcept {
    if (w->prev != nullptr) w->prev->next = w->next;
    if (w->next != nullptr) w->next->prev = w->prev;
    if (r.head == w) r.head = w->next;
    w->prev = w->next = nullptr;
  }

  std::shared_ptr<OneShotRegistry> registry;
  OneShotWait* pending = nullptr;  // under registry->mutex
};

// The registry of one execution context, as an asio service: its
// shutdown runs when the context is destroyed (or shut down), before the
// scheduler's, and destroys the handlers still pending.
class OneShotService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit OneShotService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<OneShotRegistry>()) {}

  [[nodiscard]] const std::shared_ptr<OneShotRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override {
    OneShotWait* parked = nullptr;
    {
      std::unique_lock lock(registry_->mutex);
      registry_->shut_down = true;
      while (OneShotWait* w = registry_->head) {
        OneShotTicket::unlink(*registry_, w);
        if (w->ticket != nullptr) w->ticket->pending = nullptr;
        w->ticket = nullptr;
        w->next = parked;
        parked = w;
      }
      // A wait taken out before is being posted or destroyed right now.
      registry_->idle.wait(lock, [&] { return registry_->completing == 0; });
    }
    // Outside the lock: a handler's destruction may end a coroutine,
    // whose frame may drop wake-ups of its own.
    while (parked != nullptr) {
      std::unique_ptr<OneShotWait> w(parked);
      parked = parked->next;
    }
  }

  std::shared_ptr<OneShotRegistry> registry_;
};

template <class Handler, class Work>
class OneShotWaitFor final : public OneShotWait {
 public:
  OneShotWaitFor(Handler handler, Work work) : work_(std::move(work)), handler_(std::move(handler)) {}

  void complete() noexcept override {
    try {
      asio::post(*work_, [h = std::move(*handler_)]() mutable { std::move(h)(); });
    } catch (...) {
      // No memory for the posted call: the waiting coroutine is lost with
      // its handler, which goes with this object.
    }
  }

 private:
  std::optional<Work> work_;        // destroyed after the handler
  std::optional<Handler> handler_;
};

// An asio operation that completes once `reg` has been told to fire: reg
// receives a callable to invoke (from any thread, at any time, also after
// the context has gone) and returns false when the condition already
// holds, in which case the operation completes at once. Completion always
// goes through the handler's executor. Dropping every copy of the callable
// without invoking it destroys the handler (and so the waiting coroutine).
// A wait still pending when its execution context shuts down is destroyed
// with the context; its callable then does nothing.
template <class Register, class Token>
auto async_one_shot(Register reg, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, Register registrar) {
        using Handler = decltype(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::execution_context& context = asio::query(work, asio::execution::context);
        const std::shared_ptr<OneShotRegistry>& registry = asio::use_service<OneShotService>(context).registry();
        auto wait = std::make_unique<OneShotWaitFor<Handler, decltype(work)>>(std::move(handler), std::move(work));
        auto ticket = std::make_shared<OneShotTicket>(registry);
        {
          std::lock_guard lock(registry->mutex);
          if (registry->shut_down) return;  // the context is going: so does the wait
          OneShotTicket::link(*registry, wait.get());
          wait->ticket = ticket.get();
          ticket->pending = wait.release();
        }
        if (!registrar(std::function<void()>([ticket]() { ticket->wake(); }))) ticket->wake();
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
