// The equaliser filter bank: band rules, coefficients against the cookbook
// in double precision, and the output against sox's own biquad filters.
#include "morvane/audio/eq.hpp"

#include "morvane/audio/denormals.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

using morvane::audio::BandFilter;
using morvane::audio::Equalizer;
using morvane::protocol::EqBand;
using morvane::protocol::EqBandType;
using morvane::protocol::EqConfig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Deterministic white noise in [-amplitude, amplitude).
std::vector<float> noise(std::size_t n, float amplitude, std::uint64_t seed = 0x9E3779B97F4A7C15ULL) {
  std::vector<float> out(n);
  std::uint64_t x = seed;
  for (float& s : out) {
    x ^= x << 13U;
    x ^= x >> 7U;
    x ^= x << 17U;
    // The top 53 bits become a double u in [0, 1), and 2u - 1 maps it to [-1, 1) before scaling by
    // amplitude.
    const double u = static_cast<double>(x >> 11U) / static_cast<double>(1ULL << 53U);
    s = static_cast<float>((2.0 * u - 1.0) * amplitude);
  }
  return out;
}

// Builds a bank for the given channel count and rate, then applies one configuration through
// `update_equalizer`, the same path a live update takes.
Equalizer configured(std::size_t channels, float rate, bool enabled, std::vector<EqBand> bands) {
  Equalizer eq = Equalizer::for_format(channels, rate);
  EqConfig config;
  config.enabled = enabled;
  config.bands = std::move(bands);
  morvane::audio::update_equalizer(eq, config);
  return eq;
}

// ---- which bands become filters ------------------------------------------

struct BandRuleCase {
  const char* name;
  // The rate is handed to `for_format`; with a rate of 0, a negative rate or NaN, the cases expect
  // no filters at all.
  float rate;
  bool enabled;
  std::vector<EqBand> bands;
  std::size_t built;   // bands that yield filters
  bool unchanged;      // the bank passes a noise buffer unchanged
};

// An invalid band, with a bad frequency, rate, gain or Q, is dropped on its own while valid bands
// beside it are kept. A disabled bank still builds its filters but must pass audio unchanged.
TEST(EqualizerBands, InvalidBandRulesAndDisabledBank) {
  const EqBand peak{1000.0F, 6.0F, 1.0F, EqBandType::Peaking};
  const std::vector<BandRuleCase> cases = {
      {"enabled with no bands", 48000.0F, true, {}, 0, true},
      {"disabled bank keeps its filters idle", 48000.0F, false, {peak}, 1, true},
      {"one valid band", 48000.0F, true, {peak}, 1, false},
      {"freq at half the rate", 48000.0F, true, {{24000.0F, 6.0F, 1.0F, EqBandType::Peaking}}, 0, true},
      {"freq just below half the rate", 48000.0F, true, {{23999.0F, 6.0F, 1.0F, EqBandType::Peaking}}, 1, false},
      {"freq above half the rate", 48000.0F, true, {{30000.0F, 6.0F, 1.0F, EqBandType::LowPass}}, 0, true},
      {"freq 0", 48000.0F, true, {{0.0F, 6.0F, 1.0F, EqBandType::Peaking}}, 0, true},
      {"freq negative", 48000.0F, true, {{-100.0F, 6.0F, 1.0F, EqBandType::HighShelf}}, 0, true},
      {"freq NaN", 48000.0F, true, {{kNaN, 6.0F, 1.0F, EqBandType::Peaking}}, 0, true},
      {"freq infinite", 48000.0F, true, {{kInf, 6.0F, 1.0F, EqBandType::Peaking}}, 0, true},
      {"invalid band among valid ones", 48000.0F, true,
       {peak, {0.0F, 3.0F, 1.0F, EqBandType::LowShelf}, {200.0F, 3.0F, 1.0F, EqBandType::LowShelf}}, 2, false},
      {"rate 0", 0.0F, true, {peak}, 0, true},
      {"rate negative", -48000.0F, true, {peak}, 0, true},
      {"rate NaN", kNaN, true, {peak}, 0, true},
      {"gain +infinity", 48000.0F, true, {{1000.0F, kInf, 1.0F, EqBandType::Peaking}}, 0, true},
      {"gain -infinity on a peaking band", 48000.0F, true, {{1000.0F, -kInf, 1.0F, EqBandType::Peaking}}, 0, true},
      // A = 0 gives a finite all-zero numerator: a valid (muting) shelf.
      {"gain -infinity on a low shelf", 48000.0F, true, {{1000.0F, -kInf, 1.0F, EqBandType::LowShelf}}, 1, false},
      {"gain NaN", 48000.0F, true, {{1000.0F, kNaN, 1.0F, EqBandType::HighShelf}}, 0, true},
      {"tiny Q", 48000.0F, true, {{1000.0F, 6.0F, 1e-45F, EqBandType::Peaking}}, 0, true},
      {"pass filter ignores an infinite gain", 48000.0F, true, {{1000.0F, kInf, 1.0F, EqBandType::LowPass}}, 1,
       false},
  };
  // 256 stereo frames of noise at 0.25.
  const std::vector<float> input = noise(2 * 256, 0.25F);
  for (const BandRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Equalizer eq = configured(2, c.rate, c.enabled, c.bands);
    EXPECT_EQ(eq.enabled, c.enabled);
    ASSERT_EQ(eq.filters.size(), c.built);
    // Each band built holds exactly one filter per channel.
    for (const auto& band : eq.filters) EXPECT_EQ(band.size(), 2U);
    std::vector<float> out = input;
    morvane::audio::process_equalizer(eq, out.data(), out.size());
    // The buffer changes exactly when at least one filter is built and the bank is enabled.
    EXPECT_EQ(out == input, c.unchanged);
    // Even the -inf low shelf, which mutes, must produce finite samples.
    for (const float s : out) ASSERT_TRUE(std::isfinite(s));
  }
}

