// The install: `cmake --install` of this build tree into a scratch prefix
// gives a program that runs from there, a systemd unit that starts it, and
// a system bus policy under which the service's user owns the MPRIS name
// (or a fall-back) and every other user reads and sets the volume.
//
// The bus tests run a dbus-daemon with Debian's default system policy, the
// client as one unprivileged user (nobody) and busctl as another (daemon);
// changing users needs root, as in CI.
#include "e2e_fixture.hpp"

#include "morvane/protocol/json_bodies.hpp"
#include "support/dbus_bus.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUnit = "lib/systemd/system/morvane-client.service";
constexpr const char* kPolicyDir = "share/dbus-1/system.d";
constexpr const char* kPolicyFile = "org.mpris.MediaPlayer2.morvane_client.conf";
constexpr const char* kBusName = "org.mpris.MediaPlayer2.morvane_client";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
// Debian's policy of the system bus, and the users the bus tests run as.
constexpr const char* kDebianSystemPolicy = "/usr/share/dbus-1/system.conf";
constexpr const char* kServiceTestUser = "nobody";
constexpr const char* kCallerTestUser = "daemon";

// This build tree installed into a fresh prefix that every user may read
// (the client runs as another user from there). `name` is the prefix in a
// fresh directory; given as it is, relative, from that directory when
// `relative` (it then lands at `lands_at` there, as the install folds it).
struct Installation {
  test::TempDir dir;
  fs::path prefix;
  test::CommandResult result;

  explicit Installation(const std::string& name = "prefix") : Installation(name, false, name) {}
  Installation(const std::string& name, bool relative, const std::string& lands_at) : prefix(dir / lands_at) {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    if (relative) {
      result = test::run_command(
          {"env", "-C", dir.path().string(), MORVANE_CMAKE_COMMAND, "--install", MORVANE_BINARY_DIR, "--prefix", name},
          {}, 300);
    } else {
      result = test::run_command({MORVANE_CMAKE_COMMAND, "--install", MORVANE_BINARY_DIR, "--prefix", prefix.string()},
                                 {}, 300);
    }
  }
  [[nodiscard]] fs::path program() const { return prefix / "bin" / "morvane-client"; }
  [[nodiscard]] bool ok() const { return result.exit_code == 0; }
  [[nodiscard]] std::string describe() const { return result.output + result.errors; }
};

