// What the engine does with the server's messages, end to end: real FLAC
// and Opus streams into the synchronized stream and the samples channel,
// codec changes, server settings in and after the handshake, custom
// kinds, the body limit, dribbled frames and outgoing commands.
#include "../src/controller.hpp"
#include "engine_harness.hpp"
#include "morvane/log.hpp"
#include "support/codec_fixtures.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace morvane::client {
namespace {

using test::CodecStream;

// One decoded chunk as the engine should deliver it: the wire timestamp in microseconds and the
// float samples.
struct ExpectedChunk {
  std::int64_t timestamp_us = 0;
  std::vector<float> samples;
};

// What our decoders make of the stream, chunk by chunk: the reference the
// engine's output is compared with.
std::vector<ExpectedChunk> reference(const CodecStream& stream, protocol::SampleFormat& format, bool& is_f32,
                                     std::int64_t first_us, std::int64_t step_us) {
  // Builds the same decoder the engine would build for this codec and header, so the engine's
  // output can be compared value for value.
  auto decoder = make_decoder(stream.codec, stream.header, std::nullopt);
  EXPECT_TRUE(decoder);
  auto f = (*decoder)->set_header(stream.header);
  EXPECT_TRUE(f);
  format = *f;
  is_f32 = (*decoder)->outputs_f32();
  std::vector<ExpectedChunk> out;
  for (std::size_t i = 0; i < stream.chunks.size(); ++i) {
    // The chunk is copied because decode works on its buffer in place. Afterwards the buffer holds
    // the decoded bytes that samples_for_format turns into floats.
    std::vector<std::uint8_t> payload = stream.chunks[i];
    auto ok = (*decoder)->decode(payload);
    EXPECT_TRUE(ok);
    // A chunk that decodes to nothing gets no expected entry. Later chunks still take their
    // timestamp from their own index i, so timestamps stay tied to wire positions.
    if (!*ok) continue;
    out.push_back({first_us + static_cast<std::int64_t>(i) * step_us, samples_for_format(payload, format, is_f32)});
  }
  return out;
}

protocol::Timeval tv(std::int64_t us) {
  // Splits microseconds into whole seconds and the remainder: 7'000'123'456 gives {7000, 123456}.
  return {static_cast<std::int32_t>(us / 1'000'000), static_cast<std::int32_t>(us % 1'000'000)};
}

TEST(EngineMessages, RealStreamsReachTheStreamAndTheSamplesChannel) {
  MORVANE_REQUIRE_PROGRAM("sox");
  for (const std::string codec : {"flac", "opus"}) {
    SCOPED_TRACE(codec);
    MORVANE_REQUIRE_PROGRAM(codec == "flac" ? "flac" : "opusenc");
    test::TempDir dir;
    const CodecStream stream = test::make_stream(codec, {48000, 16, 2, 0.6}, dir.path());
    ASSERT_GT(stream.chunks.size(), 5U);
    protocol::SampleFormat format;
    bool is_f32 = false;
    // A first timestamp with a nonzero microsecond part checks that both fields of the Timeval
    // reach the samples. Chunks follow 20 ms apart.
    constexpr std::int64_t kFirstUs = 7'000'123'456;
    constexpr std::int64_t kStepUs = 20'000;
    const auto expected = reference(stream, format, is_f32, kFirstUs, kStepUs);
    ASSERT_FALSE(expected.empty());

    LoopbackServer server;
    ClientSettings settings = local_settings(server.port());
    settings.latency = 50;
    RunningClient client(settings);
    // The settings are buffer 1000 ms, server latency 100 ms, volume 80, not muted. Together with
    // the client latency of 50 they give the 850 ms checked below.
    auto conn = greet(server, {1000, 100, 80, false});
    ASSERT_TRUE(conn);
    // The header and every chunk are sent before anything is read back, so the engine has to queue
    // them all.
    ASSERT_TRUE(conn->send(Kind::CodecHeader, protocol::CodecHeader{stream.codec, stream.header}));
    for (std::size_t i = 0; i < stream.chunks.size(); ++i)
      ASSERT_TRUE(conn->send(Kind::WireChunk,
                             protocol::WireChunk{tv(kFirstUs + static_cast<std::int64_t>(i) * kStepUs), stream.chunks[i]}));

    auto started = client.wait_for<ClientEvent::StreamStarted>();
    ASSERT_TRUE(started);
    // The event must carry the codec name and the exact format the reference decoder reported.
    EXPECT_EQ(*started, (ClientEvent::StreamStarted{codec, format}));
    EXPECT_EQ(format.rate, 48000U);
    EXPECT_EQ(format.channels, 2U);
    // Samples must arrive in wire order, one message per decoded chunk, each with the timestamp of
    // its own WireChunk.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto got = client.next_samples();
      ASSERT_TRUE(got) << "chunk " << i;
      EXPECT_EQ(got->timestamp_us, expected[i].timestamp_us) << i;
      EXPECT_EQ(got->rate, format.rate);
      EXPECT_EQ(got->channels, format.channels);
      ASSERT_EQ(got->samples, expected[i].samples) << i;
    }
    client.stop();
    // The stream is read under its mutex, and only after stop, so the engine thread no longer
    // changes it.
    std::lock_guard lock(client.stream->mutex);
    const Stream& s = client.stream->value;
    EXPECT_EQ(s.format(), format);
    EXPECT_EQ(s.is_f32(), is_f32);
    EXPECT_EQ(s.buffer_ms(), 850U);  // 1000 − 100 − 50
    // Every decoded chunk is still held, either in the queue or as the current chunk.
    EXPECT_EQ(s.queued_chunks() + (s.current() ? 1 : 0), expected.size());
  }
}

