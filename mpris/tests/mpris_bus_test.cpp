// The service on a private bus, driven by busctl and dbus-send: methods
// and the commands they send, property reads and writes, errors, signals
// and the introspection document.
#include "service_fixture.hpp"

#include "morvane/mpris/player_values.hpp"
#include "support/dbus_bus.hpp"
#include "support/running_process.hpp"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace morvane::mpris::test {
namespace {

using morvane::test::RunningProcess;
using morvane::test::BusConnection;

class MprisBus : public ServiceTest {};

// Each case makes one call on the player interface and checks the single command it sends to the
// channel, or that nothing arrives within 100 ms when the expected text is empty.
TEST_F(MprisBus, EveryMethodSendsItsControlCommand) {
  struct Case {
    std::string method;
    std::vector<std::string> args;
    std::string expected;  // empty: nothing is sent
  };
  // Seek offsets are in microseconds and seek_command divides by 1000 with C++ truncation toward
  // zero: -5000000 gives -5000, -1500 gives -1 (not -2), and 999 gives 0, which is still sent as a
  // seek. SetPosition and OpenUri are accepted but send nothing.
  const Case cases[] = {
      {"Play", {}, R"(13 {"cmd":"play"})"},
      {"Pause", {}, R"(13 {"cmd":"pause"})"},
      {"PlayPause", {}, R"(13 {"cmd":"play"})"},  // not playing at start-up
      {"Stop", {}, R"(13 {"cmd":"stop"})"},
      {"Next", {}, R"(13 {"cmd":"next"})"},  // sent although CanGoNext is false
      {"Previous", {}, R"(13 {"cmd":"previous"})"},
      {"Seek", {"x", "-5000000"}, R"(13 {"cmd":"seek","position_ms":null,"offset_ms":-5000})"},
      {"Seek", {"x", "-1500"}, R"(13 {"cmd":"seek","position_ms":null,"offset_ms":-1})"},
      {"Seek", {"x", "999"}, R"(13 {"cmd":"seek","position_ms":null,"offset_ms":0})"},
      {"SetPosition", {"ox", "/org/morvane/track", "5"}, ""},
      {"OpenUri", {"s", "file:///x.flac"}, ""},
  };
  // A successful method call prints no reply body, so the output must stay empty for every method,
  // including those that send nothing.
  for (const auto& c : cases) {
    const auto r = call(PLAYER_INTERFACE, c.method, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.method << ": " << r.errors;
    EXPECT_EQ(r.output, "") << c.method;
    if (c.expected.empty()) {
      EXPECT_FALSE(next_command(rx_, std::chrono::milliseconds(100)).has_value()) << c.method;
    } else {
      const auto cmd = next_command(rx_);
      ASSERT_TRUE(cmd.has_value()) << c.method;
      EXPECT_EQ(describe(*cmd), c.expected);
    }
  }
  // PlayPause picks its command from the shared state: with playing set to true here, the same
  // call must now send pause instead of play. The empty set means no properties are reported as
  // changed.
  with_state([](MprisState& s) {
    s.playing = true;
    return PlayerProperties{};
  });
  ASSERT_EQ(call(PLAYER_INTERFACE, "PlayPause").exit_code, 0);
  EXPECT_EQ(describe(next_command(rx_).value()), R"(13 {"cmd":"pause"})");
}

// The root interface has only fixed values; Quit and Raise must reply with success but put nothing
// on the command channel, which the 50 ms wait at the end confirms.
TEST_F(MprisBus, RootInterface) {
  EXPECT_EQ(get(ROOT_INTERFACE, "Identity").output, "s \"Morvane Client\"\n");
  EXPECT_EQ(call("org.freedesktop.DBus.Properties", "GetAll", {"s", ROOT_INTERFACE}).output,
            "a{sv} 6 \"CanQuit\" b false \"CanRaise\" b false \"HasTrackList\" b false \"Identity\" s \"Morvane Client\" "
            "\"SupportedMimeTypes\" as 0 \"SupportedUriSchemes\" as 0\n");
  for (const char* m : {"Quit", "Raise"}) {
    const auto r = call(ROOT_INTERFACE, m);
    EXPECT_EQ(r.exit_code, 0) << m;
    EXPECT_EQ(r.output, "");
  }
  EXPECT_FALSE(next_command(rx_, std::chrono::milliseconds(50)).has_value());
}

// The first GetAll shows the start-up values: Metadata has only the track id, Volume reads 1 (full
// volume, not muted), and the sorted 15 keys include the fixed rates and capabilities.
TEST_F(MprisBus, PlayerPropertiesAtStartUpAndFromState) {
  EXPECT_EQ(call("org.freedesktop.DBus.Properties", "GetAll", {"s", PLAYER_INTERFACE}).output,
            "a{sv} 15 \"CanControl\" b true \"CanGoNext\" b false \"CanGoPrevious\" b false \"CanPause\" b true "
            "\"CanPlay\" b true \"CanSeek\" b false \"LoopStatus\" s \"None\" \"MaximumRate\" d 1 "
            "\"Metadata\" a{sv} 1 \"mpris:trackid\" o \"/org/morvane/track\" \"MinimumRate\" d 1 "
            "\"PlaybackStatus\" s \"Stopped\" \"Position\" x 0 \"Rate\" d 1 \"Shuffle\" b false \"Volume\" d 1\n");
  // The three bytes after "T" form a noncharacter, which dbus_safe_text replaces with the three
  // bytes of the replacement character seen in the expected title. The empty album yields no key,
  // so Metadata has 5 entries. duration_ms 1 becomes 1000 microseconds.
  with_state([](MprisState& s) {
    s.title = "T\xEF\xBF\xBE";
    s.artist = "A";
    s.album = "";
    s.duration_ms = 1;
    s.position_ms = -5;
    s.volume = 65535;
    s.playing = true;
    s.loop_status = protocol::RepeatMode::Playlist;
    // The space and the two bytes of the accented letter are percent-encoded by the URL path
    // encoder, giving %20 and %C3%A9, while the slashes stay as they are.
    s.art_path = "/tmp/a b/é.png";
    return PlayerProperties{};
  });
  EXPECT_EQ(get(PLAYER_INTERFACE, "Metadata").output,
            // busctl prints bytes above 0x7F as octal escapes.
            "a{sv} 5 \"mpris:trackid\" o \"/org/morvane/track\" \"xesam:title\" s \"T\\357\\277\\275\" "
            "\"xesam:artist\" as 1 \"A\" \"mpris:length\" x 1000 \"mpris:artUrl\" s \"file:///tmp/a%20b/%C3%A9.png\"\n");
  // volume_value divides by 100 without clamping, so 65535 reads back as 655.35; a negative
  // position of -5 ms reads as -5000 microseconds.
  EXPECT_EQ(get(PLAYER_INTERFACE, "Volume").output, "d 655.35\n");
  EXPECT_EQ(get(PLAYER_INTERFACE, "Position").output, "x -5000\n");
  EXPECT_EQ(get(PLAYER_INTERFACE, "PlaybackStatus").output, "s \"Playing\"\n");
  EXPECT_EQ(get(PLAYER_INTERFACE, "LoopStatus").output, "s \"Playlist\"\n");
  // A noncharacter in a title no longer breaks GetAll.
  EXPECT_EQ(call("org.freedesktop.DBus.Properties", "GetAll", {"s", PLAYER_INTERFACE}).exit_code, 0);
  // The state is now muted, so volume_value reports 0 whatever the stored level of 80 is. This
  // title is a single noncharacter, which is likewise replaced by the replacement character.
  with_state([](MprisState& s) {
    s.title = "\xEF\xB7\x90";
    s.muted = true;
    s.volume = 80;
    return PlayerProperties{};
  });
  EXPECT_EQ(get(PLAYER_INTERFACE, "Volume").output, "d 0\n");
  const auto md = get(PLAYER_INTERFACE, "Metadata");
  EXPECT_NE(md.output.find("\"xesam:title\" s \"\\357\\277\\275\""), std::string::npos) << md.output << md.errors;
}

// Each case runs dbus-send, which must fail with a nonzero exit code and an error line that starts
// with the expected name and text; the rest of the line is not compared.
TEST_F(MprisBus, ErrorNamesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the start of dbus-send's error line
  };
  const std::string props = "org.freedesktop.DBus.Properties";
  const Case cases[] = {
      {{props + ".Get", "string:" + std::string(PLAYER_INTERFACE), "string:Nope"},
       "Error org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Nope'"},
      {{props + ".Get", "string:" + std::string(ROOT_INTERFACE), "string:Volume"},
       "Error org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Volume'"},
      {{props + ".Set", "string:" + std::string(ROOT_INTERFACE), "string:Identity", "variant:string:x"},
       "Error org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Identity'"},
      {{props + ".Set", "string:" + std::string(PLAYER_INTERFACE), "string:Rate", "variant:double:1.0"},
       "Error org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Rate'"},
      {{props + ".Set", "string:" + std::string(PLAYER_INTERFACE), "string:Position", "variant:int64:1"},
       "Error org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Position'"},
      {{props + ".GetAll", "string:com.example.Nothing"},
       "Error org.freedesktop.DBus.Error.UnknownInterface: Unknown interface 'com.example.Nothing'"},
      {{props + ".Get", "string:com.example.Nothing", "string:X"},
       "Error org.freedesktop.DBus.Error.UnknownInterface: Unknown interface 'com.example.Nothing'"},
      {{props + ".Set", "string:com.example.Nothing", "string:X", "variant:int32:1"},
       "Error org.freedesktop.DBus.Error.UnknownInterface: Unknown interface 'com.example.Nothing'"},
      {{std::string(ROOT_INTERFACE) + ".Stop"}, "Error org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'Stop'"},
      {{std::string(PLAYER_INTERFACE) + ".Quit"}, "Error org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'Quit'"},
      {{"com.example.Nothing.Play"}, "Error org.freedesktop.DBus.Error.UnknownInterface: Unknown interface 'com.example.Nothing'"},
      {{std::string(PLAYER_INTERFACE) + ".OpenUri", "int32:5"},
       "Error org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments for 'OpenUri': expected signature 's', got 'i'"},
      {{std::string(PLAYER_INTERFACE) + ".Seek", "string:x"},
       "Error org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments for 'Seek': expected signature 'x', got 's'"},
      {{props + ".Set", "string:" + std::string(PLAYER_INTERFACE), "string:Volume", "variant:int32:1"},
       "Error org.freedesktop.DBus.Error.InvalidArgs: Invalid value for property 'Volume': expected type 'd', got 'i'"},
      {{props + ".Set", "string:" + std::string(PLAYER_INTERFACE), "string:Volume", "variant:string:0.5"},
       "Error org.freedesktop.DBus.Error.InvalidArgs: Invalid value for property 'Volume': expected type 'd', got 's'"},
      {{props + ".Set", "string:" + std::string(PLAYER_INTERFACE), "string:Shuffle", "variant:string:true"},
       "Error org.freedesktop.DBus.Error.InvalidArgs: Invalid value for property 'Shuffle': expected type 'b', got 's'"},
      {{props + ".Get", "string:" + std::string(PLAYER_INTERFACE)},
       "Error org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments for 'Get': expected signature 'ss', got 's'"},
  };
  // Only the prefix of the error output is compared, so trailing details that dbus-send adds after
  // the message do not affect the test.
  for (const auto& c : cases) {
    const auto r = dbus_send(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.errors.substr(0, c.expected.size()), c.expected) << r.errors;
  }
  // Nothing of the refused writes reached the state or the channel.
  EXPECT_FALSE(next_command(rx_, std::chrono::milliseconds(50)).has_value());
  // Volume still reads 1, the start-up value, so the refused Set calls with wrong types did not
  // change the stored volume.
  EXPECT_EQ(get(PLAYER_INTERFACE, "Volume").output, "d 1\n");
}

// The calls carry no interface name, so the service must find the method by its member name alone:
// Next reaches the player, Ping is answered by the peer interface, and an unknown member is
// refused.
TEST_F(MprisBus, CallWithoutInterfaceIsRoutedByMember) {
  BusConnection conn(bus_->address());
  ASSERT_TRUE(conn.connected());
  auto call_member = [&](const char* member, std::string& error_name) {
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    // sd_bus_call fills the error on failure; the name is copied before sd_bus_error_free releases
    // it. The timeout is 5000000 microseconds, that is 5 seconds.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message_new_method_call(conn.get(), &m, handle_.bus_name().c_str(), OBJECT_PATH, nullptr, member);
    const int r = sd_bus_call(conn.get(), m, 5000000, &error, &reply);
    error_name = error.name != nullptr ? error.name : "";
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return r;
  };
  std::string error_name;
  EXPECT_GE(call_member("Next", error_name), 0);
  EXPECT_EQ(describe(next_command(rx_).value()), R"(13 {"cmd":"next"})");
  EXPECT_GE(call_member("Ping", error_name), 0);
  EXPECT_LT(call_member("Frobnicate", error_name), 0);
  EXPECT_EQ(error_name, "org.freedesktop.DBus.Error.UnknownMethod");
}

// Each step writes Volume, checks the command it sends and reads the value back. 0.29 times 100 is
// a double just below 29, so truncation gives 28. 1.5 is clamped to 100, -0.2 is clamped to 0, and
// NaN is mapped to 0; a percent of 0 means mute, so those read back as 0.
TEST_F(MprisBus, VolumeWrites) {
  struct Step {
    std::string value;
    std::string expected_command;
    std::string expected_volume;
  };
  const Step steps[] = {
      {"0.29", "SetVolume 28 unmuted", "d 0.28\n"},
      {"0.7", "SetVolume 70 unmuted", "d 0.7\n"},
      {"0.0", "SetVolume 0 muted", "d 0\n"},
      {"1.5", "SetVolume 100 unmuted", "d 1\n"},
      {"-0.2", "SetVolume 0 muted", "d 0\n"},
      {"nan", "SetVolume 0 muted", "d 0\n"},
  };
  for (const auto& s : steps) {
    const auto r = set("Volume", "d", s.value);
    EXPECT_EQ(r.exit_code, 0) << s.value << ": " << r.errors;
    const auto cmd = next_command(rx_);
    ASSERT_TRUE(cmd.has_value()) << s.value;
    EXPECT_EQ(describe(*cmd), s.expected_command) << s.value;
    EXPECT_EQ(get(PLAYER_INTERFACE, "Volume").output, s.expected_volume) << s.value;
  }
}

// The first mute happens while unmuted, so apply_volume_write saves 70 and keeps volume at 70. The
// second mute happens while already muted, so it restores volume from the saved level instead of
// saving again; the test checks that the level is 70 again after the server reported 20.
TEST_F(MprisBus, SecondMuteRestoresTheSavedLevelAfterAServerReport) {
  with_state([](MprisState& s) { return set_server_volume(s, 70, false); });
  ASSERT_EQ(set("Volume", "d", "0.0").exit_code, 0);
  EXPECT_EQ(describe(next_command(rx_).value()), "SetVolume 0 muted");
  {
    auto lock = handle_.state().lock_blocking();
    EXPECT_EQ(lock->volume, 70);
    EXPECT_EQ(lock->saved_volume, 70);
    EXPECT_TRUE(lock->muted);
  }
  with_state([](MprisState& s) { return set_server_volume(s, 20, true); });
  ASSERT_EQ(set("Volume", "d", "0.0").exit_code, 0);
  EXPECT_EQ(describe(next_command(rx_).value()), "SetVolume 0 muted");
  auto lock = handle_.state().lock_blocking();
  EXPECT_EQ(lock->volume, 70);
  EXPECT_TRUE(lock->muted);
}

// loop_status_write compares exactly, so lowercase "playlist" becomes Off. The writes only send
// commands: afterwards LoopStatus and Shuffle still read their start-up values.
TEST_F(MprisBus, LoopStatusAndShuffleWritesSendCommandsAndKeepTheState) {
  struct Case {
    std::string property, type, value, expected;
  };
  const Case cases[] = {
      {"LoopStatus", "s", "Track", R"(13 {"cmd":"repeat","mode":"track"})"},
      {"LoopStatus", "s", "Playlist", R"(13 {"cmd":"repeat","mode":"playlist"})"},
      {"LoopStatus", "s", "playlist", R"(13 {"cmd":"repeat","mode":"off"})"},
      {"LoopStatus", "s", "None", R"(13 {"cmd":"repeat","mode":"off"})"},
      {"Shuffle", "b", "true", R"(13 {"cmd":"shuffle","enabled":true})"},
      {"Shuffle", "b", "false", R"(13 {"cmd":"shuffle","enabled":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set(c.property, c.type, c.value).exit_code, 0);
    EXPECT_EQ(describe(next_command(rx_).value()), c.expected);
  }
  EXPECT_EQ(get(PLAYER_INTERFACE, "LoopStatus").output, "s \"None\"\n");
  EXPECT_EQ(get(PLAYER_INTERFACE, "Shuffle").output, "b false\n");
}

// Watches everything the service sends.
std::unique_ptr<RunningProcess> monitor(const PrivateBus& bus, const std::string& filter) {
  // The filter is passed to dbus-monitor unchanged; when it fails to start, the failure is
  // recorded and the null result is returned, so callers must check it.
  auto m = RunningProcess::spawn({"dbus-monitor", "--address", bus.address(), filter});
  if (!m) {
    ADD_FAILURE() << "dbus-monitor did not start";
    return m;
  }
  // It announces itself by losing its own unique name when it becomes a monitor.
  EXPECT_TRUE(m->wait_for_text("member=NameLost", std::chrono::seconds(10))) << m->output();
  return m;
}

// A monitor limited to the service's unique name sees the service's own outgoing messages. For
// each Set the test requires the PropertiesChanged signal, which carries the value as read back,
// to come before the Set's method return.
TEST_F(MprisBus, WritesSignalTheReadBackValueBeforeReplying) {
  BusConnection probe(bus_->address());
  const std::string me = probe.owner_of(handle_.bus_name());
  ASSERT_FALSE(me.empty());
  auto mon = monitor(*bus_, "sender='" + me + "'");
  ASSERT_TRUE(mon);
  struct Case {
    std::string property, type, value, signalled;
  };
  // The signalled values are the read-back ones: writing Track still signals None and writing true
  // still signals false, because the state is unchanged; 0.29 signals 0.28 after truncation.
  const Case cases[] = {
      {"LoopStatus", "s", "Track", "string \"LoopStatus\"\n         variant             string \"None\""},
      {"Shuffle", "b", "true", "string \"Shuffle\"\n         variant             boolean false"},
      {"Volume", "d", "0.29", "string \"Volume\"\n         variant             double 0.28"},
  };
  // This is the output offset already checked, moved past each case's reply so a later case does
  // not match an earlier case's signal or reply.
  std::size_t from = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(set(c.property, c.type, c.value).exit_code, 0);
    ASSERT_TRUE(next_command(rx_).has_value());
    ASSERT_TRUE(mon->wait_for_text(c.signalled, std::chrono::seconds(5))) << mon->output();
    // The next thing after the signal is the method return of the Set. The
    // monitor may print it a moment after the signal: wait for a return
    // after this case's signal (earlier cases' returns are in the output too).
    std::string out = mon->output();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto complete = [&] {
      const auto m = out.find("member=PropertiesChanged", from);
      return m != std::string::npos && out.find("method return", m) != std::string::npos;
    };
    // The output is polled every 5 ms for up to 5 seconds until a method return follows this
    // case's signal.
    while (!complete() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      out = mon->output();
    }
    const auto member = out.find("member=PropertiesChanged", from);
    ASSERT_NE(member, std::string::npos) << out;
    // rfind goes back from the member field to the start of the signal's own line, so the block
    // checked below begins at the signal header.
    const auto signal = out.rfind("signal time=", member);  // the start of its line
    EXPECT_NE(out.find("path=/org/mpris/MediaPlayer2; interface=org.freedesktop.DBus.Properties", from), std::string::npos);
    const auto value = out.find(c.signalled, signal);
    const auto reply = out.find("method return", signal);
    ASSERT_NE(value, std::string::npos);
    ASSERT_NE(reply, std::string::npos) << out;
    EXPECT_LT(value, reply);
    // No destination on the signal, the player interface as first argument,
    // an empty invalidated list.
    const std::string block = out.substr(signal, reply - signal);
    EXPECT_NE(block.find("destination=(null destination)"), std::string::npos) << block;
    EXPECT_NE(block.find("string \"org.mpris.MediaPlayer2.Player\""), std::string::npos) << block;
    EXPECT_NE(block.find("array [\n   ]"), std::string::npos) << block;
    // The next search starts just after this reply, so each case is checked in its own part of the
    // output.
    from = reply + 1;
  }
}

// Two state updates with real changes must give exactly two signals: the first for the new
// metadata and playback status, the second for the volume. A change of only the position must give
// none.
TEST_F(MprisBus, ServerChangesAreSignalledOnce) {
  BusConnection probe(bus_->address());
  auto mon = monitor(*bus_, "sender='" + probe.owner_of(handle_.bus_name()) + "'");
  ASSERT_TRUE(mon);
  protocol::TrackMetadata m;
  m.playback = "playing";
  m.title = "New song";
  m.volume = 100;
  m.position_ms = 10;
  with_state([&](MprisState& s) { return update_from_metadata(s, m); });
  ASSERT_TRUE(mon->wait_for_text("string \"New song\"", std::chrono::seconds(5))) << mon->output();
  // Position is not among the compared player values, so this update notices no change and queues
  // no signal.
  m.position_ms = 20;  // only the position: no signal
  with_state([&](MprisState& s) { return update_from_metadata(s, m); });
  with_state([&](MprisState& s) { return set_server_volume(s, 40, false); });
  ASSERT_TRUE(mon->wait_for_text("double 0.4", std::chrono::seconds(5))) << mon->output();
  const std::string out = mon->output();
  std::size_t count = 0;
  // Counts every PropertiesChanged the monitor printed; a third one would mean the position change
  // was signalled.
  for (auto at = out.find("member=PropertiesChanged"); at != std::string::npos; at = out.find("member=PropertiesChanged", at + 1)) ++count;
  EXPECT_EQ(count, 2U) << out;
  const auto first = out.find("member=PropertiesChanged");
  const auto second = out.find("member=PropertiesChanged", first + 1);
  // The text between the two signals belongs to the first one, which must list Metadata and
  // PlaybackStatus but neither Position nor Volume.
  const std::string one = out.substr(first, second - first);
  EXPECT_NE(one.find("string \"Metadata\""), std::string::npos) << one;
  EXPECT_NE(one.find("string \"PlaybackStatus\""), std::string::npos) << one;
  EXPECT_EQ(one.find("string \"Position\""), std::string::npos) << one;
  EXPECT_EQ(one.find("string \"Volume\""), std::string::npos) << one;
}

// Returns the Introspect reply of the service's object, or an empty string when the call or the
// read fails. The text is copied before the reply is unreferenced, which frees it.
std::string introspect(const PrivateBus& bus, const std::string& name) {
  BusConnection conn(bus.address());
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::string xml;
  if (sd_bus_call_method(conn.get(), name.c_str(), OBJECT_PATH, "org.freedesktop.DBus.Introspectable", "Introspect", &error,
                         &reply, "") >= 0) {
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "s", &text) >= 0) xml = text;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return xml;
}

