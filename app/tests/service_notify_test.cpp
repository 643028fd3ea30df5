#include "morvane/app/service_notify.hpp"

#include "morvane/app/client_events.hpp"
#include "support/notify_socket.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace morvane::app {
namespace {

using ::testing::ElementsAre;

// Sets NOTIFY_SOCKET for the scope of a test, and unsets it afterwards.
struct NotifySocketVariable {
  explicit NotifySocketVariable(const std::string& value) { ::setenv("NOTIFY_SOCKET", value.c_str(), 1); }
  ~NotifySocketVariable() { ::unsetenv("NOTIFY_SOCKET"); }
};

// Everything that has arrived, waiting up to a second for each batch,
// until `count` datagrams were read or none come any more.
std::vector<std::string> take_up_to(test::NotifySocket& socket, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto more = socket.take(std::chrono::milliseconds(1000));
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  return got;
}

// Runs `work` on a thread of its own and waits for it, at most 30 s. A
// `work` stuck in a send to `socket` is released by reading the socket
// until it ends, so that a failing test still finishes. True when `work`
// finished within the limit without that help.
bool finishes_without_a_reader(test::NotifySocket& socket, const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) socket.take();
  return false;
}

TEST(ServiceNotify, StatusTexts) {
  EXPECT_EQ(playing_status_text("flac", {48000, 32, 2}), "Playing flac (48000 Hz, 32 bits, 2 ch)");
  EXPECT_EQ(playing_status_text("pcm", {44100, 16, 1}), "Playing pcm (44100 Hz, 16 bits, 1 ch)");
  EXPECT_EQ(volume_status_text(40, true), "Volume: 40% (muted)");
  EXPECT_EQ(volume_status_text(0, false), "Volume: 0%");
  EXPECT_EQ(volume_status_text(65535, false), "Volume: 65535%");
}

TEST(ServiceNotify, OneDatagramPerNoticeAndTheVariableStays) {
  for (const auto kind : {test::NotifySocket::Kind::Path, test::NotifySocket::Kind::Abstract}) {
    test::NotifySocket socket(kind);
    NotifySocketVariable variable(socket.path());
    notify_status("Volume: 5%");
    notify_ready();
    notify_status("");
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), socket.path().c_str());
    EXPECT_THAT(take_up_to(socket, 3), ElementsAre("STATUS=Volume: 5%\n", "READY=1\n", "STATUS=\n")) << socket.path();
  }
}

// Changes the working directory for the scope of a test, and back.
struct WorkingDirectory {
  explicit WorkingDirectory(const std::filesystem::path& dir) : before(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(before); }
  std::filesystem::path before;
};

// Notices go only where NOTIFY_SOCKET names a socket as a service manager
// gives it, and a notice that is refused or fails leaves nothing behind.
// Each bad value below would reach the test's socket if it were taken: the
// relative names from the socket's own directory, and a path that holds
// the socket's path in its first 107 bytes (padded with slashes, which the
// kernel reads as one) if it were cut to fit instead of refused. After
// each, the variable is pointed at the socket again, and exactly the next
// notice arrives.
TEST(ServiceNotify, OnlyAValidVariableIsFollowedAndFailuresLeaveNothingBehind) {
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path);  // 108 on Linux
  test::NotifySocket socket;
  const std::filesystem::path where = socket.path();
  const WorkingDirectory in_the_sockets_directory(where.parent_path());
  ASSERT_LT(where.string().size(), room - 1);
  const std::string longest = std::string(room - 1 - where.string().size(), '/') + where.string();
  ASSERT_EQ(longest.size(), room - 1);

  // The longest path that fits reaches the socket as any other does.
  {
    NotifySocketVariable variable(longest);
    notify_status("longest");
  }
  EXPECT_THAT(take_up_to(socket, 1), ElementsAre("STATUS=longest\n"));

  struct Case {
    std::string label;
    std::optional<std::string> value;  // nothing: unset
  };
  const std::string too_long = "/" + std::string(200, 'x');
  const Case cases[] = {
      {"unset", std::nullopt},
      {"the socket's name, relative", where.filename().string()},
      {"the socket's name from here", "./" + where.filename().string()},
      {"the socket's path cut to fit", longest + "x"},
      {"no such socket", "/nonexistent/notify"},
      {"empty", ""},
      {"a lone @", "@"},
      {"too long a path", too_long},
      {"too long a name", "@" + too_long},
  };
  for (const auto& c : cases) {
    {
      std::optional<NotifySocketVariable> variable;
      if (c.value) variable.emplace(*c.value);
      ASSERT_EQ(std::getenv("NOTIFY_SOCKET") != nullptr, c.value.has_value()) << c.label;
      notify_ready();
      notify_status("refused");
    }
    NotifySocketVariable variable(socket.path());
    notify_status("after " + c.label);
    EXPECT_THAT(take_up_to(socket, 1), ElementsAre("STATUS=after " + c.label + "\n")) << c.label;
  }
}