// Settings take effect whichever comes first, codec header or settings,
// in the handshake or after it.
TEST(EngineMessages, ServerSettingsGiveVolumeAndBufferLength) {
  const auto pcm_header = test::wav_header(48000, 16, 2, 0);
  struct Case {
    std::string name;
    bool header_in_handshake;
    protocol::ServerSettings settings;
    std::int32_t client_latency;
    std::uint64_t buffer_ms;
  };
  // buffer_ms is the server buffer minus the server latency minus the client latency: 1000 − 100 −
  // 50 = 850 and 600 − 0 − 0 = 600. A negative result, as in 100 − 200, gives 0. The extreme
  // values must come out as 2147483647, not as a wrapped number.
  const std::vector<Case> cases = {
      {"header before settings in the handshake", true, {1000, 100, 35, true}, 50, 850},
      {"settings in the handshake, header after", false, {600, 0, 70, false}, 0, 600},
      {"latency above the buffer", true, {100, 200, 5, false}, 0, 0},
      {"extremes do not overflow", false, {2'147'483'647, -2'147'483'647 - 1, 0, false}, -2'147'483'647 - 1, 2'147'483'647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ClientSettings settings = local_settings(server.port());
    settings.latency = c.client_latency;
    RunningClient client(settings);
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->receive_type(Kind::Hello));
    // The codec header goes before or after the settings depending on the case. The format checked
    // at the end must not depend on that order.
    if (c.header_in_handshake) conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", pcm_header});
    conn->send(Kind::ServerSettings, c.settings);
    if (!c.header_in_handshake) conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", pcm_header});
    auto received = client.wait_for<ClientEvent::SettingsReceived>();
    ASSERT_TRUE(received);
    // next_event, not wait_for: the VolumeChanged event must come directly after SettingsReceived.
    auto volume = client.next_event();
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->value, ClientEvent::Variant(ClientEvent::VolumeChanged{c.settings.volume, c.settings.muted}));
    if (!c.header_in_handshake) {
      ASSERT_TRUE(client.wait_for<ClientEvent::StreamStarted>());
    }
    // A later settings message repeating the volume still reports it; the
    // time sync completing shows that everything before it was handled.
    conn->send(Kind::ServerSettings, c.settings);
    ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
    auto again = client.next_event();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value, ClientEvent::Variant(ClientEvent::VolumeChanged{c.settings.volume, c.settings.muted}));
    client.stop();
    std::lock_guard lock(client.stream->mutex);
    // The stream also keeps the format from the codec header in every case.
    EXPECT_EQ(client.stream->value.format(), (protocol::SampleFormat{48000, 16, 2}));
    EXPECT_EQ(client.stream->value.buffer_ms(), c.buffer_ms);
  }
}

