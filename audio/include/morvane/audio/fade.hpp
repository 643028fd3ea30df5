// Fade-out, silence hold and fade-in of the output.
//
// The client-event loop arms a fade-out with arm_fade_out(); the output
// callback runs apply_fade() on every buffer, after the equalisers and before
// the software volume. The output ramps down over `total_frames` frames, is
// held silent for as long as the (equalised) input is silent, then ramps up
// over the same number of frames as soon as audio returns.
//
// No lock. An arming writes one word: `total_frames` with kFadeArmed set.
// The audio thread is the only writer of the other fields. It starts an
// armed fade-out itself (remaining := length, fading_out, hold cleared) and
// clears the flag with a compare-and-exchange, and it ends a fade-in
// (`total_frames` := 0) with a compare-and-exchange too; both fail when an
// arming came in between, so an arming made at any moment is never lost: at
// the latest the next buffer starts its fade-out from full gain.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvane::audio {

// Set in `total_frames` by an arming until the audio thread starts it.
inline constexpr std::uint32_t kFadeArmed = 0x8000'0000U;
// The longest ramp: longer armings are cut to it (12 hours at 48 kHz).
inline constexpr std::uint32_t kMaxFadeFrames = kFadeArmed - 1;

struct FadeState {
  std::atomic<std::uint32_t> total_frames{0};      // ramp length in frames (| kFadeArmed while armed); 0 = no fade
  std::atomic<std::uint32_t> remaining_frames{0};  // frames left in the current ramp
  std::atomic<bool> fading_out{false};             // true: ramp goes down; false: up
  std::atomic<bool> hold_silence{false};           // true: output held silent until audio returns
};

// Frames of a fade of `duration_ms` at `rate` Hz: the product in unsigned
// 64-bit arithmetic, divided by 1000 (truncated), low 32 bits kept.
std::uint32_t fade_frames(std::uint16_t duration_ms, std::uint32_t rate) noexcept;

// Arms a fade-out of `frames` frames (at most kMaxFadeFrames), restarting
// any fade that runs, from the next buffer the audio thread applies on. A
// length of 0 ends any fade: no fade active and the output not held.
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

namespace detail {

// The points of apply_fade between a read of the shared state and a later
// write that depends on it, where an arming from another thread can fall.
enum class FadeStep : std::uint8_t {
  HoldSeen,           // hold_silence read as set
  HoldEnding,         // audio found: before the hold's fade-in is set up
  TotalRead,          // before total_frames is read
  ArmingTaken,        // an armed fade-out set up, before its flag is cleared
  CountersRead,       // fading_out and remaining_frames read
  RemainingStore,     // the ramp applied, before remaining_frames is stored
};
inline constexpr int kFadeStepCount = 6;
using FadeStepHook = void (*)(FadeStep step, void* context);

// apply_fade, calling `hook` (when not null) at each of those points. Tests
// use it to arm a fade-out at every point.
void apply_fade(FadeState& fade, float* samples, std::size_t n, std::size_t channels, FadeStepHook hook,
                void* context) noexcept;

}  // namespace detail

}  // namespace morvane::audio
