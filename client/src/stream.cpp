#include "morvane/client/stream.hpp"

#include "morvane/log.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace morvane::client {

namespace {

constexpr const char* kTarget = "corvella_client::stream";
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Scratch storage reserved at construction for corrected reads, in frames:
// enough for any period an ALSA device is usually opened with, so the audio
// path never has to grow it.
constexpr std::uint64_t kScratchReserveFrames = 8192 + 64;
constexpr std::uint64_t kScratchReserveMaxBytes = 1U << 20;

// Saturating 64-bit arithmetic: every time and age comes from the server
// (time stamps, clock offset, buffer length) and must not overflow.
std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}

// |x| > n for n >= 0, without computing |x| (undefined for the minimum).
bool abs_greater(std::int64_t x, std::int64_t n) noexcept { return x > n || x < -n; }

// trunc(x) as unsigned 32-bit: NaN and negatives give 0, large values saturate.
std::uint32_t trunc_u32(double x) noexcept {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// x rounded to the nearest integer, halves away from zero, saturated to
// signed 32-bit; NaN gives 0.
std::int32_t round_i32(double x) noexcept {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// frames × 1 000 000 / rate, truncated; rate must not be 0. Saturates (only
// reachable with absurd frame counts).
std::int64_t frames_to_us(std::uint64_t frames, std::uint32_t rate) noexcept {
  __extension__ using u128 = unsigned __int128;
  const u128 us = static_cast<u128>(frames) * 1'000'000U / rate;
  return us > static_cast<u128>(kI64Max) ? kI64Max : static_cast<std::int64_t>(us);
}

// Duration of the chunk's bytes from `from` on, with the chunk's own format.
std::int64_t duration_from_us(const PcmChunk& chunk, std::size_t from) noexcept {
  const std::uint32_t fs = chunk.format.frame_size();
  if (fs == 0 || chunk.format.rate == 0 || from >= chunk.payload.size()) return 0;
  return frames_to_us((chunk.payload.size() - from) / fs, chunk.format.rate);
}
std::int64_t unread_duration_us(const PcmChunk& chunk) noexcept { return duration_from_us(chunk, chunk.read_pos); }
std::int64_t duration_us(const PcmChunk& chunk) noexcept { return duration_from_us(chunk, 0); }

// The buffer length as signed microseconds, saturating.
std::int64_t buffer_ms_to_us(std::uint64_t buffer_ms) noexcept {
  return buffer_ms > static_cast<std::uint64_t>(kI64Max / 1000) ? kI64Max : static_cast<std::int64_t>(buffer_ms) * 1000;
}

}  // namespace

Stream::Target Stream::Target::from(std::uint64_t offset) const noexcept {
  const std::uint64_t at = std::min(offset, bytes);
  return Target{data == nullptr ? nullptr : data + at, bytes - at};
}

void Stream::Target::zero(std::uint64_t n) const noexcept {
  const std::uint64_t count = std::min(n, bytes);
  if (data != nullptr && count > 0) std::memset(data, 0, static_cast<std::size_t>(count));
}

std::int32_t soft_sync_interval(std::uint32_t rate, std::int64_t short_median_us) noexcept {
  // The speed moves by 0.00005 per 100 µs of median, at most 0.0005.
  double speed = 1.0;
  if (short_median_us > 0) {
    speed = 1.0 - std::min(static_cast<double>(short_median_us) / 100.0 * 0.00005, 0.0005);
  } else if (short_median_us < 0) {
    speed = 1.0 + std::min(-static_cast<double>(short_median_us) / 100.0 * 0.00005, 0.0005);
  }
  const double nominal = rate;
  const double real = nominal * speed;
  if (std::fabs(real - nominal) < DBL_EPSILON) return 0;
  // Playing at `real` instead of `nominal` frames a second means one frame
  // in r / (r - 1) is removed (r > 1) or inserted (r < 1).
  const double r = nominal / real;
  return round_i32(r / (r - 1.0));
}

Stream::Stream(protocol::SampleFormat format, bool is_f32)
    : format_(format), frame_size_(format.frame_size()), is_f32_(is_f32) {
  const std::uint64_t bytes = std::min<std::uint64_t>(kScratchReserveFrames * frame_size_, kScratchReserveMaxBytes);
  scratch_.assign(static_cast<std::size_t>(bytes), 0);
}

const PcmChunk* Stream::current() const noexcept { return has_current_ ? &slot(0) : nullptr; }

std::size_t Stream::queued_chunks() const noexcept { return count_ - (has_current_ ? 1 : 0); }

namespace {

// What a chunk counts against the byte bound.
std::uint64_t charged_bytes(const PcmChunk& chunk) noexcept {
  return std::max<std::uint64_t>(chunk.payload.size(), Stream::kMinChunkCharge);
}

}  // namespace

// The totals cover the released entries too, until add_chunk frees them;
// the fill releases only a few between two adds.
std::int64_t Stream::queued_duration_us() const noexcept {
  std::uint64_t total = total_duration_us_;
  for (std::size_t i = 0; i < released_; ++i) total -= static_cast<std::uint64_t>(duration_us(chunks_[i]));
  if (has_current_) total -= static_cast<std::uint64_t>(duration_us(slot(0)));
  return total > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(total);
}

std::size_t Stream::queued_bytes() const noexcept {
  std::uint64_t total = total_charged_bytes_;
  for (std::size_t i = 0; i < released_; ++i) total -= charged_bytes(chunks_[i]);
  if (has_current_) total -= charged_bytes(slot(0));
  return static_cast<std::size_t>(total);
}

void Stream::release_front() noexcept {
  // The chunk stays in its entry; add_chunk frees it on the engine thread.
  ++released_;
  --count_;
  has_current_ = false;
}

void Stream::reclaim_released() {
  for (; released_ > 0; --released_) {
    const PcmChunk& chunk = chunks_.front();
    total_duration_us_ -= static_cast<std::uint64_t>(duration_us(chunk));
    total_charged_bytes_ -= charged_bytes(chunk);
    chunks_.pop_front();
  }
}

void Stream::drop_oldest_queued() {
  const bool keep_current = has_current_;
  // With a current chunk, the oldest queued one sits behind it: swap the
  // two so that the chunk to drop is at the front.
  if (keep_current) std::swap(slot(0), slot(1));
  release_front();
  has_current_ = keep_current;
  reclaim_released();
}

void Stream::add_chunk(PcmChunk chunk) {
  reclaim_released();
  const std::uint32_t fs = chunk.format.frame_size();
  if (format_.rate == 0 || frame_size_ == 0 || chunk.format.rate == 0 || fs != frame_size_) {
    // Such a chunk could never be played, and a frame size other than the
    // stream's would overrun the output buffer.
    MV_DEBUG(kTarget, "Dropping chunk of format {} in a stream of format {}", chunk.format, format_);
    return;
  }
  // Whole frames only: a trailing partial frame would never be read, and a
  // chunk without a whole frame carries nothing to play.
  chunk.payload.resize(chunk.payload.size() - chunk.payload.size() % fs);
  if (chunk.payload.empty()) return;
  chunk.read_pos = std::min(chunk.read_pos - chunk.read_pos % fs, chunk.payload.size());

  const std::uint64_t duration = static_cast<std::uint64_t>(duration_us(chunk));
  const std::uint64_t charged = charged_bytes(chunk);
  chunks_.push_back(std::move(chunk));
  ++count_;
  total_duration_us_ += duration;
  total_charged_bytes_ += charged;

  // Bound the queue: nothing reads it under the "null" player.
  const std::int64_t bound = sat_add(buffer_ms_to_us(buffer_ms_), kQueueSlackUs);
  while (queued_chunks() > 1 && (queued_duration_us() > bound || queued_bytes() > kQueueMaxBytes)) {
    drop_oldest_queued();
  }
}

std::int64_t Stream::first_unread_time(const PcmChunk& chunk) const noexcept {
  // Timing follows the stream's own format; callers ensure its rate and
  // frame size are not 0.
  return sat_add(chunk.start_us(), frames_to_us(chunk.read_pos / frame_size_, format_.rate));
}

std::int64_t Stream::age_at(std::int64_t t, std::int64_t frame_time_us) const noexcept {
  return sat_sub(sat_sub(t, frame_time_us), buffer_ms_to_us(buffer_ms_));
}

bool Stream::ensure_current() noexcept {
  if (has_current_ && slot(0).read_pos >= slot(0).payload.size()) release_front();
  if (!has_current_) {
    if (count_ == 0) return false;
    has_current_ = true;
  }
  return true;
}

std::optional<std::int64_t> Stream::read_frames(std::span<std::uint8_t> buffer, std::uint32_t frames) noexcept {
  std::uint64_t copied = 0;
  return read_frames_counted(Target{buffer.data(), buffer.size()}, frames, copied);
}

std::optional<std::int64_t> Stream::read_frames_counted(Target target, std::uint32_t frames,
                                                        std::uint64_t& copied) noexcept {
  copied = 0;
  if (!has_current_ || frame_size_ == 0 || format_.rate == 0) return std::nullopt;
  const std::int64_t t0 = first_unread_time(slot(0));
  const std::uint64_t fs = frame_size_;
  const std::uint64_t room = target.bytes / fs;
  const std::uint64_t wanted = std::min<std::uint64_t>(frames, room);
  while (copied < wanted) {
    PcmChunk& chunk = slot(0);
    const std::uint64_t available = (chunk.payload.size() - chunk.read_pos) / fs;
    const std::uint64_t n = std::min(available, wanted - copied);
    if (n > 0) {
      if (target.data != nullptr) {
        std::memcpy(target.data + copied * fs, chunk.payload.data() + chunk.read_pos, n * fs);
      }
      chunk.read_pos += n * fs;
      copied += n;
    }
    if (copied >= wanted) break;
    // This chunk is used up: go on in the next one, whatever its time stamp.
    if (count_ <= 1) break;
    release_front();
    has_current_ = true;
  }
  return t0;
}

void Stream::end_hard_sync() noexcept {
  hard_sync_ = false;
  long_buffer_.clear();
  mini_buffer_.clear();
  short_buffer_.clear();
  // Medians of the emptied windows: kept stale, they would fire the
  // long- and short-window triggers again at once.
  long_median_ = 0;
  short_median_ = 0;
}

bool Stream::hard_sync_step(std::int64_t t, Target target, std::uint32_t frames) noexcept {
  const std::uint64_t fs = frame_size_;
  const std::uint64_t request_bytes = static_cast<std::uint64_t>(frames) * fs;
  const std::int64_t request_us = frames_to_us(frames, format_.rate);

  // The current chunk is judged by its first unread frame: after a
  // soft-sync trigger it is usually partly read.
  std::int64_t age = age_at(t, first_unread_time(slot(0)));
  if (age < -request_us) {
    // Not due within this request: silence, and wait.
    target.zero(request_bytes);
    return true;
  }
  if (age > 0) {
    // Late: release what is late by its whole (unread) duration; a chunk
    // late by less starts at the frame due now.
    for (;;) {
      PcmChunk& chunk = slot(0);
      age = age_at(t, first_unread_time(chunk));
      if (age <= 0) {
        has_current_ = true;
        break;
      }
      const std::uint32_t cfs = chunk.format.frame_size();
      const std::uint32_t crate = chunk.format.rate;
      if (cfs != 0 && crate != 0 && age < unread_duration_us(chunk)) {
        const std::uint64_t skip = trunc_u32(static_cast<double>(age) * crate / 1'000'000.0);
        const std::uint64_t left = (chunk.payload.size() - chunk.read_pos) / cfs;
        chunk.read_pos += static_cast<std::size_t>(std::min(skip, left) * cfs);
        has_current_ = true;
        // Play from the moved position at the start of the buffer.
        std::uint64_t copied = 0;
        read_frames_counted(target, frames, copied);
        end_hard_sync();
        return true;
      }
      release_front();
      if (count_ == 0) return false;
    }
  }

  // The chunk is due now or later: silence up to its first frame.
  const std::uint32_t s = trunc_u32(-static_cast<double>(age) * format_.rate / 1'000'000.0);
  const std::uint32_t m = std::min(frames, s);
  target.zero(static_cast<std::uint64_t>(m) * fs);
  if (s >= frames) return true;
  std::uint64_t copied = 0;
  read_frames_counted(target.from(static_cast<std::uint64_t>(m) * fs), frames - m, copied);
  end_hard_sync();
  return true;
}

bool Stream::corrected_read(std::int64_t k, Target target, std::uint32_t frames,
                            std::optional<std::int64_t>& t0) noexcept {
  const std::uint64_t fs = frame_size_;
  // At least one source frame is read.
  k = std::max<std::int64_t>(k, 1 - static_cast<std::int64_t>(frames));
  const std::uint64_t source_frames = static_cast<std::uint64_t>(static_cast<std::int64_t>(frames) + k);
  const auto source_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(source_frames, UINT32_MAX));
  const std::uint64_t need = source_frames * fs;
  std::uint64_t copied = 0;
  if (target.data == nullptr) {
    // Dropped frames need no runs: the source frames are taken, and that is all.
    t0 = read_frames_counted(Target{nullptr, need}, source_count, copied);
    frame_delta_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(frame_delta_) - static_cast<std::uint32_t>(k));
    return t0.has_value();
  }
  if (scratch_.size() < need) {
    // Only for requests larger than the reserved scratch: grows once.
    try {
      scratch_.resize(static_cast<std::size_t>(need), 0);
    } catch (...) {
      t0 = read_frames_counted(target, frames, copied);
      return t0.has_value();
    }
  }
  const Target source{scratch_.data(), need};
  t0 = read_frames_counted(source, source_count, copied);
  // Frames the queue could not supply are silence, not audio of an earlier request.
  source.from(copied * fs).zero(need - copied * fs);
  frame_delta_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(frame_delta_) - static_cast<std::uint32_t>(k));

  // Runs of source frames: removing drops the last frame of every run but
  // the final one (the next run overwrites it); inserting repeats it (the
  // next run begins with it again). |k| run boundaries, |k| frames.
  const bool removing = k > 0;
  const std::uint64_t abs_k = removing ? static_cast<std::uint64_t>(k) : static_cast<std::uint64_t>(-k);
  const std::uint64_t n = removing ? source_frames : frames;
  const std::uint64_t runs = std::min(abs_k + 1, n);
  const std::uint64_t run_frames = n / runs;
  const std::uint64_t out_frames = target.bytes / fs;
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const std::uint64_t len = i + 1 == runs ? n - start : run_frames;
    const std::uint64_t out = removing ? start - i : start;
    const std::uint64_t src = removing ? start : start - i;
    if (out < out_frames) {
      const std::uint64_t fit = std::min(len, out_frames - out);
      std::memcpy(target.data + out * fs, source.data + src * fs, fit * fs);
    }
    start += len;
  }
  return t0.has_value();
}