TEST(EngineMessages, CodecHeaderChangeReplacesTheStream) {
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  // A chunk before any codec header is dropped silently.
  conn->send(Kind::WireChunk, protocol::WireChunk{{1, 0}, std::vector<std::uint8_t>(400, 1)});
  conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", test::wav_header(44100, 16, 2, 0)});
  for (int i = 0; i < 3; ++i) conn->send(Kind::WireChunk, protocol::WireChunk{{2, i}, std::vector<std::uint8_t>(400, 1)});
  // Each 400-byte chunk holds 100 frames of 16-bit stereo, and each one must produce a samples
  // message.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.next_samples()) << i;
  {
    std::lock_guard lock(client.stream->mutex);
    EXPECT_EQ(client.stream->value.format(), (protocol::SampleFormat{44100, 16, 2}));
    EXPECT_EQ(client.stream->value.queued_chunks() + (client.stream->value.current() ? 1 : 0), 3U);
  }
  // The new header changes rate, width and channel count at once.
  conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", test::wav_header(48000, 24, 1, 0)});
  auto started = client.wait_for<ClientEvent::StreamStarted>();
  ASSERT_TRUE(started);
  // The first wait takes the StreamStarted still pending from the 44100 header, because
  // next_samples never reads events. The second wait gets the one for the new header.
  started = client.wait_for<ClientEvent::StreamStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (ClientEvent::StreamStarted{"pcm", {48000, 24, 1}}));
  // The event is sent before the stream is replaced: wait (bounded) for the
  // replacement rather than race it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(client.stream->mutex);
      if (client.stream->value.format() == protocol::SampleFormat{48000, 24, 1}) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(client.stream->mutex);
    EXPECT_EQ(client.stream->value.format(), (protocol::SampleFormat{48000, 24, 1}));
    // Replacing the stream drops everything queued under the old format, including the current
    // chunk.
    EXPECT_EQ(client.stream->value.queued_chunks(), 0U);
    EXPECT_EQ(client.stream->value.current(), nullptr);
  }
  // 24-bit samples travel in 4 bytes: 8388607 becomes 1.0.
  conn->send(Kind::WireChunk, protocol::WireChunk{{3, 0}, {0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x00, 0x80, 0xFF}});
  // The two little-endian 4-byte samples are 0x007FFFFF = 8388607 and 0xFF800001 = −8388607. As
  // mono data they are two frames.
  auto samples = client.next_samples();
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->samples, (std::vector<float>{1.0F, -8388607.0F / 8388607.0F}));
  // The chunk's Timeval {3, 0} becomes 3'000'000 microseconds.
  EXPECT_EQ(samples->timestamp_us, 3'000'000);
  client.stop();
}

// A codec header the decoder refuses ends the connection and changes
// nothing: the stream keeps the previous format and no StreamStarted is
// sent for it. An 8-bit stream fills the stream but gives no samples.
TEST(EngineMessages, RefusedHeaderChangesNothingAndEightBitGivesNoSamples) {
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", test::wav_header(22050, 8, 1, 0)});
  ASSERT_TRUE(client.wait_for<ClientEvent::StreamStarted>());
  // 220 bytes at 8-bit mono are 220 frames. The stream stores them, but no samples come out.
  conn->send(Kind::WireChunk, protocol::WireChunk{{1, 0}, std::vector<std::uint8_t>(220, 0x80)});
  // These bytes are not a valid WAV header, so the decoder refuses them.
  conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'}});
  auto gone = client.wait_for<ClientEvent::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->reason.empty());
  // Only the StreamStarted of the 8-bit stream may appear among the events seen up to the
  // disconnect.
  for (const auto& e : client.seen) {
    if (auto* started = std::get_if<ClientEvent::StreamStarted>(&e.value)) {
      EXPECT_EQ(started->format, (protocol::SampleFormat{22050, 8, 1}));
    }
  }
  // The client connects again, and the stream keeps its old format and its one chunk across the
  // reconnect.
  auto again = greet(server);
  ASSERT_TRUE(again);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  client.stop();
  EXPECT_EQ(client.samples.try_receive(), std::nullopt);
  std::lock_guard lock(client.stream->mutex);
  EXPECT_EQ(client.stream->value.format(), (protocol::SampleFormat{22050, 8, 1}));
  EXPECT_EQ(client.stream->value.queued_chunks() + (client.stream->value.current() ? 1 : 0), 1U);
}