TEST_F(MprisBus, IntrospectionLineByLine) {
  const std::string expected = R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping">
    </method>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Quit">
    </method>
    <method name="Raise">
    </method>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Play">
    </method>
    <method name="Pause">
    </method>
    <method name="PlayPause">
    </method>
    <method name="Stop">
    </method>
    <method name="Next">
    </method>
    <method name="Previous">
    </method>
    <method name="Seek">
      <arg name="offset" type="x" direction="in"/>
    </method>
    <method name="SetPosition">
      <arg name="track_id" type="o" direction="in"/>
      <arg name="position" type="x" direction="in"/>
    </method>
    <method name="OpenUri">
      <arg name="uri" type="s" direction="in"/>
    </method>
    <property name="CanControl" type="b" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Volume" type="d" access="readwrite"/>
  </interface>
</node>
)";
  // The lines are compared one at a time so a mismatch names its line. A missing line stops the
  // test, and any line left over at the end is reported as extra.
  const std::string got = introspect(*bus_, handle_.bus_name());
  std::istringstream want_lines(expected), got_lines(got);
  std::string want_line, got_line;
  int line = 0;
  while (std::getline(want_lines, want_line)) {
    ++line;
    ASSERT_TRUE(std::getline(got_lines, got_line)) << "missing line " << line << ": " << want_line;
    EXPECT_EQ(got_line, want_line) << "line " << line;
  }
  EXPECT_FALSE(std::getline(got_lines, got_line)) << "extra line: " << got_line;
  // busctl understands it.
  const auto r = bus_->busctl({"introspect", handle_.bus_name(), OBJECT_PATH});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_NE(r.output.find(".Volume"), std::string::npos);
}