bool Stream::measure_and_steer(std::int64_t server_now_us, std::int64_t output_delay_us, std::int64_t t,
                               std::int64_t t0) noexcept {
  const std::int64_t age = age_at(t, t0);
  correct_after_frames_ = 0;

  const std::int64_t mini_median = (mini_buffer_.full() || short_buffer_.full()) ? mini_buffer_.median() : 0;
  bool trigger = true;
  if (long_buffer_.full() && abs_greater(long_median_, 2000) && abs_greater(age, 500)) {
    MV_INFO(kTarget, "Hard sync: buffer full, |median| > 2ms", log::kv("median", long_median_));
  } else if (short_buffer_.full() && abs_greater(short_median_, 5000) && abs_greater(age, 500)) {
    MV_INFO(kTarget, "Hard sync: short buffer full, |short_median| > 5ms", log::kv("short_median", short_median_));
  } else if (mini_buffer_.full() && abs_greater(mini_median, 50000) && abs_greater(age, 500)) {
    MV_INFO(kTarget, "Hard sync: mini buffer full, |mini_median| > 50ms", log::kv("age_usec", age),
            log::kv("mini_median", mini_median));
  } else if (abs_greater(age, 500000)) {
    MV_INFO(kTarget, "Hard sync: |age| > 500ms", log::kv("age_usec", age));
  } else {
    trigger = false;
  }

  if (trigger) {
    hard_sync_ = true;
  } else if (short_buffer_.full()) {
    const bool late = mini_median > 50 && short_median_ > 100 && age > 50;
    const bool early = mini_median < -50 && short_median_ < -100 && age < -50;
    if (late || early) correct_after_frames_ = soft_sync_interval(format_.rate, short_median_);
  }

  long_buffer_.add(age);
  mini_buffer_.add(age);
  short_buffer_.add(age);

  const std::int64_t second = server_now_us / 1'000'000;
  if (second != last_stats_second_) {
    last_stats_second_ = second;
    long_median_ = long_buffer_.median();
    short_median_ = short_buffer_.median();
    MV_DEBUG("Stats", "Chunk: {}\t{}\t{}\t{}\t{}\t{}\t{}", age, mini_buffer_.median(), short_median_, long_median_,
             long_buffer_.len(), output_delay_us / 1000, frame_delta_);
    frame_delta_ = 0;
  }
  return age > -500000 && age < 500000;
}

