// The output callback: what every output stream of the audio pipeline
// plays.
//
// Once per device period, on the stream thread, write_output() reads the
// server time, asks the synchronized Stream for exactly the frames heard at
// the buffer's playback moment, converts them to 32-bit floats and runs
// them through the main equaliser, the speaker correction, the fade and the
// software volume, in that order. When the stream's rate or channel count
// no longer matches the format the output was opened for, it plays silence
// and raises `format_changed` for the supervisor.
//
// A stream the callback cannot play (a sample width it does not convert,
// more than kMaxStreamChannels channels, or frames too large for its
// scratch) is still consumed: its due frames are taken and dropped
// (Stream::drop_player_frames), so that its position and statistics go on,
// and the output is silent.
//
// Real-time path: no allocation (the scratch buffers are sized when the
// state is made, for at most kMaxStreamChannels channels whatever the
// stream announces), no system call, and no lock waited for but the two
// short ones guarding the time provider and the stream, taken one after
// the other; the equaliser locks are only tried.
#pragma once

#include "morvane/audio/alsa_output.hpp"
#include "morvane/audio/eq.hpp"
#include "morvane/audio/fade.hpp"
#include "morvane/audio/mixer.hpp"
#include "morvane/audio/output_channels.hpp"
#include "morvane/client/client.hpp"
#include "morvane/protocol/sample_format.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvane::audio {

// An equaliser behind the mutex that the client-event loop takes to
// rebuild it and the output callback only tries.
using SharedEqualizer = std::shared_ptr<client::Guarded<Equalizer>>;

// The most stream channels the callback plays: as many as the output layer
// opens a device with. A header may announce up to 65535; the scratch
// buffers never grow with that, and such a stream plays silence.
inline constexpr std::size_t kMaxStreamChannels = kMaxOutputChannels;

// The state of one output stream's data callback.
struct OutputCallbackState {
  client::SharedTimeProvider time_provider;             // source of the clock offset
  client::SharedStream stream;                          // the synchronized stream
  std::shared_ptr<std::atomic<bool>> format_changed;    // set here when rate or channels change
  SharedEqualizer eq;                                   // main equaliser
  SharedEqualizer speaker_eq;                           // speaker correction
  std::shared_ptr<FadeState> fade;                      // fade-out, hold and fade-in
  std::shared_ptr<Mixer> shared_mixer;                  // decides whether a software gain applies
  std::size_t out_channels = 1;                         // channels of the opened output, at least 1
  protocol::SampleFormat captured_format;               // format the output was opened for; rate non-zero

  // Stream bytes of one callback, zero-filled before each fill. Sized by
  // reserve_scratch(); write_output never grows it.
  std::vector<std::uint8_t> scratch;
  // Floats of the stream's channel count, for an output whose channel
  // count differs from the stream's (the device-default fallback).
  std::vector<float> mapped;

  // Sizes the scratch buffers for callbacks of up to `max_frames` frames
  // of any stream format with the captured channel count (4-byte samples),
  // counting at most kMaxStreamChannels channels.
  void reserve_scratch(std::size_t max_frames);
};

// The data callback. Fills all `n` samples (whole frames of out_channels).
void write_output(OutputCallbackState& state, float* output, std::size_t n, const CallbackInfo& info) noexcept;

// The error callback: ERROR "Audio stream error" {error}.
void on_stream_error(const char* error) noexcept;

// Whether convert_samples() takes samples of `bits` (with `is_f32`).
bool sample_width_converts(std::uint16_t bits, bool is_f32) noexcept;

// Stream bytes into floats, by the stream's sample width: 2 bytes ÷ 32767;
// 4 bytes as floats when `is_f32`, else 24 bits ÷ 8388607 or 32 bits ×
// 2^-31. Returns false (and writes nothing) for any other width. `n`
// samples are read from `bytes`.
bool convert_samples(const std::uint8_t* bytes, std::uint16_t bits, bool is_f32, float* out, std::size_t n) noexcept;

// Maps `frames` frames of `in_channels` into `out_channels`: a mono input
// goes to every output channel; otherwise the first min(in, out) channels
// are copied and the others are 0.
void map_channels(const float* in, std::size_t in_channels, float* out, std::size_t out_channels,
                  std::size_t frames) noexcept;

// Whole microseconds from `from` to `to`; 0 when `to` is earlier, at most
// the largest signed 64-bit value.
std::int64_t delay_us_between(const timespec& from, const timespec& to) noexcept;

}  // namespace morvane::audio