// Bands spread over the spectrum, all of them valid at 48 kHz.
std::vector<EqBand> spread_bands(std::size_t n) {
  std::vector<EqBand> bands;
  for (std::size_t i = 0; i < n; ++i) {
    // Frequencies run 20 · 1000^(i/128): i = 0 gives 20 Hz and i = 127 gives about 19.6 kHz, below
    // 24 kHz. Past 128 bands the pattern repeats.
    const float freq = 20.0F * std::pow(1000.0F, static_cast<float>(i % 128) / 128.0F);  // 20 Hz .. 20 kHz
    // Gains alternate between +3 dB and -3 dB, and Q is 2, so every band changes the signal.
    bands.push_back({freq, (i % 2 == 0) ? 3.0F : -3.0F, 2.0F, EqBandType::Peaking});
  }
  return bands;
}

// Whatever the configuration and the stream's channel count, a bank holds
// at most kMaxEqBands bands of filters for a channel count the output can
// open; beyond that it stays empty (the stream plays silence anyway).
TEST(EqualizerBands, ABankIsBoundedByTheBandCapAndThePlayableChannels) {
  // Pins the two limits that the table's expected counts are written against.
  ASSERT_EQ(morvane::protocol::kMaxEqBands, 128U);
  ASSERT_EQ(morvane::audio::kMaxOutputChannels, 32U);
  struct Case {
    std::size_t channels;
    std::size_t bands_given;
    std::size_t bands_built;
  };
  // 129 and 1000 bands are cut to the first 128. Zero channels, or any count above 32, builds no
  // filters, while `enabled` and `channels` still follow the configuration.
  const std::vector<Case> cases = {
      {1, 128, 128},   {2, 128, 128},  {8, 128, 128}, {32, 128, 128}, {2, 129, 128},
      {32, 1000, 128}, {0, 128, 0},    {33, 1, 0},    {33, 128, 0},   {64, 128, 0},
      {65535, 128, 0}, {65535, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.bands_given << " bands");
    const std::vector<EqBand> bands = spread_bands(c.bands_given);
    Equalizer eq = configured(c.channels, 48000.0F, true, bands);
    EXPECT_TRUE(eq.enabled);
    EXPECT_EQ(eq.channels, c.channels);
    ASSERT_EQ(eq.filters.size(), c.bands_built);
    std::size_t filters = 0;
    for (const auto& band : eq.filters) {
      ASSERT_EQ(band.size(), c.channels);
      filters += band.size();
    }
    // With the caps reached this is 128 × 32 filters, so `BandFilter` must be at most 28 bytes for
    // the bank to stay within 114688 bytes.
    EXPECT_LE(filters * sizeof(BandFilter), 128U * 32U * 28U);
    // The bands kept are the first ones, in order.
    for (std::size_t i = 0; i < c.bands_built; ++i) {
      // No audio has run yet, so channel 0's filter must equal a freshly computed
      // `band_coefficients` result for the same band, including zero states.
      const auto expected = morvane::audio::band_coefficients(bands[i], 48000.0F);
      ASSERT_TRUE(expected);
      ASSERT_EQ(eq.filters[i][0], *expected) << i;
    }
    // Either way the bank runs over a buffer of its format (an empty bank
    // leaves it as it is).
    if (c.channels != 0 && c.channels <= 64) {
      const std::vector<float> input = noise(c.channels * 16, 0.25F);
      std::vector<float> out = input;
      morvane::audio::process_equalizer(eq, out.data(), out.size());
      EXPECT_EQ(out == input, c.bands_built == 0);
    }
  }
}

