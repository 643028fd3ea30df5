// morvane-client: the process entry.
#include "morvane/app/client_main.hpp"
#include "morvane/app/process_exit.hpp"

#include <malloc.h>

#include <cstdio>

int main(int argc, char** argv) {
  // First of all: a write to a closed connection or pipe fails with EPIPE
  // instead of ending the process.
  morvane::app::ignore_sigpipe();
  // At most two malloc arenas, before any other thread exists: glibc would
  // otherwise give each thread that allocates an arena of its own (up to
  // eight per core), each holding freed memory of its own. The threads
  // that allocate are few and rarely at the same time.
  mallopt(M_ARENA_MAX, 2);
  auto result = morvane::app::client_main(argc, argv);
  if (result) morvane::app::exit_process(0);
  std::fputs(result.error().report().c_str(), stderr);
  morvane::app::exit_process(1);
}
