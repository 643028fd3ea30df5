// The engine's pure decisions and records, as tables: which select branch
// wins, the back-off, the buffer length, the time-reply arithmetic, the
// sample conversions, the timer catch-up, the settings and the client's
// initial state.
#include "../src/controller.hpp"
#include "morvane/client/client.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace morvane::client {
namespace {

using namespace std::chrono_literals;
using protocol::Timeval;

// select_branch looks at the four branches in index order (0 Message, 1 Command, 2 FastTimer, 3
// SlowTimer), beginning at start mod 4 and wrapping past 3 back to 0. It returns the first branch
// that is both enabled and ready, or nullopt when none is.
TEST(SelectBranch, FirstEnabledReadyBranchFromTheStart) {
  struct Case {
    unsigned start;
    std::array<bool, 4> enabled;
    std::array<bool, 4> ready;
    std::optional<Branch> expected;
  };
  // The two phases differ only in their timer: the fast phase enables index 2 and not 3, and the
  // slow phase the reverse.
  constexpr std::array<bool, 4> fast_phase{true, true, true, false};
  constexpr std::array<bool, 4> slow_phase{true, true, false, true};
  // Example for the sixth case: start 2, but index 2 is disabled in the slow phase; index 3 and
  // index 0 are not ready, so the scan reaches index 1 and returns Command.
  const std::vector<Case> cases = {
      {0, fast_phase, {true, true, true, true}, Branch::Message},
      {1, fast_phase, {true, true, true, true}, Branch::Command},
      {2, fast_phase, {true, true, true, true}, Branch::FastTimer},
      {3, fast_phase, {true, true, true, true}, Branch::Message},  // 3 disabled: wraps to 0
      {3, slow_phase, {true, true, true, true}, Branch::SlowTimer},
      {2, slow_phase, {false, true, true, false}, Branch::Command},  // a due but disabled fast tick never wins
      {1, fast_phase, {true, false, false, false}, Branch::Message},
      {0, fast_phase, {false, false, false, true}, std::nullopt},
      {0, slow_phase, {false, false, false, false}, std::nullopt},
      {6, slow_phase, {true, false, false, true}, Branch::SlowTimer},  // start taken mod 4
      {7, slow_phase, {true, false, false, false}, Branch::Message},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_branch(c.start, c.enabled, c.ready), c.expected) << "start " << c.start;
  }
}

// The delay is failures times backoff_step (1 s by default), capped at 30 s. Zero failures means
// no wait, and the largest uint32 count still gives 30 s, so the product never wraps into a short
// wait.
TEST(ReconnectDelay, GrowsByOneStepUpToThirty) {
  const ClientTiming timing;
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases = {
      {0, 0s}, {1, 1s}, {2, 2s}, {3, 3s}, {29, 29s}, {30, 30s}, {31, 30s}, {4'294'967'295U, 30s},
  };
  for (const auto& [failures, wait] : cases) EXPECT_EQ(reconnect_delay(failures, timing), wait) << failures;
  // The step comes from the timing record, not from a constant: 4 failures × 10 ms = 40 ms.
  ClientTiming shrunk;
  shrunk.backoff_step = 10ms;
  EXPECT_EQ(reconnect_delay(4, shrunk), 40ms);
}

// The result is buffer_ms − server_latency − client_latency, clamped to the range 0 to int32 max.
// For example, 1000 − 100 − 50 = 850, and 100 − 200 − 0 clamps to 0. A negative client latency
// lengthens the buffer: 0 − 0 − (−20) = 20.
TEST(BufferLength, ServerBufferMinusBothLatenciesClamped) {
  struct Case {
    std::int32_t buffer_ms, server_latency, client_latency;
    std::int64_t expected;
  };
  // With the extremes, int32 arithmetic would overflow. kMax − kMin − kMin still comes out as
  // kMax, and kMin − kMax − kMax as 0, so the subtraction is done wide and only then clamped.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<Case> cases = {
      {1000, 100, 50, 850}, {100, 200, 0, 0},        {1000, 0, 0, 1000},      {0, 0, -20, 20},
      {kMax, kMin, kMin, kMax}, {kMin, kMax, kMax, 0}, {kMax, -1, 0, kMax},    {kMax, 0, 0, kMax},
  };
  for (const auto& c : cases) {
    // The settings record's other two fields are held at 0 and false, so only the buffer and the
    // two latencies vary.
    EXPECT_EQ(buffer_length_ms({c.buffer_ms, c.server_latency, 0, false}, c.client_latency), c.expected)
        << c.buffer_ms << " " << c.server_latency << " " << c.client_latency;
  }
}