// The value of the first "Key=" line of a unit file, if there is one.
std::optional<std::string> unit_setting(const std::string& unit, const std::string& key) {
  std::size_t at = 0;
  while (at < unit.size()) {
    std::size_t end = unit.find('\n', at);
    if (end == std::string::npos) end = unit.size();
    const std::string_view line(unit.data() + at, end - at);
    if (line.starts_with(key + "=")) return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

TEST(InstallE2E, PutsTheProgramTheUnitAndThePolicyUnderThePrefix) {
  Installation installed;
  ASSERT_TRUE(installed.ok()) << installed.describe();
  const auto version = test::run_command({installed.program().string(), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.errors;
  EXPECT_EQ(version.output, "morvane-client 0.27.0\n");

  const std::string unit = test::read_file(installed.prefix / kUnit);
  ASSERT_FALSE(unit.empty()) << "no unit at " << (installed.prefix / kUnit);
  EXPECT_EQ(unit_setting(unit, "ExecStart"), installed.program().string() + " --logsink stderr $MORVANE_CLIENT_ARGS");
  EXPECT_EQ(unit_setting(unit, "User"), MORVANE_SERVICE_USER);
  EXPECT_EQ(unit_setting(unit, "Environment"), "MORVANE_CLIENT_ARGS=");
  // Plain text in the journal; started without waiting for a server, with
  // the status lines still taken.
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=NO_COLOR=1\n"));
  EXPECT_EQ(unit_setting(unit, "Type"), "exec");
  EXPECT_EQ(unit_setting(unit, "NotifyAccess"), "main");

  const std::string policy = test::read_file(installed.prefix / kPolicyDir / kPolicyFile);
  EXPECT_THAT(policy, HasSubstr(std::string("<policy user=\"") + MORVANE_SERVICE_USER + "\">"));
}

// The service manager's own check of the installed unit: it parses every
// setting and finds the program at the ExecStart path, also when the
// prefix holds a space, a '%' (a specifier there) and a '$', and when it
// was given relative to the directory the install ran in, with '.' and '..'
// in it (the service manager starts only a program named by its absolute
// path).
TEST(InstallE2E, TheUnitPassesTheServiceManagersCheck) {
  MORVANE_REQUIRE_PROGRAM("systemd-analyze");
  struct Case {
    std::string name;
    bool relative;
    std::string lands_at;
  };
  const Case cases[] = {
      {"prefix", false, "prefix"},
      {"odd 50%$prefix", false, "odd 50%$prefix"},
      {"rel", true, "rel"},
      {"./gone/../odd 50%$rel/", true, "odd 50%$rel"},
  };
  for (const auto& [name, relative, lands_at] : cases) {
    Installation installed(name, relative, lands_at);
    ASSERT_TRUE(installed.ok()) << name << ": " << installed.describe();
    ASSERT_TRUE(fs::exists(installed.program())) << name << ": " << installed.describe();
    const auto verify = test::run_command({"systemd-analyze", "verify", (installed.prefix / kUnit).string()});
    EXPECT_EQ(verify.exit_code, 0) << name << ": " << verify.output << verify.errors;
    // Nothing is said about the unit; only a build for the user nobody is
    // told that nobody is no safe service user.
    std::string said;
    std::istringstream lines(verify.output + verify.errors);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Special user nobody configured") == std::string::npos) said += line + "\n";
    }
    EXPECT_EQ(said, "") << name;
  }
}

// A prefix whose program path the service manager would refuse gets no
// unit that could never start: the install fails and says why.
TEST(InstallE2E, RefusesAPrefixTheUnitCannotName) {
  Installation installed("it's");
  EXPECT_NE(installed.result.exit_code, 0);
  // CMake wraps the message's lines.
  std::string said;
  std::istringstream words(installed.describe());
  for (std::string word; words >> word;) said += word + " ";
  EXPECT_THAT(said, HasSubstr("the service manager refuses a program path with quotes"));
  EXPECT_FALSE(fs::exists(installed.prefix / kUnit));
}

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<UserIds> user_ids(const char* name) {
  const passwd* pw = ::getpwnam(name);
  if (pw == nullptr) return std::nullopt;
  return UserIds{pw->pw_uid, pw->pw_gid};
}

// argv run as `user` (its own group, no supplementary groups).
std::vector<std::string> as_user(const UserIds& user, std::vector<std::string> argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                  "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The <policy> elements of Debian's system bus configuration, comments
// left out: what that bus allows and denies, without its socket, user,
// pid file and included directories.
std::string debian_system_policies() {
  std::string text = test::read_file(kDebianSystemPolicy);
  for (auto at = text.find("<!--"); at != std::string::npos; at = text.find("<!--", at)) {
    const auto end = text.find("-->", at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  std::string policies;
  for (auto at = text.find("<policy"); at != std::string::npos; at = text.find("<policy", at)) {
    const auto end = text.find("</policy>", at);
    if (end == std::string::npos) break;
    policies += text.substr(at, end + 9 - at) + "\n";
    at = end;
  }
  return policies;
}

// A system bus with Debian's default policy, listening in a directory every
// user can reach, reading the policy files of `policy_dir` when given.
std::string system_bus_config(const fs::path& socket_dir, const std::optional<fs::path>& policy_dir) {
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>system</type>\n"
      "  <listen>unix:path=" + (socket_dir / "system_bus_socket").string() + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n" + debian_system_policies();
  if (policy_dir) config += "  <includedir>" + policy_dir->string() + "</includedir>\n";
  return config + "</busconfig>\n";
}

// The installed program and policy on a system bus of its own, with a
// server for the client to connect to; the client runs as nobody, which the
// policy must then name: the installed file as it is when the build's
// service user is nobody, else a copy naming nobody instead.
class ServiceBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the client and busctl as other users needs root";
    MORVANE_REQUIRE_PROGRAM("dbus-daemon");
    MORVANE_REQUIRE_PROGRAM("busctl");
    MORVANE_REQUIRE_PROGRAM("setpriv");
    ASSERT_TRUE(fs::exists(kDebianSystemPolicy)) << kDebianSystemPolicy << " is missing (dbus-system-bus-common)";
    const auto service = user_ids(kServiceTestUser);
    const auto caller = user_ids(kCallerTestUser);
    ASSERT_TRUE(service && caller) << "the users " << kServiceTestUser << " and " << kCallerTestUser << " must exist";
    service_ = *service;
    caller_ = *caller;
    ASSERT_TRUE(installed_.ok()) << installed_.describe();
    const fs::path installed_policy = installed_.prefix / kPolicyDir / kPolicyFile;
    policy_text_ = test::read_file(installed_policy);
    const std::string configured = std::string("user=\"") + MORVANE_SERVICE_USER + "\"";
    ASSERT_THAT(policy_text_, HasSubstr(configured));
    if (std::string(MORVANE_SERVICE_USER) == kServiceTestUser) {
      policy_dir_ = installed_policy.parent_path();
    } else {
      std::string text = policy_text_;
      for (auto at = text.find(configured); at != std::string::npos; at = text.find(configured, at)) {
        const std::string replacement = std::string("user=\"") + kServiceTestUser + "\"";
        text.replace(at, configured.size(), replacement);
        at += replacement.size();
      }
      policy_dir_ = policy_copy_.path();
      test::write_file(policy_dir_ / kPolicyFile, text);
    }
    fs::permissions(sockets_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  // Starts the bus, with the policy directory or without it.
  void start_bus(bool with_policy) {
    bus_ = std::make_unique<test::PrivateBus>([&](const fs::path&) {
      return system_bus_config(sockets_.path(), with_policy ? std::optional(policy_dir_) : std::nullopt);
    });
    ASSERT_TRUE(bus_->running()) << bus_->error();
  }

  // The installed client as the service's user, on the system bus only.
  std::unique_ptr<test::RunningProcess> start_service() {
    auto argv = as_user(service_, {installed_.program().string(), "--player", "null", server_.url()});
    return test::RunningProcess::spawn(argv, {{"NO_COLOR", "1"},
                                              {"MORVANE_LOG", std::nullopt},
                                              {"TMPDIR", "/tmp"},
                                              {"NOTIFY_SOCKET", std::nullopt},
                                              {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                              {"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()},
                                              {"ALSA_CONFIG_PATH", std::nullopt}});
  }

  // busctl on the bus as the other user.
  test::CommandResult caller_busctl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"busctl", "--address=" + bus_->address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(as_user(caller_, argv), {}, 30);
  }
  test::CommandResult get_volume(const std::string& name) const {
    return caller_busctl({"get-property", name, kObjectPath, kPlayer, "Volume"});
  }
  // The other user sets the volume under `name` and reads it back; the
  // client sends it to the server as its own volume.
  void expect_volume_set_through(const std::string& name, const std::string& value, std::uint16_t percent,
                                 const test::RunningProcess& client) const {
    const auto set = caller_busctl({"set-property", name, kObjectPath, kPlayer, "Volume", "d", value});
    EXPECT_EQ(set.exit_code, 0) << name << ": " << set.errors;
    const auto after = get_volume(name);
    EXPECT_EQ(after.output, "d " + value + "\n") << name << ": " << after.errors;
    EXPECT_TRUE(server_got_volume(percent, 10s)) << client.output();
  }

  // A process of `user` that asks for `name` without allowing replacement
  // and holds what it got until it is killed; prints the bus's answer
  // (1 primary owner) or the negative error.
  std::unique_ptr<test::RunningProcess> hold_name(const UserIds& user, const std::string& name) const {
    const std::string address = bus_->address();
    return test::RunningProcess::fork_call([user, name, address] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
          ::setresuid(user.uid, user.uid, user.uid) != 0) {
        std::printf("cannot change user\n");
        return 1;
      }
      test::BusConnection connection(address);
      std::printf("%d\n", connection.request_name(name, 0));
      std::fflush(stdout);
      for (;;) ::pause();
    });
  }

  // Whether the server has received a ClientInfo with this volume.
  bool server_got_volume(std::uint16_t percent, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& frame : server_.received()) {
        if (!frame.message) continue;
        const auto* info = std::get_if<protocol::ClientInfo>(&frame.message->body);
        if (info != nullptr && info->volume == percent) return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  UserIds service_;
  UserIds caller_;
  Installation installed_;
  std::string policy_text_;
  test::TempDir policy_copy_;
  fs::path policy_dir_;
  test::TempDir sockets_;
  test::StreamServer server_{{.source = sine_source(1.0), .stream = false}};
  std::unique_ptr<test::PrivateBus> bus_;
};

TEST_F(ServiceBus, WithoutThePolicyTheServiceUserOwnsNoName) {
  start_bus(false);
  auto client = start_service();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->wait_for_text("Could not acquire D-Bus bus name", 20s)) << client->output() << client->errors();
  EXPECT_THAT(client->output(), Not(HasSubstr("MPRIS2 D-Bus interface registered")));
  EXPECT_NE(get_volume(kBusName).exit_code, 0);
  stop_with_sigterm(*client);
}

TEST_F(ServiceBus, TheServiceUserOwnsTheNameAndAnotherUserGetsAndSetsTheVolume) {
  start_bus(true);
  auto client = start_service();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->wait_for_text("MPRIS2 D-Bus interface registered", 20s)) << client->output() << client->errors();
  const auto before = get_volume(kBusName);
  EXPECT_EQ(before.exit_code, 0) << before.errors;
  EXPECT_EQ(before.output, "d 1\n");
  expect_volume_set_through(kBusName, "0.3", 30, *client);
  stop_with_sigterm(*client);
}

// While an owner that allows no replacement holds the name, the client
// takes the first fall-back, which the policy lets it own and lets others
// reach in the same way.
TEST_F(ServiceBus, TheFallBackNameIsOwnedAndReachedLikeTheName) {
  start_bus(true);
  auto holder = hold_name(service_, kBusName);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->wait_for_text("\n", 20s));
  ASSERT_EQ(holder->output(), "1\n");
  auto client = start_service();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->wait_for_text("MPRIS2 D-Bus interface registered", 20s)) << client->output() << client->errors();
  expect_volume_set_through(std::string(kBusName) + ".instance2", "0.55", 55, *client);
  stop_with_sigterm(*client);
}

// The policy opens the names to the service's user only, and only the
// names of this client.
TEST_F(ServiceBus, NoOtherUserOwnsTheNamesNorTheServiceUserOthers) {
  start_bus(true);
  struct Case {
    const UserIds& user;
    std::string name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {caller_, kBusName, "-13\n"},                                           // EACCES
      {caller_, std::string(kBusName) + ".instance2", "-13\n"},
      {service_, std::string(kBusName) + "X", "-13\n"},                       // not a dotted continuation
      {service_, "org.mpris.MediaPlayer2.other", "-13\n"},
      {service_, std::string(kBusName) + ".instance10", "1\n"},
  };
  for (const auto& c : cases) {
    auto holder = hold_name(c.user, c.name);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->wait_for_text("\n", 20s)) << c.name;
    EXPECT_EQ(holder->output(), c.answer) << c.name << " as uid " << c.user.uid;
  }
}

}  // namespace
}  // namespace morvane::e2e
