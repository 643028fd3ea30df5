// morvane-client: the process entry.
#include "exception_text.hpp"
#include "morvane/app/client_main.hpp"
#include "morvane/app/process_exit.hpp"

#include <malloc.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  // First of all: a write to a closed connection or pipe fails with EPIPE
  // instead of ending the process.
  morvane::app::ignore_sigpipe();
  // At most two malloc arenas, before any other thread exists: glibc would
  // otherwise give each thread that allocates an arena of its own (up to
  // eight per core), each holding freed memory of its own. The threads
  // that allocate are few and rarely at the same time.
  mallopt(M_ARENA_MAX, 2);
  // Whatever goes wrong ends in the error report and status 1, never in
  // std::terminate: an exception that no step turned into an error (no
  // memory while the start-up builds its objects) is reported by its text.
  morvane::Result<void> result;
  try {
    result = morvane::app::client_main(argc, argv);
  } catch (...) {
    result = std::unexpected(morvane::Error(morvane::app::exception_text(std::current_exception())));
  }
  if (result) morvane::app::exit_process(0);
  std::fputs(result.error().report().c_str(), stderr);
  morvane::app::exit_process(1);
}
