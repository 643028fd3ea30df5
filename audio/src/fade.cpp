#include "morvane/audio/fade.hpp"

#include <algorithm>
#include <cmath>

namespace morvane::audio {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
using detail::FadeStep;
using detail::FadeStepHook;

void zero(float* samples, std::size_t n) noexcept { std::fill(samples, samples + n, 0.0F); }

// Whether any sample is louder than the silence threshold; the negated
// comparison is false for NaN, so NaN counts as silent.
bool has_audio(const float* samples, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(samples[i]) > kFadeSilenceThreshold) return true;
  }
  return false;
}

inline void at(FadeStepHook hook, void* context, FadeStep step) noexcept {
  if (hook != nullptr) hook(step, context);
}

// Starts the fade-out an arming asked for in `raw` (a total_frames value):
// the ramp from full gain, the hold ended. The flag is cleared only if no
// newer arming replaced the value meanwhile; a newer one is started in turn.
// Returns the ramp length now in force.
std::uint32_t start_armed_fade_out(FadeState& fade, std::uint32_t raw, FadeStepHook hook, void* context) noexcept {
  while ((raw & kFadeArmed) != 0) {
    const std::uint32_t frames = raw & ~kFadeArmed;
    fade.remaining_frames.store(frames, kRelaxed);
    fade.fading_out.store(true, std::memory_order_release);
    fade.hold_silence.store(false, kRelaxed);
    at(hook, context, FadeStep::ArmingTaken);
    if (fade.total_frames.compare_exchange_strong(raw, frames, kRelaxed)) return frames;
  }
  return raw;
}

}  // namespace

std::uint32_t fade_frames(std::uint16_t duration_ms, std::uint32_t rate) noexcept {
  const std::uint64_t frames = static_cast<std::uint64_t>(duration_ms) * static_cast<std::uint64_t>(rate) / 1000U;
  return static_cast<std::uint32_t>(frames);
}

void arm_fade_out(FadeState& fade, std::uint32_t frames) noexcept {
  fade.total_frames.store(kFadeArmed | std::min(frames, kMaxFadeFrames), kRelaxed);
}

void apply_fade(FadeState& fade, float* samples, std::size_t n, std::size_t channels) noexcept {
  detail::apply_fade(fade, samples, n, channels, nullptr, nullptr);
}

void detail::apply_fade(FadeState& fade, float* samples, std::size_t n, std::size_t channels, FadeStepHook hook,
                        void* context) noexcept {
  // Silence hold: zeros until the first buffer that carries audio, which
  // starts the fade-in at its first frame. An armed fade-out ends the hold
  // (it is started below).
  if (fade.hold_silence.load(kRelaxed)) {
    at(hook, context, FadeStep::HoldSeen);
    const std::uint32_t total = fade.total_frames.load(kRelaxed);
    if ((total & kFadeArmed) == 0) {
      if (!has_audio(samples, n)) {
        zero(samples, n);
        return;
      }
      at(hook, context, FadeStep::HoldEnding);
      // An arming from now on only sets its flag, which the read below sees.
      fade.remaining_frames.store(total, kRelaxed);
      fade.fading_out.store(false, std::memory_order_release);
      fade.hold_silence.store(false, kRelaxed);
    }
  }

  // The ramp length is read once: a second read could see a new arming's
  // length, or 0, which must never become a divisor.
  at(hook, context, FadeStep::TotalRead);
  const std::uint32_t total = start_armed_fade_out(fade, fade.total_frames.load(kRelaxed), hook, context);
  if (total == 0) return;
  const bool fading_out = fade.fading_out.load(std::memory_order_acquire);
  std::uint32_t rem = fade.remaining_frames.load(kRelaxed);
  at(hook, context, FadeStep::CountersRead);

  if (rem == 0) {
    if (fading_out) {
      // Setting the hold after an arming came in is harmless: the next
      // buffer sees the arming's flag and starts its fade-out.
      fade.hold_silence.store(true, std::memory_order_release);
      zero(samples, n);
    } else {
      // The fade is over, unless an arming replaced `total` meanwhile.
      std::uint32_t expected = total;
      fade.total_frames.compare_exchange_strong(expected, 0, kRelaxed);
    }
    return;
  }
  if (channels == 0 || n < channels) return;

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
  at(hook, context, FadeStep::RemainingStore);
  // Overwriting the count of a newer arming is harmless: its flag makes the
  // next buffer start it afresh.
  fade.remaining_frames.store(rem, kRelaxed);
}

}  // namespace morvane::audio