// A PCM width the output cannot convert is still a stream: the header is
// accepted, the connection stays, and the stream holds the chunks when
// their frames have whole bytes (12 bits: 1 byte per sample) and drops
// them when not (4 bits: frame size 0). No samples for either.
TEST(EngineMessages, UnusualPcmWidthsKeepTheConnection) {
  struct Case {
    std::uint16_t bits;
    std::size_t chunks_held;
  };
  // At 12 bits the three 480-byte chunks are held. At 4 bits the frame size is 0, so none are
  // held.
  for (const Case c : {Case{12, 3}, Case{4, 0}}) {
    SCOPED_TRACE(c.bits);
    LoopbackServer server;
    RunningClient client(local_settings(server.port()));
    auto conn = greet(server);
    ASSERT_TRUE(conn);
    conn->send(Kind::CodecHeader, protocol::CodecHeader{"pcm", test::wav_header(48000, c.bits, 2, 0)});
    auto started = client.wait_for<ClientEvent::StreamStarted>();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->format, (protocol::SampleFormat{48000, c.bits, 2}));
    for (int i = 0; i < 3; ++i) conn->send(Kind::WireChunk, protocol::WireChunk{{5, i}, std::vector<std::uint8_t>(480, 7)});
    // A settings message after the chunks is answered with its events: the
    // connection is still there and everything before it was handled.
    conn->send(Kind::ServerSettings, protocol::ServerSettings{1000, 0, 42, false});
    auto volume = client.wait_for<ClientEvent::VolumeChanged>();
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->volume, 42);
    client.stop();
    while (auto e = client.events.try_receive()) client.seen.push_back(*e);
    for (const auto& e : client.seen) EXPECT_FALSE(std::holds_alternative<ClientEvent::Disconnected>(e.value));
    EXPECT_EQ(client.samples.try_receive(), std::nullopt);
    std::lock_guard lock(client.stream->mutex);
    EXPECT_EQ(client.stream->value.format(), (protocol::SampleFormat{48000, c.bits, 2}));
    EXPECT_EQ(client.stream->value.queued_chunks() + (client.stream->value.current() ? 1 : 0), c.chunks_held);
  }
}

TEST(EngineMessages, UnsupportedCodecEndsTheConnection) {
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  // The upper-case name is refused, so codec names are matched case-sensitively, and the reason
  // quotes the name as it was received.
  conn->send(Kind::CodecHeader, protocol::CodecHeader{"PCM", test::wav_header(48000, 16, 2, 0)});
  auto gone = client.wait_for<ClientEvent::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "unsupported codec: PCM");
  auto again = greet(server);
  ASSERT_TRUE(again);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  client.stop();
}

TEST(EngineMessages, CustomKindsArriveAndOthersAreIgnored) {
  log::ScopedCapture cap(log::Level::Error);
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  // StreamTags and Error are not custom kinds, so neither may produce a CustomMessage. Only the
  // three custom messages below are expected.
  conn->send(Kind::StreamTags, protocol::Raw{{'x'}});
  conn->send(Kind::Error, protocol::ErrorMessage{42, "overloaded", "not shown"});
  conn->send(MessageType::custom(9), protocol::Custom{{}});
  conn->send(MessageType::custom(20), protocol::Custom{{0, 1, 2, 255}});
  conn->send(MessageType::custom(65535), protocol::Custom{{'z'}});
  std::vector<ClientEvent::CustomMessage> got;
  for (int i = 0; i < 3; ++i) {
    auto m = client.wait_for<ClientEvent::CustomMessage>();
    ASSERT_TRUE(m) << i;
    got.push_back(*m);
  }
  // An empty payload is still delivered, and 65535, the largest kind, passes through unchanged.
  EXPECT_EQ(got, (std::vector<ClientEvent::CustomMessage>{{9, {}}, {20, {0, 1, 2, 255}}, {65535, {'z'}}}));
  // The server error is logged and the connection goes on.
  const auto records = cap.sink().records();
  // The capture keeps only Error records, so the server error must be the only one. Its code and
  // first text are logged; the third text is not among the two fields.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "Server error");
  ASSERT_EQ(records[0].fields.size(), 2U);
  EXPECT_EQ(records[0].fields[0].name, "code");
  EXPECT_EQ(records[0].fields[0].value, "42");
  EXPECT_EQ(records[0].fields[1].name, "error");
  EXPECT_EQ(records[0].fields[1].value, "overloaded");
  for (const auto& e : client.seen) EXPECT_FALSE(std::holds_alternative<ClientEvent::Disconnected>(e.value));
  client.stop();
}

