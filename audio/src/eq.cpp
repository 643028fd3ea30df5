#include "morvane/audio/eq.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace morvane::audio {

namespace {

using protocol::EqBand;
using protocol::EqBandType;

// 1/sqrt(2) and pi as 32-bit floats: the default quality factor and the
// constant of w0, so that the coefficients match bit for bit whatever the
// platform's double rounding.
constexpr float kDefaultQ = 0.70710677F;
constexpr float kPi = 3.1415927F;

struct Raw {
  float b0, b1, b2, a0, a1, a2;
};

// RBJ Audio-EQ-Cookbook, the Q form of alpha for every type (the shelves
// included).
Raw cookbook(EqBandType type, float gain, float cs, float alpha) noexcept {
  switch (type) {
    case EqBandType::LowPass:
      return {(1.0F - cs) / 2.0F, 1.0F - cs, (1.0F - cs) / 2.0F, 1.0F + alpha, -2.0F * cs, 1.0F - alpha};
    case EqBandType::HighPass:
      return {(1.0F + cs) / 2.0F, -(1.0F + cs), (1.0F + cs) / 2.0F, 1.0F + alpha, -2.0F * cs, 1.0F - alpha};
    default:
      break;
  }
  const float a = std::pow(10.0F, gain / 40.0F);
  const float sa = std::sqrt(a);
  switch (type) {
    case EqBandType::Peaking:
      return {1.0F + alpha * a, -2.0F * cs, 1.0F - alpha * a, 1.0F + alpha / a, -2.0F * cs, 1.0F - alpha / a};
    case EqBandType::LowShelf:
      return {a * ((a + 1.0F) - (a - 1.0F) * cs + 2.0F * sa * alpha),
              2.0F * a * ((a - 1.0F) - (a + 1.0F) * cs),
              a * ((a + 1.0F) - (a - 1.0F) * cs - 2.0F * sa * alpha),
              (a + 1.0F) + (a - 1.0F) * cs + 2.0F * sa * alpha,
              -2.0F * ((a - 1.0F) + (a + 1.0F) * cs),
              (a + 1.0F) + (a - 1.0F) * cs - 2.0F * sa * alpha};
    case EqBandType::HighShelf:
    default:
      return {a * ((a + 1.0F) + (a - 1.0F) * cs + 2.0F * sa * alpha),
              -2.0F * a * ((a - 1.0F) + (a + 1.0F) * cs),
              a * ((a + 1.0F) + (a - 1.0F) * cs - 2.0F * sa * alpha),
              (a + 1.0F) - (a - 1.0F) * cs + 2.0F * sa * alpha,
              2.0F * ((a - 1.0F) - (a + 1.0F) * cs),
              (a + 1.0F) - (a - 1.0F) * cs - 2.0F * sa * alpha};
  }
}

bool known_type(EqBandType type) noexcept {
  switch (type) {
    case EqBandType::LowShelf:
    case EqBandType::HighShelf:
    case EqBandType::Peaking:
    case EqBandType::LowPass:
    case EqBandType::HighPass:
      return true;
  }
  return false;
}

// C adjacent channels of the buffer, from channel `first` of frames of
// `stride` channels, band by band over the whole buffer: their states and
// the band's coefficients in locals that the compiler keeps in registers,
// the C recurrences side by side. Each sample sees the same operations in
// the same order as frame by frame (the bands of one channel are in series,
// the channels independent), so the output is bit for bit the same, and so
// is any split of the channels into groups.
template <std::size_t C>
void process_group_band_by_band(std::vector<std::vector<BandFilter>>& filters, float* samples, std::size_t frames,
                                std::size_t stride, std::size_t first) noexcept {
  for (std::vector<BandFilter>& band : filters) {
    BandFilter* group = band.data() + first;
    float s1[C], s2[C], b0[C], b1[C], b2[C], a1[C], a2[C];
    for (std::size_t k = 0; k < C; ++k) {
      const BandFilter& g = group[k];
      s1[k] = g.s1;
      s2[k] = g.s2;
      b0[k] = g.b0;
      b1[k] = g.b1;
      b2[k] = g.b2;
      a1[k] = g.a1;
      a2[k] = g.a2;
    }
    float* frame = samples + first;
    for (std::size_t f = 0; f < frames; ++f, frame += stride) {
      for (std::size_t k = 0; k < C; ++k) {
        const float x = frame[k];
        const float y = s1[k] + b0[k] * x;
        frame[k] = y;
        s1[k] = (s2[k] + b1[k] * x) - a1[k] * y;
        s2[k] = b2[k] * x - a2[k] * y;
      }
    }
    for (std::size_t k = 0; k < C; ++k) {
      group[k].s1 = s1[k];
      group[k].s2 = s2[k];
    }
  }
}

// Any channel count, in groups of four channels (the width the compiler
// works on together) and one group of the rest. A group costs about the
// same whatever its width, as its recurrences run side by side and each is
// bound by its latency: against frame by frame (each frame, each band, each
// channel, states in memory) this is about twice as fast at 1, 4, 8 and 32
// channels with banks at the band cap, and roughly even at 3, 5 and 7.
void process_in_groups(std::vector<std::vector<BandFilter>>& filters, float* samples, std::size_t frames,
                       std::size_t c) noexcept {
  std::size_t first = 0;
  for (; first + 4 <= c; first += 4) process_group_band_by_band<4>(filters, samples, frames, c, first);
  switch (c - first) {
    case 1: process_group_band_by_band<1>(filters, samples, frames, c, first); break;
    case 2: process_group_band_by_band<2>(filters, samples, frames, c, first); break;
    case 3: process_group_band_by_band<3>(filters, samples, frames, c, first); break;
    default: break;
  }
}

}  // namespace

