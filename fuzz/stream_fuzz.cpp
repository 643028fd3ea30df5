// Fuzzes the synchronized stream with a program of operations: replace the
// stream (any format), add a chunk (the stream's format or any other, any
// time stamp and size), fill a player buffer, read frames, set the buffer
// length. Times move on from a running clock by fuzzed steps, or jump
// anywhere. Every buffer handed to the stream is allocated with exactly
// the size the span gives, so AddressSanitizer sees any write past it.
#include "fuzz_input.hpp"
#include "morvane/client/stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

using namespace morvane::client;
using morvane::fuzz::FuzzInput;
using morvane::protocol::SampleFormat;

namespace {

constexpr int kMaxOperations = 256;

SampleFormat take_format(FuzzInput& in) {
  // Mostly common formats, sometimes anything.
  const auto pick = in.take<std::uint8_t>();
  switch (pick % 4) {
    case 0: return {48000, 16, 2};
    case 1: return {44100, 32, 2};
    case 2: return {static_cast<std::uint32_t>(8000 + in.take<std::uint16_t>() * 3), static_cast<std::uint16_t>(8 * (1 + in.take<std::uint8_t>() % 4)), static_cast<std::uint16_t>(1 + in.take<std::uint8_t>() % 8)};
    default: return {in.take<std::uint32_t>(), in.take<std::uint16_t>(), in.take<std::uint16_t>()};
  }
}

// A time: the running clock moved by a small step, or any value.
std::int64_t take_time(FuzzInput& in, std::int64_t& clock_us) {
  const auto kind = in.take<std::uint8_t>();
  if (kind % 8 == 7) return in.take<std::int64_t>();
  clock_us += in.take<std::int32_t>() % 200'000;
  return clock_us;
}

// A heap buffer of exactly `size` bytes (ASan reports an access past it).
struct ExactBuffer {
  explicit ExactBuffer(std::size_t size) : bytes(new std::uint8_t[size == 0 ? 1 : size]()), span(bytes.get(), size) {}
  std::unique_ptr<std::uint8_t[]> bytes;
  std::span<std::uint8_t> span;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morvane::fuzz::silence_logging(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  auto stream = std::make_unique<Stream>(take_format(in), in.take<std::uint8_t>() % 2 == 1);
  std::int64_t clock_us = 1'700'000'000'000'000;
  for (int op = 0; op < kMaxOperations && !in.empty(); ++op) {
    switch (in.take<std::uint8_t>() % 6) {
      case 0:
        stream = std::make_unique<Stream>(take_format(in), in.take<std::uint8_t>() % 2 == 1);
        break;
      case 1: {
        PcmChunk chunk;
        chunk.format = in.take<std::uint8_t>() % 4 == 0 ? take_format(in) : stream->format();
        const std::int64_t at = take_time(in, clock_us);
        chunk.sec = static_cast<std::int32_t>(at / 1'000'000);
        chunk.usec = static_cast<std::int32_t>(at % 1'000'000);
        if (in.take<std::uint8_t>() % 8 == 0) chunk.usec = in.take<std::int32_t>();  // out of range too
        const auto bytes = in.take<std::uint16_t>();
        chunk.payload.assign(bytes, 0);
        const auto fill = in.take_bytes(bytes);
        std::copy(fill.begin(), fill.end(), chunk.payload.begin());
        chunk.is_f32 = stream->is_f32();
        stream->add_chunk(std::move(chunk));
        break;
      }
      case 2:
      case 3: {
        const std::int64_t now = take_time(in, clock_us);
        const std::int64_t delay = in.take<std::uint8_t>() % 8 == 0 ? in.take<std::int64_t>() : in.take<std::uint16_t>() * 10;
        const std::uint32_t frames = in.take<std::uint16_t>() % 8192;
        // Mostly the size the frames need, sometimes any size.
        const std::size_t need = static_cast<std::size_t>(frames) * stream->format().frame_size();
        constexpr std::size_t kMaxBuffer = 256U << 10;
        const std::size_t bytes = in.take<std::uint8_t>() % 4 == 0 ? in.take<std::uint16_t>() : std::min(need, kMaxBuffer);
        ExactBuffer buffer(bytes);
        if (in.take<std::uint8_t>() % 2 == 0) {
          (void)stream->fill_player_buffer_or_silence(now, delay, buffer.span, frames);
        } else {
          (void)stream->fill_player_buffer(now, delay, buffer.span, frames);
        }
        break;
      }
      case 4: {
        const std::uint32_t frames = in.take<std::uint16_t>();
        ExactBuffer buffer(in.take<std::uint16_t>());
        (void)stream->read_frames(buffer.span, frames);
        break;
      }
      default:
        stream->set_buffer_ms(in.take<std::uint8_t>() % 4 == 0 ? in.take<std::uint64_t>() : in.take<std::uint16_t>());
        break;
    }
  }
  return 0;
}