TEST(EngineMessages, BodyLimitIsTwoMebibytes) {
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  // Exactly the limit is read normally.
  std::vector<std::uint8_t> big(protocol::MAX_FIELD_LEN, 0x5A);
  // Marking the first and last byte would expose a payload that is shifted or cut short.
  big.front() = 1;
  big.back() = 2;
  ASSERT_TRUE(conn->send(MessageType::custom(30), protocol::Custom{big}));
  auto m = client.wait_for<ClientEvent::CustomMessage>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, 30);
  EXPECT_EQ(m->payload, big);
  // One byte more ends the connection before any body byte is read.
  std::vector<std::uint8_t> header = test::make_frame(MessageType::custom(30), protocol::Custom{{}});
  const std::uint32_t size = protocol::MAX_FIELD_LEN + 1;
  // Bytes 22 to 25 hold the body size as a little-endian u32, here overwritten with the limit plus
  // one, 2097153.
  for (int i = 0; i < 4; ++i) header[22 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  ASSERT_TRUE(conn->send_bytes(header));
  auto gone = client.wait_for<ClientEvent::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "payload too large: 2097153 bytes");
  auto again = greet(server);
  ASSERT_TRUE(again);
  ASSERT_TRUE(client.wait_for<ClientEvent::SettingsReceived>());
  client.stop();
}

// A 64 KiB message sent in 4 KiB pieces while the fast timer falls due
// many times: it arrives whole, time requests go out meanwhile, and the
// message after it is read from the right boundary.
TEST(EngineMessages, DribbledMessageArrivesWholeWhileTimersFallDue) {
  LoopbackServer server;
  ClientTiming timing = fast_timing();
  timing.fast_time_period = 5ms;
  // At a 5 ms period, 200 requests keep the fast phase running for about a second, longer than the
  // dribbled send.
  timing.fast_time_requests = 200;
  RunningClient client(local_settings(server.port()), timing);
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  std::vector<std::uint8_t> payload(64 * 1024);
  // The values change with both the low and the high bits of the index, so a repeated or misplaced
  // 4 KiB piece would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const auto frame = test::make_frame(MessageType::custom(14), protocol::Custom{payload});
  const std::int64_t began = protocol::now_us();
  // The 65562-byte frame goes out in 17 pieces of at most 4096 bytes, 15 ms apart, for about 240
  // ms in all.
  ASSERT_TRUE(conn->send_slowly(frame, 4096, 15ms));
  const std::int64_t ended = protocol::now_us();
  conn->send(MessageType::custom(15), protocol::Custom{{9, 8, 7}});
  auto m = client.wait_for<ClientEvent::CustomMessage>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, 14);
  EXPECT_EQ(m->payload, payload);
  auto next = client.wait_for<ClientEvent::CustomMessage>();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (ClientEvent::CustomMessage{15, {9, 8, 7}}));
  // Time requests were sent while the message was on its way.
  std::size_t during = 0;
  // Only Time requests stamped after the first 20 ms of sending and before the last piece count.
  // At a 5 ms period, at least five are expected.
  for (const auto& f : conn->receive_for(100ms))
    if (f.header.message_type == MessageType(Kind::Time) && f.header.sent.to_us() > began + 20'000 &&
        f.header.sent.to_us() < ended)
      ++during;
  EXPECT_GE(during, 5U);
  client.stop();
}

TEST(EngineMessages, CommandsLeaveAsClientInfoAndCustomMessages) {
  log::ScopedCapture cap(log::Level::Debug);
  LoopbackServer server;
  RunningClient client(local_settings(server.port()));
  auto conn = greet(server);
  ASSERT_TRUE(conn);
  // Both commands must be accepted by the channel at once, without blocking.
  ASSERT_EQ(client.commands.try_send(ClientCommand::SetVolume{37, true}), TrySendResult::Sent);
  ASSERT_EQ(client.commands.try_send(ClientCommand::Custom{13, {'{', '}'}}), TrySendResult::Sent);
  auto info = conn->receive_type(Kind::ClientInfo);
  ASSERT_TRUE(info && info->message);
  EXPECT_EQ(std::get<protocol::ClientInfo>(info->message->body), (protocol::ClientInfo{37, true}));
  // The ClientInfo header leaves id, refers_to and received at zero.
  EXPECT_EQ(info->header.id, 0);
  EXPECT_EQ(info->header.refers_to, 0);
  EXPECT_EQ(info->header.received, (protocol::Timeval{0, 0}));
  auto custom = conn->receive_type(MessageType::custom(13));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->body, (std::vector<std::uint8_t>{'{', '}'}));
  client.stop();
  bool logged = false;
  // The log record carries the volume and then the muted flag, as text.
  for (const auto& r : cap.sink().records()) {
    if (r.message != "Sending volume change to server") continue;
    logged = true;
    ASSERT_EQ(r.fields.size(), 2U);
    EXPECT_EQ(r.fields[0].value, "37");
    EXPECT_EQ(r.fields[1].value, "true");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace morvane::client
