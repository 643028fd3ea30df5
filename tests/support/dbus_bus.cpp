#include "support/dbus_bus.hpp"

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

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {  // up to 2 s, then force it
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

PrivateBus::PrivateBus(bool allow_own) {
  const auto config = dir_ / "bus.conf";
  write_file(config, bus_config(dir_.path(), allow_own));
  // The daemon stays our child (no --fork), so that it is reaped; it prints
  // its address once it listens.
  daemon_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()});
  if (!daemon_->started() || !daemon_->wait_for_output("\n", std::chrono::seconds(10))) {
    error_ = "dbus-daemon did not start: " + daemon_->output();
    daemon_.reset();
    return;
  }
  const std::string out = daemon_->output();
  address_ = out.substr(0, out.find('\n'));
}

PrivateBus::~PrivateBus() = default;

CommandResult PrivateBus::busctl(const std::vector<std::string>& args, int timeout_s) const {
  std::vector<std::string> argv{"busctl", "--address=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {}, timeout_s);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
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

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  const std::string out = (dir_ / "output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_) stop_process(pid_);
}

bool BackgroundProcess::exited() {
  if (reaped_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  return true;
}

bool BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string BackgroundProcess::output() const { return read_file(dir_ / "output"); }

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

BusConnection::BusConnection(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return;
  }
  bus_ = bus;
}

BusConnection::~BusConnection() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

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
