// Start-up of the MPRIS service: the bus is chosen and connected, the
// objects are served and a well-known name is requested, all on the
// service's own thread.

#include "morvane/mpris/mpris_service.hpp"

#include "morvane/log.hpp"
#include "morvane/mpris/player_values.hpp"
#include "service_core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

namespace morvane::mpris {

namespace {

// RequestName flags: AllowReplacement 1 | ReplaceExisting 2 | DoNotQueue 4.
constexpr std::uint32_t REQUEST_NAME_FLAGS = 7;
constexpr std::uint32_t REPLY_PRIMARY_OWNER = 1;
constexpr std::uint32_t REPLY_ALREADY_OWNER = 4;

}  // namespace

BusChoice choose_bus(const char* session_address, const char* system_address) {
  // Only the UTF-8 check matters for the choice; the address itself is the
  // bus library's to parse.
  if (session_address != nullptr && is_valid_utf8(session_address)) {
    return BusChoice{BusChoice::Kind::Session, session_address};
  }
  return BusChoice{BusChoice::Kind::System, system_address != nullptr ? system_address : SYSTEM_BUS_DEFAULT_ADDRESS};
}

std::vector<std::string> candidate_bus_names() {
  std::vector<std::string> names{BUS_NAME};
  for (int n = 2; n <= 10; ++n) names.push_back(fmt::format("{}.instance{}", BUS_NAME, n));
  return names;
}

MprisHandle::MprisHandle(std::unique_ptr<detail::ServiceRunner> runner) : runner_(std::move(runner)) {}
MprisHandle::MprisHandle() = default;
MprisHandle::MprisHandle(MprisHandle&&) noexcept = default;
MprisHandle& MprisHandle::operator=(MprisHandle&&) noexcept = default;
MprisHandle::~MprisHandle() = default;

SharedMprisState MprisHandle::state() const { return runner_->core->state; }
const std::string& MprisHandle::bus_name() const { return runner_->core->bus_name; }

namespace detail {
namespace {

Error bus_error(const char* what, int r) { return Error(fmt::format("{}: {}", what, std::strerror(-r))); }

// Hands the start-up's one result to the caller: the first deliver() runs
// the callback, any later one does nothing. A callback that throws has
// still had its one call.
class StartResult {
 public:
  explicit StartResult(StartCallback done) noexcept : done_(std::move(done)) {}
  void deliver(Result<MprisHandle> result) noexcept {
    StartCallback done;
    {
      std::lock_guard lock(mutex_);
      done.swap(done_);
    }
    if (!done) return;
    try {
      done(std::move(result));
    } catch (...) {
    }
  }

 private:
  std::mutex mutex_;
  StartCallback done_;
};

// Requests one name; true when this connection now owns it.
asio::awaitable<bool> request_name(ServiceCore& core, const std::string& name) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(core.bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "RequestName");
  MessageRef call = MessageRef::adopt(raw);
  if (r >= 0) r = sd_bus_message_append(call.get(), "su", name.c_str(), REQUEST_NAME_FLAGS);
  if (r < 0) co_return false;
  MessageRef reply;
  try {
    reply = co_await core.call(std::move(call));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return false;
  }
  if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr) > 0) co_return false;
  std::uint32_t answer = 0;
  if (sd_bus_message_read_basic(reply.get(), 'u', &answer) < 0) co_return false;
  co_return answer == REPLY_PRIMARY_OWNER || answer == REPLY_ALREADY_OWNER;
}

