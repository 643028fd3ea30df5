// The binary short of file descriptors: whichever descriptor runs out
// first, the client ends with an "Error:" report naming the system's text
// and status 1, or, where it gets far enough to run, stops on SIGTERM with
// status 0. It never aborts.
#include "e2e_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Whether the process has its own handlers for SIGINT and SIGTERM now
// (the SigCgt mask of /proc/PID/status).
bool catches_stop_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    return (mask & wanted) == wanted;
  }
  return false;
}

// Keeps the descriptors this test inherited from its launcher (a test
// runner's own pipes) from reaching the client, so that a limit of N
// leaves it exactly N - 3 descriptors beside the standard streams.
void stop_passing_on_inherited_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(dir);
}

TEST(FailureExitE2E, ADescriptorLimitGivesAnErrorReportAndStatusOneOrAStopOnSigterm) {
  MORVANE_REQUIRE_PROGRAM("prlimit");
  stop_passing_on_inherited_descriptors();
  // Limits from 4 up: with 3 (standard streams only) the dynamic loader
  // cannot open the program's libraries, before any of its code runs.
  struct Case {
    int limit;
    std::string exact_report;  // when the outcome is certain: the runtime cannot be built
  };
  const Case cases[] = {{4, "Error: Too many open files\n"}, {5, "Error: Too many open files\n"},
                        {6, ""}, {7, ""}, {8, ""}, {9, ""}, {10, ""}, {11, ""}, {12, ""}};
  test::StreamServer server({.source = sine_source(1.0)});
  for (const auto& c : cases) {
    SCOPED_TRACE("--nofile=" + std::to_string(c.limit));
    ClientEnvironment env;
    const std::string limit = std::to_string(c.limit);
    auto client = test::RunningProcess::spawn(
        {"prlimit", "--nofile=" + limit + ":" + limit, client_binary(), "--player", "null", server.url()},
        env.changes());
    ASSERT_TRUE(client);
    // It ends by itself, or runs with its signal handlers in place and its
    // engine at work; then SIGTERM stops it. Bounded: 20 s.
    bool sigterm_sent = false;
    std::optional<test::ProcessEnd> end;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!end && std::chrono::steady_clock::now() < deadline) {
      end = client->wait(50ms);
      if (end) break;
      const std::string out = client->output();
      const bool engine_runs = out.find("Connected") != std::string::npos ||
                               out.find("Connection failed") != std::string::npos;
      if (engine_runs && catches_stop_signals(client->pid())) {
        client->send_signal(SIGTERM);
        sigterm_sent = true;
        end = client->wait(15s);
      }
    }
    ASSERT_TRUE(end) << "still running\n" << client->output() << client->errors();
    const std::string out = client->output();
    const std::string err = client->errors();
    // What each limit gave, for the reader of the test's output.
    const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    std::printf("--nofile=%d: %s%s; %s\n", c.limit, end->describe().c_str(), sigterm_sent ? " after SIGTERM" : "",
                first_line(err).c_str());
    ASSERT_TRUE(end->exited) << end->describe() << "\n" << out << err;
    EXPECT_THAT(err, Not(HasSubstr("terminate called")));
    if (end->code == 1) {
      EXPECT_THAT(err, HasSubstr("Error: "));
      EXPECT_THAT(err, HasSubstr("Too many open files")) << out;
      EXPECT_THAT(out, Not(HasSubstr("morvane-client terminated")));
    } else {
      EXPECT_EQ(end->code, 0) << out << err;
      EXPECT_TRUE(sigterm_sent) << "ended with status 0 on its own\n" << out << err;
      EXPECT_THAT(out, HasSubstr("Received SIGTERM, shutting down"));
    }
    if (!c.exact_report.empty()) {
      EXPECT_TRUE(end->exited_with(1)) << end->describe();
      EXPECT_EQ(err, c.exact_report);
    }
  }
}

}  // namespace
}  // namespace morvane::e2e
