// Reading what the paced test device played: one channel of its record at
// one rate, with the monotonic instant of every frame, and the level of a
// tone in a stretch of it.
//
// The device stamps each frame with the CLOCK_MONOTONIC instant it
// consumed it; the callback filled that frame at most one device buffer
// earlier. So frames consumed before the test sent a message were made
// before the client could act on it, and frames consumed a few hundred
// milliseconds after the client logged it were made after.
#pragma once

#include "support/alsa_pcm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <thread>
#include <vector>

namespace morvane::e2e {

// CLOCK_MONOTONIC in nanoseconds, the device record's clock.
inline double mono_ns() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

inline double ns_of(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) * 1e6; }

// Channel `channel` of every frame the device consumed at `rate`, in order.
struct RecordedChannel {
  std::uint32_t rate = 0;
  std::vector<float> samples;
  std::vector<double> instant_ns;

  // The index of the first frame consumed at or after `ns`.
  [[nodiscard]] std::size_t first_at(double ns) const {
    return static_cast<std::size_t>(std::lower_bound(instant_ns.begin(), instant_ns.end(), ns) - instant_ns.begin());
  }
};

inline RecordedChannel recorded_channel(const std::vector<test::RecordedBlock>& blocks, std::uint32_t rate,
                                        std::size_t channel = 0) {
  RecordedChannel out;
  out.rate = rate;
  for (const auto& b : blocks) {
    if (b.rate != rate || channel >= b.channels) continue;
    for (std::size_t f = 0; f < b.frames(); ++f) {
      out.samples.push_back(b.sample(f, channel));
      out.instant_ns.push_back(b.instant_ns(f));
    }
  }
  return out;
}

// Amplitude of the sine at `freq` in `n` samples, by a single-bin DFT: exact
// when the stretch holds a whole number of its periods.
inline double tone_amplitude(const float* x, std::size_t n, double freq, double rate) {
  std::complex<double> sum = 0;
  const double step = -2.0 * M_PI * freq / rate;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * std::polar(1.0, step * static_cast<double>(i));
  return 2.0 * std::abs(sum) / static_cast<double>(n);
}

// The median amplitude at `freq` over the 100 ms windows that lie wholly
// between the instants `from_ns` and `to_ns` (a window broken by a dropped
// or repeated frame of the stream's soft sync is outvoted); -1 when no
// window fits. Frequencies that are multiples of 10 Hz fill every window
// with whole periods.
inline double median_amplitude(const RecordedChannel& track, double from_ns, double to_ns, double freq) {
  const std::size_t window = track.rate / 10;
  std::vector<double> levels;
  for (std::size_t at = track.first_at(from_ns);
       at + window <= track.samples.size() && track.instant_ns[at + window - 1] <= to_ns; at += window) {
    levels.push_back(tone_amplitude(track.samples.data() + at, window, freq, track.rate));
  }
  if (levels.empty()) return -1.0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

// Waits until the device has started playing (its "start" event; the
// record itself is written only when the device stops), at most `timeout`.
inline bool wait_for_device_start(const test::PacedDevice& device, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (test::events_named(device.events(), "start").empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The instant of the first frame louder than `level`, or +infinity.
inline double first_heard_ns(const RecordedChannel& track, float level = 0.01F) {
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    if (std::fabs(track.samples[i]) > level) return track.instant_ns[i];
  }
  return HUGE_VAL;
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// The gain in dB at `freq` of a peaking band (RBJ Audio-EQ-Cookbook, in
// double precision) at centre `centre`, `gain_db` and `q`, at `rate`.
inline double peaking_gain_db(double centre, double gain_db, double q, double rate, double freq) {
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w0 = 2.0 * M_PI * centre / rate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double cs = std::cos(w0);
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * freq / rate);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> num = (1.0 + alpha * a) - 2.0 * cs * z1 + (1.0 - alpha * a) * z2;
  const std::complex<double> den = (1.0 + alpha / a) - 2.0 * cs * z1 + (1.0 - alpha / a) * z2;
  return decibels(std::abs(num / den));
}

}  // namespace morvane::e2e
