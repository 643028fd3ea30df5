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

// Stereo, the common case, band by band over the whole buffer with both
// channels' states and the band's coefficients in locals: each sample sees
// the same operations in the same order as frame by frame (the bands of one
// channel are in series, the channels independent), so the output is bit
// for bit the same, but the states stay in registers and the two channels'
// recurrences overlap. (Band by band one channel at a time is slower than
// frame by frame: a single recurrence is bound by its latency.)
void process_stereo_band_by_band(std::vector<std::vector<BandFilter>>& filters, float* samples,
                                 std::size_t frames) noexcept {
  for (std::vector<BandFilter>& band : filters) {
    BandFilter& left = band[0];
    BandFilter& right = band[1];
    const float b0 = left.b0, b1 = left.b1, b2 = left.b2, a1 = left.a1, a2 = left.a2;
    const float rb0 = right.b0, rb1 = right.b1, rb2 = right.b2, ra1 = right.a1, ra2 = right.a2;
    float l1 = left.s1, l2 = left.s2, r1 = right.s1, r2 = right.s2;
    float* frame = samples;
    for (std::size_t f = 0; f < frames; ++f, frame += 2) {
      const float xl = frame[0];
      const float xr = frame[1];
      const float yl = l1 + b0 * xl;
      const float yr = r1 + rb0 * xr;
      frame[0] = yl;
      frame[1] = yr;
      l1 = (l2 + b1 * xl) - a1 * yl;
      r1 = (r2 + rb1 * xr) - ra1 * yr;
      l2 = b2 * xl - a2 * yl;
      r2 = rb2 * xr - ra2 * yr;
    }
    left.s1 = l1;
    left.s2 = l2;
    right.s1 = r1;
    right.s2 = r2;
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
  if (c == 2) {
    process_stereo_band_by_band(eq.filters, samples, frames);
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      float* frame = samples + f * c;
      for (std::vector<BandFilter>& band : eq.filters) {
        BandFilter* filter = band.data();
        for (std::size_t k = 0; k < c; ++k) {
          BandFilter& s = filter[k];
          const float x = frame[k];
          const float y = s.s1 + s.b0 * x;
          frame[k] = y;
          s.s1 = (s.s2 + s.b1 * x) - s.a1 * y;
          s.s2 = s.b2 * x - s.a2 * y;
        }
      }
    }
  }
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
