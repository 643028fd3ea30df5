// The bus thread's event loop: sd-bus is driven by sd_bus_process whenever
// its socket is ready or its timeout passes, and the waits for those are
// asio operations, so the tasks that serve calls run on the same loop.

#include "service_core.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <time.h>

#include <chrono>
#include <exception>
#include <mutex>

namespace morvane::mpris::detail {

namespace {

std::uint64_t monotonic_now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000U + static_cast<std::uint64_t>(ts.tv_nsec) / 1000U;
}

// How long the end may take to hand queued messages to the bus.
constexpr auto FLUSH_LIMIT = std::chrono::milliseconds(1000);
// How long the end waits for cancelled tasks to finish.
constexpr auto TASKS_LIMIT = std::chrono::milliseconds(1000);

}  // namespace

ServiceCore::ServiceCore(client::Sender<client::ClientCommand> commands_in)
    : commands(std::move(commands_in)),
      work_(asio::make_work_guard(io)),
      timeout_timer_(io),
      ready_timer_(io),
      tasks_done_timer_(io) {}

ServiceCore::~ServiceCore() {
  close_bus();
  // The tasks are gone, but a thread that released the state lock may still
  // be posting a grant to `io` (and holding work on it): let it finish first.
  state.wait_for_grants();
}

void ServiceCore::poke() {
  if (poke_pending_ || closed_ || bus == nullptr) return;
  poke_pending_ = true;
  asio::post(io, [this] {
    poke_pending_ = false;
    process();
  });
}

void ServiceCore::process() {
  if (closed_ || bus == nullptr) return;
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      // The connection is gone (or broken beyond use): nothing more to wait for.
      closed_ = true;
      break;
    }
    if (r == 0) break;
  }
  if (!closed_ && sd_bus_is_open(bus) <= 0) closed_ = true;
  // Whoever waits for the connection to come up learns of either end.
  if (closed_ || sd_bus_is_ready(bus) > 0) ready_timer_.cancel();
  if (!closed_) arm();
}

void ServiceCore::arm() {
  const std::uint64_t gen = ++generation_;
  if (!fd_) {
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) {
      closed_ = true;
      return;
    }
    fd_.emplace(io, fd);
  } else {
    fd_->cancel();
  }
  timeout_timer_.cancel();

  const int events = sd_bus_get_events(bus);
  if (events < 0) {
    closed_ = true;
    ready_timer_.cancel();
    return;
  }
  if ((events & POLLIN) != 0) {
    fd_->async_wait(asio::posix::stream_descriptor::wait_read,
                    [this, gen](const std::error_code& ec) { on_wait_done(gen, ec); });
  }
  if ((events & POLLOUT) != 0) {
    fd_->async_wait(asio::posix::stream_descriptor::wait_write,
                    [this, gen](const std::error_code& ec) { on_wait_done(gen, ec); });
  }
  // asio watches the socket edge-triggered: readiness that arrived before
  // the waits were queued would raise no new edge. Look once now; if the
  // socket is ready already, run the loop again instead of waiting.
  if ((events & (POLLIN | POLLOUT)) != 0) {
    pollfd now{fd_->native_handle(), static_cast<short>(events & (POLLIN | POLLOUT)), 0};
    if (::poll(&now, 1, 0) > 0 && now.revents != 0) {
      poke();
      return;
    }
  }
  std::uint64_t deadline_us = 0;
  if (sd_bus_get_timeout(bus, &deadline_us) >= 0 && deadline_us != UINT64_MAX) {
    const std::uint64_t now = monotonic_now_us();
    const std::uint64_t wait_us = deadline_us > now ? deadline_us - now : 0;
    timeout_timer_.expires_after(std::chrono::microseconds(wait_us));
    timeout_timer_.async_wait([this, gen](const std::error_code& ec) { on_wait_done(gen, ec); });
  }
}

void ServiceCore::on_wait_done(std::uint64_t generation, const std::error_code& ec) {
  // A wait that was replaced by a newer arm(), or cancelled, is stale.
  if (generation != generation_ || ec == asio::error::operation_aborted) return;
  process();
}

void ServiceCore::spawn(asio::awaitable<void> task) {
  if (stopping) return;
  const std::uint64_t id = ++next_task_;
  auto& signal = tasks_[id];
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [this, id](const std::exception_ptr&) {
                   // Erased later: the signal must outlive its own completion.
                   asio::post(io, [this, id] {
                     tasks_.erase(id);
                     if (tasks_.empty()) tasks_done_timer_.cancel();
                   });
                 }));
}

