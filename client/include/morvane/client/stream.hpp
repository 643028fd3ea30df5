// The synchronized stream: the buffer between the decoders and the audio
// output, and the place where playback is kept in step with the server.
//
// The engine appends every decoded chunk with the server time at which its
// first frame is due (add_chunk). The audio callback asks, for a buffer of
// a given number of frames heard at a known server time, what to play
// (fill_player_buffer_or_silence). The stream answers
//   - in hard sync (at the start and after a large deviation): silence
//     until the oldest chunk is due, dropping what is already too late, and
//     starting on the exact frame due;
//   - in soft sync: the frames in order, dropping or repeating single
//     frames, steered by the medians of the measured lateness ("age") over
//     the last 20, 100 and 500 requests.
//
// Times are signed 64-bit microseconds of server time. The age of a frame
// time f at playback moment t is t - f - buffer_ms * 1000, positive when
// playback is late.
//
// Threads: one mutex, held by the caller, guards a Stream. The engine holds
// it to add a chunk, set buffer_ms or replace the stream; the audio
// callback for one fill. The fill runs on the real-time path: it does not
// allocate in steady state (scratch storage is reserved at construction and
// kept; chunks released by the fill are freed later, by add_chunk or the
// destructor), takes no lock and makes no system call. Only its rare
// hard-sync log lines, and the once-a-second statistics line when DEBUG is
// enabled for "Stats", format text.
#pragma once

#include "morvane/client/double_buffer.hpp"
#include "morvane/protocol/sample_format.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace morvane::client {

// One decoded chunk, owned by the stream once added.
struct PcmChunk {
  std::vector<std::uint8_t> payload;  // interleaved frames, little-endian samples
  std::int32_t sec = 0;               // server time of the first frame: seconds
  std::int32_t usec = 0;              //   and microseconds
  protocol::SampleFormat format;      // as the decoder reported it
  std::size_t read_pos = 0;           // byte offset of the next unread frame
  bool is_f32 = false;                // samples are 32-bit floats (not used by the stream)

  // sec * 1 000 000 + usec.
  [[nodiscard]] std::int64_t start_us() const noexcept {
    return static_cast<std::int64_t>(sec) * 1'000'000 + usec;
  }
};

class Stream {
 public:
  // The three age windows, in requests.
  static constexpr std::size_t kMiniWindow = 20;
  static constexpr std::size_t kShortWindow = 100;
  static constexpr std::size_t kLongWindow = 500;
  // Queued audio beyond buffer_ms plus this much is dropped, oldest first.
  static constexpr std::int64_t kQueueSlackUs = 10'000'000;
  // And beyond this many payload bytes, whatever their duration: a server
  // can announce a buffer of weeks, or a rate so high that every chunk
  // lasts 0 µs, and the duration bound alone would then let the queue grow
  // until memory runs out. 64 MiB is about 11 s of 192 kHz, 8-channel,
  // 32-bit audio, and minutes of any common format.
  static constexpr std::size_t kQueueMaxBytes = 64U << 20;
  // Each chunk counts against kQueueMaxBytes as at least this many bytes:
  // its slot, its allocation and its bookkeeping cost memory even when the
  // payload is one frame, so a flood of tiny chunks is bounded too.
  static constexpr std::size_t kMinChunkCharge = 256;

  // A stream in hard sync with buffer_ms 1000 and no chunks.
  Stream(protocol::SampleFormat format, bool is_f32);

  // Appends a chunk to the queue. Drops it when its frame size differs from
  // the stream's, or when the stream or the chunk has a rate or frame size
  // of 0 (it could never be played); cuts a trailing partial frame and
  // drops a chunk left without a whole frame. Then, while the queued
  // chunks hold more than buffer_ms + 10 s of audio or more than
  // kQueueMaxBytes (each chunk counted as max(payload, kMinChunkCharge)
  // bytes), drops the oldest queued one (at least one always stays). Frees
  // the chunks the audio path released since the last call. Engine thread,
  // may allocate; constant time whatever the number of queued chunks
  // (apart from the queue's amortised growth).
  void add_chunk(PcmChunk chunk);

