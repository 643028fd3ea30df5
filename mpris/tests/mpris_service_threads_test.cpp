// The service under concurrent use: an event loop keeps updating the state
// and announcing changes while a controller reads and writes over the bus,
// and the service is ended in the middle of it all.
#include "service_fixture.hpp"

#include "morvane/mpris/mpris_state_asio.hpp"
#include "support/dbus_bus.hpp"

#include <systemd/sd-bus.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morvane::mpris::test {
namespace {

using morvane::test::BusConnection;

class MprisThreads : public ServiceTest {};

int get_all(BusConnection& conn, const std::string& name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(conn.get(), name.c_str(), OBJECT_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                                   &error, &reply, "s", PLAYER_INTERFACE);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r;
}

TEST_F(MprisThreads, EventLoopUpdatesWhileTheBusReadsAndWrites) {
  std::atomic<bool> stop{false};
  SharedMprisState state = handle_.state();
  std::thread event_loop([&] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          protocol::TrackMetadata m;
          m.volume = 100;
          for (int i = 0; !stop.load(); ++i) {
            m.title = "Song " + std::to_string(i % 7);
            m.playback = i % 2 == 0 ? "playing" : "stopped";
            PlayerProperties changed;
            {
              MprisStateLock lock = co_await async_lock(state);
              changed = update_from_metadata(*lock, m);
              changed |= set_server_volume(*lock, static_cast<std::uint16_t>(i % 100), i % 3 == 0);
            }
            state.notify_changed(changed);
          }
        },
        asio::detached);
    io.run();
  });
  std::thread drain([&] {
    while (!stop.load()) {
      (void)rx_.try_receive();
      std::this_thread::yield();
    }
  });
  BusConnection conn(bus_->address());
  ASSERT_TRUE(conn.connected());
  int failures = 0;
  for (int i = 0; i < 200; ++i) {
    if (get_all(conn, handle_.bus_name()) < 0) ++failures;
    const double volume = (i % 10) / 10.0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_set_property(conn.get(), handle_.bus_name().c_str(), OBJECT_PATH, PLAYER_INTERFACE, "Volume", &error, "d",
                            volume) < 0) {
      ++failures;
    }
    sd_bus_error_free(&error);
  }
  EXPECT_EQ(failures, 0);
  // Ended while the event loop still announces changes.
  handle_ = MprisHandle();
  state.notify_changed(PlayerProperties{PlayerProperty::Volume});
  stop = true;
  event_loop.join();
  drain.join();
}

}  // namespace
}  // namespace morvane::mpris::test
