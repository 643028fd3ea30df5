/*
 * Tests ClientEventHandler, which applies client events (volume, stream start, time sync and
 * custom messages) to shared handles: a mixer, the current sample rate, two mutex-guarded
 * equaliser banks, the fade state and an optional MPRIS side. The Fixture builds these handles
 * around a software mixer at 48000 Hz and feeds events through handle() one at a time on a fresh
 * io_context. Other tests go through handle_client_events, which reads a closed channel until it
 * is drained. Results are read from the handles, a FakeMpris call log, captured log records and
 * datagrams on NOTIFY_SOCKET. The band_cap group checks equaliser payloads at and past
 * protocol::kMaxEqBands.
 */
#include "morvane/app/client_events.hpp"

#include "morvane/log.hpp"
#include "morvane/protocol/custom.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace morvane::app {
namespace {

using client::ClientEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the loop asked of MPRIS, in order. For cover art it also notes
// whether the previous cover file still existed at that moment.
struct FakeMpris final : MprisUpdates {
  // One entry per call, in call order, so tests can compare whole sequences.
  std::vector<std::string> calls;
  // Set by a test to the earlier cover's path before the next cover arrives.
  std::optional<std::filesystem::path> previous_cover;
  bool previous_existed_when_shown = false;

  asio::awaitable<void> set_server_volume(std::uint16_t volume, bool muted) override {
    calls.push_back("volume " + std::to_string(volume) + (muted ? " muted" : ""));
    co_return;
  }
  asio::awaitable<void> apply_metadata(const protocol::TrackMetadata& m) override {
    calls.push_back("metadata " + m.title + "/" + m.artist);
    co_return;
  }
  asio::awaitable<void> set_art_path(std::string path) override {
    calls.push_back("art " + path);
    // Checked at the moment MPRIS is given the new path, because the handler may remove the old
    // file afterwards.
    if (previous_cover) previous_existed_when_shown = std::filesystem::exists(*previous_cover);
    co_return;
  }
};

// Turns text into a payload byte for byte, without a terminator.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Title and artist go in the fifth and sixth slots of the array. The other slots are fixed values
// that the handler parses successfully (see the metadata test).
std::string metadata_json(const std::string& title, const std::string& artist) {
  return R"(["playing","radio",false,"off",")" + title + R"(",")" + artist +
         R"(","Album",null,null,null,null,null,1000,0,false,null,null,null,null,null,null,null,null,false,false,false,false,50,false])";
}

// A single enabled peaking band at 1000 Hz; the speaker payload has two shelf bands.
const std::string kEqOneBand = R"({"enabled":true,"bands":[{"freq":1000,"gain":-6,"q":1,"type":"peaking"}]})";
const std::string kSpeakerTwoBands =
    R"({"enabled":true,"bands":[{"freq":100,"gain":3,"q":0.7,"type":"low_shelf"},{"freq":8000,"gain":-2,"q":0.7,"type":"high_shelf"}]})";

struct Fixture {
  std::shared_ptr<audio::SoftwareVolume> volume = std::make_shared<audio::SoftwareVolume>();
  // The MPRIS slot starts empty and is filled in the constructor only when with_mpris is true.
  ClientEventHandles handles{
      nullptr,
      std::make_shared<audio::Mixer>(audio::Mixer::Software{volume}),
      std::make_shared<std::atomic<std::uint32_t>>(48000),
      std::make_shared<client::Guarded<audio::Equalizer>>(),
      std::make_shared<client::Guarded<audio::Equalizer>>(),
      std::make_shared<audio::FadeState>()};
  std::shared_ptr<FakeMpris> mpris;
  std::unique_ptr<ClientEventHandler> handler;

  // handles.mpris is set before the handler is built, so the handler is created with it. Passing
  // false keeps MPRIS empty to test a handler without it.
  explicit Fixture(bool with_mpris = true) {
    if (with_mpris) {
      mpris = std::make_shared<FakeMpris>();
      handles.mpris = mpris;
    }
    handler = std::make_unique<ClientEventHandler>(handles);
  }