Equalizer Equalizer::for_format(std::size_t channels, float sample_rate) {
  Equalizer eq;
  eq.channels = channels;
  eq.sample_rate = sample_rate;
  return eq;
}

void Equalizer::retarget(std::size_t new_channels, float new_sample_rate) {
  filters.clear();
  channels = new_channels;
  sample_rate = new_sample_rate;
  enabled = false;
}

std::optional<BandFilter> band_coefficients(const EqBand& band, float sample_rate) noexcept {
  // Negated comparisons so that NaN is refused too.
  if (!(sample_rate > 0.0F) || !(band.freq > 0.0F)) return std::nullopt;
  if (!known_type(band.type)) return std::nullopt;
  const float q = band.q > 0.0F ? band.q : kDefaultQ;
  const float r = band.freq / (sample_rate * 0.5F);
  if (r >= 1.0F || r < 0.0F) return std::nullopt;
  const float w0 = r * kPi;
  const float sn = std::sin(w0);
  const float cs = std::cos(w0);
  const float alpha = sn / (2.0F * q);
  const Raw raw = cookbook(band.type, band.gain, cs, alpha);
  const float inv = 1.0F / raw.a0;
  BandFilter f;
  f.b0 = raw.b0 * inv;
  f.b1 = raw.b1 * inv;
  f.b2 = raw.b2 * inv;
  f.a1 = raw.a1 * inv;
  f.a2 = raw.a2 * inv;
  // An infinite gain or a tiny Q gives coefficients that are not finite; one
  // NaN would stay in the filter state and silence the output for good, so
  // such a band is dropped like the other unusable ones.
  if (!std::isfinite(f.b0) || !std::isfinite(f.b1) || !std::isfinite(f.b2) || !std::isfinite(f.a1) ||
      !std::isfinite(f.a2)) {
    return std::nullopt;
  }
  return f;
}

namespace {

// Whether the bank's channel count is one the output can play: only then
// are filters built (a 65535-channel stream would otherwise cost 65535
// filters per band, for output that is silence anyway).
bool playable_channels(std::size_t channels) noexcept { return channels != 0 && channels <= kMaxOutputChannels; }

}  // namespace

std::optional<std::vector<BandFilter>> make_band_filters(const Equalizer& eq, const EqBand& band) {
  if (!playable_channels(eq.channels)) return std::nullopt;
  const auto f = band_coefficients(band, eq.sample_rate);
  if (!f) return std::nullopt;
  return std::vector<BandFilter>(eq.channels, *f);
}

void update_equalizer(Equalizer& eq, const protocol::EqConfig& config) {
  eq.enabled = config.enabled;
  std::vector<std::vector<BandFilter>> filters;
  if (playable_channels(eq.channels)) {
    const std::size_t bands = std::min(config.bands.size(), protocol::kMaxEqBands);
    filters.reserve(bands);
    for (std::size_t i = 0; i < bands; ++i) {
      if (auto f = make_band_filters(eq, config.bands[i])) filters.push_back(std::move(*f));
    }
  }
  eq.filters = std::move(filters);
}

namespace {

// Whether every filter of the bank is at rest (both states +0).
bool at_rest(const std::vector<std::vector<BandFilter>>& filters) noexcept {
  std::uint32_t bits = 0;
  for (const std::vector<BandFilter>& band : filters) {
    for (const BandFilter& s : band) bits |= std::bit_cast<std::uint32_t>(s.s1) | std::bit_cast<std::uint32_t>(s.s2);
  }
  return bits == 0;
}

// Whether all `n` samples are +0.
bool all_zero(const float* samples, std::size_t n) noexcept {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits |= std::bit_cast<std::uint32_t>(samples[i]);
  return bits == 0;
}

}  // namespace

void process_equalizer(Equalizer& eq, float* samples, std::size_t n) noexcept {
  if (!eq.enabled || eq.filters.empty()) return;
  const std::size_t c = eq.channels;
  if (c == 0 || n < c) return;
  const std::size_t frames = n / c;
  // Filters at rest fed silence give silence and stay at rest, exactly
  // (every product is +0, every sum +0): a player idling on silence, which
  // it may do for days, skips the work. The ringing of earlier sound
  // decays to +0 (flushed to zero on the audio thread) within seconds.
  if (at_rest(eq.filters) && all_zero(samples, frames * c)) return;
  process_in_groups(eq.filters, samples, frames, c);
  // A not-a-number or infinite sample (a float stream carries whatever the
  // server sent; a huge one can overflow a boosting band) leaves a state that
  // is not finite, and a recursive filter would then turn every later sample
  // into NaN until the bank is rebuilt. Such a state restarts at 0, so the
  // damage ends with this buffer. Checked once per buffer, not per sample.
  for (std::vector<BandFilter>& band : eq.filters) {
    for (BandFilter& s : band) {
      if (!std::isfinite(s.s1) || !std::isfinite(s.s2)) {
        s.s1 = 0.0F;
        s.s2 = 0.0F;
      }
    }
  }
}

}  // namespace morvane::audio
