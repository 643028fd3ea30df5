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
#include <cerrno>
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

// The program's side while a test talks to the bus: an event loop that
// keeps updating the state and announcing what changed, and a reader that
// drains the command channel. Both run until stop().
class ProgramSide {
 public:
  ProgramSide(SharedMprisState state, client::Receiver<client::ClientCommand>& commands)
      : event_loop_([this, state] { run_event_loop(state); }), drain_([this, &commands] {
          while (!stop_.load()) {
            (void)commands.try_receive();
            std::this_thread::yield();
          }
        }) {}
  ~ProgramSide() { stop(); }
  void stop() {
    stop_ = true;
    if (event_loop_.joinable()) event_loop_.join();
    if (drain_.joinable()) drain_.join();
  }
  // Updates made so far.
  [[nodiscard]] int updates() const { return updates_.load(); }

 private:
  void run_event_loop(SharedMprisState state) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          protocol::TrackMetadata m;
          m.volume = 100;
          for (int i = 0; !stop_.load(); ++i) {
            m.title = "Song " + std::to_string(i % 7);
            m.playback = i % 2 == 0 ? "playing" : "stopped";
            PlayerProperties changed;
            {
              MprisStateLock lock = co_await async_lock(state);
              changed = update_from_metadata(*lock, m);
              changed |= set_server_volume(*lock, static_cast<std::uint16_t>(i % 100), i % 3 == 0);
            }
            state.notify_changed(changed);
            ++updates_;
          }
        },
        asio::detached);
    io.run();
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> updates_{0};
  std::thread event_loop_;
  std::thread drain_;
};

TEST_F(MprisThreads, EventLoopUpdatesWhileTheBusReadsAndWrites) {
  SharedMprisState state = handle_.state();
  ProgramSide program(state, rx_);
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
  program.stop();
}

class MprisLostThreads : public BusTest {};

TEST_F(MprisLostThreads, TheConnectionBreaksWhileTheEventLoopUpdatesAndControllersCall) {
  auto started = start_breakable();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  MprisHandle handle = std::move(*started);
  const std::string name = handle.bus_name();

  ProgramSide program(handle.state(), rx_);
  BusConnection conn(bus_->address());
  ASSERT_TRUE(conn.connected());
  for (int i = 0; i < 50; ++i) EXPECT_GE(get_all(conn, name), 0);
  break_connection();
  // Calls go on from the controller's side until the bus says the name is
  // gone; none waits for its time-out once the connection is closed.
  int answered_after_the_break = 0;
  while (answered_after_the_break < 100 && get_all(conn, name) >= 0) ++answered_after_the_break;
  EXPECT_LT(answered_after_the_break, 100);
  // The event loop is still making progress.
  const int before = program.updates();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (program.updates() < before + 100 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(program.updates(), before + 100);
  handle = MprisHandle();
  program.stop();
}

}  // namespace
}  // namespace morvane::mpris::test