// A bank re-targeted to a stream of 65535 channels and given a configuration
// at the cap allocates no filters; back at two channels it is whole again.
TEST(EqualizerBands, ARetargetBeyondThePlayableChannelsLeavesTheBankEmpty) {
  EqConfig config;
  config.enabled = true;
  config.bands = spread_bands(morvane::protocol::kMaxEqBands);
  Equalizer eq = configured(2, 48000.0F, true, config.bands);
  ASSERT_EQ(eq.filters.size(), 128U);
  // `retarget` switches the bank to 65535 channels; the later test shows it also clears the
  // filters and disables the bank.
  eq.retarget(65535, 48000.0F);
  morvane::audio::update_equalizer(eq, config);
  EXPECT_TRUE(eq.enabled);
  EXPECT_TRUE(eq.filters.empty());
  // With that channel count, `make_band_filters` refuses even a single valid band.
  EXPECT_FALSE(morvane::audio::make_band_filters(eq, config.bands[0]));
  eq.retarget(2, 48000.0F);
  // Retargeting back and updating again rebuilds all 128 bands, so the refusal did not stick.
  morvane::audio::update_equalizer(eq, config);
  ASSERT_EQ(eq.filters.size(), 128U);
  EXPECT_EQ(eq.filters[0].size(), 2U);
}

TEST(EqualizerBands, DefaultQForZeroNegativeAndNaN) {
  // 0.70710677 is the float nearest 1/√2; Q values of 0, negative, NaN or -inf must produce
  // exactly these coefficients.
  const auto reference = morvane::audio::band_coefficients({1000.0F, 3.0F, 0.70710677F, EqBandType::Peaking}, 48000.0F);
  ASSERT_TRUE(reference);
  for (const float q : {0.0F, -1.0F, kNaN, -kInf}) {
    SCOPED_TRACE(q);
    const auto f = morvane::audio::band_coefficients({1000.0F, 3.0F, q, EqBandType::Peaking}, 48000.0F);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, *reference);
  }
}

// For low-pass and high-pass bands the gain does not enter the coefficients, so 0 dB and 12 dB
// give identical filters.
TEST(EqualizerBands, PassFiltersIgnoreGain) {
  for (const EqBandType type : {EqBandType::LowPass, EqBandType::HighPass}) {
    const auto flat = morvane::audio::band_coefficients({2000.0F, 0.0F, 0.9F, type}, 44100.0F);
    const auto gained = morvane::audio::band_coefficients({2000.0F, 12.0F, 0.9F, type}, 44100.0F);
    ASSERT_TRUE(flat && gained);
    EXPECT_EQ(*flat, *gained);
  }
}

// At 0 dB the peaking numerator equals its denominator, so only float rounding, bounded here at
// 1e-6, may move a sample.
TEST(EqualizerBands, PeakingWithZeroGainPassesTheSignal) {
  Equalizer eq = configured(2, 48000.0F, true, {{1000.0F, 0.0F, 2.0F, EqBandType::Peaking}});
  ASSERT_EQ(eq.filters.size(), 1U);
  const std::vector<float> input = noise(2 * 4800, 0.5F);
  std::vector<float> out = input;
  morvane::audio::process_equalizer(eq, out.data(), out.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], input[i], 1e-6F) << i;
}

