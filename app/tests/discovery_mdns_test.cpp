// Discovery against a real avahi-daemon, in a network namespace of its own
// with a veth pair that has link-local addresses only, and a private system
// bus. Each case runs in a forked child that makes the namespaces, starts
// the services, browses, stops them and reports one line to the parent.
#include "morvane/app/discovery.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// environ is handed to posix_spawnp so spawned services see DBUS_SYSTEM_BUS_ADDRESS once setenv
// has set it in this process.
extern char** environ;

namespace morvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;

// A background process, ended (TERM, then KILL) when the object goes.
class Spawned {
 public:
  // Standard output is opened on the log in append mode and duplicated onto standard error, so
  // both streams of a service land in one file. If spawning fails, pid_ is set to -1 and started()
  // reports false.
  Spawned(const std::vector<std::string>& argv, const std::string& log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The spawn call takes char* arrays, hence the const_cast. The pointers refer to argv's
    // strings, which outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() { stop(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Sends TERM, then polls every 10 ms for up to 5 s before sending KILL and waiting. Resetting
  // pid_ makes a later call, such as the destructor's after stop_daemon, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Errors and output are joined into *errors when asked, so a failure reason carries whichever
// stream the tool used.
bool run(const std::vector<std::string>& argv, std::string* errors = nullptr) {
  const auto result = test::run_command(argv, {}, 20);
  if (errors != nullptr) *errors = result.errors + result.output;
  return result.exit_code == 0;
}

// The services of one case inside the namespaces.
class MdnsWorld {
 public:
  // ipv4 and ipv6 become avahi's use-ipv4 and use-ipv6 settings. With daemon false, make starts
  // only the private bus.
  struct Options {
    bool ipv4 = true;
    bool ipv6 = true;
    bool daemon = true;
  };

  // Empty on success, else the reason this world could not be made.
  std::string make(const Options& options) {
    // New network and mount namespaces affect only the calling process, which is why make runs in
    // a forked child. A failure returns a line starting with SKIP so the test is skipped rather
    // than failed.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("SKIP cannot make namespaces: ") + strerror(errno);
    // Making all mounts private keeps the tmpfs mounted on /run from reaching the parent's mount
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "SKIP cannot make mounts private";
    // A fresh /run: avahi-daemon keeps its pid file and socket there.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "SKIP cannot mount a tmpfs on /run";
    std::string errors;
    // The commands run in order: the links exist before addresses are added and are brought up
    // last. nodad makes the IPv6 addresses usable without waiting for duplicate detection, and the
    // first failing command ends make with its output.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
             // Only the addresses given here: no address derived from the MAC.
             {"ip", "link", "set", "veth0", "addrgenmode", "none"},
             {"ip", "link", "set", "veth1", "addrgenmode", "none"},
             {"ip", "addr", "add", "169.254.77.1/16", "dev", "veth0"},
             {"ip", "addr", "add", "169.254.77.2/16", "dev", "veth1"},
             {"ip", "-6", "addr", "add", "fe80::77:1/64", "dev", "veth0", "nodad"},
             {"ip", "-6", "addr", "add", "fe80::77:2/64", "dev", "veth1", "nodad"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "link", "set", "veth1", "up"},
         }) {
      if (!run(argv, &errors)) return "SKIP cannot set up the veth pair: " + errors;
    }

    // The bus listens on a socket in the temporary directory. Its policy lets any user own any
    // name and send anywhere, so avahi-daemon and dbus-send can use it without a system policy.
    const std::string bus_socket = (dir_ / "system_bus_socket").string();
    test::write_file(dir_ / "bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>system</type><listen>unix:path=" + bus_socket + "</listen>"
                     "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/></policy>"
                     "</busconfig>\n");
    bus_ = std::make_unique<Spawned>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()},
        (dir_ / "bus.log").string());
    if (!bus_->started()) return "cannot start dbus-daemon";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_socket).c_str(), 1);
    // The socket file appearing is taken as the bus being ready. wait_for gives it up to 10 s.
    if (!wait_for([&] { return access(bus_socket.c_str(), F_OK) == 0; })) return "the private bus did not come up";

    // Without the daemon, make stops here and leaves a bus on which nobody answers for avahi.
    if (!options.daemon) return {};
    // avahi is limited to veth0, wide-area and hinfo or workstation publishing are off, and the
    // rate-limit burst is raised so repeated queries are not throttled.
    test::write_file(dir_ / "avahi.conf", std::string("[server]\nhost-name=morvtest\ndomain-name=local\n") +
                                              "use-ipv4=" + (options.ipv4 ? "yes" : "no") + "\nuse-ipv6=" +
                                              (options.ipv6 ? "yes" : "no") +
                                              "\nallow-interfaces=veth0\nenable-dbus=yes\nratelimit-burst=1000\n"
                                              "[wide-area]\nenable-wide-area=no\n"
                                              "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    avahi_ = std::make_unique<Spawned>(
        std::vector<std::string>{"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title",
                                 "-f", (dir_ / "avahi.conf").string()},
        (dir_ / "avahi.log").string());
    if (!avahi_->started()) return "cannot start avahi-daemon";
    // Running: the daemon has claimed its host name on the link.
    const bool running = wait_for([] {
      // The server state is polled over the private bus until the reply holds the value the
      // comment above calls running.
      const auto r = test::run_command({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                                        "org.freedesktop.Avahi.Server.GetState"},
                                       {}, 5);
      return r.exit_code == 0 && r.output.find("int32 2") != std::string::npos;
    });
    // The avahi log becomes the reason, so a failed start shows why.
    if (!running) return "avahi-daemon did not start: " + test::read_file(dir_ / "avahi.log");
    return {};
  }

  // avahi-publish of one service, until the world goes.
  void publish(std::vector<std::string> arguments) {
    // Each publisher runs until the world is destroyed. All of them share one log file, opened in
    // append mode.
    arguments.insert(arguments.begin(), "avahi-publish");
    publishers_.push_back(std::make_unique<Spawned>(arguments, (dir_ / "publish.log").string()));
  }

  void stop_daemon() {
    if (avahi_) avahi_->stop();
  }

  // Publishers stop first, then avahi-daemon, then the bus, so no client outlives the service it
  // talks to. dir_, declared first, is destroyed only after every process has ended.
  ~MdnsWorld() {
    publishers_.clear();
    avahi_.reset();
    bus_.reset();
  }

 private:
  // Polls ready every 20 ms until it holds or 10 s have passed.
  static bool wait_for(const std::function<bool()>& ready) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  test::TempDir dir_;
  std::unique_ptr<Spawned> bus_;
  std::unique_ptr<Spawned> avahi_;
  std::vector<std::unique_ptr<Spawned>> publishers_;
};

