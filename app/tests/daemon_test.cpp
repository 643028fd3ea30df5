/*
 * Tests daemon mode: the range clamp_priority keeps, and a full daemon start run through the
 * helper program in a process of its own. Each case checks the helper's output for one clean
 * parent exit, a reaped child that leads its own session and has the requested priority, and
 * output buffered before the fork appearing once. It also checks the log for exactly the expected
 * lines.
 */
#include "morvane/app/daemon.hpp"

#include "support/process.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace morvane::app {
namespace {

using ::testing::HasSubstr;

// Overlapping matches count too, because the search resumes one character past each hit; for
// example "aaa" holds "aa" twice.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Daemon, ClampsThePriority) {
  struct Case {
    std::int32_t given;
    std::int32_t set;
  };
  // Values are clamped into [-20, 19]: -21 gives -20 and 20 gives 19, and the extreme int32 values
  // land on the bounds as well.
  for (const auto& c : std::vector<Case>{{-50, -20}, {-21, -20}, {-20, -20}, {0, 0}, {19, 19}, {20, 19}, {40, 19},
                                         {INT32_MIN, -20}, {INT32_MAX, 19}}) {
    EXPECT_EQ(clamp_priority(c.given), c.set) << c.given;
  }
}

// Whether this machine can make a pid namespace (root, or user namespaces).
bool pid_namespaces_work() {
  // If unshare can run a trivial command in a new pid namespace, this machine allows making them.
  return test::run_command({"unshare", "-p", "-f", "--mount-proc", "true"}, {}, 10).exit_code == 0;
}

// Daemon mode in a process of its own: inside a new pid namespace where one
// can be made (so nothing outlives the test), else under a plain fork with
// the helper as child subreaper.
TEST(Daemon, ParentEndsAtOnceChildHasItsSessionAndPriority) {
  const bool namespaced = pid_namespaces_work();
  if (!namespaced) std::fprintf(stderr, "no pid namespace here: the helper runs under a plain fork\n");
  struct Case {
    std::vector<std::string> options;
    std::int32_t priority;
    bool user;
  };
  // -d alone is expected to give -3. Out-of-range values are expected to be clamped exactly as
  // clamp_priority does.
  const std::vector<Case> cases = {
      {{"-d"}, -3, false},
      {{"--daemon=-50"}, -20, false},
      {{"-d", "40"}, 19, false},
      {{"-d", "7", "--user", "audio:audio"}, 7, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string log_path = (dir / "daemon.log").string();
    std::vector<std::string> argv;
    // Prefixing unshare makes the helper pid 1 of a new pid namespace, so the detached child
    // cannot outlive the run.
    if (namespaced) argv = {"unshare", "-p", "-f", "--mount-proc"};
    argv.push_back(MORVANE_DAEMON_HELPER);
    argv.push_back((dir / "report").string());
    for (const auto& o : c.options) argv.push_back(o);
    argv.push_back("--logsink=file:" + log_path);
    const std::string label = testing::PrintToString(c.options);

    const auto result = test::run_command(argv, {}, 30);
    ASSERT_EQ(result.exit_code, 0) << label << result.errors;
    EXPECT_THAT(result.output, HasSubstr("parent_status=0\n")) << label;
    EXPECT_THAT(result.output, HasSubstr("child=reaped child_status=0\n")) << label;
    // A second copy would mean that a stdio buffer inherited across a fork was flushed by both
    // processes.
    EXPECT_EQ(count_of(result.output, "line buffered before the fork\n"), 1U) << label << result.output;

    std::smatch m;
    const std::regex report(R"(report pid=(\d+) sid=(\d+) nice=(-?\d+))");
    ASSERT_TRUE(std::regex_search(result.output, m, report)) << label << result.output;
    // A pid equal to the session id means the child leads its own session.
    EXPECT_EQ(m[1], m[2]) << label << ": the child leads a session of its own";
    // A raised priority needs the right to it; the set value shows as root.
    if (::geteuid() == 0 || c.priority >= 0) {
      // Without root a negative priority cannot be set, so the value is only checked when it is
      // non-negative or the test runs as root.
      EXPECT_EQ(std::stoi(m[3]), c.priority) << label;
    }

    const std::string log = test::read_file(log_path);
    EXPECT_EQ(count_of(log, "INFO morvane_client: Process priority set priority=" + std::to_string(c.priority) + "\n"),
              1U)
        << label << log;
    EXPECT_EQ(count_of(log, "INFO morvane_client: Daemonized\n"), 1U) << label << log;
    EXPECT_EQ(count_of(log, "Would drop privileges to user (not yet implemented) user=audio:audio\n"), c.user ? 1U : 0U)
        << label << log;
    // Counting newlines pins the log to exactly these lines, two or three with --user, so no other
    // line may appear.
    EXPECT_EQ(count_of(log, "\n"), c.user ? 3U : 2U) << label << log;
  }
}

}  // namespace
}  // namespace morvane::app
