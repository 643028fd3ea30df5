// morvane-client: the process entry.
#include "morvane/app/client_main.hpp"
#include "morvane/app/process_exit.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  morvane::app::ignore_sigpipe();
  auto result = morvane::app::client_main(argc, argv);
  if (result) morvane::app::exit_process(0);
  std::fputs(result.error().report().c_str(), stderr);
  morvane::app::exit_process(1);
}
