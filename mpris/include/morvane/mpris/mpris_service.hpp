// The MPRIS2 service on D-Bus: connects to a message bus, claims the
// well-known name and serves the root and player interfaces at
// /org/mpris/MediaPlayer2 from one MprisState.
//
// The service runs on a thread of its own: an event loop waits on the bus
// connection and runs every incoming call as its own task, so that a call
// waiting for the state lock or for room in the command channel holds up
// nothing else. Transport methods and property writes become commands on
// the client's command channel.
//
//   start_mpris(client.command_tx, [](Result<MprisHandle> r) { ... });
//   // or, from a coroutine: co_await async_start_mpris(...) (mpris_service_asio.hpp)
//
// Dropping the MprisHandle ends the service: pending calls are cancelled,
// the connection is flushed (bounded) and closed, which releases the name.
//
// A connection that fails while the service runs (the bus library cannot
// process it any more, or the bus closes it) ends the service the same way
// on its own: every call of ours still waiting for a reply is completed with
// an error, the connection is closed, one WARN "D-Bus connection lost —
// MPRIS2 disabled" (field `error`) is logged, and the program plays on
// without MPRIS: the state stays usable, updates of it reach nobody.
#pragma once

#include "morvane/client/channel.hpp"
#include "morvane/client/client.hpp"
#include "morvane/error.hpp"
#include "morvane/mpris/mpris_state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvane::mpris {

inline constexpr const char* BUS_NAME = "org.mpris.MediaPlayer2.morvane_client";
inline constexpr const char* OBJECT_PATH = "/org/mpris/MediaPlayer2";
inline constexpr const char* ROOT_INTERFACE = "org.mpris.MediaPlayer2";
inline constexpr const char* PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";
inline constexpr const char* LOG_TARGET = "morvane_client::dbus";

// The standard socket of the system bus.
inline constexpr const char* SYSTEM_BUS_DEFAULT_ADDRESS = "unix:path=/run/dbus/system_bus_socket";

// Which bus to connect to and its address.
struct BusChoice {
  enum class Kind : std::uint8_t { Session, System };
  Kind kind = Kind::System;
  std::string address;
  friend bool operator==(const BusChoice&, const BusChoice&) = default;
};

// The session bus when DBUS_SESSION_BUS_ADDRESS is set and valid UTF-8;
// otherwise the system bus, at DBUS_SYSTEM_BUS_ADDRESS when that is set,
// else at the standard socket. Takes the two variables' values (nullptr
// for unset) so that it can be tested without touching the environment.
BusChoice choose_bus(const char* session_address, const char* system_address);

// The names requested, in order: BUS_NAME, then BUS_NAME + ".instance" + N
// for N = 2 to 10.
std::vector<std::string> candidate_bus_names();

// The introspection document served at OBJECT_PATH.
const std::string& introspection_xml();

namespace detail {
class ServiceRunner;
}

// The running service; keep it for as long as MPRIS should be served.
class MprisHandle {
 public:
  MprisHandle();
  explicit MprisHandle(std::unique_ptr<detail::ServiceRunner> runner);
  MprisHandle(MprisHandle&&) noexcept;
  MprisHandle& operator=(MprisHandle&&) noexcept;
  ~MprisHandle();

  // The state the service serves; the event loop updates it.
  [[nodiscard]] SharedMprisState state() const;
  // The well-known name that was obtained.
  [[nodiscard]] const std::string& bus_name() const;
  [[nodiscard]] explicit operator bool() const { return runner_ != nullptr; }

 private:
  std::unique_ptr<detail::ServiceRunner> runner_;
};

using StartCallback = std::function<void(Result<MprisHandle>)>;

// Where tests make the service's outside world fail. Every member left
// empty keeps the real behaviour; the program sets none.
struct ServiceFaults {
  // Asked before every sd_bus_process round on the service's thread: a
  // negative errno is taken as that round's result, as if the bus library
  // had failed to process the connection.
  std::function<int()> process;
  // Starts the service's thread in place of std::thread; may throw as
  // std::thread does when no thread can be made.
  std::function<std::thread(std::function<void()>)> start_thread;
  // Runs as the last step of a start-up that succeeded, just before the
  // handle is handed over; may throw.
  std::function<void()> before_handover;
};

// Starts the service: chooses the bus from the environment (choose_bus),
// connects and authenticates, serves the objects, requests the names of
// candidate_bus_names() in order with the RequestName flags
// AllowReplacement | ReplaceExisting | DoNotQueue (7) until one is
// granted. `done` runs exactly once with the handle or the error ("Could
// not acquire D-Bus bus name" when every name was refused; the library's
// or the system's text when a descriptor, the thread or the connection
// failed), on the service's thread, or on the caller's when the service
// could not even be set up. Never blocks the caller and never throws.
void start_mpris(client::Sender<client::ClientCommand> commands, StartCallback done, ServiceFaults faults = {}) noexcept;

}  // namespace morvane::mpris
