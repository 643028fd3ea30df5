/*
 * Fills each device buffer from the shared client stream. The callback reads the server time, then
 * asks the stream for this buffer's frames into a byte scratch area. It converts those bytes to
 * floats, runs the two optional equalizer banks on the stream's own channel layout, and maps the
 * channels to the device's count. Last come the optional fade and software gain. If the stream's
 * rate or channels differ from the format captured at open time, the callback raises the shared
 * format_changed flag and outputs silence until the output is rebuilt. Until reserve_scratch has
 * run, both buffers are empty and every buffer of nonzero frames is dropped as silence.
 */
#include "morvane/audio/output_callback.hpp"

#include "morvane/log.hpp"
#include "morvane/protocol/clock.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

namespace morvane::audio {

namespace {

constexpr const char* kTarget = "morvane_client::player";

// Assembles four bytes, least significant first, and reinterprets the unsigned word as a signed
// 32-bit value.
std::int32_t read_i32(const std::uint8_t* p) noexcept {
  std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(u);
}

// Runs a bank over the samples when its lock is free; a bank being rebuilt
// is skipped for this buffer.
void try_equalizer(const SharedEqualizer& eq, float* samples, std::size_t n) noexcept {
  if (!eq) return;
  // try_to_lock keeps the audio callback from ever blocking on a thread that holds the bank's
  // mutex.
  std::unique_lock lock(eq->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  process_equalizer(eq->value, samples, n);
}

}  // namespace

// Four bytes per sample is the widest width sample_width_converts accepts. For example, 1024
// frames of stereo reserve 8192 scratch bytes and 2048 mapped floats. A zero channel count still
// reserves one channel.
void OutputCallbackState::reserve_scratch(std::size_t max_frames) {
  const std::size_t channels = std::clamp<std::size_t>(captured_format.channels, 1, kMaxStreamChannels);
  scratch.assign(max_frames * channels * 4, 0);
  mapped.assign(max_frames * channels, 0.0F);
}

// Returns the microseconds from `from` to `to`, borrowing a second when the nanoseconds go
// negative. For example, {1 s, 900000000 ns} to {2 s, 100000000 ns} gives 200000 us. A `to`
// earlier than `from` yields 0.
std::int64_t delay_us_between(const timespec& from, const timespec& to) noexcept {
  std::int64_t sec = static_cast<std::int64_t>(to.tv_sec) - static_cast<std::int64_t>(from.tv_sec);
  std::int64_t nsec = static_cast<std::int64_t>(to.tv_nsec) - static_cast<std::int64_t>(from.tv_nsec);
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  if (sec < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Saturates instead of overflowing: past this bound, sec * 1000000 plus the largest added 999999
  // would exceed int64.
  if (sec > (kMax - 999'999) / 1'000'000) return kMax;
  return sec * 1'000'000 + nsec / 1000;
}

// Accepts exactly the widths and bit depths that convert_samples has a branch for, so a stream
// judged playable here always converts. A one-channel format is built only to get the per-sample
// byte width for `bits`.
bool sample_width_converts(std::uint16_t bits, bool is_f32) noexcept {
  const std::uint32_t width = protocol::SampleFormat{0, bits, 1}.sample_size();
  return width == 2 || (width == 4 && (is_f32 || bits == 24 || bits == 32));
}

// `n` counts samples, not frames. Returns false for any width without a branch, leaving `out`
// untouched. 16-bit values are divided by 32767, so -32768 lands just below -1.0. 24-bit samples
// sit in 4-byte words scaled by 8388607. 32-bit samples are scaled into [-1, 1).
bool convert_samples(const std::uint8_t* bytes, std::uint16_t bits, bool is_f32, float* out, std::size_t n) noexcept {
  const std::uint32_t width = protocol::SampleFormat{0, bits, 1}.sample_size();
  if (width == 2) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                               (static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8));
      out[i] = static_cast<float>(s) / 32767.0F;
    }
    return true;
  }
  if (width != 4) return false;
  if (is_f32) {
    std::memcpy(out, bytes, n * sizeof(float));  // little-endian host
    return true;
  }
  if (bits == 24) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(read_i32(bytes + 4 * i)) / 8388607.0F;
    return true;
  }
  if (bits == 32) {
    constexpr float kScale = 1.0F / 2147483648.0F;  // 2^-31
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(read_i32(bytes + 4 * i)) * kScale;
    return true;
  }
  return false;
}

// A mono source is copied to every output channel. Otherwise the shared leading channels are
// copied, surplus input channels are dropped, and extra output channels are zeroed. For example,
// six channels into two keep channels 0 and 1.
void map_channels(const float* in, std::size_t in_channels, float* out, std::size_t out_channels,
                  std::size_t frames) noexcept {
  const std::size_t common = std::min(in_channels, out_channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* src = in + f * in_channels;
    float* dst = out + f * out_channels;
    if (in_channels == 1) {
      std::fill(dst, dst + out_channels, src[0]);
      continue;
    }
    std::copy(src, src + common, dst);
    std::fill(dst + common, dst + out_channels, 0.0F);
  }
}

// `n` is the number of floats in `output`, that is, frames times the device's channels.
void write_output(OutputCallbackState& state, float* output, std::size_t n, const CallbackInfo& info) noexcept {
  const std::size_t out_channels = std::max<std::size_t>(state.out_channels, 1);
  const std::int64_t delay_us = delay_us_between(info.callback, info.playback);

  std::int64_t server_now_us = 0;
  {
    // The clock read and the offset are taken under one lock, so the offset cannot change between
    // them.
    std::lock_guard lock(state.time_provider->mutex);
    const std::int64_t now = protocol::now_us();
    server_now_us = now + state.time_provider->value.diff();
  }

  // A trailing partial frame is not counted. For example, n = 1023 with two channels gives 511
  // frames, and the last float is silenced below.
  const std::size_t frames = n / out_channels;
  std::size_t stream_channels = 0;
  std::uint16_t bits = 0;
  bool is_f32 = false;
  bool playable = false;  // the scratch holds the stream's samples of this callback
  {
    std::lock_guard lock(state.stream->mutex);
    client::Stream& stream = state.stream->value;
    const protocol::SampleFormat format = stream.format();
    is_f32 = stream.is_f32();
    bits = format.bits;
    stream_channels = format.channels;
    // A rate or channel count of zero means the format is not yet known, which does not count as a
    // change.
    if (format.rate != 0 && format.channels != 0 &&
        (format.rate != state.captured_format.rate || format.channels != state.captured_format.channels)) {
      state.format_changed->store(true, std::memory_order_relaxed);
      std::fill(output, output + n, 0.0F);
      return;
    }
    // The stream's own frame size (the one function both use, so the two
    // never disagree about where a frame begins).
    const std::uint32_t frame_size = format.frame_size();
    if (frame_size == 0) {
      std::fill(output, output + n, 0.0F);
      return;
    }
    const std::size_t bytes = frames * frame_size;
    // Each buffer is heard one buffer's duration after its first frame is due.
    const std::int64_t output_delay_us =
        delay_us + static_cast<std::int64_t>(frames * 1'000'000) / static_cast<std::int64_t>(state.captured_format.rate);
    // Anything that does not fit the reserved buffers, or cannot be converted, makes the buffer
    // silent while its frames are still consumed.
    playable = format.channels <= kMaxStreamChannels && sample_width_converts(bits, is_f32) &&
               bytes <= state.scratch.size() && frames * format.channels <= state.mapped.size();
    if (playable) {
      // The scratch is zeroed first, so any bytes the fill leaves unwritten convert to silence.
      std::fill(state.scratch.begin(), state.scratch.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
      stream.fill_player_buffer_or_silence(server_now_us, output_delay_us,
                                           std::span<std::uint8_t>(state.scratch.data(), bytes),
                                           static_cast<std::uint32_t>(frames));
    } else {
      // Samples this output cannot play are taken all the same, and dropped.
      stream.drop_player_frames(server_now_us, output_delay_us, static_cast<std::uint32_t>(frames));
    }
  }

  // Samples after the last whole frame (never given by the layer) are silent.
  std::fill(output + frames * out_channels, output + n, 0.0F);
  float* samples = output;  // where the stream's channels are converted to
  std::size_t sample_count = frames * out_channels;
  // The banks work on the stream's channels: with another channel count
  // at the output they run on the mapped buffer, if it holds the frames.
  bool equalise = true;
  // The banks need the stream's channel layout, so when the counts differ they work on the mapped
  // buffer instead of the output.
  if (stream_channels != out_channels) {
    equalise = frames * stream_channels <= state.mapped.size();
    if (equalise) {
      samples = state.mapped.data();
      sample_count = frames * stream_channels;
    }
  }
  // Both an unplayable buffer and a failed conversion leave silence where the samples would go.
  if (!playable || !convert_samples(state.scratch.data(), bits, is_f32, samples, sample_count)) {
    std::fill(samples, samples + sample_count, 0.0F);
  }
  if (equalise) {
    try_equalizer(state.eq, samples, sample_count);
    try_equalizer(state.speaker_eq, samples, sample_count);
    if (samples != output) map_channels(samples, stream_channels, output, out_channels, frames);
  }
  // Fade and gain run after channel mapping, over the whole output including the trailing partial
  // frame.
  if (state.fade) apply_fade(*state.fade, output, n, out_channels);
  if (state.shared_mixer) state.shared_mixer->apply_software_gain(output, n);
}

void on_stream_error(const char* error) noexcept {
  MV_ERROR(kTarget, "Audio stream error", log::kv("error", error));
}

}  // namespace morvane::audio