  // Writes into `buffer` (frames × frame size bytes, zero-filled by the
  // caller) what is heard at the playback moment server_now_us +
  // output_delay_us. Returns true when the buffer holds the stream's
  // answer (audio, silence before a chunk, or both); false when there is
  // no data, the request is empty, the format is unusable, or playback is
  // 500 ms or more out of step. Bytes not written keep their content.
  // Real-time path.
  bool fill_player_buffer(std::int64_t server_now_us, std::int64_t output_delay_us,
                          std::span<std::uint8_t> buffer, std::uint32_t frames) noexcept;

  // fill_player_buffer; when it answers false, zeroes the first
  // min(buffer.size(), frames × frame size) bytes. The audio output's entry.
  bool fill_player_buffer_or_silence(std::int64_t server_now_us, std::int64_t output_delay_us,
                                     std::span<std::uint8_t> buffer, std::uint32_t frames) noexcept;

  // The request of fill_player_buffer_or_silence with a buffer of exactly
  // frames × frame size bytes, but the frames it would write are dropped
  // instead of copied: the same chunks are read and released, the same
  // ages measured, the same hard- and soft-sync decisions taken and logged,
  // and the same answer returned. For an output that cannot play the
  // stream's samples (a sample width it does not convert, more channels
  // than it carries) and keeps it consumed all the same. Real-time path;
  // needs no buffer, so it also serves frames too large for any.
  bool drop_player_frames(std::int64_t server_now_us, std::int64_t output_delay_us, std::uint32_t frames) noexcept;

  // Copies up to `frames` whole frames from the current chunk and then from
  // the following ones, as far as `buffer` holds them; returns the server
  // time of the current chunk's first unread frame on entry, or nothing
  // when there is no current chunk. The rest of the buffer is untouched.
  std::optional<std::int64_t> read_frames(std::span<std::uint8_t> buffer, std::uint32_t frames) noexcept;

  [[nodiscard]] const protocol::SampleFormat& format() const noexcept { return format_; }
  [[nodiscard]] bool is_f32() const noexcept { return is_f32_; }
  // How far playback runs behind the chunk time stamps, in milliseconds.
  [[nodiscard]] std::uint64_t buffer_ms() const noexcept { return buffer_ms_; }
  void set_buffer_ms(std::uint64_t buffer_ms) noexcept { buffer_ms_ = buffer_ms; }

  // State, for the output, tests and diagnostics.
  [[nodiscard]] bool hard_sync() const noexcept { return hard_sync_; }
  [[nodiscard]] std::int64_t short_median() const noexcept { return short_median_; }
  [[nodiscard]] std::int64_t long_median() const noexcept { return long_median_; }
  [[nodiscard]] std::int32_t correct_after_frames() const noexcept { return correct_after_frames_; }
  [[nodiscard]] std::uint32_t correction_accumulator() const noexcept { return correction_accumulator_; }
  [[nodiscard]] std::int32_t frame_delta() const noexcept { return frame_delta_; }
  [[nodiscard]] const DoubleBuffer& mini_buffer() const noexcept { return mini_buffer_; }
  [[nodiscard]] const DoubleBuffer& short_buffer() const noexcept { return short_buffer_; }
  [[nodiscard]] const DoubleBuffer& long_buffer() const noexcept { return long_buffer_; }
  // The chunk being played, or nullptr.
  [[nodiscard]] const PcmChunk* current() const noexcept;
  // Number of chunks waiting behind the current one.
  [[nodiscard]] std::size_t queued_chunks() const noexcept;
  // Duration (µs, each chunk's own format) and bytes counted against
  // kQueueMaxBytes of the chunks waiting behind the current one. From
  // running totals: the cost is that of the chunks the fill released since
  // the last add_chunk, not of the queue.
  [[nodiscard]] std::int64_t queued_duration_us() const noexcept;
  [[nodiscard]] std::size_t queued_bytes() const noexcept;

