// The output callback over tables: sample conversions, the order of the
// four stages, a busy equaliser, the software gain, format changes and
// the channel mapping; plus the real-time path's allocations and system
// calls over many callbacks.
#include "morvane/audio/output_callback.hpp"

#include "morvane/log.hpp"
#include "morvane/protocol/clock.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

// Counts the allocations of threads that ask for it.
namespace {
thread_local bool g_count_allocations = false;
std::atomic<std::size_t> g_allocations{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Out of line, so the compiler does not pair an inlined new with free().
__attribute__((noinline)) void release_memory(void* p) noexcept { std::free(p); }
void* operator new(std::size_t size) {
  if (g_count_allocations) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { release_memory(p); }
void operator delete[](void* p) noexcept { release_memory(p); }
void operator delete(void* p, std::size_t) noexcept { release_memory(p); }
void operator delete[](void* p, std::size_t) noexcept { release_memory(p); }
#define MORVANE_COUNTS_ALLOCATIONS 1
#endif

namespace morvane::audio {
namespace {

using protocol::SampleFormat;

constexpr std::size_t kFrames = 480;

timespec ts_from_us(std::int64_t us) {
  return timespec{static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000)};
}

// A callback state over a fresh stream of `format`, no equaliser bands,
// no fade and a software mixer at 100 %.
struct Fixture {
  explicit Fixture(SampleFormat format, bool is_f32 = false, std::size_t out_channels = 0) {
    state.time_provider = std::make_shared<client::Guarded<client::TimeProvider>>();
    state.stream = std::make_shared<client::Guarded<client::Stream>>(format, is_f32);
    state.format_changed = std::make_shared<std::atomic<bool>>(false);
    state.eq = std::make_shared<client::Guarded<Equalizer>>(Equalizer::for_format(format.channels, 48000.0F));
    state.speaker_eq = std::make_shared<client::Guarded<Equalizer>>(Equalizer::for_format(format.channels, 48000.0F));
    state.fade = std::make_shared<FadeState>();
    volume = std::make_shared<SoftwareVolume>();
    state.shared_mixer = std::make_shared<Mixer>(Mixer::Software{volume});
    state.out_channels = out_channels == 0 ? format.channels : out_channels;
    state.captured_format = format;
    state.reserve_scratch(kFrames);
  }

  // Queues `frames` frames of `frame_bytes` repeated, due so that the next
  // callback (delay 0) hears them from their start (hard sync drops the
  // part that is already late).
  // Returns the chunk's start time.
  std::int64_t add_constant(const std::vector<std::uint8_t>& frame_bytes, std::size_t frames,
                            std::optional<std::int64_t> start_us = std::nullopt) {
    const SampleFormat format = state.stream->value.format();
    client::PcmChunk chunk;
    for (std::size_t i = 0; i < frames; ++i) chunk.payload.insert(chunk.payload.end(), frame_bytes.begin(), frame_bytes.end());
    // Heard at now + one buffer; a frame f is due at f + buffer_ms. Start
    // 5 ms early so the hard sync starts inside the chunk.
    const std::int64_t start = start_us ? *start_us
                                        : protocol::now_us() + static_cast<std::int64_t>(kFrames * 1'000'000 / format.rate) -
                                              1'000'000 - 5'000;
    chunk.sec = static_cast<std::int32_t>(start / 1'000'000);
    chunk.usec = static_cast<std::int32_t>(start % 1'000'000);
    chunk.format = format;
    std::lock_guard lock(state.stream->mutex);
    state.stream->value.add_chunk(std::move(chunk));
    return start;
  }

  std::vector<float> run(std::size_t frames = kFrames, std::int64_t playback_offset_us = 0) {
    std::vector<float> out(frames * state.out_channels, 123.0F);
    const std::int64_t now = protocol::now_us();
    CallbackInfo info{ts_from_us(now), ts_from_us(now + playback_offset_us)};
    write_output(state, out.data(), out.size(), info);
    return out;
  }

  OutputCallbackState state;
  std::shared_ptr<SoftwareVolume> volume;
};

std::vector<std::uint8_t> le16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)};
}
std::vector<std::uint8_t> le32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}
std::vector<std::uint8_t> lef(float f) {
  std::uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  return le32(static_cast<std::int32_t>(u));
}
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool all_equal(const std::vector<float>& v, float x) {
  return std::all_of(v.begin(), v.end(), [&](float s) { return s == x; });
}