// With the channel full, transport methods still succeed but their command is dropped, so the
// count stays at capacity. A Volume write instead waits for room while the bus keeps answering
// reads.
TEST_F(MprisBus, FullCommandChannel) {
  // Fill the channel: the engine is not taking commands.
  for (std::size_t i = 0; i < client::COMMAND_CHANNEL_CAPACITY; ++i) {
    ASSERT_EQ(tx_.try_send(client::ClientCommand::Stop{}), client::TrySendResult::Sent);
  }
  // Transport methods reply at once and the command is dropped.
  EXPECT_EQ(call(PLAYER_INTERFACE, "Next").exit_code, 0);
  EXPECT_EQ(rx_.size(), client::COMMAND_CHANNEL_CAPACITY);
  // A Volume write waits for room; meanwhile reads are answered.
  auto writer = RunningProcess::spawn({"busctl", "--address=" + bus_->address(), "set-property", handle_.bus_name(), OBJECT_PATH,
                            PLAYER_INTERFACE, "Volume", "d", "0.5"});
  ASSERT_TRUE(writer);
  // The 300 ms pause lets the busctl write reach the service and begin waiting before the checks
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The state is updated before the command is sent, so a read already shows 0.5 while the write's
  // own reply is still held back.
  EXPECT_EQ(get(PLAYER_INTERFACE, "Volume").output, "d 0.5\n");  // the state changed before the wait
  EXPECT_EQ(get(ROOT_INTERFACE, "Identity").exit_code, 0);
  EXPECT_FALSE(writer->wait(std::chrono::milliseconds(0)).has_value());
  // Taking one command makes room, so the waiting write can send its command and reply; the last
  // command in the channel must then be its SetVolume.
  ASSERT_TRUE(rx_.try_receive().has_value());  // the engine takes one command
  const auto end = writer->wait(std::chrono::seconds(5));
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  std::optional<client::ClientCommand> last;
  while (auto c = rx_.try_receive()) last = std::move(c);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(describe(*last), "SetVolume 50 unmuted");
}

