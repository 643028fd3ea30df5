// The bus thread's event loop: sd-bus is driven by sd_bus_process whenever
// its socket is ready or its timeout passes, and the waits for those are
// asio operations, so the tasks that serve calls run on the same loop.

#include "service_core.hpp"

#include "morvane/log.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstring>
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

ServiceCore::ServiceCore(client::Sender<client::ClientCommand> commands_in, ServiceFaults faults_in)
    : faults(std::move(faults_in)),
      commands(std::move(commands_in)),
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
  try {
    for (;;) {
      int r = faults.process ? faults.process() : 0;
      if (r >= 0) r = sd_bus_process(bus, nullptr);
      if (r < 0) return lose_connection(fmt::format("Failed to process D-Bus messages: {}", std::strerror(-r)));
      if (r == 0) break;
    }
    // sd-bus has answered our pending calls with errors of its own when
    // the bus hung up; what is left is a connection nobody can use.
    if (sd_bus_is_open(bus) <= 0) return lose_connection(CLOSED_BY_BUS);
    // Whoever waits for the connection to come up learns that it did.
    if (sd_bus_is_ready(bus) > 0) ready_timer_.cancel();
    arm();
  } catch (const std::exception& e) {
    // No memory, or asio could not register the socket or a wait.
    lose_connection(fmt::format("D-Bus event loop failed: {}", e.what()));
  }
}

void ServiceCore::arm() {
  const std::uint64_t gen = ++generation_;
  if (!fd_) {
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) return lose_connection(fmt::format("Failed to get the D-Bus socket: {}", std::strerror(-fd)));
    fd_.emplace(io, fd);
  } else {
    fd_->cancel();
  }
  timeout_timer_.cancel();

  const int events = sd_bus_get_events(bus);
  if (events < 0) {
    return lose_connection(fmt::format("Failed to get the events of the D-Bus socket: {}", std::strerror(-events)));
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
  try {
    asio::co_spawn(io, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [this, id](const std::exception_ptr&) {
                     // Erased later: the signal must outlive its own completion.
                     asio::post(io, [this, id] {
                       tasks_.erase(id);
                       if (tasks_.empty()) tasks_done_timer_.cancel();
                     });
                   }));
  } catch (...) {
    tasks_.erase(id);  // never started: the end must not wait for it
    throw;
  }
}

asio::awaitable<void> ServiceCore::wait_ready() {
  while (!closed_ && bus != nullptr && sd_bus_is_ready(bus) <= 0) {
    ready_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await ready_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
}

// What an outstanding method call shares with its reply callback, its
// cancellation handler and the end of a lost connection: whichever comes
// first completes the waiter.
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
  bool finished() {
    std::lock_guard lock(mutex);
    return complete == nullptr;
  }
};

namespace {

// sd-bus calls this with the reply (or its own error reply). Nothing may
// be thrown back into the library.
int on_call_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
  auto& state = *static_cast<std::shared_ptr<CallState>*>(userdata);
  try {
    state->finish({}, MessageRef::ref(reply));
  } catch (...) {
    // No memory to hand the reply over: the waiter learns of it only if the
    // connection is lost later. Nothing else can be done here.
  }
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
        if (bus == nullptr || lost_) {
          state->finish(std::make_error_code(std::errc::not_connected), MessageRef{});
          return;
        }
        // Room for the entry first: once the call is queued, it must be
        // found again if the connection is lost.
        std::erase_if(calls_, [](const std::weak_ptr<CallState>& w) {
          const auto s = w.lock();
          return !s || s->finished();
        });
        calls_.reserve(calls_.size() + 1);
        auto* holder = new std::shared_ptr<CallState>(state);
        sd_bus_slot* call_slot = nullptr;
        const int r = sd_bus_call_async(bus, &call_slot, msg.get(), on_call_reply, holder, 0);
        if (r < 0) {
          delete holder;
          state->finish(std::error_code(-r, std::generic_category()), MessageRef{});
          return;
        }
        calls_.push_back(state);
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

void ServiceCore::lose_connection(std::string why) {
  if (lost_) return;
  lost_ = std::move(why);
  // Closing the bus drops the reply callbacks without running them: the
  // waiters are told first.
  std::vector<std::weak_ptr<CallState>> waiting;
  waiting.swap(calls_);
  for (const auto& w : waiting) {
    if (const auto s = w.lock()) {
      try {
        s->finish(std::make_error_code(std::errc::connection_aborted), MessageRef{});
      } catch (...) {
        // No memory to wake this waiter; the others are still woken.
      }
    }
  }
  close_bus();
  try {
    timeout_timer_.cancel();
    ready_timer_.cancel();  // a start-up waiting for the connection goes on
  } catch (...) {
    // Cancelling cannot fail on Linux's reactor; nothing to add if it did.
  }
  if (serving_ && !stopping) {
    MV_WARN(LOG_TARGET, "D-Bus connection lost — MPRIS2 disabled", log::kv("error", *lost_));
    // Nothing is served any more: the tasks go, and so does the thread.
    begin_end();
  }
}

void ServiceCore::request_stop() {
  asio::post(io, [this] { begin_end(); });
}

void ServiceCore::begin_end() {
  if (stopping) return;
  stopping = true;
  asio::co_spawn(io, shutdown(), [](const std::exception_ptr&) {});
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
  auto body = [core = core] {
    for (;;) {
      try {
        core->io.run();
        return;
      } catch (const std::exception& e) {
        // A handler failed (out of memory): the service cannot be trusted
        // to go on, so it ends as if the connection had failed, and the
        // loop runs again to carry that out.
        core->lose_connection(fmt::format("D-Bus event loop failed: {}", e.what()));
      }
    }
  };
  thread_ = core->faults.start_thread ? core->faults.start_thread(std::move(body)) : std::thread(std::move(body));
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