TEST(ServiceNotify, AddressesOfPathsAndAbstractNames) {
  constexpr std::size_t header = offsetof(sockaddr_un, sun_path);
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path);  // 108 on Linux
  struct Case {
    std::string value;
    bool valid;
    std::string sun_path;  // the bytes that the length covers
  };
  const std::string longest_path = "/" + std::string(room - 2, 'p');  // 107 bytes and the NUL
  const std::string longest_name = "@" + std::string(room - 1, 'n');  // NUL and 107 bytes
  const Case cases[] = {
      {"/run/systemd/notify", true, std::string("/run/systemd/notify\0", 20)},
      {"@morvane/notify", true, std::string("\0morvane/notify", 15)},
      {"/x", true, std::string("/x\0", 3)},
      {"@x", true, std::string("\0x", 2)},
      {longest_path, true, longest_path + '\0'},
      {longest_path + "p", false, ""},
      {longest_name, true, '\0' + longest_name.substr(1)},
      {longest_name + "n", false, ""},
      {"", false, ""},
      {"/", false, ""},
      {"@", false, ""},
      {"relative/notify", false, ""},
      {"./notify", false, ""},
      {std::string("/run/a\0b", 8), false, ""},
  };
  for (const auto& c : cases) {
    const auto got = notify_socket_address(c.value);
    ASSERT_EQ(got.has_value(), c.valid) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->address.sun_family, AF_UNIX);
    ASSERT_EQ(got->length, header + c.sun_path.size()) << c.value;
    EXPECT_EQ(std::string(got->address.sun_path, c.sun_path.size()), c.sun_path) << c.value;
  }
}

TEST(ServiceNotify, AFullQueueDropsNoticesInsteadOfWaiting) {
  // Nobody reads this socket: after net.unix.max_dgram_qlen datagrams (10
  // here) its queue is full, as a stalled service manager's would be.
  test::NotifySocket socket;
  NotifySocketVariable variable(socket.path());
  constexpr int sent = 50;
  const bool returned = finishes_without_a_reader(socket, [] {
    for (int i = 0; i < sent; ++i) notify_status("Volume: " + std::to_string(i) + "%");
  });
  EXPECT_TRUE(returned) << "a notice waited for room in the manager's queue";
  // What arrived is the start of what was sent, in order; the rest was dropped.
  const std::vector<std::string> got = socket.take();
  ASSERT_FALSE(got.empty());
  if (returned) {
    EXPECT_LT(got.size(), static_cast<std::size_t>(sent));
  }
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "STATUS=Volume: " + std::to_string(i) + "%\n");
  // Once the manager reads again, the next notice arrives.
  notify_ready();
  EXPECT_THAT(take_up_to(socket, 1), ElementsAre("READY=1\n"));
}

TEST(ServiceNotify, TheEventLoopFollowsVolumesWhileTheManagerStalls) {
  test::NotifySocket socket;  // never read while the events are handled
  NotifySocketVariable variable(socket.path());
  auto volume = std::make_shared<audio::SoftwareVolume>();
  ClientEventHandler handler({nullptr, std::make_shared<audio::Mixer>(audio::Mixer::Software{volume}),
                              std::make_shared<std::atomic<std::uint32_t>>(48000),
                              std::make_shared<client::Guarded<audio::Equalizer>>(),
                              std::make_shared<client::Guarded<audio::Equalizer>>(),
                              std::make_shared<audio::FadeState>()});
  // A stream start, a time sync and then volume after volume: four times
  // as many notices as the queue holds.
  std::vector<client::ClientEvent> events{
      client::ClientEvent::StreamStarted{"flac", protocol::SampleFormat{48000, 16, 2}},
      client::ClientEvent::TimeSyncComplete{0.5}};
  for (std::uint16_t v = 1; v <= 40; ++v) events.emplace_back(client::ClientEvent::VolumeChanged{v, false});
  events.emplace_back(client::ClientEvent::VolumeChanged{77, true});
  std::size_t handled = 0;
  const bool returned = finishes_without_a_reader(socket, [&] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (auto& e : events) {
            co_await handler.handle(std::move(e));
            ++handled;
          }
        },
        asio::detached);
    io.run();
  });
  EXPECT_TRUE(returned) << "the loop stalled on a notice after " << handled << " events";
  EXPECT_EQ(handled, events.size());
  EXPECT_EQ(volume->percent.load(), 77);
  EXPECT_TRUE(volume->muted.load());
}

}  // namespace
}  // namespace morvane::app