  // Each call runs its own io_context to completion. Handler state, such as the saved equaliser
  // configurations and the cover files, carries over between calls.
  void feed(std::vector<ClientEvent> events) {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (auto& e : events) co_await handler->handle(std::move(e));
        },
        asio::detached);
    ctx.run();
  }
  void custom(std::uint16_t kind, std::vector<std::uint8_t> payload) {
    feed({ClientEvent::CustomMessage{kind, std::move(payload)}});
  }
  // Returns a copy of the bank, read without the mutex while no event is being handled.
  audio::Equalizer eq() { return handles.eq->value; }
  audio::Equalizer speaker() { return handles.speaker_eq->value; }
};

// Every stream in these tests is flac at 32 bits. The rate and channel count vary.
ClientEvent stream_started(std::uint32_t rate, std::uint16_t channels = 2) {
  return ClientEvent::StreamStarted{"flac", protocol::SampleFormat{rate, 32, channels}};
}

// The payload is a little-endian 16-bit length in milliseconds, so frames equal ms times the rate
// divided by 1000. {0xE8,0x03} is 1000 ms, giving 48000 at the default rate. One byte or none
// falls back to 300 ms: 14400 at 48000, 13230 at 44100. {0x0A,0x00,0xFF} is 10 ms, giving 480.
// 65535 ms at 192000 gives 12582720.
TEST(ClientEvents, FadeFramesFollowTheCurrentRate) {
  struct Case {
    std::string name;
    std::vector<ClientEvent> before;
    std::vector<std::uint8_t> payload;
    std::uint32_t frames;
  };
  const std::vector<Case> cases = {
      {"1000 ms before any stream", {}, {0xE8, 0x03}, 48000},
      {"1000 ms after a 44100 Hz start", {stream_started(44100)}, {0xE8, 0x03}, 44100},
      {"one byte: the default 300 ms", {}, {0x05}, 14400},
      {"empty: the default 300 ms at 44100", {stream_started(44100)}, {}, 13230},
      {"zero length", {}, {0x00, 0x00}, 0},
      {"later bytes ignored", {}, {0x0A, 0x00, 0xFF}, 480},
      {"65535 ms at 192 kHz", {stream_started(192000)}, {0xFF, 0xFF}, 12582720},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so the rate is 48000 unless the case's earlier events start a
    // stream.
    Fixture f;
    f.handles.fade->hold_silence = true;
    f.feed(c.before);
    f.custom(protocol::CUSTOM_FADE_OUT, c.payload);
    // The event loop only arms the fade-out (one word: the length with the
    // armed flag); the output callback starts it on its next buffer.
    EXPECT_EQ(f.handles.fade->total_frames.load(), audio::kFadeArmed | c.frames) << c.name;
  }
}

TEST(ClientEvents, EqualisersAreRebuiltForEachStreamFromTheSavedConfiguration) {
  Fixture f;
  f.custom(protocol::CUSTOM_EQ_CONFIG, bytes(kEqOneBand));
  ASSERT_TRUE(f.eq().enabled);
  ASSERT_EQ(f.eq().filters.size(), 1U);
  // Coefficients of the first band for the first channel, built at the default 48000 Hz.
  const auto at48 = f.eq().filters[0][0];

  // A new stream at 44100 Hz, 1 channel: the same band, recomputed.
  f.feed({stream_started(44100, 1)});
  auto eq = f.eq();
  EXPECT_TRUE(eq.enabled);
  EXPECT_EQ(eq.sample_rate, 44100.0F);
  EXPECT_EQ(eq.channels, 1U);
  ASSERT_EQ(eq.filters.size(), 1U);
  ASSERT_EQ(eq.filters[0].size(), 1U);
  // filters is indexed by band, then by channel. The expected value is computed directly from the
  // same band at 44100 Hz.
  const auto expected = audio::band_coefficients(protocol::EqConfig::deserialize(bytes(kEqOneBand))->bands[0], 44100.0F);
  ASSERT_TRUE(expected);
  EXPECT_EQ(eq.filters[0][0], *expected);
  // Differing from the 48000 Hz coefficients shows the band was recomputed, not kept.
  EXPECT_NE(eq.filters[0][0], at48);

  // The speaker equaliser never got a configuration: off, no filters.
  EXPECT_FALSE(f.speaker().enabled);
  EXPECT_TRUE(f.speaker().filters.empty());
  // The speaker bank still follows the new stream's rate even though it is off.
  EXPECT_EQ(f.speaker().sample_rate, 44100.0F);
}