asio::awaitable<Result<void>> connect(ServiceCore& core) {
  const BusChoice choice = choose_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
  const char* kind = choice.kind == BusChoice::Kind::Session ? "session" : "system";
  int r = sd_bus_new(&core.bus);
  if (r < 0) co_return std::unexpected(bus_error("Failed to create a D-Bus connection", r));
  // The address is set explicitly: the library's own session-bus lookup
  // would fall back to $XDG_RUNTIME_DIR/bus, and its default connections
  // are per thread.
  r = sd_bus_set_address(core.bus, choice.address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(core.bus, 1);
  if (r >= 0) r = sd_bus_set_description(core.bus, "mpris");
  if (r >= 0) r = sd_bus_start(core.bus);
  if (r < 0) co_return std::unexpected(bus_error(fmt::format("Failed to connect to the D-Bus {} bus", kind).c_str(), r));
  core.process();
  co_await core.wait_ready();
  if (const auto& lost = core.connection_error(); lost && *lost != CLOSED_BY_BUS) co_return std::unexpected(Error(*lost));
  if (core.bus == nullptr || sd_bus_is_ready(core.bus) <= 0) {
    co_return std::unexpected(Error(fmt::format("Failed to connect to the D-Bus {} bus: connection closed during authentication", kind)));
  }
  co_return Result<void>{};
}

// Connects, serves the objects and obtains a name. A connection lost on
// the way ends it with the reason of the loss.
asio::awaitable<Result<void>> start_up(ServiceCore& core) {
  const auto lost = [&core]() -> Result<void> { return std::unexpected(Error(*core.connection_error())); };
  try {
    if (auto connected = co_await connect(core); !connected) co_return connected;
    // The objects are served before the name is requested, so that a
    // controller reacting to the new name never meets an empty path.
    if (const int r = core.add_objects(); r < 0) co_return std::unexpected(bus_error("Failed to serve the MPRIS objects", r));
    for (const std::string& name : candidate_bus_names()) {
      const bool granted = co_await request_name(core, name);
      if (core.connection_error()) co_return lost();
      if (granted) {
        core.bus_name = name;
        co_return Result<void>{};
      }
    }
    co_return std::unexpected(Error("Could not acquire D-Bus bus name"));
  } catch (const std::exception& e) {
    if (core.connection_error()) co_return lost();
    co_return std::unexpected(Error(fmt::format("D-Bus start-up failed: {}", e.what())));
  }
}

asio::awaitable<void> start(std::unique_ptr<ServiceRunner> runner, std::shared_ptr<StartResult> result) {
  ServiceCore& core = *runner->core;
  Result<void> started = co_await start_up(core);
  if (started) {
    try {
      ServiceCore* raw = &core;
      core.state.set_change_listener([raw](PlayerProperties changed) { raw->changes_noticed(changed); });
      if (core.faults.before_handover) core.faults.before_handover();
      MV_INFO(LOG_TARGET, "MPRIS2 D-Bus interface registered");
      // From here a lost connection is the running service's to report.
      core.serving();
      result->deliver(MprisHandle(std::move(runner)));
      co_return;
    } catch (const std::exception& e) {
      started = std::unexpected(Error(fmt::format("D-Bus start-up failed: {}", e.what())));
    }
  }
  result->deliver(std::unexpected(std::move(started.error())));
  runner.reset();  // ends the thread's loop; this thread finishes on its own
}

// The error of a start-up that could not even begin; nothing if there is
// no memory left to describe it.
void deliver_setup_failure(StartResult& result, const char* what) noexcept {
  try {
    result.deliver(std::unexpected(Error(fmt::format("Failed to start the D-Bus service: {}", what))));
  } catch (...) {
  }
}

}  // namespace
}  // namespace detail

void start_mpris(client::Sender<client::ClientCommand> commands, StartCallback done, ServiceFaults faults) noexcept {
  std::shared_ptr<detail::StartResult> result;
  try {
    result = std::make_shared<detail::StartResult>(std::move(done));
  } catch (...) {
    // Not even room for the result's holder: answer at once.
    try {
      done(std::unexpected(Error("Failed to start the D-Bus service: out of memory")));
    } catch (...) {
    }
    return;
  }
  // The event loop, its descriptors and the thread are made here; any of
  // them can fail (descriptors or threads used up, no memory), and so can
  // the start of the start-up itself.
  try {
    auto core = std::make_shared<detail::ServiceCore>(std::move(commands), std::move(faults));
    auto runner = std::make_unique<detail::ServiceRunner>(core);
    asio::co_spawn(core->io, detail::start(std::move(runner), result), [result](const std::exception_ptr& e) {
      if (e) detail::deliver_setup_failure(*result, "the start-up ended with an exception");
    });
  } catch (const std::exception& e) {
    detail::deliver_setup_failure(*result, e.what());
  } catch (...) {
    detail::deliver_setup_failure(*result, "unknown error");
  }
}

}  // namespace morvane::mpris
