// The running service's insides, all owned by and used on the bus thread:
// the sd-bus connection, the asio event loop that waits on it, the tasks
// that serve calls, and what they share.
#pragma once

#include "morvane/client/channel.hpp"
#include "morvane/client/client.hpp"
#include "morvane/mpris/mpris_service.hpp"
#include "morvane/mpris/mpris_state.hpp"

#include <systemd/sd-bus.h>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace morvane::mpris::detail {

// A reference to an sd-bus message (unref on destruction).
class MessageRef {
 public:
  MessageRef() = default;
  // Takes one more reference to m.
  static MessageRef ref(sd_bus_message* m) { return MessageRef(sd_bus_message_ref(m)); }
  // Adopts a reference the caller already owns.
  static MessageRef adopt(sd_bus_message* m) { return MessageRef(m); }
  MessageRef(MessageRef&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  MessageRef& operator=(MessageRef&& o) noexcept {
    if (this != &o) {
      reset();
      m_ = o.m_;
      o.m_ = nullptr;
    }
    return *this;
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() { reset(); }
  void reset() {
    if (m_) sd_bus_message_unref(m_);
    m_ = nullptr;
  }
  [[nodiscard]] sd_bus_message* get() const { return m_; }
  [[nodiscard]] explicit operator bool() const { return m_ != nullptr; }

 private:
  explicit MessageRef(sd_bus_message* m) : m_(m) {}
  sd_bus_message* m_ = nullptr;
};

// One method call of ours waiting for its reply (bus_loop.cpp).
struct CallState;

// Why the connection is gone when the bus itself hung up.
inline constexpr const char* CLOSED_BY_BUS = "The bus closed the connection";

class ServiceCore {
 public:
  ServiceCore(client::Sender<client::ClientCommand> commands, ServiceFaults faults);
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // --- event loop (bus thread) ---

  // Runs sd_bus_process until it has nothing more to do, then waits again
  // for what the connection needs (readable, writable, its timeout). A
  // failure of the connection (or of the waits on it) ends in
  // lose_connection().
  void process();
  // Schedules process() soon; call after queueing anything on the bus.
  void poke();
  // Runs a task on the bus thread with its own cancellation signal;
  // stop() cancels every task still running.
  void spawn(asio::awaitable<void> task);
  // Waits until the connection is established or closed.
  asio::awaitable<void> wait_ready();
  // A method call and its reply (possibly an error reply). A local failure
  // to send throws std::system_error; so does cancellation
  // (operation_aborted) and the loss of the connection while it waits.
  asio::awaitable<MessageRef> call(MessageRef message);

  // The connection failed: completes every call still waiting for its
  // reply with an error (closing the bus would drop them unanswered),
  // closes the bus and, when the service was already handed over, logs
  // the loss once and ends the service. During start-up the start-up
  // reports `why` instead. Bus thread only; the first loss counts.
  void lose_connection(std::string why);
  // Why the connection was lost, if it was.
  [[nodiscard]] const std::optional<std::string>& connection_error() const { return lost_; }
  // The start-up is over and the handle was handed over: from now on a
  // lost connection is logged and ends the service.
  void serving() { serving_ = true; }

  // Begins the end: from any thread. Cancels the tasks, flushes (bounded)
  // and closes the connection, then lets the event loop run out.
  void request_stop();
  // The same on the bus thread, at once; does nothing once begun.
  void begin_end();

  // --- the served objects (dbus_objects.cpp) ---

  // Serves OBJECT_PATH; every method call on it arrives at handle_call.
  int add_objects();
  void handle_call(MessageRef call);
  // From any thread: adds to the properties still to be signalled and
  // schedules one task to signal them, unless one is already due. So a
  // burst of changes costs one signal, and the queue never grows.
  void changes_noticed(PlayerProperties changed);
  // One PropertiesChanged of the player interface for everything noticed
  // so far, with the current values read under the state lock.
  asio::awaitable<void> signal_changes();

  // Builds and sends PropertiesChanged for the player interface from one
  // snapshot; negative errno on failure.
  int emit_properties_changed(PlayerProperties changed, const MprisState& snapshot);

  asio::io_context io;
  const ServiceFaults faults;
  sd_bus* bus = nullptr;
  SharedMprisState state;
  client::Sender<client::ClientCommand> commands;
  std::string bus_name;
  bool stopping = false;

 private:
  void arm();
  void on_wait_done(std::uint64_t generation, const std::error_code& ec);
  asio::awaitable<void> shutdown();
  void close_bus();

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<asio::posix::stream_descriptor> fd_;
  asio::steady_timer timeout_timer_;
  asio::steady_timer ready_timer_;
  std::uint64_t generation_ = 0;
  bool poke_pending_ = false;
  bool closed_ = false;
  bool serving_ = false;
  std::optional<std::string> lost_;
  // Our calls still waiting for a reply; expired and finished entries are
  // pruned as new calls are made.
  std::vector<std::weak_ptr<CallState>> calls_;
  sd_bus_slot* object_slot_ = nullptr;
  std::map<std::uint64_t, asio::cancellation_signal> tasks_;
  std::uint64_t next_task_ = 0;
  asio::steady_timer tasks_done_timer_;
  std::mutex changes_mutex_;
  PlayerProperties pending_changes_;
  bool signal_scheduled_ = false;
};

// Owns the bus thread. Destroying it ends the service; from the bus
// thread itself the thread is left to finish on its own.
class ServiceRunner {
 public:
  // Starts the thread (through core->faults.start_thread when set); throws
  // std::system_error when no thread can be made.
  explicit ServiceRunner(std::shared_ptr<ServiceCore> core);
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  std::shared_ptr<ServiceCore> core;

 private:
  std::thread thread_;
};

}  // namespace morvane::mpris::detail
