/*
 * Gives tests their own D-Bus session bus and ways to talk to it. PrivateBus writes a bus
 * configuration into its temporary directory, starts dbus-daemon as a child and reads the address
 * it prints, which busctl calls and BusConnection then use. BusConnection holds an sd-bus client
 * connection and wraps RequestName and GetNameOwner. ScopedEnv sets or unsets one environment
 * variable and puts back its previous state when it is destroyed.
 */
#include "support/dbus_bus.hpp"

#include "support/running_process.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace morvane::test {

namespace {

// With allow_own false, clients on the bus cannot own any well-known name; the socket is created
// in `dir`.
std::string bus_config(const std::filesystem::path& dir, bool allow_own) {
  std::string own = allow_own ? "    <allow own=\"*\"/>\n" : "    <deny own=\"*\"/>\n";
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:tmpdir=" + dir.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n" + own +
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus(bool allow_own)
    : PrivateBus([allow_own](const std::filesystem::path& dir) { return bus_config(dir, allow_own); }) {}

PrivateBus::PrivateBus(const Config& make_config) {
  const auto config = dir_ / "bus.conf";
  // dir_ is a member, so it already exists when the constructor body runs and the config file can
  // be written into it.
  write_file(config, make_config(dir_.path()));
  // The daemon stays our child (no --fork), so that it is reaped; it prints
  // its address once it listens.
  daemon_ = RunningProcess::spawn({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()});
  if (!daemon_) {
    error_ = "dbus-daemon did not start";
    return;
  }
  // The address is the first line on standard output; a warning on
  // standard error may come before it (a system bus that cannot raise its
  // descriptor limit says so).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until a full line is on standard output, giving up after 10 s or when wait() reports
  // within 20 ms; on failure error_ holds both streams and daemon_ is cleared, leaving address_
  // empty.
  while (daemon_->output().find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || daemon_->wait(std::chrono::milliseconds(20))) {
      error_ = "dbus-daemon did not start: " + daemon_->output() + daemon_->errors();
      daemon_.reset();
      return;
    }
  }
  const std::string out = daemon_->output();
  address_ = out.substr(0, out.find('\n'));
}

PrivateBus::~PrivateBus() = default;

CommandResult PrivateBus::busctl(const std::vector<std::string>& args, int timeout_s) const {
  std::vector<std::string> argv{"busctl", "--address=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The empty braces give no environment changes, and timeout_s is passed through.
  return run_command(argv, {}, timeout_s);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Remembers whether the variable existed and its old value, so the destructor can restore it
  // exactly.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

BusConnection::BusConnection(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  // Registering as a bus client makes sd_bus_start perform the Hello call, which gives the
  // connection its unique name; on any failure bus_ stays null.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return;
  }
  bus_ = bus;
}

BusConnection::~BusConnection() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

// Returns a negative errno-style code on failure, -ENOTCONN without a connection, or otherwise the
// reply code of RequestName.
int BusConnection::request_name(const std::string& name, std::uint32_t flags) {
  if (bus_ == nullptr) return -ENOTCONN;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                             &error, &reply, "su", name.c_str(), flags);
  sd_bus_error_free(&error);
  if (r < 0) return r;
  std::uint32_t answer = 0;
  r = sd_bus_message_read(reply, "u", &answer);
  sd_bus_message_unref(reply);
  return r < 0 ? r : static_cast<int>(answer);
}

// Returns an empty string when there is no connection, the call fails (for example, when the name
// has no owner), or the reply cannot be read.
std::string BusConnection::owner_of(const std::string& name) {
  if (bus_ == nullptr) return {};
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", &error, &reply, "s", name.c_str());
  sd_bus_error_free(&error);
  if (r < 0) return {};
  const char* owner = nullptr;
  std::string out;
  if (sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr) out = owner;
  sd_bus_message_unref(reply);
  return out;
}

std::string BusConnection::unique_name() {
  const char* name = nullptr;
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &name) < 0 || name == nullptr) return {};
  return name;
}

}  // namespace morvane::test
