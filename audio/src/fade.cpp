#include "morvane/audio/fade.hpp"

#include <algorithm>
#include <cmath>

namespace morvane::audio {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void zero(float* samples, std::size_t n) noexcept { std::fill(samples, samples + n, 0.0F); }

// Whether any sample is louder than the silence threshold; the negated
// comparison is false for NaN, so NaN counts as silent.
bool has_audio(const float* samples, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(samples[i]) > kFadeSilenceThreshold) return true;
  }
  return false;
}

}  // namespace

std::uint32_t fade_frames(std::uint16_t duration_ms, std::uint32_t rate) noexcept {
  const std::uint64_t frames = static_cast<std::uint64_t>(duration_ms) * static_cast<std::uint64_t>(rate) / 1000U;
  return static_cast<std::uint32_t>(frames);
}

void arm_fade_out(FadeState& fade, std::uint32_t frames) noexcept {
  fade.total_frames.store(frames, kRelaxed);
  fade.remaining_frames.store(frames, kRelaxed);
  fade.fading_out.store(true, std::memory_order_release);
  fade.hold_silence.store(false, kRelaxed);
}

void apply_fade(FadeState& fade, float* samples, std::size_t n, std::size_t channels) noexcept {
  // Silence hold: zeros until the first buffer that carries audio, which
  // starts the fade-in at its first frame.
  if (fade.hold_silence.load(kRelaxed)) {
    if (!has_audio(samples, n)) {
      zero(samples, n);
      return;
    }
    fade.remaining_frames.store(fade.total_frames.load(kRelaxed), kRelaxed);
    fade.fading_out.store(false, std::memory_order_release);
    fade.hold_silence.store(false, kRelaxed);
  }

  // The ramp length is read once: the arming thread may store a new one at
  // any moment, and a second read of 0 must never become a divisor.
  const std::uint32_t total = fade.total_frames.load(kRelaxed);
  if (total == 0) return;
  const bool fading_out = fade.fading_out.load(std::memory_order_acquire);
  std::uint32_t rem = fade.remaining_frames.load(kRelaxed);

  if (rem == 0) {
    if (fading_out) {
      fade.hold_silence.store(true, std::memory_order_release);
      zero(samples, n);
    } else {
      fade.total_frames.store(0, kRelaxed);
    }
    return;
  }
  if (channels == 0 || n < channels) return;

  // An arming between the two loads above can pair a new remaining count
  // with the old length; the gain must stay within [0, 1] all the same.
  rem = std::min(rem, total);
  const float total_f = static_cast<float>(total);
  const std::size_t frames = n / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const float ratio = static_cast<float>(rem) / total_f;
    const float gain = fading_out ? ratio : 1.0F - ratio;
    float* frame = samples + f * channels;
    for (std::size_t k = 0; k < channels; ++k) frame[k] *= gain;
    if (rem > 0) --rem;
  }
  fade.remaining_frames.store(rem, kRelaxed);
}

}  // namespace morvane::audio
