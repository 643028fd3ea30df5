// The test tone: a 440 Hz sine for two seconds on an output device, so a
// user can check the audio output without a server. Uses the output layer
// directly; none of the pipeline is involved.
#pragma once

#include "morvane/error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace morvane::audio {

// 2π × 440 as the 32-bit float the tone is computed with.
inline constexpr float kToneAngularFactor = 2764.6016F;
inline constexpr float kToneAmplitude = 0.3F;
// How long the tone may take, from the start of playback until its last
// frame has been produced: its 2 s and a margin of 3 s for a slow start
// and a loaded machine. A device that stops consuming stops the callbacks;
// past this bound the tone is given up.
inline constexpr std::chrono::seconds kToneBound{5};

// The state of the tone's data callback.
struct TestTone {
  std::shared_ptr<std::atomic<bool>> done;  // set once the tone is over; relaxed
  std::size_t channels = 1;                 // channel count of the output, at least 1
  std::uint64_t position = 0;               // frames produced so far
  std::uint64_t end_frames = 0;             // tone length: trunc(rate × 2.0)
  float rate = 48000.0F;                    // Hz
};

// Fills `n` samples frame by frame (a trailing incomplete group of
// samples counts as one frame): sin((position / rate) × 2764.6016) × 0.3
// in every sample of the frame while position < end_frames, then 0.0 and
// `done`. Real-time safe.
void test_tone_callback(TestTone& tone, float* samples, std::size_t n) noexcept;

// "Audio error: {}\n" on `err`.
void on_test_tone_error(std::FILE* err, const std::string& error) noexcept;

// Plays the tone on the device chosen by `soundcard` ("default": the
// default device; otherwise the first output device whose description
// contains the text), printing "Playing 440 Hz test tone for 2s on: {}\n"
// on `out` first and stream errors on `err`. Returns once the tone has
// been heard (about 150 ms after its last frame was produced). Errors:
// "no output device '{}'", the output layer's error, "the test tone did
// not finish within 5 s" when the tone is not over kToneBound after
// playback started (the stream is released first), or the text of an
// exception (which never leaves this function).
Result<void> play_test_tone(std::string_view soundcard, std::FILE* out, std::FILE* err);

// play_test_tone for the program's entry: 0 on success; on failure the
// error report ("Error: ...") on `err` and 1.
int run_test_tone(std::string_view soundcard, std::FILE* out, std::FILE* err);

}  // namespace morvane::audio
