#include "morvane/app/service_notify.hpp"

#include "support/notify_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace morvane::app {
namespace {

using ::testing::ElementsAre;

TEST(ServiceNotify, StatusTexts) {
  EXPECT_EQ(playing_status_text("flac", {48000, 32, 2}), "Playing flac (48000 Hz, 32 bits, 2 ch)");
  EXPECT_EQ(playing_status_text("pcm", {44100, 16, 1}), "Playing pcm (44100 Hz, 16 bits, 1 ch)");
  EXPECT_EQ(volume_status_text(40, true), "Volume: 40% (muted)");
  EXPECT_EQ(volume_status_text(0, false), "Volume: 0%");
  EXPECT_EQ(volume_status_text(65535, false), "Volume: 65535%");
}

TEST(ServiceNotify, OneDatagramPerNoticeAndTheVariableStays) {
  test::NotifySocket socket;
  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  notify_status("Volume: 5%");
  notify_ready();
  notify_status("");
  ASSERT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
  ::unsetenv("NOTIFY_SOCKET");
  std::vector<std::string> got;
  while (got.size() < 3) {
    auto more = socket.take(std::chrono::milliseconds(1000));
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_THAT(got, ElementsAre("STATUS=Volume: 5%\n", "READY=1\n", "STATUS=\n"));
}

TEST(ServiceNotify, FailuresAndAnUnsetVariableAreSilent) {
  test::NotifySocket socket;
  ::unsetenv("NOTIFY_SOCKET");
  notify_ready();
  EXPECT_TRUE(socket.take(std::chrono::milliseconds(50)).empty());
  for (const char* bad : {"/nonexistent/notify", "relative/path", ""}) {
    ::setenv("NOTIFY_SOCKET", bad, 1);
    notify_ready();
    notify_status("x");
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace morvane::app