TEST(WriteOutput, ConvertsEachSampleWidth) {
  struct Case {
    const char* name;
    std::uint16_t bits;
    bool is_f32;
    std::vector<std::uint8_t> sample;
    float expected;
  };
  const std::vector<Case> cases = {
      {"16-bit max", 16, false, le16(32767), 1.0F},
      {"16-bit min", 16, false, le16(-32768), -32768.0F / 32767.0F},
      {"16-bit half", 16, false, le16(16384), 16384.0F / 32767.0F},
      {"24-bit max", 24, false, le32(8388607), 1.0F},
      {"24-bit min", 24, false, le32(-8388608), -8388608.0F / 8388607.0F},
      {"32-bit 2^30", 32, false, le32(1 << 30), 0.5F},
      {"32-bit min", 32, false, le32(std::numeric_limits<std::int32_t>::min()), -1.0F},
      {"float", 32, true, lef(0.3125F), 0.3125F},
      {"float beyond 1", 32, true, lef(-1.75F), -1.75F},
      {"8-bit", 8, false, {0x7f}, 0.0F},
      {"25-bit", 25, false, {0x01, 0x02, 0x03}, 0.0F},
      {"31-bit", 31, false, {0x41, 0x42, 0x43}, 0.0F},
      // Wider than any sample the callback converts, and wider than its
      // scratch: taken from the stream and dropped all the same.
      {"40-bit", 40, false, std::vector<std::uint8_t>(5, 0x41), 0.0F},
      {"64-bit", 64, false, std::vector<std::uint8_t>(8, 0x41), 0.0F},
      {"64-bit float flag", 64, true, std::vector<std::uint8_t>(8, 0x41), 0.0F},
      {"1024-bit", 1024, false, std::vector<std::uint8_t>(128, 0x41), 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx({48000, c.bits, 2}, c.is_f32);
    // Unity software gain, no fade, no bands: the conversion alone shows.
    fx.add_constant(concat({c.sample, c.sample}), 4800);
    const std::vector<float> out = fx.run();
    EXPECT_TRUE(all_equal(out, c.expected)) << out.front() << " " << out.back();
    EXPECT_FALSE(fx.state.format_changed->load());
    // The stream was consumed in every case, the silent widths included.
    std::lock_guard lock(fx.state.stream->mutex);
    ASSERT_NE(fx.state.stream->value.current(), nullptr);
    EXPECT_GT(fx.state.stream->value.current()->read_pos, 0U);
  }
}

TEST(WriteOutput, UnplayableWidthsGoOnAtTheStreamsPace) {
  // The frames dropped are the ones a fill would have played: once
  // started, a 64-bit stream moves on by one buffer a callback, as a
  // 32-bit one does, on a device that hears each buffer 10 ms after the
  // one before.
  for (const std::uint16_t bits : {32, 64}) {
    SCOPED_TRACE(bits);
    Fixture fx({48000, bits, 2}, true);
    const std::size_t frame_size = fx.state.stream->value.format().frame_size();
    const std::int64_t start = fx.add_constant(std::vector<std::uint8_t>(frame_size, 0x3c), 48000);
    fx.add_constant(std::vector<std::uint8_t>(frame_size, 0x3c), 48000, start + 1'000'000);
    const auto position = [&] {
      std::lock_guard lock(fx.state.stream->mutex);
      const client::PcmChunk* current = fx.state.stream->value.current();
      return current == nullptr ? std::size_t{0} : current->read_pos / frame_size;
    };
    fx.run();
    const std::size_t started = position();
    EXPECT_GT(started, 0U);
    for (int call = 1; call < 20; ++call) fx.run(kFrames, call * 10'000);
    EXPECT_EQ(position() - started, 19U * kFrames);
    std::lock_guard lock(fx.state.stream->mutex);
    EXPECT_FALSE(fx.state.stream->value.hard_sync());
  }
}

TEST(WriteOutput, AStreamOfMoreChannelsThanTheOutputCarriesIsSilentConsumedAndBounded) {
  // A header may announce 65535 channels; the device-default fallback then
  // opens a stereo output for it.
  Fixture fx({48000, 16, 65535}, false, 2);
  // The scratch is that of the most channels played, not of the stream's.
  EXPECT_LE(fx.state.scratch.size(), kFrames * kMaxStreamChannels * 4);
  EXPECT_LE(fx.state.mapped.size(), kFrames * kMaxStreamChannels);
  // Four chunks of 40 frames (5 MB each, made before the clock is read),
  // the first due 100 ms after the first callback's playback moment.
  const SampleFormat wide{48000, 16, 65535};
  std::vector<client::PcmChunk> chunks(4);
  for (client::PcmChunk& chunk : chunks) {
    chunk.format = wide;
    chunk.payload.assign(static_cast<std::size_t>(wide.frame_size()) * 40, 0x55);
  }
  const std::int64_t start = protocol::now_us() + static_cast<std::int64_t>(kFrames * 1'000'000 / 48000) -
                             1'000'000 + 100'000;
  {
    std::lock_guard lock(fx.state.stream->mutex);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::int64_t at = start + static_cast<std::int64_t>(i) * 40 * 1'000'000 / 48000;
      chunks[i].sec = static_cast<std::int32_t>(at / 1'000'000);
      chunks[i].usec = static_cast<std::int32_t>(at % 1'000'000);
      fx.state.stream->value.add_chunk(std::move(chunks[i]));
    }
  }
  // Callbacks whose playback moments move on by 5 ms each, however fast
  // they come: the hard sync waits in silence, then starts on the first
  // chunk and reads on through the others.
  std::vector<float> out(kFrames * 2);
  bool silent = true;
  std::size_t allocations = 0;
  for (int k = 0; k < 60; ++k) {
    std::fill(out.begin(), out.end(), 123.0F);
    const std::int64_t now = protocol::now_us();
    g_count_allocations = true;
    const std::size_t before = g_allocations.load();
    write_output(fx.state, out.data(), out.size(), CallbackInfo{ts_from_us(now), ts_from_us(now + k * 5'000)});
    allocations += g_allocations.load() - before;
    g_count_allocations = false;
    silent = silent && all_equal(out, 0.0F);
  }
#ifdef MORVANE_COUNTS_ALLOCATIONS
  EXPECT_EQ(allocations, 0U);
#else
  (void)allocations;
#endif
  EXPECT_TRUE(silent);
  EXPECT_FALSE(fx.state.format_changed->load());
  // Every frame was taken: the hard sync ended by starting on a chunk
  // (releasing late ones would have kept it), and the queue is used up.
  std::lock_guard lock(fx.state.stream->mutex);
  const client::Stream& stream = fx.state.stream->value;
  EXPECT_FALSE(stream.hard_sync());
  EXPECT_EQ(stream.queued_chunks(), 0U);
  EXPECT_EQ(stream.current(), nullptr);
}

TEST(WriteOutput, FormatChangesGiveSilenceAndRaiseTheFlagOnlyForRateOrChannels) {
  struct Case {
    const char* name;
    SampleFormat now;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"rate 44100", {44100, 16, 2}, true},
      {"channels 1", {48000, 16, 1}, true},
      {"channels 6", {48000, 16, 6}, true},
      {"rate 0", {0, 16, 2}, false},
      {"channels 0", {48000, 16, 0}, false},
      {"bits 24 only", {48000, 24, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx({48000, 16, 2});
    {
      std::lock_guard lock(fx.state.stream->mutex);
      fx.state.stream->value = client::Stream(c.now, false);
    }
    if (c.now.rate != 0 && c.now.channels != 0) {
      fx.add_constant(std::vector<std::uint8_t>(c.now.frame_size(), 0x40), 48000);
    }
    for (int call = 0; call < 3; ++call) {
      const std::vector<float> out = fx.run();
      EXPECT_EQ(fx.state.format_changed->load(), c.changed);
      if (c.changed || c.now.channels == 0 || c.now.rate == 0) {
        EXPECT_TRUE(all_equal(out, 0.0F));
      } else {
        EXPECT_FALSE(all_equal(out, 0.0F));
      }
    }
    if (c.changed) {
      // No samples are taken from the stream while the format differs.
      std::lock_guard lock(fx.state.stream->mutex);
      const client::PcmChunk* current = fx.state.stream->value.current();
      EXPECT_TRUE(current == nullptr || current->read_pos == 0);
    }
  }
}

TEST(WriteOutput, SoftwareGainOnlyForTheSoftwareMixer) {
  struct Case {
    const char* name;
    int mixer;  // 0 software, 1 hardware, 3 none
    std::uint8_t percent;
    bool muted;
    float factor;
  };
  const std::vector<Case> cases = {
      {"software 100", 0, 100, false, 1.0F}, {"software 50", 0, 50, false, 0.25F},
      {"software muted", 0, 100, true, 0.0F}, {"software 150", 0, 150, false, 1.0F},
      {"software 0", 0, 0, false, 0.0F},     {"hardware 50", 1, 50, false, 1.0F},
      {"hardware muted", 1, 20, true, 1.0F}, {"none", 3, 10, true, 1.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx({48000, 32, 2}, true);
    fx.volume->percent = c.percent;
    fx.volume->muted = c.muted;
    if (c.mixer == 1) fx.state.shared_mixer = std::make_shared<Mixer>(Mixer::Hardware{fx.volume, "Master"});
    if (c.mixer == 3) fx.state.shared_mixer = std::make_shared<Mixer>(std::in_place_type<Mixer::None>);
    fx.add_constant(concat({lef(0.8F), lef(-0.4F)}), 4800);
    const std::vector<float> out = fx.run();
    for (std::size_t i = 0; i < out.size(); i += 2) {
      ASSERT_EQ(out[i], 0.8F * c.factor);
      ASSERT_EQ(out[i + 1], -0.4F * c.factor);
    }
  }
}

// An impulse-rich signal, the same for every run.
std::vector<std::uint8_t> ramp_frames(std::size_t frames) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const float l = (i % 97 == 0) ? 0.9F : 0.01F * static_cast<float>(i % 13);
    const float r = -l * 0.5F;
    auto a = lef(l);
    auto b = lef(r);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

protocol::EqConfig eq_config(float freq, float gain) {
  protocol::EqConfig config;
  config.enabled = true;
  protocol::EqBand band;
  band.freq = freq;
  band.gain = gain;
  band.q = 0.7F;
  band.type = protocol::EqBandType::LowShelf;
  config.bands.push_back(band);
  return config;
}

TEST(WriteOutput, StagesRunAsEqualiserSpeakerCorrectionFadeGain) {
  Fixture fx({48000, 32, 2}, true);
  update_equalizer(fx.state.eq->value, eq_config(300.0F, 9.0F));
  update_equalizer(fx.state.speaker_eq->value, eq_config(2000.0F, -6.0F));
  arm_fade_out(*fx.state.fade, 480);
  fx.volume->percent = 70;
  {
    client::PcmChunk chunk;
    chunk.payload = ramp_frames(48000);
    const std::int64_t start = protocol::now_us() + 10'000 - 1'000'000;
    chunk.sec = static_cast<std::int32_t>(start / 1'000'000);
    chunk.usec = static_cast<std::int32_t>(start % 1'000'000);
    chunk.format = fx.state.stream->value.format();
    std::lock_guard lock(fx.state.stream->mutex);
    fx.state.stream->value.add_chunk(std::move(chunk));
  }
  const std::vector<float> out = fx.run();
  // The stream's bytes of this callback are still in the scratch buffer.
  std::vector<float> input(out.size());
  ASSERT_TRUE(convert_samples(fx.state.scratch.data(), 32, true, input.data(), input.size()));

  // The same stages applied by hand, in every order that differs.
  auto apply = [&](const std::vector<int>& order) {
    std::vector<float> s = input;
    Equalizer eq = Equalizer::for_format(2, 48000.0F);
    update_equalizer(eq, eq_config(300.0F, 9.0F));
    Equalizer speaker = Equalizer::for_format(2, 48000.0F);
    update_equalizer(speaker, eq_config(2000.0F, -6.0F));
    FadeState fade;
    arm_fade_out(fade, 480);
    const Mixer mixer(Mixer::Software{fx.volume});
    for (const int stage : order) {
      if (stage == 0) process_equalizer(eq, s.data(), s.size());
      if (stage == 1) process_equalizer(speaker, s.data(), s.size());
      if (stage == 2) apply_fade(fade, s.data(), s.size(), 2);
      if (stage == 3) mixer.apply_software_gain(s.data(), s.size());
    }
    return s;
  };
  // The input frames must line up for the comparison to mean anything.
  ASSERT_FALSE(all_equal(input, 0.0F));
  EXPECT_EQ(out, apply({0, 1, 2, 3}));
  EXPECT_NE(out, apply({2, 0, 1, 3}));  // fade before the equalisers
  EXPECT_NE(out, apply({0, 2, 1, 3}));  // fade between them
}

TEST(WriteOutput, ABusyEqualiserIsSkippedForOneBuffer) {
  for (const bool speaker : {false, true}) {
    SCOPED_TRACE(speaker ? "speaker_eq" : "eq");
    Fixture fx({48000, 32, 2}, true);
    SharedEqualizer& bank = speaker ? fx.state.speaker_eq : fx.state.eq;
    update_equalizer(bank->value, eq_config(500.0F, 12.0F));
    fx.add_constant(concat({lef(0.1F), lef(0.1F)}), 48000);
    std::vector<float> held;
    {
      // The client-event loop holds the bank's lock on another thread.
      std::promise<void> locked;
      std::promise<void> release;
      std::thread holder([&] {
        std::lock_guard lock(bank->mutex);
        locked.set_value();
        release.get_future().wait();
      });
      locked.get_future().wait();
      held = fx.run();
      release.set_value();
      holder.join();
    }
    EXPECT_TRUE(all_equal(held, 0.1F)) << "a held bank must be skipped, got " << held.front();
    const std::vector<float> next = fx.run();
    EXPECT_FALSE(all_equal(next, 0.1F)) << "the free bank runs again";
  }
}

TEST(WriteOutput, MapsChannelsWhenTheDeviceHasOtherCounts) {
  struct Case {
    const char* name;
    std::uint16_t in;
    std::size_t out;
    std::vector<float> expected_frame;
  };
  const std::vector<Case> cases = {
      {"mono to stereo", 1, 2, {0.5F, 0.5F}},
      {"mono to 4", 1, 4, {0.5F, 0.5F, 0.5F, 0.5F}},
      {"stereo to mono", 2, 1, {0.5F}},
      {"stereo to 4", 2, 4, {0.5F, -0.25F, 0.0F, 0.0F}},
      {"3 to stereo", 3, 2, {0.5F, -0.25F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx({48000, 32, c.in}, true, c.out);
    std::vector<std::uint8_t> frame;
    const float values[] = {0.5F, -0.25F, 0.125F};
    for (std::uint16_t ch = 0; ch < c.in; ++ch) {
      auto b = lef(values[ch]);
      frame.insert(frame.end(), b.begin(), b.end());
    }
    fx.add_constant(frame, 4800);
    const std::vector<float> out = fx.run();
    ASSERT_EQ(out.size(), kFrames * c.out);
    for (std::size_t f = 0; f < kFrames; ++f) {
      for (std::size_t ch = 0; ch < c.out; ++ch) ASSERT_EQ(out[f * c.out + ch], c.expected_frame[ch]) << f;
    }
    // The stream gave exactly one buffer of frames.
    std::lock_guard lock(fx.state.stream->mutex);
    EXPECT_FALSE(fx.state.format_changed->load());
  }
}

TEST(WriteOutput, ChannelMapOfOneFrame) {
  const float in[] = {1.0F, 2.0F, 3.0F};
  struct Case {
    std::size_t in_ch;
    std::size_t out_ch;
    std::vector<float> out;
  };
  for (const Case& c : {Case{1, 3, {1, 1, 1}}, Case{3, 2, {1, 2}}, Case{2, 3, {1, 2, 0}}, Case{3, 3, {1, 2, 3}}}) {
    std::vector<float> out(c.out_ch, 9.0F);
    map_channels(in, c.in_ch, out.data(), c.out_ch, 1);
    EXPECT_EQ(out, c.out);
  }
}

TEST(DelayUs, WholeMicrosecondsNeverNegative) {
  struct Case {
    timespec from;
    timespec to;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {{10, 0}, {10, 999}, 0},
      {{10, 0}, {10, 1000}, 1},
      {{10, 999'999'999}, {11, 1}, 0},
      {{10, 500'000'000}, {12, 250'000'000}, 1'750'000},
      {{12, 0}, {10, 0}, 0},
      {{10, 5000}, {10, 4000}, 0},
      {{0, 0}, {std::numeric_limits<time_t>::max(), 0}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(delay_us_between(c.from, c.to), c.expected) << c.from.tv_sec << " " << c.to.tv_sec;
}

TEST(WriteOutput, APlaybackInstantBeforeTheCallbackCountsAsNoDelay) {
  // A chunk due exactly at now + one buffer is heard from its first frame
  // when the playback instant lies before the callback instant, and not
  // yet when it lies 200 ms after it. The buffer is 100 ms long and the
  // chunk starts 50 ms into it, so that a test thread preempted between
  // reading the clock and the callback still sees the chunk start inside
  // the buffer.
  constexpr std::size_t kLongFrames = 4800;
  for (const std::int64_t offset_us : {-500'000L, 200'000L}) {
    Fixture fx({48000, 32, 2}, true);
    fx.state.reserve_scratch(kLongFrames);
    client::PcmChunk chunk;
    const std::vector<std::uint8_t> frame = concat({lef(0.5F), lef(0.5F)});
    chunk.payload.reserve(frame.size() * 48000);
    for (int i = 0; i < 48000; ++i) chunk.payload.insert(chunk.payload.end(), frame.begin(), frame.end());
    chunk.format = {48000, 32, 2};
    const std::int64_t start = protocol::now_us() + 100'000 - 1'000'000 + 50'000;  // 50 ms into the buffer
    chunk.sec = static_cast<std::int32_t>(start / 1'000'000);
    chunk.usec = static_cast<std::int32_t>(start % 1'000'000);
    {
      std::lock_guard lock(fx.state.stream->mutex);
      fx.state.stream->value.add_chunk(std::move(chunk));
    }
    const std::vector<float> out = fx.run(kLongFrames, offset_us);
    if (offset_us < 0) {
      // Silence for at most the first 50 ms (2400 frames; less by the time
      // this call took to come), then the chunk.
      const auto first = static_cast<std::size_t>(std::find(out.begin(), out.end(), 0.5F) - out.begin()) / 2;
      EXPECT_EQ(out[0], 0.0F);
      EXPECT_GT(first, 0U);
      EXPECT_LE(first, 2401U);
      EXPECT_EQ(out.back(), 0.5F);
    } else {
      // 200 ms later the chunk would be late: the hard sync starts inside it.
      EXPECT_EQ(out[0], 0.5F);
    }
  }
}

// Seccomp trap counting every system call of one thread.
std::atomic<int> g_syscalls{0};
void on_sigsys(int, siginfo_t* info, void* context) {
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  // Make the trapped call fail with ENOSYS instead of running it.
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#endif
  (void)info;
}

TEST(WriteOutput, SteadyStateMakesNoAllocationAndNoSystemCall) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the system-call trap is written for x86-64";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes make system calls of their own on the trapped
  // thread (and retry them when refused): the count is only meaningful in
  // an uninstrumented build.
  GTEST_SKIP() << "the sanitizer runtimes make system calls of their own";
#endif
  Fixture fx({48000, 16, 2});
  update_equalizer(fx.state.eq->value, eq_config(300.0F, 9.0F));
  update_equalizer(fx.state.speaker_eq->value, eq_config(2000.0F, -6.0F));
  fx.volume->percent = 60;
  // 20 s of audio, then 1000 callbacks (10 s): no hard sync after the first.
  const std::int64_t first = fx.add_constant(concat({le16(1000), le16(-1000)}), 48000);
  for (int i = 1; i < 12; ++i) fx.add_constant(concat({le16(1000), le16(-1000)}), 48000, first + i * 1'000'000);
  std::vector<float> out(kFrames * 2);
  // Callback k is heard at base + k × 10 ms, as on a device consuming in
  // real time, however fast this loop runs.
  timespec base{};
  clock_gettime(CLOCK_MONOTONIC, &base);
  auto heard_at = [&](int k) {
    std::int64_t ns = base.tv_nsec + static_cast<std::int64_t>(k) * 10'000'000;
    return timespec{base.tv_sec + static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  };
  {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    write_output(fx.state, out.data(), out.size(), CallbackInfo{now, heard_at(0)});  // may log its hard sync
  }

  std::size_t allocations = 0;
  int syscalls = -1;
  // The process's log state exists before the measured thread first logs.
  (void)log::filter();
  std::thread rt([&] {
    // This thread's malloc arena exists before the trap is installed.
    std::free(std::malloc(64));
    struct sigaction sa {};
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &sa, nullptr);
    // Trap everything except what leaving the trap and the thread needs.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_munmap, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      return;
    }
    g_count_allocations = true;
    const std::size_t before = g_allocations.load();
    g_syscalls = 0;
    for (int k = 1; k <= 1000; ++k) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);  // the vDSO: no system call
      write_output(fx.state, out.data(), out.size(), CallbackInfo{now, heard_at(k)});
    }
    syscalls = g_syscalls.load();
    allocations = g_allocations.load() - before;
    g_count_allocations = false;
  });
  rt.join();
  ASSERT_GE(syscalls, 0) << "seccomp filter could not be installed";
  EXPECT_EQ(syscalls, 0);
#ifdef MORVANE_COUNTS_ALLOCATIONS
  EXPECT_EQ(allocations, 0U);
#endif
  EXPECT_FALSE(all_equal(out, 0.0F));
  std::lock_guard lock(fx.state.stream->mutex);
  EXPECT_FALSE(fx.state.stream->value.hard_sync());
}

}  // namespace
}  // namespace morvane::audio