bool Stream::fill_player_buffer(std::int64_t server_now_us, std::int64_t output_delay_us,
                                std::span<std::uint8_t> buffer, std::uint32_t frames) noexcept {
  return fill(server_now_us, output_delay_us, Target{buffer.data(), buffer.size()}, frames);
}

bool Stream::fill(std::int64_t server_now_us, std::int64_t output_delay_us, Target target,
                  std::uint32_t frames) noexcept {
  if (frames == 0) return false;
  // Every duration and frame time divides by these.
  if (format_.rate == 0 || frame_size_ == 0) return false;
  const std::int64_t t = sat_add(server_now_us, output_delay_us);

  if (!ensure_current()) return false;
  if (hard_sync_) return hard_sync_step(t, target, frames);

  // Soft sync: the interval the previous request chose decides whether a
  // frame is removed or inserted in this one.
  std::int64_t k = 0;
  const std::int32_t c = correct_after_frames_;
  if (c != 0) {
    correction_accumulator_ += frames;
    const std::uint32_t abs_c = c < 0 ? 0U - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c);
    if (correction_accumulator_ >= abs_c) {
      k = correction_accumulator_ / abs_c;
      if (c < 0) k = -k;
      correction_accumulator_ %= abs_c;
    }
  }

  std::optional<std::int64_t> t0;
  if (k != 0) {
    if (!corrected_read(k, target, frames, t0)) return false;
  } else {
    std::uint64_t copied = 0;
    t0 = read_frames_counted(target, frames, copied);
    if (!t0) return false;
  }
  return measure_and_steer(server_now_us, output_delay_us, t, *t0);
}

bool Stream::fill_player_buffer_or_silence(std::int64_t server_now_us, std::int64_t output_delay_us,
                                           std::span<std::uint8_t> buffer, std::uint32_t frames) noexcept {
  const bool ok = fill_player_buffer(server_now_us, output_delay_us, buffer, frames);
  if (!ok) Target{buffer.data(), buffer.size()}.zero(static_cast<std::uint64_t>(frames) * frame_size_);
  return ok;
}

bool Stream::drop_player_frames(std::int64_t server_now_us, std::int64_t output_delay_us,
                                std::uint32_t frames) noexcept {
  // The buffer the output would have handed: frames × frame size bytes.
  return fill(server_now_us, output_delay_us, Target{nullptr, static_cast<std::uint64_t>(frames) * frame_size_},
              frames);
}

}  // namespace morvane::client
