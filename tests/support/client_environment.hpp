// What every run of the built client shares, in tests and benchmarks: the
// binary's path and a clean environment for it (its own TMPDIR, no bus
// unless the caller gives one, no colours, no sound card unless the caller
// selects one).
#pragma once

#include "support/process.hpp"
#include "support/running_process.hpp"

#include <string>

namespace morvane::test {

inline std::string client_binary() { return MORVANE_BINARY_DIR "/app/morvane-client"; }

// The environment of every run: no colours, no log filter from outside,
// covers in the run's directory, no service manager, no reachable bus
// (so MPRIS fails at once), no sound card unless the caller selects one.
struct ClientEnvironment {
  TempDir tmp;
  EnvChanges changes() const {
    return {{"NO_COLOR", "1"},
            {"MORVANE_LOG", std::nullopt},
            {"TMPDIR", tmp.path().string()},
            {"NOTIFY_SOCKET", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()},
            {"ALSA_CONFIG_PATH", std::nullopt}};
  }
};

}  // namespace morvane::test