// `update_equalizer` replaces the filters with zero states and keeps the channel count and rate.
// `retarget` changes the format, clears the filters and disables the bank until the next update.
TEST(EqualizerBands, UpdateRestartsStatesAndKeepsFormat) {
  Equalizer eq = configured(3, 44100.0F, true, {{500.0F, 6.0F, 1.0F, EqBandType::Peaking}});
  std::vector<float> buffer = noise(3 * 64, 0.3F);
  morvane::audio::process_equalizer(eq, buffer.data(), buffer.size());
  // Running audio first leaves a nonzero state, so the reset checked below can actually be
  // observed.
  ASSERT_NE(eq.filters[0][0].s1, 0.0F);
  EqConfig config;
  config.enabled = true;
  config.bands = {{500.0F, 6.0F, 1.0F, EqBandType::Peaking}, {8000.0F, -3.0F, 0.7F, EqBandType::HighShelf}};
  morvane::audio::update_equalizer(eq, config);
  EXPECT_EQ(eq.channels, 3U);
  EXPECT_EQ(eq.sample_rate, 44100.0F);
  ASSERT_EQ(eq.filters.size(), 2U);
  for (const auto& band : eq.filters) {
    ASSERT_EQ(band.size(), 3U);
    for (const BandFilter& f : band) {
      EXPECT_EQ(f.s1, 0.0F);
      EXPECT_EQ(f.s2, 0.0F);
    }
  }
  eq.retarget(1, 96000.0F);
  EXPECT_TRUE(eq.filters.empty());
  EXPECT_FALSE(eq.enabled);
  EXPECT_EQ(eq.channels, 1U);
  EXPECT_EQ(eq.sample_rate, 96000.0F);
  morvane::audio::update_equalizer(eq, config);
  ASSERT_EQ(eq.filters.size(), 2U);
  EXPECT_EQ(eq.filters[0].size(), 1U);
}

// Seven samples at two channels make three frames and one leftover sample. The three frames are
// filtered, so a constant 1.0 changes under a 100 Hz high pass, but the leftover sample is left as
// it was.
TEST(EqualizerProcess, OnlyWholeFramesAreFiltered) {
  Equalizer eq = configured(2, 48000.0F, true, {{100.0F, 0.0F, 0.7F, EqBandType::HighPass}});
  std::vector<float> seven = {1.0F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F};
  morvane::audio::process_equalizer(eq, seven.data(), seven.size());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(seven[i], 1.0F) << i;
  EXPECT_EQ(seven[6], 1.0F);

  Equalizer fresh = configured(2, 48000.0F, true, {{100.0F, 0.0F, 0.7F, EqBandType::HighPass}});
  float one = 1.0F;
  // A one-sample stereo buffer holds no whole frame, so neither channel's state moves and both
  // stay equal and zero.
  morvane::audio::process_equalizer(fresh, &one, 1);
  EXPECT_EQ(one, 1.0F);
  EXPECT_EQ(fresh.filters[0][0], fresh.filters[0][1]);
  EXPECT_EQ(fresh.filters[0][0].s1, 0.0F);
}

// Interleaved stereo through a two-band bank must equal each channel run alone through the first
// band and then the second, bit for bit. So bands run in series per channel and channels never
// mix.
TEST(EqualizerProcess, ChannelsAreIndependentAndBandsInSeries) {
  const std::vector<EqBand> bands = {{300.0F, 5.0F, 0.8F, EqBandType::LowShelf},
                                     {3000.0F, -4.0F, 2.0F, EqBandType::Peaking}};
  Equalizer stereo = configured(2, 48000.0F, true, bands);
  const std::vector<float> left = noise(1000, 0.3F, 1);
  const std::vector<float> right = noise(1000, 0.3F, 2);
  std::vector<float> interleaved(2000);
  for (std::size_t i = 0; i < 1000; ++i) {
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = right[i];
  }
  morvane::audio::process_equalizer(stereo, interleaved.data(), interleaved.size());

  // Each channel alone through two mono banks of one band each, in order.
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<float> mono = ch == 0 ? left : right;
    Equalizer first = configured(1, 48000.0F, true, {bands[0]});
    Equalizer second = configured(1, 48000.0F, true, {bands[1]});
    morvane::audio::process_equalizer(first, mono.data(), mono.size());
    morvane::audio::process_equalizer(second, mono.data(), mono.size());
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(interleaved[2 * i + ch], mono[i]) << ch << " " << i;
  }
}

