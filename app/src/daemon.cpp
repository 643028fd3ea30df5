#include "morvane/app/daemon.hpp"

#include "morvane/log.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace morvane::app {

namespace {

constexpr const char* TARGET = "morvane_client";

}  // namespace

std::int32_t clamp_priority(std::int32_t priority) noexcept { return std::clamp(priority, -20, 19); }

Result<void> daemonize(const DaemonSettings& settings) {
  if (settings.priority) {
    const std::int32_t priority = clamp_priority(*settings.priority);
    // Refused (a higher priority without the right to it) is not fatal.
    (void)::setpriority(PRIO_PROCESS, 0, priority);
    MV_INFO(TARGET, "Process priority set", log::kv("priority", priority));
  }
  if (settings.user) {
    MV_INFO(TARGET, "Would drop privileges to user (not yet implemented)", log::kv("user", *settings.user));
  }
  // Whatever stdio holds would otherwise be written by both processes.
  std::fflush(nullptr);
  log::flush();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error("fork failed"));
  if (pid > 0) ::_exit(0);
  (void)::setsid();
  MV_INFO(TARGET, "Daemonized");
  return {};
}

}  // namespace morvane::app
