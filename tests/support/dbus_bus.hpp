// Bus fixtures: a private dbus-daemon started by the test itself, tools
// run against it, a background watcher (dbus-monitor, playerctl --follow)
// and a second connection that holds names.
#pragma once

#include "support/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct sd_bus sd_bus;

namespace morvane::test {

class RunningProcess;

// A dbus-daemon of its own, listening in a fresh temporary directory with
// EXTERNAL authentication. Everyone may send, receive and eavesdrop;
// owning names is allowed unless `allow_own` is false. Stopped (and its
// directory removed) when the object goes.
class PrivateBus {
 public:
  // The configuration file's text for the daemon's own directory.
  using Config = std::function<std::string(const std::filesystem::path& dir)>;

  explicit PrivateBus(bool allow_own = true);
  // A daemon with the test's own configuration (another policy, the
  // system bus type), written into the daemon's directory.
  explicit PrivateBus(const Config& config);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start; error() says why.
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool running() const { return !address_.empty(); }

  // busctl --address=<this bus> args...
  [[nodiscard]] CommandResult busctl(const std::vector<std::string>& args, int timeout_s = 20) const;

 private:
  TempDir dir_;
  std::unique_ptr<RunningProcess> daemon_;
  std::string address_;
  std::string error_;
};

// Sets an environment variable for its lifetime (unset when value is
// nullptr) and restores the previous value afterwards. Tests only: the
// environment is process-wide.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A plain second connection to a bus, for owning names in tests.
class BusConnection {
 public:
  explicit BusConnection(const std::string& address);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  [[nodiscard]] bool connected() const { return bus_ != nullptr; }
  // RequestName with the given raw flags; the bus's answer (1 primary
  // owner, 2 in queue, 3 exists, 4 already owner) or a negative errno.
  int request_name(const std::string& name, std::uint32_t flags);
  // The unique name of the current owner of `name`, or empty.
  std::string owner_of(const std::string& name);
  // This connection's unique name.
  std::string unique_name();
  [[nodiscard]] sd_bus* get() const { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace morvane::test