// The bank against the recurrence written out frame by frame (each frame,
// each band in order, each channel), for one to nine and 32 channels, mixed
// band types, two buffers in a row so that the states carry over, and (with
// more than one channel) a trailing sample that is no whole frame: bit for
// bit the same samples and states.
TEST(EqualizerProcess, MatchesTheFrameByFrameRecurrenceBitForBit) {
  const std::vector<EqBand> bands = {{80.0F, 6.0F, 0.7F, EqBandType::LowShelf},
                                     {1000.0F, -5.0F, 1.4F, EqBandType::Peaking},
                                     {9000.0F, 3.0F, 0.9F, EqBandType::HighShelf},
                                     {15000.0F, 0.0F, 0.0F, EqBandType::LowPass}};
  for (std::size_t channels : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 32U}) {
    Equalizer bank = configured(channels, 44100.0F, true, bands);
    // The copy starts with the same coefficients and zero states and is driven by the hand-written
    // recurrence below.
    Equalizer reference = bank;
    for (std::uint64_t seed : {3U, 4U}) {
      // channels × 700 + 1 samples leave one sample beyond the last whole frame when there are
      // several channels; with one channel that sample is just a 701st frame.
      std::vector<float> ours = noise(channels * 700 + 1, 0.9F, seed);
      std::vector<float> expected = ours;
      morvane::audio::process_equalizer(bank, ours.data(), ours.size());
      for (std::size_t f = 0; f < ours.size() / channels; ++f) {
        for (auto& band : reference.filters) {
          for (std::size_t k = 0; k < channels; ++k) {
            BandFilter& s = band[k];
            const float x = expected[f * channels + k];
            // Transposed direct form II: y = s1 + b0·x, s1' = (s2 + b1·x) − a1·y, s2' = b2·x −
            // a2·y. Float addition is not associative, so this grouping is the one the bank must
            // use to match bit for bit.
            const float y = s.s1 + s.b0 * x;
            expected[f * channels + k] = y;
            s.s1 = (s.s2 + s.b1 * x) - s.a1 * y;
            s.s2 = s.b2 * x - s.a2 * y;
          }
        }
      }
      // `memcmp` compares raw bytes, so a difference in NaN payload or in the sign of a zero also
      // fails.
      ASSERT_EQ(0, std::memcmp(ours.data(), expected.data(), ours.size() * sizeof(float))) << channels << " " << seed;
      // The states must match too, because the second seed's buffer continues from them.
      for (std::size_t b = 0; b < bank.filters.size(); ++b) {
        for (std::size_t k = 0; k < channels; ++k) {
          EXPECT_EQ(0, std::memcmp(&bank.filters[b][k], &reference.filters[b][k], sizeof(BandFilter)))
              << channels << " " << b << " " << k;
        }
      }
    }
  }
}

