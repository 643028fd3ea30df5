// Daemon mode: set the process priority, then detach from the terminal.
//
// Runs on the main thread while no other thread of the program exists
// (before discovery and before the runtime is built). One fork, the parent
// ends at once with status 0, the child starts a new session; nothing else
// changes: no second fork, same working directory and file-mode mask, the
// standard streams and the log sink stay as they are.
#pragma once

#include "morvane/app/settings.hpp"
#include "morvane/error.hpp"

#include <cstdint>

namespace morvane::app {

// The priority range setpriority() takes: [-20, 19].
std::int32_t clamp_priority(std::int32_t priority) noexcept;

// Sets the priority when one is given (logging "Process priority set";
// whether the system allowed it is not examined), notes the user it does
// not yet switch to, flushes every stdio stream, forks, and returns in the
// child after setsid(). The parent never returns (it calls _exit(0), so no
// exit handler or stdio buffer runs twice). Error: "fork failed".
Result<void> daemonize(const DaemonSettings& settings);

}  // namespace morvane::app
