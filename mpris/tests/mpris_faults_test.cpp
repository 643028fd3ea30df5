// The service when its outside world fails: the bus connection breaking
// during start-up or later, no thread, no descriptors, a failure at the
// very end of start-up. Every start-up gives its caller exactly one
// result, and a broken connection is closed instead of left unserved.
#include "service_fixture.hpp"

#include "morvane/log.hpp"
#include "morvane/mpris/mpris_state_asio.hpp"
#include "support/dbus_bus.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace morvane::mpris::test {
namespace {

using morvane::test::BusConnection;
using namespace std::chrono_literals;

constexpr const char* LOST_WARNING = "D-Bus connection lost — MPRIS2 disabled";
constexpr const char* PROCESSING_FAILED = "Failed to process D-Bus messages: Connection reset by peer";

// Every result that start_mpris delivered, and how many.
struct Outcomes {
  std::mutex mutex;
  std::vector<Result<MprisHandle>> results;

  StartCallback callback() {
    return [this](Result<MprisHandle> r) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
    };
  }
  // Waits (bounded) for the first result, then a little for a second one
  // that must never come; the number of results seen.
  std::size_t wait() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    return count();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

// Polls until nobody owns `name` on the bus, at most 10 s.
bool name_released(BusConnection& probe, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!probe.owner_of(name).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The records of the lost-connection warning.
std::vector<log::Record> lost_warnings(log::CaptureSink& sink) {
  std::vector<log::Record> out;
  for (const auto& r : sink.records()) {
    if (r.message == LOST_WARNING) out.push_back(r);
  }
  return out;
}

class MprisFaults : public BusTest {};

TEST_F(MprisFaults, AConnectionBreakingInAnyRoundOfStartUpEndsItWithOneError) {
  // How many processing rounds a start-up takes here (authentication, the
  // hello, the name requests and their replies): the table below breaks
  // the connection in each of them, and in a few after.
  auto rounds = std::make_shared<std::atomic<int>>(0);
  {
    ServiceFaults counting;
    counting.process = [rounds] {
      ++*rounds;
      return 0;
    };
    auto handle = start_and_wait(commands(), std::move(counting));
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
  }
  const int start_up_rounds = rounds->load();
  ASSERT_GT(start_up_rounds, 1);
  BusConnection probe(bus_->address());
  int failed_start_ups = 0;
  for (int broken_from = 1; broken_from <= start_up_rounds + 3; ++broken_from) {
    log::ScopedCapture capture(log::Level::Warn);
    ServiceFaults faults;
    faults.process = [round = 0, broken_from]() mutable { return ++round >= broken_from ? -ECONNRESET : 0; };
    Outcomes outcomes;
    start_mpris(commands(), outcomes.callback(), std::move(faults));
    ASSERT_EQ(outcomes.wait(), 1U) << "results of a start-up broken from round " << broken_from;
    Result<MprisHandle>& result = outcomes.results.front();
    if (!result) {
      ++failed_start_ups;
      EXPECT_EQ(result.error().message(), PROCESSING_FAILED) << "broken from round " << broken_from;
      EXPECT_TRUE(lost_warnings(capture.sink()).empty()) << "the start-up's error is the caller's to log";
    } else {
      // Broken only after the start-up: the running service notices in one
      // of its next rounds (every call makes at least one) and says so once.
      bool answered = true;
      for (int call = 0; call < 20 && answered; ++call) {
        answered = bus_->busctl({"call", BUS_NAME, OBJECT_PATH, "org.freedesktop.DBus.Peer", "Ping"}).exit_code == 0;
      }
      EXPECT_FALSE(answered) << "broken from round " << broken_from;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (lost_warnings(capture.sink()).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(lost_warnings(capture.sink()).size(), 1U) << "broken from round " << broken_from;
    }
    // Either way the connection is closed, and the name with it.
    EXPECT_TRUE(name_released(probe, BUS_NAME)) << "broken from round " << broken_from;
  }
  EXPECT_GE(failed_start_ups, 1);
}

TEST_F(MprisFaults, ALaterBreakClosesTheConnectionLogsOnceAndLeavesTheStateUsable) {
  log::ScopedCapture capture(log::Level::Warn);
  auto started = start_breakable();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  MprisHandle handle = std::move(*started);
  BusConnection probe(bus_->address());
  ASSERT_FALSE(probe.owner_of(BUS_NAME).empty());
  ASSERT_EQ(bus_->busctl({"get-property", BUS_NAME, OBJECT_PATH, PLAYER_INTERFACE, "Volume"}).output, "d 1\n");

  break_connection();
  // The call wakes the service, whose next round fails: the connection is
  // closed, so the bus answers this caller at once instead of after its
  // 25 s time-out (busctl is killed after 20 s: exit code -1).
  const auto first = bus_->busctl({"get-property", BUS_NAME, OBJECT_PATH, PLAYER_INTERFACE, "Volume"});
  EXPECT_NE(first.exit_code, 0) << first.output;
  EXPECT_NE(first.exit_code, -1) << "the caller waited for its time-out";
  EXPECT_TRUE(name_released(probe, BUS_NAME));
  const auto later = bus_->busctl({"get-property", BUS_NAME, OBJECT_PATH, PLAYER_INTERFACE, "Volume"});
  EXPECT_NE(later.exit_code, 0);
  EXPECT_NE(later.exit_code, -1);

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (lost_warnings(capture.sink()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const auto warnings = lost_warnings(capture.sink());
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, LOG_TARGET);
  ASSERT_EQ(warnings[0].fields.size(), 1U);
  EXPECT_EQ(warnings[0].fields[0].name, "error");
  EXPECT_EQ(warnings[0].fields[0].value, PROCESSING_FAILED);

  // The program's event loop goes on updating the state: each update takes
  // the lock, changes the state and announces the change to nobody.
  SharedMprisState state = handle.state();
  auto updated = std::async(std::launch::async, [state] {
    asio::io_context io;
    int done = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::uint16_t v = 0; v < 50; ++v) {
            PlayerProperties changed;
            {
              MprisStateLock lock = co_await async_lock(state);
              changed = set_server_volume(*lock, v, false);
            }
            state.notify_changed(changed);
            ++done;
          }
        },
        asio::detached);
    io.run();
    return done;
  });
  ASSERT_EQ(updated.wait_for(30s), std::future_status::ready) << "a state update hung";
  EXPECT_EQ(updated.get(), 50);
  EXPECT_EQ(state.lock_blocking()->volume, 49);

  // Ending the service afterwards is quick and quiet.
  auto ended = std::async(std::launch::async, [h = std::move(handle)]() mutable { h = MprisHandle(); });
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(lost_warnings(capture.sink()).size(), 1U);
}

TEST_F(MprisFaults, NoThreadForTheServiceIsOneError) {
  ServiceFaults faults;
  faults.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  Outcomes outcomes;
  start_mpris(commands(), outcomes.callback(), std::move(faults));
  ASSERT_EQ(outcomes.wait(), 1U);
  ASSERT_FALSE(outcomes.results.front().has_value());
  EXPECT_EQ(outcomes.results.front().error().message(),
            "Failed to start the D-Bus service: " + std::system_error(EAGAIN, std::generic_category()).code().message());
  BusConnection probe(bus_->address());
  EXPECT_TRUE(probe.owner_of(BUS_NAME).empty());
}

TEST_F(MprisFaults, AFailureAtTheEndOfStartUpIsOneErrorAndReleasesTheName) {
  log::ScopedCapture capture;
  ServiceFaults faults;
  BusConnection probe(bus_->address());
  std::string owner_at_the_end;
  faults.before_handover = [&] {
    owner_at_the_end = probe.owner_of(BUS_NAME);
    throw std::runtime_error("no memory for the handle");
  };
  Outcomes outcomes;
  start_mpris(commands(), outcomes.callback(), std::move(faults));
  ASSERT_EQ(outcomes.wait(), 1U);
  ASSERT_FALSE(outcomes.results.front().has_value());
  EXPECT_EQ(outcomes.results.front().error().message(), "D-Bus start-up failed: no memory for the handle");
  EXPECT_FALSE(owner_at_the_end.empty()) << "the failure came before the name was obtained";
  EXPECT_TRUE(name_released(probe, BUS_NAME));
  for (const auto& m : capture.sink().messages(LOG_TARGET)) EXPECT_NE(m, "MPRIS2 D-Bus interface registered");
}

TEST_F(MprisFaults, NoDescriptorsLeftIsOneError) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer (built with AddressSanitizer here) checks
  // each dynamic type through a pipe of its own; with no descriptor left it
  // takes every virtual call for a bad one.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Every descriptor number from the lowest free one up is refused: the
  // event loop's epoll, eventfd and timerfd cannot be made.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  Outcomes outcomes;
  auto tx = commands();
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start_mpris(std::move(tx), outcomes.callback());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(outcomes.wait(), 1U);
  ASSERT_FALSE(outcomes.results.front().has_value());
  const std::string message = outcomes.results.front().error().message();
  EXPECT_NE(message.find("Too many open files"), std::string::npos) << message;
}

}  // namespace
}  // namespace morvane::mpris::test