// Silence between sounds, as a player idles: buffers of silence, an
// impulse (and a negative zero) in one of them, silence long enough for the
// ringing to decay to zero with denormals flushed, then noise. Every
// buffer and every state matches the recurrence run on all of them, so a
// bank skipping the work on silence skips it only where the result is the same.
TEST(EqualizerProcess, SilenceBetweenSoundsMatchesTheRecurrenceBitForBit) {
  // Set on this thread before any processing, so the bank and the hand-written recurrence run
  // under the same floating-point mode.
  morvane::audio::set_denormals_to_zero();
  const std::vector<EqBand> bands = {{31.25F, 6.0F, 1.0F, EqBandType::Peaking},
                                     {1000.0F, -5.0F, 1.4F, EqBandType::Peaking},
                                     {9000.0F, 3.0F, 0.9F, EqBandType::HighShelf}};
  Equalizer bank = configured(2, 48000.0F, true, bands);
  Equalizer reference = bank;
  constexpr std::size_t kBuffer = 960;  // 480 stereo frames
  std::size_t rest_buffers = 0;         // buffers that began with the bank at rest
  // Buffers 0 to 2 are silence from rest. Buffer 3 carries an impulse at frame 5, with 1.0 on the
  // left and -0.0 on the right. Buffer 4 opens with -0.0 on the left. Silence then runs until
  // buffer 1099, and noise follows from 1100 to 1199.
  for (int b = 0; b < 1200; ++b) {
    std::vector<float> ours(kBuffer, 0.0F);
    if (b == 3) {
      ours[10] = 1.0F;
      ours[11] = -0.0F;
    }
    if (b == 4) ours[0] = -0.0F;
    if (b >= 1100) ours = noise(kBuffer, 0.5F, static_cast<std::uint64_t>(b));
    std::vector<float> expected = ours;
    // A state of -0.0 compares equal to 0.0, so it also counts as at rest.
    bool at_rest = true;
    for (const auto& band : bank.filters) {
      for (const BandFilter& f : band) at_rest = at_rest && f.s1 == 0.0F && f.s2 == 0.0F;
    }
    rest_buffers += at_rest ? 1 : 0;
    morvane::audio::process_equalizer(bank, ours.data(), ours.size());
    for (std::size_t f = 0; f < kBuffer / 2; ++f) {
      for (auto& band : reference.filters) {
        for (std::size_t k = 0; k < 2; ++k) {
          BandFilter& s = band[k];
          const float x = expected[f * 2 + k];
          const float y = s.s1 + s.b0 * x;
          expected[f * 2 + k] = y;
          s.s1 = (s.s2 + s.b1 * x) - s.a1 * y;
          s.s2 = s.b2 * x - s.a2 * y;
        }
      }
    }
    ASSERT_EQ(0, std::memcmp(ours.data(), expected.data(), kBuffer * sizeof(float))) << "buffer " << b;
    for (std::size_t i = 0; i < bank.filters.size(); ++i) {
      for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(0, std::memcmp(&bank.filters[i][k], &reference.filters[i][k], sizeof(BandFilter)))
            << "buffer " << b << " band " << i << " channel " << k;
      }
    }
  }
  // The ringing ended within the silence: the case where work can be skipped occurred.
  EXPECT_GT(rest_buffers, 4U + 100U);
}

// A bad sample on one channel (a float stream carries whatever the server
// sent) spoils that channel for the rest of its buffer only: from the next
// buffer on, its filters run as if freshly built, and the other channel never
// notices.
TEST(EqualizerProcess, NonFiniteSampleSpoilsOnlyItsBuffer) {
  struct Case {
    const char* what;
    float bad;
  };
  const std::vector<Case> cases = {
      {"NaN", kNaN},
      {"+infinity", kInf},
      {"-infinity", -kInf},
      {"finite but overflowing the boost", 3.0e38F},
  };
  // +12 dB and +6 dB boosts, so 3e38 overflows to infinity inside the filter even though the input
  // sample is finite.
  const std::vector<EqBand> bands = {{1000.0F, 12.0F, 1.0F, EqBandType::Peaking},
                                     {150.0F, 6.0F, 0.7F, EqBandType::LowShelf}};
  const std::vector<float> first = noise(2 * 480, 0.25F, 3);
  const std::vector<float> second = noise(2 * 480, 0.25F, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Equalizer eq = configured(2, 48000.0F, true, bands);
    std::vector<float> spoiled = first;
    // Interleaved index 200 is frame 100 of channel 0.
    spoiled[2 * 100] = c.bad;  // channel 0, frame 100
    morvane::audio::process_equalizer(eq, spoiled.data(), spoiled.size());
    // The last frame of channel 0 is still non-finite, which shows the bad value stayed in that
    // channel's state until the end of the buffer.
    EXPECT_FALSE(std::isfinite(spoiled[2 * 479])) << "the bad sample did reach the filter state";

    // Channel 1 as if channel 0 had been clean; channel 0 as from a new bank.
    Equalizer clean = configured(2, 48000.0F, true, bands);
    std::vector<float> unspoiled = first;
    unspoiled[2 * 100] = 0.0F;
    morvane::audio::process_equalizer(clean, unspoiled.data(), unspoiled.size());
    std::vector<float> expected_right = second;
    morvane::audio::process_equalizer(clean, expected_right.data(), expected_right.size());
    // Channel 0 is expected to restart from zero states, as a newly built bank would over the
    // second buffer.
    Equalizer fresh = configured(2, 48000.0F, true, bands);
    std::vector<float> expected_left = second;
    morvane::audio::process_equalizer(fresh, expected_left.data(), expected_left.size());

    std::vector<float> next = second;
    // The spoiled bank itself runs the second buffer; its left and right channels must match the
    // two references sample for sample.
    morvane::audio::process_equalizer(eq, next.data(), next.size());
    for (std::size_t f = 0; f < 480; ++f) {
      ASSERT_EQ(next[2 * f], expected_left[2 * f]) << "frame " << f;
      ASSERT_EQ(next[2 * f + 1], expected_right[2 * f + 1]) << "frame " << f;
    }
  }
}