// "ok <host> <port> <ms>", "error <text> <ms>", or "SKIP <reason>".
std::string browse_once(MdnsWorld& world, const std::function<void()>& during = {}) {
  (void)world;
  // The optional side action runs on its own thread while discover_server blocks. The time is
  // taken before the join, so it covers discovery alone.
  std::thread side;
  if (during) side = std::thread(during);
  const auto start = Clock::now();
  auto found = discover_server();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (side.joinable()) side.join();
  if (found) return "ok " + found->host + " " + std::to_string(found->port) + " " + std::to_string(ms);
  // Error lines end with "|" and the milliseconds, which elapsed_ms reads back.
  return "error " + found.error().report() + "|" + std::to_string(ms);
}

// Runs `body` in a forked child with fresh namespaces; gives its line.
std::string in_world(const MdnsWorld::Options& options, const std::function<std::string(MdnsWorld&)>& body) {
  // The child writes its one line into this pipe. The parent reads until end of file, which comes
  // once the child has exited.
  int out[2];
  if (::pipe(out) != 0) return "SKIP no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string line;
    {
      // The inner scope makes the world's destructor stop every service before the line is written
      // and the child exits.
      MdnsWorld world;
      line = world.make(options);
      if (line.empty()) line = body(world);
    }
    (void)!::write(out[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string line;
  char buf[4096];
  // The child gets 60 s. Past that it is killed and whatever was read, possibly nothing, is
  // returned.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A poll timeout or interruption loops back to recheck the deadline.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // A read of 0 means the child closed its end by exiting.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return line;
}

class DiscoveryMdns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every tool the worlds use is checked first, so a machine that lacks one skips the case
    // instead of failing it.
    for (const char* program : {"ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-publish", "avahi-browse"}) {
      if (!test::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
  }
  // Skips the test when the child could not make its namespaces.
  static bool skipped(const std::string& line) { return line.starts_with("SKIP"); }
};

// A macro is used because GTEST_SKIP returns from the function it appears in. Only inside the test
// body does that skip the test.
#define SKIP_IF_NO_NAMESPACES(line) \
  if (skipped(line)) GTEST_SKIP() << (line)

TEST_F(DiscoveryMdns, FindsThePublishedServerOverIpv4) {
  const std::string line = in_world({.ipv4 = true, .ipv6 = false}, [](MdnsWorld& world) {
    // The TXT entry's port is expected instead of the SRV port: 1811, not 1704.
    world.publish({"-s", "Kitchen server", "_morvane._tcp", "1704", "corvella_port=1811"});
    return browse_once(world);
  });
  SKIP_IF_NO_NAMESPACES(line);
  EXPECT_THAT(line, MatchesRegex(R"(ok 169\.254\.77\.1 1811 [0-9]+)"));
}

TEST_F(DiscoveryMdns, LinkLocalIpv6AddressCarriesItsZone) {
  const std::string line = in_world({.ipv4 = false, .ipv6 = true}, [](MdnsWorld& world) {
    world.publish({"-s", "Cellar", "_morvane._tcp", "1704"});
    return browse_once(world);
  });
  SKIP_IF_NO_NAMESPACES(line);
  // A link-local IPv6 address is usable only together with its interface, so the host is expected
  // to carry the %veth0 zone.
  EXPECT_THAT(line, MatchesRegex(R"(ok fe80::77:1%veth0 1704 [0-9]+)"));
}

TEST_F(DiscoveryMdns, TwoPortEntriesTheFirstWins) {
  const std::string line = in_world({.ipv4 = true, .ipv6 = false}, [](MdnsWorld& world) {
    // The expected 1812 shows that the first entry counts, even though its key is written in upper
    // case.
    world.publish({"-s", "Attic", "_morvane._tcp", "1704", "CORVELLA_PORT=1812", "corvella_port=1813"});
    return browse_once(world);
  });
  SKIP_IF_NO_NAMESPACES(line);
  EXPECT_THAT(line, MatchesRegex(R"(ok 169\.254\.77\.1 1812 [0-9]+)"));
}

// The number after the last "|" is read, so a "|" inside the error text does not confuse it.
int elapsed_ms(const std::string& line) { return std::stoi(line.substr(line.rfind('|') + 1)); }

TEST_F(DiscoveryMdns, TimesOutAfterFiveSecondsWhenNothingIsPublished) {
  const std::string line = in_world({}, [](MdnsWorld& world) { return browse_once(world); });
  SKIP_IF_NO_NAMESPACES(line);
  ASSERT_THAT(line, HasSubstr("error Error: mDNS discovery timed out after 5s\n|"));
  // The bounds allow for the 5 s deadline plus scheduling slack.
  EXPECT_GE(elapsed_ms(line), 4900);
  EXPECT_LT(elapsed_ms(line), 9000);
}

// The SRV record names a host that nobody answers for: the service is
// found but never resolves.
TEST_F(DiscoveryMdns, TimesOutWhenAServiceNeverResolves) {
  const std::string line = in_world({.ipv4 = true, .ipv6 = false}, [](MdnsWorld& world) {
    // -H names a host that nobody publishes, so resolving the SRV record finds no address.
    world.publish({"-s", "-H", "ghost.local", "Ghost", "_morvane._tcp", "1704"});
    std::string result = browse_once(world);
    // The service itself was there to be found all along.
    const auto browsed = test::run_command({"avahi-browse", "-p", "-t", "-k", "_morvane._tcp"}, {}, 10);
    // The suffix shows that a separate browse listed the service, so the timeout comes from
    // resolving, not from finding nothing.
    if (browsed.output.find(";Ghost;_morvane._tcp;local") != std::string::npos) result += "|browsed";
    return result;
  });
  SKIP_IF_NO_NAMESPACES(line);
  ASSERT_THAT(line, HasSubstr("error Error: mDNS discovery timed out after 5s\n|"));
  ASSERT_TRUE(line.ends_with("|browsed")) << line;
  // The line ends in "|browsed", so the time is taken after "\n|" rather than after the last "|"
  // as elapsed_ms would.
  EXPECT_GE(std::stoi(line.substr(line.find("\n|") + 2)), 4900);
}

TEST_F(DiscoveryMdns, BrowserErrorWithoutADaemon) {
  const std::string line = in_world({.daemon = false}, [](MdnsWorld& world) { return browse_once(world); });
  SKIP_IF_NO_NAMESPACES(line);
  // With no avahi-daemon on the bus the browser cannot be created. The cause is chained under the
  // error, and the call returns well before the 5 s deadline.
  EXPECT_THAT(line, HasSubstr("error Error: cannot create the mDNS browser\n\nCaused by:\n    Daemon not running\n|"));
  EXPECT_LT(elapsed_ms(line), 3000);
}

TEST_F(DiscoveryMdns, DaemonStoppedMidBrowseEndsAtOnce) {
  const std::string line = in_world({}, [](MdnsWorld& world) {
    // The daemon is stopped half a second into the browse, on the side thread.
    return browse_once(world, [&world] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      world.stop_daemon();
    });
  });
  SKIP_IF_NO_NAMESPACES(line);
  ASSERT_THAT(line, HasSubstr("error Error: mDNS discovery timed out after 5s\n|"));
  EXPECT_LT(elapsed_ms(line), 4000);  // not the deadline: the event stream closed
}

}  // namespace
}  // namespace morvane::app
