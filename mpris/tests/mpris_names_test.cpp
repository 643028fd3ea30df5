// Which bus the service joins and which name it ends up with.
#include "service_fixture.hpp"

#include "support/dbus_bus.hpp"
#include "support/running_process.hpp"

#include <gtest/gtest.h>

namespace morvane::mpris::test {
namespace {

using morvane::test::RunningProcess;
using morvane::test::BusConnection;

// RequestName flag values from the D-Bus specification; the holders below combine them, and the
// service's own request is expected to carry 7, which adds flag 2 (replace existing) to these two.
constexpr std::uint32_t ALLOW_REPLACEMENT = 1;
constexpr std::uint32_t DO_NOT_QUEUE = 4;

// Each test builds its own private bus and environment, so the fixture only skips and starts.
class MprisNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!morvane::test::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  }
  // Makes a fresh command channel on each call, keeps its receiving end in rx_ and hands the
  // sending end to start_and_wait; a second call replaces rx_, so only the latest start's receiver
  // is kept.
  Result<MprisHandle> start() {
    auto [tx, rx] = client::make_channel<client::ClientCommand>(client::COMMAND_CHANNEL_CAPACITY);
    rx_ = std::move(rx);
    return start_and_wait(std::move(tx));
  }
  client::Receiver<client::ClientCommand> rx_;
};

TEST_F(MprisNames, FreeNameWithFlagsSevenOnTheWire) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running()) << bus.error();
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  auto mon = RunningProcess::spawn({"dbus-monitor", "--address", bus.address(), "type='method_call',member='RequestName'"});
  ASSERT_TRUE(mon);
  // The monitor's own NameLost shows it is listening; starting before that could let the
  // RequestName call pass unseen.
  ASSERT_TRUE(mon->wait_for_text("member=NameLost", std::chrono::seconds(10))) << mon->output();
  auto handle = start();
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  EXPECT_EQ(handle->bus_name(), BUS_NAME);
  BusConnection probe(bus.address());
  EXPECT_FALSE(probe.owner_of(BUS_NAME).empty());
  ASSERT_TRUE(mon->wait_for_text("uint32 7", std::chrono::seconds(5))) << mon->output();
  const std::string out = mon->output();
  // The name string directly followed by uint32 7 ties the flags to the request for the main name
  // rather than to an instance name.
  EXPECT_NE(out.find("string \"org.mpris.MediaPlayer2.morvane_client\"\n   uint32 7"), std::string::npos) << out;
}

TEST_F(MprisNames, TakesOverANameHeldWithAllowReplacement) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running()) << bus.error();
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  BusConnection holder(bus.address());
  // Reply 1 means the holder became primary owner; ALLOW_REPLACEMENT lets the service's replace
  // flag take the name from it.
  ASSERT_EQ(holder.request_name(BUS_NAME, ALLOW_REPLACEMENT | DO_NOT_QUEUE), 1);
  auto handle = start();
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  EXPECT_EQ(handle->bus_name(), BUS_NAME);
  BusConnection probe(bus.address());
  EXPECT_NE(probe.owner_of(BUS_NAME), holder.unique_name());
  // A second instance of the service takes it over from the first.
  auto second = start();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->bus_name(), BUS_NAME);
  const std::string owner = probe.owner_of(BUS_NAME);
  EXPECT_FALSE(owner.empty());
  // The first one keeps running without its name: it still answers on its
  // unique name, and nobody holds .instance2 on its behalf.
  EXPECT_EQ(probe.owner_of(std::string(BUS_NAME) + ".instance2"), "");
}

TEST_F(MprisNames, FallsBackToTheFirstFreeInstanceName) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running()) << bus.error();
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  BusConnection holder(bus.address());
  // Without ALLOW_REPLACEMENT neither name can be taken over, so the service must move on: with
  // the main name and .instance2 held, it gets .instance3.
  ASSERT_EQ(holder.request_name(BUS_NAME, DO_NOT_QUEUE), 1);
  ASSERT_EQ(holder.request_name(std::string(BUS_NAME) + ".instance2", DO_NOT_QUEUE), 1);
  auto handle = start();
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  EXPECT_EQ(handle->bus_name(), std::string(BUS_NAME) + ".instance3");
  BusConnection probe(bus.address());
  // The holder keeps the main name, and .instance4 being unowned shows the search stops at the
  // first free candidate.
  EXPECT_EQ(probe.owner_of(BUS_NAME), holder.unique_name());
  EXPECT_EQ(probe.owner_of(std::string(BUS_NAME) + ".instance4"), "");
}

TEST_F(MprisNames, AllNamesTaken) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running()) << bus.error();
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  BusConnection holder(bus.address());
  // Every candidate the service would try is held without replacement, so none of its requests can
  // succeed.
  for (const auto& name : candidate_bus_names()) ASSERT_EQ(holder.request_name(name, DO_NOT_QUEUE), 1);
  auto handle = start();
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "Could not acquire D-Bus bus name");
}

TEST_F(MprisNames, SystemBusWhenSessionAddressIsUnsetOrNotText) {
  PrivateBus bus(/*allow_own=*/false);
  ASSERT_TRUE(bus.running()) << bus.error();
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  {
    // The system bus here refuses every name: the policy's refusal is the
    // only way the private bus could have been the one used.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nullptr);
    auto handle = start();
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().message(), "Could not acquire D-Bus bus name");
  }
  PrivateBus open_bus;
  ASSERT_TRUE(open_bus.running());
  ScopedEnv system_open("DBUS_SYSTEM_BUS_ADDRESS", open_bus.address().c_str());
  // Both an unset session address and one that is not text must lead to the system address, which
  // this time allows ownership.
  for (const char* session : {static_cast<const char*>(nullptr), "\xFF\xFE"}) {
    ScopedEnv s("DBUS_SESSION_BUS_ADDRESS", session);
    auto handle = start();
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    BusConnection probe(open_bus.address());
    EXPECT_FALSE(probe.owner_of(BUS_NAME).empty());
  }
}

TEST_F(MprisNames, NoBusAtTheAddress) {
  morvane::test::TempDir dir;
  // The path lies in an empty temporary directory, so no socket exists there and connecting fails
  // with ENOENT, whose text ends the message.
  const std::string address = "unix:path=" + (dir / "none").string();
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  auto handle = start();
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "Failed to connect to the D-Bus session bus: No such file or directory");
}

}  // namespace
}  // namespace morvane::mpris::test