// ---- coefficients against the cookbook in double precision ---------------

struct Coefficients {
  double b0, b1, b2, a1, a2;
};

// Computes the same filter in double precision: w0 = 2π·freq/rate, alpha = sin w0 / (2Q) and A =
// 10^(gain/40). For example, 6 dB gives A ≈ 1.4125, and the shelves also use √A.
Coefficients cookbook_double(EqBandType type, double freq, double gain, double q, double rate) {
  const double w0 = 2.0 * std::numbers::pi * freq / rate;
  const double cs = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a = std::pow(10.0, gain / 40.0);
  const double sa = std::sqrt(a);
  double b0 = 0, b1 = 0, b2 = 0, a0 = 0, a1 = 0, a2 = 0;
  switch (type) {
    case EqBandType::LowPass:
      b0 = (1 - cs) / 2, b1 = 1 - cs, b2 = (1 - cs) / 2, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case EqBandType::HighPass:
      b0 = (1 + cs) / 2, b1 = -(1 + cs), b2 = (1 + cs) / 2, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case EqBandType::Peaking:
      b0 = 1 + alpha * a, b1 = -2 * cs, b2 = 1 - alpha * a, a0 = 1 + alpha / a, a1 = -2 * cs, a2 = 1 - alpha / a;
      break;
    case EqBandType::LowShelf:
      b0 = a * ((a + 1) - (a - 1) * cs + 2 * sa * alpha);
      b1 = 2 * a * ((a - 1) - (a + 1) * cs);
      b2 = a * ((a + 1) - (a - 1) * cs - 2 * sa * alpha);
      a0 = (a + 1) + (a - 1) * cs + 2 * sa * alpha;
      a1 = -2 * ((a - 1) + (a + 1) * cs);
      a2 = (a + 1) + (a - 1) * cs - 2 * sa * alpha;
      break;
    case EqBandType::HighShelf:
      b0 = a * ((a + 1) + (a - 1) * cs + 2 * sa * alpha);
      b1 = -2 * a * ((a - 1) + (a + 1) * cs);
      b2 = a * ((a + 1) + (a - 1) * cs - 2 * sa * alpha);
      a0 = (a + 1) - (a - 1) * cs + 2 * sa * alpha;
      a1 = 2 * ((a - 1) - (a + 1) * cs);
      a2 = (a + 1) - (a - 1) * cs - 2 * sa * alpha;
      break;
  }
  // Dividing everything by a0 makes the leading denominator coefficient 1, which is why the filter
  // stores only a1 and a2.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

TEST(EqualizerCoefficients, MatchTheCookbookInDoublePrecision) {
  struct Case {
    EqBandType type;
    float freq, gain, q, rate;
  };
  const std::vector<Case> cases = {
      {EqBandType::Peaking, 1000.0F, 6.0F, 1.41F, 48000.0F},  {EqBandType::Peaking, 60.0F, -9.5F, 4.0F, 44100.0F},
      {EqBandType::LowShelf, 120.0F, 8.0F, 0.707F, 48000.0F}, {EqBandType::LowShelf, 400.0F, -6.0F, 1.2F, 96000.0F},
      {EqBandType::HighShelf, 8000.0F, 4.5F, 0.6F, 48000.0F}, {EqBandType::HighShelf, 3000.0F, -12.0F, 1.0F, 22050.0F},
      {EqBandType::LowPass, 5000.0F, 0.0F, 0.7071F, 48000.0F}, {EqBandType::LowPass, 15000.0F, 3.0F, 2.5F, 44100.0F},
      {EqBandType::HighPass, 80.0F, 0.0F, 0.5F, 48000.0F},    {EqBandType::HighPass, 20000.0F, 0.0F, 0.9F, 48000.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.type) << " " << c.freq << " Hz " << c.gain << " dB Q "
                                      << c.q << " @ " << c.rate);
    const auto f = morvane::audio::band_coefficients({c.freq, c.gain, c.q, c.type}, c.rate);
    ASSERT_TRUE(f);
    // Freshly computed coefficients come with zero states.
    EXPECT_EQ(f->s1, 0.0F);
    EXPECT_EQ(f->s2, 0.0F);
    const Coefficients d = cookbook_double(c.type, c.freq, c.gain, c.q, c.rate);
    // 32-bit arithmetic: a few units of the last place of values up to ~4.
    const auto close = [](double expected) { return 2e-6 * std::max(1.0, std::fabs(expected)); };
    EXPECT_NEAR(f->b0, d.b0, close(d.b0));
    EXPECT_NEAR(f->b1, d.b1, close(d.b1));
    EXPECT_NEAR(f->b2, d.b2, close(d.b2));
    EXPECT_NEAR(f->a1, d.a1, close(d.a1));
    EXPECT_NEAR(f->a2, d.a2, close(d.a2));
  }
}