// server_to_client subtracts seconds and microseconds separately, then borrows seconds while the
// microseconds are negative. For example, 11.100000 − 10.900000 gives −800000 µs, which borrows
// one second to give 0 s 200000 µs. 5.0 − 10.000001 gives −5 s −1 µs, which becomes −6 s 999999
// µs.
TEST(ServerToClient, BorrowsFromTheSeconds) {
  struct Case {
    Timeval received, sent, expected;
  };
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // In the fifth case, kMin − kMax is −4294967295 µs, which needs 4295 borrows: −4295 s + 32705 µs
  // is exactly that sum. Only negative microseconds borrow; an excess of a million or more is
  // kept.
  const std::vector<Case> cases = {
      {{11, 100'000}, {10, 900'000}, {0, 200'000}},
      {{10, 900'000}, {10, 100'000}, {0, 800'000}},
      {{5, 0}, {10, 1}, {-6, 999'999}},
      {{0, 1'500'000}, {0, 0}, {0, 1'500'000}},  // 1 000 000 or more is left as it is
      {{0, kMin}, {0, kMax}, {-4295, 32'705}},   // many borrows at once, no overflow
      {{kMax, 0}, {kMin, 0}, {kMax, 0}},         // seconds saturate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_to_client(c.received, c.sent), c.expected) << c.received.sec << "." << c.received.usec;
  }
}

// Integer samples are read little-endian, and 24-bit samples take 4-byte slots. The 16-bit case
// shows the scaling: 0x8000 is −32768 and maps to −32768/32767, below −1 and not clamped, while
// 0x7FFF maps to 1.0. A trailing partial sample is dropped, widths of 8 or 12 bits yield nothing,
// and the f32 flag overrides the bit count.
TEST(SampleConversion, ByFormatAndWidth) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    protocol::SampleFormat format;
    bool is_f32;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"s16, 5 bytes give 2 samples", {0x00, 0x80, 0xFF, 0x7F, 0x11}, {48000, 16, 2}, false,
       {-32768.0F / 32767.0F, 1.0F}},
      {"s24 in 4 bytes", {0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x00, 0x80, 0xFF}, {48000, 24, 1}, false,
       {1.0F, -8388607.0F / 8388607.0F}},
      {"s32", {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, {48000, 32, 1}, false, {-1.0F, 0.5F}},
      {"f32 taken unchanged", {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF, 0x01}, {48000, 32, 1}, true,
       {1.0F, -0.5F}},
      {"f32 flag wins over bits", {0x00, 0x00, 0x80, 0x3F}, {48000, 16, 1}, true, {1.0F}},
      {"8-bit gives none", {1, 2, 3, 4}, {48000, 8, 2}, false, {}},
      {"s24, 12 bytes give 3 samples", {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, {48000, 24, 2}, false,
       {0.0F, 1.0F / 8388607.0F, 2.0F / 8388607.0F}},
      {"12-bit gives none", {1, 2, 3, 4}, {48000, 12, 2}, false, {}},
  };
  for (const auto& c : cases) {
    // Vectors of floats compare with ==, so each converted value must equal its expected quotient
    // exactly.
    EXPECT_EQ(samples_for_format(c.bytes, c.format, c.is_f32), c.expected) << c.name;
    // The room check before converting counts exactly what the conversion makes.
    EXPECT_EQ(samples_count_for_format(c.bytes.size(), c.format, c.is_f32), c.expected.size()) << c.name;
  }
}

// A schedule starts with t0 due. take() moves next_due forward by one period from the previous due
// time, not from now, so overdue ticks are all due at once and drain back to back. At t0 + 4.9 s
// the ticks at 0–4 s give five takes, leaving t0 + 5 s next.
TEST(TickSchedule, FirstTickAtOnceThenCatchUpWithoutWaiting) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  TickSchedule slow{t0, 1s};
  EXPECT_TRUE(slow.due(t0));
  // 4.9 s later (the end of the fast phase) ticks 0..4 are overdue.
  const auto later = t0 + 4900ms;
  int burst = 0;
  while (slow.due(later)) {
    slow.take();
    ++burst;
  }
  EXPECT_EQ(burst, 5);
  EXPECT_EQ(slow.next_due(), t0 + 5s);
  TickSchedule fast{t0, 100ms};
  fast.take();
  // After one take the next tick is due at t0 + 100 ms. Due is inclusive: 99 ms is not yet due,
  // and 100 ms exactly is.
  EXPECT_FALSE(fast.due(t0 + 99ms));
  EXPECT_TRUE(fast.due(t0 + 100ms));
}

// Brackets are stripped only as a matching outer pair: a lone "[" stays, and "[]" becomes the
// empty string. A zone suffix stays, and unbracketed hosts pass through unchanged.
TEST(HostForResolver, BracketsRemovedFromIpv6) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[::1]", "::1"}, {"[fe80::1%eth0]", "fe80::1%eth0"}, {"fe80::1%eth0", "fe80::1%eth0"},
      {"host.lan", "host.lan"}, {"[", "["}, {"[]", ""}, {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_for_resolver(in), out) << in;
}

TEST(ClientSettingsRecord, DefaultsAndDebugHidesSecrets) {
  const ClientSettings d;
  EXPECT_EQ(d.scheme, "tcp");
  EXPECT_EQ(d.host, "");
  EXPECT_EQ(d.host_id, "");
  EXPECT_EQ(d.client_name, "Corvclient");
  EXPECT_FALSE(d.auth.has_value());
  EXPECT_FALSE(d.encryption_psk.has_value());
  EXPECT_EQ(d.instance, 1U);
  EXPECT_EQ(d.latency, 0);
  EXPECT_EQ(d.port, 1704);
  // The debug text lists the fields in a fixed order, with strings quoted and absent optionals
  // written as None.
  EXPECT_EQ(d.debug(),
            "ClientSettings { scheme: \"tcp\", host: \"\", host_id: \"\", client_name: \"Corvclient\", auth: None, "
            "encryption_psk: None, instance: 1, latency: 0, port: 1704 }");

  ClientSettings s;
  s.host = "srv";
  s.auth = protocol::Auth{"Basic", "c2VjcmV0OnB3"};
  s.encryption_psk = "very-secret-key";
  const std::string text = s.debug();
  // Neither the auth credential nor the key may appear anywhere in the text. The key is shown only
  // as Some(<redacted>), while the auth scheme name stays visible.
  EXPECT_EQ(text.find("c2VjcmV0OnB3"), std::string::npos) << text;
  EXPECT_EQ(text.find("very-secret-key"), std::string::npos) << text;
  EXPECT_NE(text.find("encryption_psk: Some(<redacted>)"), std::string::npos) << text;
  EXPECT_NE(text.find("Basic"), std::string::npos) << text;

  // build_hello copies the auth into the Hello, whose own debug text must hide the credential as
  // well.
  protocol::Hello hello = build_hello(s, "00:00:00:00:00:00", "box");
  EXPECT_EQ(hello.debug().find("c2VjcmV0OnB3"), std::string::npos);
}

TEST(ClientSettingsRecord, OtherDefaultRecords) {
  const ServerOptions o;
  EXPECT_EQ(o.scheme, "tcp");
  EXPECT_EQ(o.host, "");
  EXPECT_EQ(o.port, 1704);
  EXPECT_FALSE(o.auth || o.certificate || o.certificate_key || o.key_password || o.server_certificate);
  const PcmDevice p;
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.description, "");
  // An idx of −1 is the default device index.
  EXPECT_EQ(p.idx, -1);
}

TEST(ClientObject, FreshStateAndChannelCapacities) {
  Client client(ClientSettings{});
  // A fresh Client holds its command receiver, so the receiver can still be taken.
  ASSERT_TRUE(client.command_rx.has_value());
  {
    // The stream state is read under its mutex. Before any stream arrives it has the empty sample
    // format, no current chunk and no queued chunks.
    std::lock_guard lock(client.stream->mutex);
    EXPECT_EQ(client.stream->value.format(), protocol::SampleFormat{});
    EXPECT_EQ(client.stream->value.current(), nullptr);
    EXPECT_EQ(client.stream->value.queued_chunks(), 0U);
  }
  EXPECT_EQ(client.time_provider->value.samples(), 0U);
  EXPECT_EQ(client.time_provider->value.diff(), 0);

  // With nobody reading, 256 events queue and later ones are lost.
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(client.event_tx.try_send(ClientEvent::VolumeChanged{static_cast<std::uint16_t>(i), false}),
              i < 256 ? TrySendResult::Sent : TrySendResult::Full);
  // The 256 queued events come out first in, first out, so the i-th carries volume i.
  for (int i = 0; i < 256; ++i) {
    auto e = client.event_rx.try_receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<ClientEvent::VolumeChanged>(e->value).volume, i);
  }
  // Capacities differ by channel: 256 sample batches and 64 commands, and each try_send beyond
  // that reports Full instead of blocking.
  for (int i = 0; i < 260; ++i)
    EXPECT_EQ(client.samples_tx.try_send(AudioSamples{}), i < 256 ? TrySendResult::Sent : TrySendResult::Full);
  for (int i = 0; i < 70; ++i)
    EXPECT_EQ(client.command_tx.try_send(ClientCommand::Stop{}), i < 64 ? TrySendResult::Sent : TrySendResult::Full);
  // After the application drops the receiver every event is discarded.
  client.event_rx.reset();
  // Once the receiver is gone, try_send reports Closed, not Full, whatever the queue holds.
  EXPECT_EQ(client.event_tx.try_send(ClientEvent::TimeSyncComplete{1.0}), TrySendResult::Closed);
}

// The variant indices fix the order of the alternatives. The debug forms quote the host, write a
// format as rate:bits:channels and give only a payload's byte count.
TEST(ClientEventRecord, VariantNumbersAndDebugText) {
  EXPECT_EQ(ClientEvent(ClientEvent::Connected{"h", 1}).value.index(), 0U);
  EXPECT_EQ(ClientEvent(ClientEvent::Disconnected{"x"}).value.index(), 1U);
  EXPECT_EQ(ClientEvent(ClientEvent::StreamStarted{}).value.index(), 2U);
  EXPECT_EQ(ClientEvent(ClientEvent::SettingsReceived{}).value.index(), 3U);
  EXPECT_EQ(ClientEvent(ClientEvent::VolumeChanged{}).value.index(), 4U);
  EXPECT_EQ(ClientEvent(ClientEvent::TimeSyncComplete{}).value.index(), 5U);
  EXPECT_EQ(ClientEvent(ClientEvent::CustomMessage{}).value.index(), 6U);
  EXPECT_EQ(ClientCommand(ClientCommand::SetVolume{}).value.index(), 0U);
  EXPECT_EQ(ClientCommand(ClientCommand::Custom{}).value.index(), 1U);
  EXPECT_EQ(ClientCommand(ClientCommand::Stop{}).value.index(), 2U);
  EXPECT_EQ(ClientEvent(ClientEvent::Connected{"srv", 1704}).debug(), "Connected { host: \"srv\", port: 1704 }");
  EXPECT_EQ(ClientEvent(ClientEvent::StreamStarted{"flac", {48000, 32, 2}}).debug(),
            "StreamStarted { codec: \"flac\", format: 48000:32:2 }");
  EXPECT_EQ(ClientEvent(ClientEvent::CustomMessage{14, {1, 2, 3}}).debug(), "CustomMessage { kind: 14, payload: 3 bytes }");
}

// Names must match exactly and case matters: "pcm" and "f32lz4" are accepted, the latter here
// given a key string. Any other name, the empty one included, gives "unsupported codec: " followed
// by the name.
TEST(Decoders, ChosenByExactName) {
  EXPECT_TRUE(make_decoder("pcm", {}, std::nullopt));
  EXPECT_TRUE(make_decoder("f32lz4", {}, std::string("k")));
  for (const std::string name : {"PCM", "Flac", "mp3", ""}) {
    auto d = make_decoder(name, {}, std::nullopt);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().message(), "unsupported codec: " + name);
  }
}

// The address has 17 characters: six pairs of lower-case hex digits with a colon at positions 2,
// 5, 8, 11 and 14.
TEST(HostIdentity, MacAndHostNameShapes) {
  const std::string mac = hello_mac_address();
  ASSERT_EQ(mac.size(), 17U);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(mac[i], ':');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(mac[i])) && !std::isupper(static_cast<unsigned char>(mac[i])));
    }
  }
  EXPECT_FALSE(hello_host_name().empty());
  ClientSettings s;
  // The Hello's ID is the MAC address unless host_id is non-empty, in which case host_id wins.
  EXPECT_EQ(build_hello(s, mac, "h").id, mac);
  s.host_id = "abc";
  EXPECT_EQ(build_hello(s, mac, "h").id, "abc");
}