asio::awaitable<void> ServiceCore::wait_ready() {
  while (!closed_ && bus != nullptr && sd_bus_is_ready(bus) <= 0) {
    ready_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await ready_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
}

namespace {

// What an outstanding method call shares with its reply callback and its
// cancellation handler: whichever comes first completes the waiter.
struct CallState {
  std::mutex mutex;
  std::function<void(std::error_code, MessageRef)> complete;
  void finish(std::error_code ec, MessageRef reply) {
    std::function<void(std::error_code, MessageRef)> f;
    {
      std::lock_guard lock(mutex);
      f = std::move(complete);
      complete = nullptr;
    }
    if (f) f(ec, std::move(reply));
  }
};

int on_call_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<std::shared_ptr<CallState>*>(userdata);
  state->finish({}, MessageRef::ref(reply));
  return 1;
}

}  // namespace

asio::awaitable<MessageRef> ServiceCore::call(MessageRef message) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, MessageRef)>(
      [this](auto handler, MessageRef msg) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto state = std::make_shared<CallState>();
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        state->complete = [this, shared_handler](std::error_code ec, MessageRef reply) {
          asio::post(io, [shared_handler, ec, reply = std::move(reply)]() mutable {
            (*shared_handler)(ec, std::move(reply));
          });
        };
        auto* holder = new std::shared_ptr<CallState>(state);
        sd_bus_slot* call_slot = nullptr;
        const int r = sd_bus_call_async(bus, &call_slot, msg.get(), on_call_reply, holder, 0);
        if (r < 0) {
          delete holder;
          state->finish(std::error_code(-r, std::generic_category()), MessageRef{});
          return;
        }
        // The bus owns the slot from here; it frees the holder with it
        // (after the reply, or when the connection is released).
        sd_bus_slot_set_destroy_callback(call_slot, [](void* p) { delete static_cast<std::shared_ptr<CallState>*>(p); });
        sd_bus_slot_set_floating(call_slot, 1);
        sd_bus_slot_unref(call_slot);
        poke();
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type) { state->finish(asio::error::operation_aborted, MessageRef{}); });
        }
      },
      asio::use_awaitable, std::move(message));
}

void ServiceCore::request_stop() {
  asio::post(io, [this] {
    if (stopping) return;
    stopping = true;
    asio::co_spawn(io, shutdown(), [](const std::exception_ptr&) {});
  });
}

asio::awaitable<void> ServiceCore::shutdown() {
  // No more change notices: the listener refers to this object.
  state.set_change_listener(nullptr);

  // Cancel every task (a Volume write waiting for room in the command
  // channel, calls waiting for the state lock) and let them run out.
  for (auto& [id, signal] : tasks_) signal.emit(asio::cancellation_type::terminal);
  if (!tasks_.empty()) {
    tasks_done_timer_.expires_after(TASKS_LIMIT);
    co_await tasks_done_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  // Hand what is queued (replies, signals) to the bus, within a limit.
  if (bus != nullptr && !closed_) {
    asio::steady_timer step(io);
    const auto until = std::chrono::steady_clock::now() + FLUSH_LIMIT;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      process();
      const int events = closed_ ? -1 : sd_bus_get_events(bus);
      if (events < 0 || (events & POLLOUT) == 0) break;
      step.expires_after(std::chrono::milliseconds(5));
      co_await step.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  close_bus();
  timeout_timer_.cancel();
  ready_timer_.cancel();
  work_.reset();
  // Ends the loop even if a task missed its limit and still holds work
  // (its wait then goes with the event loop): the end never hangs.
  io.stop();
}

void ServiceCore::close_bus() {
  ++generation_;
  if (fd_) {
    fd_->cancel();
    (void)fd_->release();  // the descriptor belongs to sd-bus
    fd_.reset();
  }
  if (object_slot_ != nullptr) {
    sd_bus_slot_unref(object_slot_);
    object_slot_ = nullptr;
  }
  if (bus != nullptr) {
    sd_bus_close(bus);
    sd_bus_unref(bus);
    bus = nullptr;
  }
  closed_ = true;
}

ServiceRunner::ServiceRunner(std::shared_ptr<ServiceCore> core_in) : core(std::move(core_in)) {
  thread_ = std::thread([core = core] { core->io.run(); });
}

ServiceRunner::~ServiceRunner() {
  if (!core) return;
  core->request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds its own reference to the core
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace morvane::mpris::detail