TEST(ClientEvents, AStreamStartWithoutSavedConfigurationTurnsAnEnabledBankOff) {
  Fixture f;
  {
    // Configures the speaker bank directly under its lock, bypassing the handler, so the handler
    // has no saved configuration to rebuild from.
    std::lock_guard lock(f.handles.speaker_eq->mutex);
    audio::update_equalizer(f.handles.speaker_eq->value, *protocol::EqConfig::deserialize(bytes(kSpeakerTwoBands)));
  }
  ASSERT_TRUE(f.speaker().enabled);
  f.feed({stream_started(48000)});
  EXPECT_FALSE(f.speaker().enabled);
  EXPECT_TRUE(f.speaker().filters.empty());
}

TEST(ClientEvents, InvalidEqualiserPayloadKeepsThePreviousConfiguration) {
  for (bool speaker : {false, true}) {
    log::ScopedCapture capture;
    Fixture f;
    const std::uint16_t kind = speaker ? protocol::CUSTOM_SPEAKER_EQ : protocol::CUSTOM_EQ_CONFIG;
    // A valid configuration is set first, so the refused payload has something to keep.
    f.custom(kind, bytes(speaker ? kSpeakerTwoBands : kEqOneBand));
    const auto before = speaker ? f.speaker() : f.eq();
    // Lacks "bands", so parsing fails. The bank's filters, its enabled flag and the saved
    // configuration all stay as before.
    f.custom(kind, bytes(R"({"enabled":true})"));
    const auto after = speaker ? f.speaker() : f.eq();
    EXPECT_EQ(after.filters, before.filters);
    EXPECT_TRUE(after.enabled);
    const auto& saved = speaker ? f.handler->saved_speaker_eq_config() : f.handler->saved_eq_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->bands.size(), speaker ? 2U : 1U);
    const auto records = capture.sink().records();
    // Two records: the first payload's receipt (enabled flag, band count), then the warning for
    // the second. The second logs no receipt.
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].message, speaker ? "Speaker correction received" : "EQ config received");
    EXPECT_EQ(records[0].fields[0].value, "true");
    EXPECT_EQ(records[0].fields[1].value, speaker ? "2" : "1");
    EXPECT_EQ(records[1].level, log::Level::Warn);
    EXPECT_EQ(records[1].message, speaker ? "Invalid speaker EQ payload" : "Invalid EQ config payload");
    EXPECT_EQ(records[1].fields[0].name, "error");
    // Column 16 is the last character of the 16-character payload, where the missing field is
    // noticed.
    EXPECT_EQ(records[1].fields[0].value, "missing field `bands` at line 1 column 16");
  }
}