// Ending the service while a Volume write waits on a full channel must finish within 3 seconds,
// release the bus name and leave the channel full and open.
TEST_F(MprisBus, EndingWhileAVolumeWriteWaitsDoesNotHang) {
  for (std::size_t i = 0; i < client::COMMAND_CHANNEL_CAPACITY; ++i) (void)tx_.try_send(client::ClientCommand::Stop{});
  auto writer = RunningProcess::spawn({"busctl", "--address=" + bus_->address(), "set-property", handle_.bus_name(), OBJECT_PATH,
                            PLAYER_INTERFACE, "Volume", "d", "0.5"});
  ASSERT_TRUE(writer);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  handle_ = MprisHandle();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // The name went with the connection; the channel was left as it was.
  BusConnection probe(bus_->address());
  // The name's release is polled for up to 200 times 10 ms, that is 2 seconds, before it is
  // required to be gone.
  for (int i = 0; i < 200 && !probe.owner_of(BUS_NAME).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probe.owner_of(BUS_NAME), "");
  EXPECT_EQ(rx_.size(), client::COMMAND_CHANNEL_CAPACITY);
  EXPECT_FALSE(tx_.is_closed());
}

}  // namespace
}  // namespace morvane::mpris::test

namespace morvane::mpris::test {
namespace {

// Dropping the private bus closes the connection under the service. A later state change still
// schedules a signal on the lost connection, and ending the handle must still take less than 3
// seconds.
TEST_F(MprisBus, BusGoingAwayLeavesAServiceThatEndsCleanly) {
  bus_.reset();  // the daemon ends: the connection closes under the service
  with_state([](MprisState& s) { return set_server_volume(s, 10, false); });
  const auto before = std::chrono::steady_clock::now();
  handle_ = MprisHandle();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

}  // namespace
}  // namespace morvane::mpris::test
