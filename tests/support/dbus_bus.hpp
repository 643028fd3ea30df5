// Bus fixtures: a private dbus-daemon started by the test itself, tools
// run against it, a background watcher (dbus-monitor, playerctl --follow)
// and a second connection that holds names.
#pragma once

#include "support/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct sd_bus sd_bus;

namespace morvane::test {

class BackgroundProcess;

// A dbus-daemon of its own, listening in a fresh temporary directory with
// EXTERNAL authentication. Everyone may send, receive and eavesdrop;
// owning names is allowed unless `allow_own` is false. Stopped (and its
// directory removed) when the object goes.
class PrivateBus {
 public:
  explicit PrivateBus(bool allow_own = true);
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
  std::unique_ptr<BackgroundProcess> daemon_;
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

// A program running in the background, its standard output and error
// collected in a file. Killed (SIGTERM, then SIGKILL) and reaped when the
// object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Everything written so far.
  [[nodiscard]] std::string output() const;
  // Waits until the output contains `text` (true) or the time is up.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  // Whether it has ended (reaping it when it has).
  bool exited();
  // Waits until it ends (true) or the time is up.
  bool wait_exit(std::chrono::milliseconds timeout);
  // Its exit status once it has ended normally; -1 otherwise.
  [[nodiscard]] int exit_code() const { return exit_code_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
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