TEST(ClientEvents, VolumeReachesMixerMprisAndTheStatusLine) {
  struct Case {
    std::uint16_t volume;
    bool muted;
    std::uint8_t percent;
    std::string mpris;
    std::string datagram;
  };
  // The mixer stores a byte and clamps, so 300 and 65535 become 255. MPRIS and the status line get
  // the raw 16-bit value, and the muted flag travels separately.
  const std::vector<Case> cases = {
      {40, true, 40, "volume 40 muted", "STATUS=Volume: 40% (muted)\n"},
      {100, false, 100, "volume 100", "STATUS=Volume: 100%\n"},
      {255, false, 255, "volume 255", "STATUS=Volume: 255%\n"},
      // Above 255 the mixer holds at 255 instead of wrapping (300 would be 44).
      {300, false, 255, "volume 300", "STATUS=Volume: 300%\n"},
      {65535, true, 255, "volume 65535 muted", "STATUS=Volume: 65535% (muted)\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own socket. The variable is set before the event is handled so the
    // handler's notice reaches it.
    test::NotifySocket notify;
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    Fixture f;
    f.feed({ClientEvent::VolumeChanged{c.volume, c.muted}});
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(f.volume->percent.load(), c.percent) << c.volume;
    EXPECT_EQ(f.volume->muted.load(), c.muted) << c.volume;
    EXPECT_THAT(f.mpris->calls, ElementsAre(c.mpris));
    EXPECT_THAT(notify.take(std::chrono::milliseconds(1000)), ElementsAre(c.datagram));
  }
}

TEST(ClientEvents, StreamStartAndTimeSyncSendTheirNotices) {
  test::NotifySocket notify;
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  log::ScopedCapture capture;
  Fixture f;
  // Connected, Disconnected and SettingsReceived send no datagram. The stream start sends one
  // STATUS line, and each time sync sends READY=1, so two syncs give two.
  f.feed({ClientEvent::Connected{"10.0.0.2", 1704}, ClientEvent::Disconnected{"gone"},
          ClientEvent::SettingsReceived{1000, 0, 50, false}, stream_started(48000),
          ClientEvent::TimeSyncComplete{-1.5}, ClientEvent::TimeSyncComplete{2.0}});
  ::unsetenv("NOTIFY_SOCKET");
  std::vector<std::string> got;
  // Datagrams may arrive over several takes. The loop stops at three or when a one-second take
  // comes back empty.
  while (got.size() < 3) {
    auto more = notify.take(std::chrono::milliseconds(1000));
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_THAT(got, ElementsAre("STATUS=Playing flac (48000 Hz, 32 bits, 2 ch)\n", "READY=1\n", "READY=1\n"));
  // The stream start also updates the shared rate that later fades and equalisers use.
  EXPECT_EQ(f.handles.current_sample_rate->load(), 48000U);
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) lines.push_back(log::format_plain(r));
  // Disconnected and SettingsReceived log nothing. A diff of 2.0 is printed as "2".
  EXPECT_THAT(lines, ElementsAre("INFO morvane_client: Connected host=10.0.0.2 port=1704",
                                 "INFO morvane_client: Stream started codec=flac format=48000:32:2",
                                 "INFO morvane_client: Time sync complete diff_ms=-1.5",
                                 "INFO morvane_client: Time sync complete diff_ms=2"));
  // None of these events reach MPRIS.
  EXPECT_TRUE(f.mpris->calls.empty());
}

TEST(ClientEvents, MetadataGoesToMprisOnlyWhenItParses) {
  log::ScopedCapture capture;
  Fixture f;
  // Only the array form is accepted. The object payload and the empty payload are dropped without
  // a log line, so exactly one record remains.
  f.custom(protocol::CUSTOM_TRACK_METADATA, bytes(metadata_json("Song", "Band")));
  f.custom(protocol::CUSTOM_TRACK_METADATA, bytes(R"({"title":"x"})"));
  f.custom(protocol::CUSTOM_TRACK_METADATA, {});
  EXPECT_THAT(f.mpris->calls, ElementsAre("metadata Song/Band"));
  ASSERT_EQ(capture.sink().records().size(), 1U);
  EXPECT_EQ(log::format_plain(capture.sink().records()[0]), "DEBUG morvane_client: Metadata received title=Song artist=Band");
}

TEST(ClientEvents, WithoutMprisEveryEventIsStillHandled) {
  log::ScopedCapture capture;
  test::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  Fixture f(false);
  // Without MPRIS, the mixer still changes, metadata is still logged and the cover is still saved.
  f.feed({ClientEvent::VolumeChanged{30, false},
          ClientEvent::CustomMessage{protocol::CUSTOM_TRACK_METADATA, bytes(metadata_json("T", "A"))},
          ClientEvent::CustomMessage{protocol::CUSTOM_COVER_ART, {0xFF, 0xD8, 0x01}}});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(f.volume->percent.load(), 30);
  const auto messages = capture.sink().messages();
  EXPECT_THAT(messages, ElementsAre("Volume changed", "Metadata received", "Cover art saved"));
  ASSERT_TRUE(f.handler->cover_files().current());
  EXPECT_EQ(test::read_file(*f.handler->cover_files().current()), std::string("\xFF\xD8\x01"));
}

TEST(ClientEvents, OtherKindsAreDropped) {
  log::ScopedCapture capture;
  Fixture f;
  // Kinds 9, 13, 16 and 65535 carry a valid equaliser payload, yet they change nothing and log
  // nothing.
  for (std::uint16_t kind : {9, 13, 16, 65535}) f.custom(kind, bytes(kEqOneBand));
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_FALSE(f.eq().enabled);
  EXPECT_TRUE(f.mpris->calls.empty());
}

TEST(ClientEvents, ANewCoverReplacesTheOldFileOnlyAfterMprisShowsIt) {
  log::ScopedCapture capture;
  test::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  Fixture f;
  // A payload starting 0x89 'P' 'N' 'G' is saved with ".png", and one starting 0xFF 0xD8 with
  // ".jpg".
  f.custom(protocol::CUSTOM_COVER_ART, {0x89, 'P', 'N', 'G'});
  ASSERT_TRUE(f.handler->cover_files().current());
  const auto first = *f.handler->cover_files().current();
  EXPECT_EQ(first.extension(), ".png");
  EXPECT_EQ(first.parent_path(), dir.path());
  EXPECT_THAT(first.filename().string(), ::testing::StartsWith("morvane-cover-"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a later millisecond: a new name
  // Lets FakeMpris check, when it is shown the second cover, whether the first file is still on
  // disk.
  f.mpris->previous_cover = first;
  f.custom(protocol::CUSTOM_COVER_ART, {0xFF, 0xD8, 0xFF});
  const auto second = *f.handler->cover_files().current();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.extension(), ".jpg");
  // The old file existed while MPRIS was being given the new path, and is gone once the handling
  // ends.
  EXPECT_TRUE(f.mpris->previous_existed_when_shown);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_THAT(f.mpris->calls, ElementsAre("art " + first.string(), "art " + second.string()));

  // A failing write keeps the current file and tells MPRIS nothing.
  ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  f.custom(protocol::CUSTOM_COVER_ART, {1, 2, 3});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(*f.handler->cover_files().current(), second);
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_EQ(f.mpris->calls.size(), 2U);
  const auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(log::format_plain(records.back()), "WARN morvane_client: Failed to write cover art error=No such file or directory");
}

TEST(ClientEvents, TheLoopEndsWhenTheChannelClosesAndDrains) {
  Fixture f;
  // Both events are queued and the sender is reset before the loop starts, so the loop sees a
  // closed channel holding two events.
  auto [tx, rx] = client::make_channel<ClientEvent>(client::EVENT_CHANNEL_CAPACITY);
  tx.try_send(ClientEvent::VolumeChanged{20, false});
  tx.try_send(ClientEvent::VolumeChanged{25, false});
  tx.reset();
  asio::io_context ctx;
  bool ended = false;
  asio::co_spawn(ctx,
                 [&]() -> asio::awaitable<void> {
                   co_await handle_client_events(f.mpris, std::move(rx), f.handles.mixer,
                                                 f.handles.current_sample_rate, f.handles.eq,
                                                 f.handles.speaker_eq, f.handles.fade);
                   ended = true;
                 },
                 asio::detached);
  ctx.run();
  EXPECT_TRUE(ended);
  // The events are handled in order, so the later 25 is what remains.
  EXPECT_EQ(f.volume->percent.load(), 25);
  EXPECT_THAT(f.mpris->calls, ElementsAre("volume 20", "volume 25"));
}

// ---- equaliser payloads at and past the band cap --------------------------

namespace band_cap {

// Each payload repeats this same band, so every band gets identical filters.
const std::string kBand = R"({"freq":1000,"gain":-6,"q":1,"type":"peaking"})";

// The opening of an equaliser payload with n bands, up to the last band.
std::string payload_head(std::size_t n) {
  std::string out = R"({"enabled":true,"bands":[)";
  for (std::size_t i = 0; i < n; ++i) out += (i != 0 ? "," : "") + kBand;
  return out;
}
std::string payload(std::size_t n) { return payload_head(n) + "]}"; }

// Feeds the events through handle_client_events itself, as the engine's
// channel delivers them, until the channel is closed and drained.
void run_event_loop(Fixture& f, std::vector<ClientEvent> events) {
  auto [tx, rx] = client::make_channel<ClientEvent>(client::EVENT_CHANNEL_CAPACITY);
  for (auto& e : events) ASSERT_EQ(tx.try_send(std::move(e)), client::TrySendResult::Sent);
  tx.reset();
  asio::io_context ctx;
  bool ended = false;
  asio::co_spawn(ctx,
                 [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                   co_await handle_client_events(f.mpris, std::move(rx), f.handles.mixer, f.handles.current_sample_rate,
                                                 f.handles.eq, f.handles.speaker_eq, f.handles.fade);
                   ended = true;
                 },
                 asio::detached);
  ctx.run();
  ASSERT_TRUE(ended);
}

// One of the two equalisers, with its message kind and log lines.
struct Bank {
  const char* name;
  std::uint16_t kind;
  std::string received;
  std::string refused;
  audio::Equalizer (Fixture::*value)();
  audio::Equalizer (Fixture::*other)();
  const std::optional<protocol::EqConfig>& (ClientEventHandler::*saved)() const noexcept;
};
const std::vector<Bank>& banks() {
  static const std::vector<Bank> all = {
      {"main equaliser", protocol::CUSTOM_EQ_CONFIG, "EQ config received", "Invalid EQ config payload", &Fixture::eq,
       &Fixture::speaker, &ClientEventHandler::saved_eq_config},
      {"speaker correction", protocol::CUSTOM_SPEAKER_EQ, "Speaker correction received", "Invalid speaker EQ payload",
       &Fixture::speaker, &Fixture::eq, &ClientEventHandler::saved_speaker_eq_config},
  };
  return all;
}

// The configuration at the cap as the bank builds it for a format.
audio::Equalizer bank_at_cap(std::size_t channels, float rate) {
  audio::Equalizer eq = audio::Equalizer::for_format(channels, rate);
  audio::update_equalizer(eq, *protocol::EqConfig::deserialize(bytes(payload(protocol::kMaxEqBands))));
  return eq;
}

// Through the loop itself: one band past the cap is refused with the
// reader's text, a later volume change is still followed, and the next
// stream is equalised from the configuration at the cap (the one saved).
TEST(ClientEvents, AnEqualiserPayloadPastTheBandCapIsRefusedAndTheLastOneKept) {
  for (const Bank& b : banks()) {
    SCOPED_TRACE(b.name);
    log::ScopedCapture capture;
    Fixture f;
    // 128 bands is exactly the cap and is accepted. 129 is refused, and the volume change and the
    // stream start that follow are still handled.
    run_event_loop(f, {ClientEvent::CustomMessage{b.kind, bytes(payload(128))},
                       ClientEvent::CustomMessage{b.kind, bytes(payload(129))}, ClientEvent::VolumeChanged{37, false},
                       stream_started(44100, 2)});
    const auto bank = (f.*b.value)();
    const auto other = (f.*b.other)();
    EXPECT_TRUE(bank.enabled);
    EXPECT_EQ(bank.sample_rate, 44100.0F);
    ASSERT_EQ(bank.filters.size(), 128U);
    // The stream start rebuilt the bank from the saved 128-band configuration for 2 channels at
    // 44100 Hz.
    EXPECT_EQ(bank.filters, bank_at_cap(2, 44100.0F).filters);
    EXPECT_FALSE(other.enabled);
    EXPECT_TRUE(other.filters.empty());
    EXPECT_EQ(f.volume->percent.load(), 37);

    std::vector<std::string> lines;
    for (const auto& r : capture.sink().records()) lines.push_back(log::format_plain(r));
    // The reported column, counted from 1, is the opening brace of the 129th band: the 128-band
    // head plus one comma gives head length + 2.
    const std::string column = std::to_string(payload_head(128).size() + 2);
    EXPECT_THAT(lines, ElementsAre("INFO morvane_client: " + b.received + " enabled=true bands=128",
                                   "WARN morvane_client: " + b.refused +
                                       " error=invalid length 129, expected at most 128 bands at line 1 column " +
                                       column,
                                   "INFO morvane_client: Volume changed volume=37 muted=false",
                                   "INFO morvane_client: Stream started codec=flac format=44100:32:2"));
  }
}

// Event by event, as the loop handles them: right after the refusal the
// bank is exactly as the payload at the cap left it, and that payload is
// the saved configuration.
TEST(ClientEvents, ARefusedPayloadPastTheBandCapChangesNeitherBankNorSavedConfiguration) {
  for (const Bank& b : banks()) {
    SCOPED_TRACE(b.name);
    log::ScopedCapture capture;
    Fixture f;
    f.custom(b.kind, bytes(payload(128)));
    const auto before = (f.*b.value)();
    ASSERT_EQ(before.filters.size(), 128U);
    // Handled on its own, so the bank is read right after the refusal and before any stream start
    // rebuilds it.
    f.custom(b.kind, bytes(payload(129)));
    const auto after = (f.*b.value)();
    EXPECT_TRUE(after.enabled);
    EXPECT_EQ(after.filters, before.filters);
    const auto& saved = ((*f.handler).*b.saved)();
    ASSERT_TRUE(saved);
    // The saved configuration still equals the 128-band payload, not anything from the refused
    // one.
    EXPECT_EQ(*saved, *protocol::EqConfig::deserialize(bytes(payload(128))));
    EXPECT_THAT(capture.sink().messages(), ElementsAre(b.received, b.refused));
  }
}

// A header announcing 65535 channels with both equalisers configured at the
// cap: neither bank builds a filter (the output cannot open such a stream
// and plays silence), and the next stream of two channels gets both back.
TEST(ClientEvents, AStreamOfMoreChannelsThanTheOutputOpensGetsNoFilters) {
  log::ScopedCapture capture;
  Fixture f;
  // Both banks are given the at-cap configuration, then a stream announces 65535 channels.
  run_event_loop(f, {ClientEvent::CustomMessage{protocol::CUSTOM_EQ_CONFIG, bytes(payload(128))},
                     ClientEvent::CustomMessage{protocol::CUSTOM_SPEAKER_EQ, bytes(payload(128))},
                     stream_started(48000, 65535)});
  for (const auto& bank : {f.eq(), f.speaker()}) {
    EXPECT_EQ(bank.channels, 65535U);
    EXPECT_TRUE(bank.enabled);
    EXPECT_TRUE(bank.filters.empty());
    // The banks stay enabled, but no filters are built, and the filter storage is bounded by the
    // band cap rather than by the channel count.
    EXPECT_LE(bank.filters.capacity(), protocol::kMaxEqBands);
  }
  // Handler state carries over. After a 33-channel start, a 32-channel start gets all 128 bands
  // back for both banks.
  run_event_loop(f, {ClientEvent::CustomMessage{protocol::CUSTOM_EQ_CONFIG, bytes(payload(128))},
                     ClientEvent::CustomMessage{protocol::CUSTOM_SPEAKER_EQ, bytes(payload(128))},
                     stream_started(48000, 33), stream_started(48000, 32)});
  const auto expected = bank_at_cap(32, 48000.0F);
  for (const auto& bank : {f.eq(), f.speaker()}) {
    EXPECT_EQ(bank.channels, 32U);
    ASSERT_EQ(bank.filters.size(), 128U);
    EXPECT_EQ(bank.filters, expected.filters);
  }
}

}  // namespace band_cap

}  // namespace
}  // namespace morvane::app
