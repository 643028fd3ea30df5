// Runs daemon mode the way the program does, and reports what happened.
//
//   daemon_helper <report file> <program arguments...>
//
// The helper forks the "program": it parses the arguments, sets up logging,
// builds the settings and daemonizes. The helper, a child subreaper (or pid
// 1 of a pid namespace), sees the program's parent end, then lets the
// detached child go on; the child writes its pid, session and priority to
// the report file. The helper prints "parent_status=<n>" and the report.
#include "morvane/app/cli.hpp"
#include "morvane/app/daemon.hpp"
#include "morvane/app/logging.hpp"
#include "morvane/app/settings.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int run_program(const char* report, const std::vector<std::string>& args, int gate) {
  auto cli = morvane::app::parse_cli(args);
  if (!cli) return 10;
  if (!morvane::app::init_logging(cli->logsink, cli->logfilter)) return 11;
  // Held in stdio's buffer (standard output is a pipe): daemon mode must
  // not let it come out twice.
  std::printf("line buffered before the fork\n");
  auto settings = morvane::app::settings_from_cli(std::move(*cli));
  if (!settings || !settings->daemon) return 12;
  if (!morvane::app::daemonize(*settings->daemon)) return 13;
  // The detached child: wait until the helper has seen the parent end.
  char byte = 0;
  while (::read(gate, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 14;
  std::fprintf(out, "pid=%d sid=%d nice=%d\n", static_cast<int>(::getpid()), static_cast<int>(::getsid(0)), nice);
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::alarm(20);  // never outlive a broken test
  const char* report = argv[1];
  std::vector<std::string> args = {"morvane-client"};
  for (int k = 2; k < argc; ++k) args.emplace_back(argv[k]);
  int gate[2];
  if (::pipe(gate) != 0) return 3;
  std::fflush(nullptr);
  const pid_t program = ::fork();
  if (program < 0) return 4;
  if (program == 0) {
    ::close(gate[1]);
    std::exit(run_program(report, args, gate[0]));
  }
  ::close(gate[0]);
  int status = 0;
  ::waitpid(program, &status, 0);
  // The parent has ended while the detached child still waits on the gate.
  std::printf("parent_status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::fflush(stdout);
  ::close(gate[1]);
  int child_status = 0;
  const pid_t child = ::wait(&child_status);
  std::printf("child=%s child_status=%d\n", child > 0 ? "reaped" : "missing",
              child > 0 && WIFEXITED(child_status) ? WEXITSTATUS(child_status) : -1);
  FILE* in = std::fopen(report, "r");
  char line[256] = {};
  if (in != nullptr) {
    if (std::fgets(line, sizeof line, in) == nullptr) line[0] = '\0';
    std::fclose(in);
  }
  std::printf("report %s", line);
  return 0;
}
