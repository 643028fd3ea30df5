// Equaliser filter bank: a series of second-order sections per channel,
// run in place over interleaved 32-bit float samples.
//
// The client-event loop builds a bank from an equaliser configuration with
// update_equalizer() (holding the bank's mutex); the output callback runs it
// with process_equalizer() on every buffer (only trying that mutex). The
// coefficients follow the RBJ Audio-EQ-Cookbook and are computed in 32-bit
// floats.
//
// A bank is bounded whatever the server sends: at most
// protocol::kMaxEqBands bands, and filters only for a channel count the
// output layer can open (1 to kMaxOutputChannels); a stream with more
// channels plays silence, and its banks stay empty. The largest bank is
// therefore 128 bands × 32 channels × 28 bytes = 114,688 bytes of filters
// (plus one list header per band).
#pragma once

#include "morvane/audio/output_channels.hpp"
#include "morvane/protocol/eq_config.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace morvane::audio {

// One second-order section in direct form II transposed, coefficients
// normalised so that a0 = 1.
struct BandFilter {
  float s1 = 0.0F;  // state, 0 when created
  float s2 = 0.0F;  // state, 0 when created
  float a1 = 0.0F;
  float a2 = 0.0F;
  float b0 = 0.0F;
  float b1 = 0.0F;
  float b2 = 0.0F;
  friend bool operator==(const BandFilter&, const BandFilter&) = default;
};
static_assert(sizeof(BandFilter) == 28, "seven floats, no padding: the bank's size bound above counts on it");

// A bank of filters for one channel count and sample rate.
//
// Invariant: every entry of `filters` holds exactly `channels` filters.
// Whoever changes `channels` empties `filters` in the same locked step and
// rebuilds it (retarget() does both).
struct Equalizer {
  // One entry per accepted band, in configuration order; each holds one
  // filter per channel, in channel order.
  std::vector<std::vector<BandFilter>> filters;
  std::size_t channels = 2;       // interleaved channel count of the samples
  float sample_rate = 48000.0F;   // Hz, rate the coefficients are computed for
  bool enabled = false;           // false: samples pass unchanged

  // A new bank for a format: no bands, disabled.
  static Equalizer for_format(std::size_t channels, float sample_rate);

  // Replaces this bank by a new bank for a format (no bands, disabled),
  // keeping the band list's storage. Caller holds the bank's mutex.
  void retarget(std::size_t new_channels, float new_sample_rate);
};

// Sets `enabled` from the configuration and rebuilds the filters from its
// bands (every state restarts at 0); bands that yield no filter are left
// out silently. `channels` and `sample_rate` stay. Only the first
// protocol::kMaxEqBands bands are looked at (a configuration read from the
// wire never has more); with 0 or more than kMaxOutputChannels channels no
// band yields filters. Allocates: never call it on the audio path. Caller
// holds the bank's mutex.
void update_equalizer(Equalizer& eq, const protocol::EqConfig& config);

// The `eq.channels` filters of one band, or nothing when the band yields no
// filter: a channel count of 0 or above kMaxOutputChannels, a non-positive
// (or NaN) rate or frequency, a frequency at or above half the rate, or
// coefficients that are not all finite.
std::optional<std::vector<BandFilter>> make_band_filters(const Equalizer& eq, const protocol::EqBand& band);

// The normalised coefficients of one band at a rate, states 0, or nothing
// (same rules as make_band_filters). Pure; no allocation.
std::optional<BandFilter> band_coefficients(const protocol::EqBand& band, float sample_rate) noexcept;

// Runs the bank over `n` interleaved samples in place: per frame, per band
// in order, per channel. Samples after the last whole frame are left as they
// are. A filter whose state is not finite after the buffer (a NaN,
// infinite or overflowing input sample) restarts from 0, so one bad sample
// cannot silence the bank for good. Real-time safe: no allocation, no lock,
// no system call.
void process_equalizer(Equalizer& eq, float* samples, std::size_t n) noexcept;

}  // namespace morvane::audio
