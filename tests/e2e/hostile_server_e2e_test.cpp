// A server that misbehaves, then behaves again: the client logs, drops the
// link, reconnects and plays on; nothing ends the process.
#include "e2e_fixture.hpp"

#include <gmock/gmock.h>

namespace morvane::e2e {
namespace {

using Kind = protocol::MessageType::Kind;
using ::testing::HasSubstr;

// A header announcing `size` body bytes of type `type`, and nothing after it.
std::vector<std::uint8_t> bare_header(std::uint16_t type, std::uint32_t size) {
  // Builds the 26-byte header little-endian: the type in bytes 0 and 1, the body size in bytes 22
  // to 25, every other byte zero; for example, size 3U << 20 = 3145728 gives bytes 22 to 25 as
  // 0x00, 0x00, 0x30, 0x00.
  std::vector<std::uint8_t> out(26, 0);
  out[0] = static_cast<std::uint8_t>(type & 0xFF);
  out[1] = static_cast<std::uint8_t>(type >> 8);
  for (int i = 0; i < 4; ++i) out[22 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return out;
}

// The body is the JSON text's length as four little-endian bytes followed by the text itself,
// which make_frame then wraps in a frame of `kind`.
std::vector<std::uint8_t> json_frame(Kind kind, const std::string& json) {
  std::vector<std::uint8_t> body;
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  body.insert(body.end(), json.begin(), json.end());
  return test::make_frame(kind, protocol::Raw{body});
}

struct Hostile {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool drop_after = false;  // a truncated frame: the server closes after it
};

// The client must get through its first time sync, take the hostile bytes, open a second streaming
// connection within 15 s, log "Connection failed", complete a second time sync, and still be
// running before SIGTERM stops it.
void expect_recovery(const Hostile& h) {
  SCOPED_TRACE(h.name);
  ClientEnvironment env;
  test::StreamServer server({.source = sine_source(2.0)});
  auto client = start_client(env, {"--player", "null", server.url()});
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();
  server.send_raw(h.bytes);
  if (h.drop_after) server.drop_connection();
  const bool reconnected = server.wait_streaming(2, 15s);
  // A zero wait only polls, so the failure message can say whether the client had already ended
  // when no reconnection came.
  const auto ended = client->wait(0ms);
  ASSERT_TRUE(reconnected) << (ended ? "client ended: " + ended->describe() : "client runs") << "\n"
                           << client->output() << client->errors();
  ASSERT_TRUE(client->wait_for_text("Connection failed", 1s)) << client->output();
  // Playing again: the second connection completes its time sync.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (occurrences(client->output(), "Time sync complete") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Exactly two: one time sync for each connection, with no third connection.
  EXPECT_EQ(occurrences(client->output(), "Time sync complete"), 2U) << client->output();
  EXPECT_FALSE(client->wait(0ms));
  stop_with_sigterm(*client);
}

// Announces 3145728 body bytes and sends none of them.
TEST(HostileServerE2E, OversizedFrame) { expect_recovery({"3 MiB body", bare_header(2, 3U << 20)}); }

TEST(HostileServerE2E, MalformedServerSettings) {
  expect_recovery({"settings JSON", json_frame(Kind::ServerSettings, R"({"bufferMs":1000,"latency":)")});
}

TEST(HostileServerE2E, MalformedCodecHeader) {
  expect_recovery({"codec header", test::make_frame(Kind::CodecHeader, protocol::Raw{{0xFF, 0xFF, 0xFF, 0x7F}})});
}

TEST(HostileServerE2E, TruncatedFrame) {
  expect_recovery({"truncated chunk", [] {
                     auto b = bare_header(2, 1000);
                     // Keeps the 26-byte header and 10 of the 1000 announced body bytes; the rest
                     // never arrives, and drop_after makes the server close the link after them.
                     b.resize(26 + 10, 0xAB);
                     return b;
                   }(),
                   true});
}

TEST(HostileServerE2E, CorruptCodecDataThenGoodData) {
  ClientEnvironment env;
  test::TempDir dir;
  test::SignalSpec spec;
  spec.seconds = 2.0;
  auto flac = test::make_source("flac", spec, dir.path());
  test::StreamSource broken = flac;
  for (auto& chunk : broken.stream.chunks) {
    // Flips the bytes at indices 2, 5, 8 and so on of each chunk, leaving the first two bytes of
    // every chunk as they were.
    for (std::size_t i = 2; i < chunk.size(); i += 3) chunk[i] ^= 0x5A;
  }
  test::StreamServer server({.source = broken});
  auto client = start_client(env, {"--player", "null", server.url()});
  ASSERT_TRUE(client->wait_for_text("Time sync complete", 10s)) << client->output();
  std::this_thread::sleep_for(1s);
  // The switch drops the connection; the client reconnects after its
  // back-off and starts the good stream: wait for that, not a fixed time.
  server.switch_source(flac);
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Polls until a second flac stream has started or 20 s have passed; the check below decides
  // whether it came in time.
  while (occurrences(client->output(), "Stream started codec=flac") < 2U && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(client->wait(0ms));
  client->send_signal(SIGTERM);
  auto end = client->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
  const std::string out = client->output();
  EXPECT_GE(occurrences(out, "Stream started codec=flac"), 2U) << out;
}

}  // namespace
}  // namespace morvane::e2e