// ---- output against sox --------------------------------------------------

struct SoxCase {
  const char* name;
  EqBand band;
  std::vector<std::string> effect;
};

TEST(EqualizerVersusSox, EachFilterTypeMatchesSoxOnNoise) {
  MORVANE_REQUIRE_PROGRAM("sox");
  constexpr int kRate = 48000;
  constexpr std::size_t kChannels = 2;
  // One second of stereo noise: 96000 floats at amplitude 0.25.
  const std::vector<float> input = noise(kChannels * kRate, 0.25F);
  morvane::test::TempDir dir;
  // The floats are written in host byte order, which the `-L` flags below declare to sox as
  // little-endian.
  std::string bytes(input.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), input.data(), bytes.size());
  morvane::test::write_file(dir / "noise.f32", bytes);

  // Each band maps to the matching sox effect, with the width given as Q through the `q` suffix.
  // For `lowpass` and `highpass`, `-2` selects the two-pole biquad.
  const std::vector<SoxCase> cases = {
      {"peaking", {1000.0F, 6.0F, 1.5F, EqBandType::Peaking}, {"equalizer", "1000", "1.5q", "6"}},
      {"low shelf", {200.0F, 4.0F, 0.8F, EqBandType::LowShelf}, {"bass", "4", "200", "0.8q"}},
      {"high shelf", {4000.0F, -5.0F, 0.9F, EqBandType::HighShelf}, {"treble", "-5", "4000", "0.9q"}},
      {"low pass", {3000.0F, 0.0F, 0.707F, EqBandType::LowPass}, {"lowpass", "-2", "3000", "0.707q"}},
      {"high pass", {300.0F, 0.0F, 1.2F, EqBandType::HighPass}, {"highpass", "-2", "300", "1.2q"}},
  };
  for (const SoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_path = (dir / "out.f32").string();
    // `-D` turns off dither so the output floats are the raw filter result; the rate and channel
    // count are given for the raw input.
    std::vector<std::string> argv = {"sox", "-D", "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point",
                                     "-b", "32", "-L", (dir / "noise.f32").string(), "-t", "raw", "-e",
                                     "floating-point", "-b", "32", "-L", out_path};
    argv.insert(argv.end(), c.effect.begin(), c.effect.end());
    const auto result = morvane::test::run_command(argv);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    const std::string produced = morvane::test::read_file(out_path);
    ASSERT_EQ(produced.size(), bytes.size());
    std::vector<float> expected(input.size());
    std::memcpy(expected.data(), produced.data(), produced.size());

    Equalizer eq = configured(kChannels, static_cast<float>(kRate), true, {c.band});
    ASSERT_EQ(eq.filters.size(), 1U);
    std::vector<float> ours = input;
    // Buffer by buffer, as the output callback runs it.
    for (std::size_t at = 0; at < ours.size(); at += 960) {
      morvane::audio::process_equalizer(eq, ours.data() + at, std::min<std::size_t>(960, ours.size() - at));
    }
    double worst = 0.0;
    double changed = 0.0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - expected[i]));
      changed = std::max(changed, std::fabs(static_cast<double>(ours[i]) - input[i]));
    }
    // Records the worst difference in the test report for each filter type.
    RecordProperty(std::string("max_abs_diff ") + c.name, std::to_string(worst));
    EXPECT_LE(worst, 1e-4);
    // At least a 1e-2 change from the input, so a bank that left the samples untouched could not
    // pass the comparison with sox.
    EXPECT_GT(changed, 1e-2);  // the filter really did something
  }
}

}  // namespace