// In a network namespace of its own only loopback exists, whose address
// is all zeros: the MAC falls back, and the Hello's ID with it. The test
// runs itself there.
TEST(HostIdentity, FallbackWhenOnlyLoopbackExists) {
  // When the variable is set, this process is the child re-run inside the namespace, and only the
  // checks run.
  if (std::getenv("MORVANE_TEST_IN_NETNS") != nullptr) {
    EXPECT_EQ(hello_mac_address(), "00:00:00:00:00:00");
    EXPECT_EQ(build_hello(ClientSettings{}, hello_mac_address(), "h").id, "00:00:00:00:00:00");
    return;
  }
  MORVANE_REQUIRE_PROGRAM("unshare");
  // /proc/self/exe names the running test binary, so it can re-run itself with a filter selecting
  // just this test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto r = test::run_command({"unshare", "-n", "env", "MORVANE_TEST_IN_NETNS=1", self,
                                    "--gtest_filter=HostIdentity.FallbackWhenOnlyLoopbackExists"},
                                   {}, 60);
  // If the child printed neither a PASSED nor a FAILED line, the test never ran there, as when
  // making the namespace was refused, and the test is skipped. A child that ran and failed still
  // fails below.
  if (r.exit_code != 0 && r.output.find("[  PASSED  ]") == std::string::npos &&
      r.output.find("FAILED") == std::string::npos)
    GTEST_SKIP() << "cannot make a network namespace here: " << r.errors;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace morvane::client
