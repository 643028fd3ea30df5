// GetAll round trips on one private bus, in one run: the MPRIS player
// interface served by our service, against the bus daemon's own GetAll on
// org.freedesktop.DBus, which measures the bus and the client alone.
#include "morvane/client/channel.hpp"
#include "morvane/client/client.hpp"
#include "morvane/mpris/mpris_service.hpp"
#include "support/dbus_bus.hpp"

#include <systemd/sd-bus.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

namespace {

using namespace morvane;

// Built once per process by setup(); a non-empty error means the private bus or the MPRIS service
// could not start, and every benchmark then skips with that message.
struct Setup {
  std::unique_ptr<test::PrivateBus> bus;
  std::optional<mpris::MprisHandle> service;
  client::Receiver<client::ClientCommand> rx;
  std::unique_ptr<test::BusConnection> caller;
  std::string error;

  Setup() {
    bus = std::make_unique<test::PrivateBus>();
    if (!bus->running()) {
      error = bus->error();
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    auto [tx, receiver] = client::make_channel<client::ClientCommand>(client::COMMAND_CHANNEL_CAPACITY);
    rx = std::move(receiver);
    // start_mpris reports through a callback; the shared promise outlives this scope for as long
    // as the callback holds it, and future.get() blocks the constructor until the result arrives.
    auto promise = std::make_shared<std::promise<Result<mpris::MprisHandle>>>();
    auto future = promise->get_future();
    mpris::start_mpris(std::move(tx), [promise](Result<mpris::MprisHandle> r) { promise->set_value(std::move(r)); });
    auto started = future.get();
    if (!started) {
      error = started.error().message();
      return;
    }
    service.emplace(std::move(*started));
    caller = std::make_unique<test::BusConnection>(bus->address());
  }
};

Setup& setup() {
  // A function-local static, so it is built on the first benchmark's call and the three benchmarks
  // share one bus and one service.
  static Setup s;
  return s;
}

void get_all(benchmark::State& state, const char* destination, const char* path, const char* interface) {
  Setup& s = setup();
  // caller stays null when the constructor returned early, so this check covers the bus, the
  // service and the connection.
  if (!s.error.empty() || !s.caller || !s.caller->connected()) {
    state.SkipWithError(s.error.empty() ? "no bus connection" : s.error.c_str());
    return;
  }
  for (auto _ : state) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(s.caller->get(), destination, path, "org.freedesktop.DBus.Properties", "GetAll",
                                     &error, &reply, "s", interface);
    // Freed on every iteration, whether or not the call set it.
    sd_bus_error_free(&error);
    if (r < 0) {
      state.SkipWithError("GetAll failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
    sd_bus_message_unref(reply);
  }
}

void BM_GetAllMprisPlayer(benchmark::State& state) {
  get_all(state, mpris::BUS_NAME, mpris::OBJECT_PATH, mpris::PLAYER_INTERFACE);
}
void BM_GetAllMprisRoot(benchmark::State& state) {
  get_all(state, mpris::BUS_NAME, mpris::OBJECT_PATH, mpris::ROOT_INTERFACE);
}
void BM_GetAllBusDaemon(benchmark::State& state) {
  get_all(state, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus");
}

// The daemon baseline is registered twice, so it runs before and after the MPRIS cases.
BENCHMARK(BM_GetAllBusDaemon);
BENCHMARK(BM_GetAllMprisPlayer);
BENCHMARK(BM_GetAllMprisRoot);
BENCHMARK(BM_GetAllBusDaemon);

}  // namespace