 private:
  // The chunks live in a deque: the first released_ entries are chunks the
  // audio path released, which keep their payload until add_chunk frees
  // them (so the fill never frees memory); the count_ live ones follow, the
  // first of them `current` when has_current_ is set. A deque grows at the
  // back without moving its elements, so a long queue never costs a copy.
  // Where a request's frames go: a buffer of `bytes` bytes, or, with no
  // `data`, nowhere (the frames are taken as into a buffer of that size and
  // dropped).
  struct Target {
    std::uint8_t* data = nullptr;
    std::uint64_t bytes = 0;
    // The part from byte `offset` on (at most `bytes`).
    [[nodiscard]] Target from(std::uint64_t offset) const noexcept;
    // Zeroes the first min(n, bytes) bytes.
    void zero(std::uint64_t n) const noexcept;
  };

  [[nodiscard]] PcmChunk& slot(std::size_t i) noexcept { return chunks_[released_ + i]; }
  [[nodiscard]] const PcmChunk& slot(std::size_t i) const noexcept { return chunks_[released_ + i]; }
  void release_front() noexcept;
  void reclaim_released();
  void drop_oldest_queued();
  bool ensure_current() noexcept;
  bool fill(std::int64_t server_now_us, std::int64_t output_delay_us, Target target, std::uint32_t frames) noexcept;
  bool hard_sync_step(std::int64_t t, Target target, std::uint32_t frames) noexcept;
  bool corrected_read(std::int64_t k, Target target, std::uint32_t frames, std::optional<std::int64_t>& t0) noexcept;
  std::optional<std::int64_t> read_frames_counted(Target target, std::uint32_t frames, std::uint64_t& copied) noexcept;
  bool measure_and_steer(std::int64_t server_now_us, std::int64_t output_delay_us, std::int64_t t,
                         std::int64_t t0) noexcept;
  void end_hard_sync() noexcept;
  [[nodiscard]] std::int64_t age_at(std::int64_t t, std::int64_t frame_time_us) const noexcept;
  [[nodiscard]] std::int64_t first_unread_time(const PcmChunk& chunk) const noexcept;

  std::deque<PcmChunk> chunks_;
  std::size_t count_ = 0;     // live chunks, current included
  std::size_t released_ = 0;  // entries before the live ones, still to be freed
  bool has_current_ = false;
  // Running totals over every entry of chunks_, released ones included:
  // the fill releases chunks without touching these, add_chunk subtracts a
  // released chunk when it frees it. Unsigned, so that adding and later
  // subtracting the same amounts is exact.
  std::uint64_t total_duration_us_ = 0;
  std::uint64_t total_charged_bytes_ = 0;

  DoubleBuffer mini_buffer_{kMiniWindow};
  DoubleBuffer short_buffer_{kShortWindow};
  DoubleBuffer long_buffer_{kLongWindow};
  std::vector<std::uint8_t> scratch_;

  protocol::SampleFormat format_;
  std::uint32_t frame_size_ = 0;
  std::uint64_t buffer_ms_ = 1000;
  std::int64_t long_median_ = 0;
  std::int64_t short_median_ = 0;
  std::int64_t last_stats_second_ = 0;
  std::uint32_t correction_accumulator_ = 0;
  std::int32_t correct_after_frames_ = 0;
  std::int32_t frame_delta_ = 0;
  bool is_f32_ = false;
  bool hard_sync_ = true;
};

// The soft-sync interval for a short-window median of `short_median_us`:
// the playback speed moves by 0.00005 per 100 µs of median (at most
// 0.0005), slower when late (median > 0), faster when early (< 0). Returns
// how many frames pass per corrected frame: > 0 removes one frame per that
// many, < 0 inserts one, 0 none. A pure function, exposed for tests.
std::int32_t soft_sync_interval(std::uint32_t rate, std::int64_t short_median_us) noexcept;

}  // namespace morvane::client
