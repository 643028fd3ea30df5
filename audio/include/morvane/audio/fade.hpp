// Fade-out, silence hold and fade-in of the output.
//
// The client-event loop arms a fade-out with arm_fade_out(); the output
// callback runs apply_fade() on every buffer, after the equalisers and before
// the software volume. The output ramps down over `total_frames` frames, is
// held silent for as long as the (equalised) input is silent, then ramps up
// over the same number of frames as soon as audio returns.
//
// No lock: the counters are relaxed atomics; `fading_out` is released by the
// writer and acquired by the reader, so a reader that sees it set also sees
// the counts stored before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvane::audio {

struct FadeState {
  std::atomic<std::uint32_t> total_frames{0};      // ramp length in frames; 0 = no fade active
  std::atomic<std::uint32_t> remaining_frames{0};  // frames left in the current ramp
  std::atomic<bool> fading_out{false};             // true: ramp goes down; false: up
  std::atomic<bool> hold_silence{false};           // true: output held silent until audio returns
};

// Frames of a fade of `duration_ms` at `rate` Hz: the product in unsigned
// 64-bit arithmetic, divided by 1000 (truncated), low 32 bits kept.
std::uint32_t fade_frames(std::uint16_t duration_ms, std::uint32_t rate) noexcept;

// Arms a fade-out of `frames` frames, restarting any fade that runs: stores
// both counters (relaxed), then `fading_out` (release), then clears
// `hold_silence`. A length of 0 leaves no fade active and the output not held.
// Called from the client-event loop; never blocks.
void arm_fade_out(FadeState& fade, std::uint32_t frames) noexcept;

// Applies the fade to `n` interleaved samples of `channels` channels (at
// least 1) in place and advances the state. Samples after the last whole
// frame are not scaled. Real-time safe: no allocation, no lock, no system
// call.
void apply_fade(FadeState& fade, float* samples, std::size_t n, std::size_t channels) noexcept;

// The silence threshold of the hold: a sample counts as audio when its
// magnitude is above this (NaN counts as silent).
inline constexpr float kFadeSilenceThreshold = 0.000001F;

}  // namespace morvane::audio
