// The FLAC decoder: a libFLAC stream decoder fed from memory.
//
// The codec header's STREAMINFO is fed once as a minimal stream ("fLaC" and
// one last metadata block); every chunk is then fed through the read callback
// and decoded frame by frame until the callback reports the chunk used up.
// The write callback converts each frame to interleaved floats s / 2^(bps-1).
#include "decoder/bytes.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace morvane::client {

using decoder_bytes::has_tag;
using protocol::SampleFormat;

namespace {
constexpr const char* target = "corvella_client::decoder::flac";
constexpr std::size_t streaminfo_bytes = 34;
}  // namespace

struct FlacDecoder::State {
  FLAC__StreamDecoder* decoder = nullptr;
  SampleFormat format;
  // Input of the read callback: the bytes not yet handed to libFLAC.
  const std::uint8_t* input = nullptr;
  std::size_t input_left = 0;
  // Output of the write callback for the current chunk.
  decoder_bytes::OutputBuffer* output = nullptr;
  std::size_t frames_decoded = 0;
  // The first problem libFLAC or the write callback reported for this chunk.
  std::string error;
  decoder_bytes::OutputBuffer samples;  // the current chunk's decoded samples

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (decoder != nullptr) FLAC__stream_decoder_delete(decoder);
  }

  void note_error(std::string text) {
    if (error.empty()) error = std::move(text);
  }
};

namespace {

FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
  auto& s = *static_cast<FlacDecoder::State*>(data);
  if (s.input_left == 0) {
    // CONTINUE with 0 bytes would make libFLAC spin.
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const std::size_t n = std::min(*bytes, s.input_left);
  std::memcpy(buffer, s.input, n);
  s.input += n;
  s.input_left -= n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const channels[], void* data) {
  auto& s = *static_cast<FlacDecoder::State*>(data);
  if (s.output == nullptr) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;  // while reading the header
  const unsigned frame_channels = frame->header.channels;
  const unsigned bps = frame->header.bits_per_sample;
  if (frame_channels != s.format.channels) {
    s.note_error(fmt::format("frame has {} channels, stream has {}", frame_channels, s.format.channels));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  if (bps == 0 || bps > 32) {
    s.note_error(fmt::format("frame has {} bits per sample", bps));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  const std::size_t frames = frame->header.blocksize;
  const std::size_t bytes = frames * frame_channels * sizeof(float);
  if (s.output->size() + bytes > max_decoded_chunk_bytes) {
    // Stop at once: the rest of the chunk is not worth decoding.
    s.note_error(fmt::format("decoded chunk larger than {} bytes", max_decoded_chunk_bytes));
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // A power of two: the product is exact, as the integer division would be.
  const float scale = 1.0F / static_cast<float>(1ULL << (bps - 1));
  auto* dst = reinterpret_cast<float*>(s.output->append(bytes));
  if (frame_channels == 2) {
    const FLAC__int32* left = channels[0];
    const FLAC__int32* right = channels[1];
    for (std::size_t i = 0; i < frames; ++i) {
      dst[2 * i] = static_cast<float>(left[i]) * scale;
      dst[2 * i + 1] = static_cast<float>(right[i]) * scale;
    }
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      for (unsigned c = 0; c < frame_channels; ++c) dst[i * frame_channels + c] = static_cast<float>(channels[c][i]) * scale;
    }
  }
  ++s.frames_decoded;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  static_cast<FlacDecoder::State*>(data)->note_error(FLAC__StreamDecoderErrorStatusString[status]);
}

std::string state_text(const FLAC__StreamDecoder* decoder) {
  return FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(decoder)];
}

// "failed to create FLAC decoder: {}" around the library's text.
Error flac_create_error_context(const std::string& library_text) {
  return Error(fmt::format("failed to create FLAC decoder: {}", library_text));
}

struct Streaminfo {
  SampleFormat format;  // the reported one: bits 32
  std::uint32_t source_bits = 0;
};

Result<Streaminfo> parse_flac_streaminfo(std::span<const std::uint8_t> b) {
  if (b.size() < 42) {
    return std::unexpected(Error(fmt::format("FLAC header too small ({} bytes, need >= 42)", b.size())));
  }
  if (!has_tag(b, 0, "fLaC")) return std::unexpected(Error("not a FLAC header (missing fLaC magic)"));
  Streaminfo info;
  const std::uint32_t rate = (static_cast<std::uint32_t>(b[18]) << 12) | (static_cast<std::uint32_t>(b[19]) << 4) |
                             (static_cast<std::uint32_t>(b[20]) >> 4);
  const auto channels = static_cast<std::uint16_t>(((b[20] >> 1) & 7) + 1);
  info.source_bits = ((static_cast<std::uint32_t>(b[20] & 1) << 4) | (b[21] >> 4)) + 1;
  if (rate == 0) {
    // A stream of rate 0 cannot be timed.
    return std::unexpected(Error(fmt::format("invalid FLAC header: rate={}, channels={}", rate, channels)));
  }
  info.format = SampleFormat{rate, 32, channels};
  return info;
}

// A libFLAC decoder that has read the STREAMINFO in bytes 8-41 of the header.
Result<std::unique_ptr<FlacDecoder::State>> create_state(std::span<const std::uint8_t> header, SampleFormat format) {
  auto state = std::make_unique<FlacDecoder::State>();
  state->format = format;
  state->decoder = FLAC__stream_decoder_new();
  if (state->decoder == nullptr) return std::unexpected(flac_create_error_context("out of memory"));
  // Frames whose MD5 cannot be checked per chunk: libFLAC's whole-stream MD5 is off.
  FLAC__stream_decoder_set_md5_checking(state->decoder, false);
  const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
      state->decoder, read_cb, nullptr, nullptr, nullptr, nullptr, write_cb, nullptr, error_cb, state.get());
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return std::unexpected(flac_create_error_context(FLAC__StreamDecoderInitStatusString[init]));
  }
  // "fLaC", a last-block STREAMINFO header, and the 34 bytes of its body.
  std::array<std::uint8_t, 8 + streaminfo_bytes> stream{'f', 'L', 'a', 'C', 0x80, 0, 0, streaminfo_bytes};
  std::memcpy(stream.data() + 8, header.data() + 8, streaminfo_bytes);
  state->input = stream.data();
  state->input_left = stream.size();
  const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(state->decoder);
  state->input = nullptr;
  const bool consumed = state->input_left == 0;
  state->input_left = 0;
  if (!ok || !state->error.empty() || !consumed) {
    return std::unexpected(flac_create_error_context(state->error.empty() ? state_text(state->decoder) : state->error));
  }
  state->error.clear();
  return state;
}

}  // namespace

FlacDecoder::FlacDecoder(std::unique_ptr<State> state, SampleFormat format)
    : state_(std::move(state)), format_(format) {}

FlacDecoder::~FlacDecoder() = default;

Result<std::unique_ptr<FlacDecoder>> FlacDecoder::create(std::span<const std::uint8_t> header) {
  auto info = parse_flac_streaminfo(header);
  if (!info) return std::unexpected(std::move(info.error()));
  auto state = create_state(header, info->format);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::unique_ptr<FlacDecoder>(new FlacDecoder(std::move(*state), info->format));
}

Result<SampleFormat> FlacDecoder::set_header(std::span<const std::uint8_t> header) {
  MV_TRACE(target, "set_header", log::kv("codec", "flac"), log::kv("payload_len", header.size()));
  auto info = parse_flac_streaminfo(header);
  if (!info) return std::unexpected(std::move(info.error()));
  auto state = create_state(header, info->format);
  if (!state) return std::unexpected(std::move(state.error()));
  state_ = std::move(*state);
  format_ = info->format;
  packet_counter_ = 0;
  return format_;
}

Result<bool> FlacDecoder::decode(std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return false;
  MV_TRACE(target, "decode", log::kv("codec", "flac"), log::kv("input_bytes", payload.size()),
           log::kv("packet_id", packet_counter_));
  ++packet_counter_;

  State& s = *state_;
  s.samples.clear();
  s.input = payload.data();
  s.input_left = payload.size();
  s.output = &s.samples;
  s.frames_decoded = 0;
  s.error.clear();
  // One frame per call until the read callback has nothing more to give;
  // every call consumes input, so the count of calls is bounded.
  for (std::size_t calls = 0; FLAC__stream_decoder_get_state(s.decoder) != FLAC__STREAM_DECODER_END_OF_STREAM;
       ++calls) {
    if (calls > payload.size() + 2) {
      s.note_error("decoder made no progress");
      break;
    }
    if (!FLAC__stream_decoder_process_single(s.decoder)) {
      s.note_error(state_text(s.decoder));
      break;
    }
  }
  s.output = nullptr;
  s.input = nullptr;
  s.input_left = 0;
  // Back to searching for a frame sync; drops a frame left incomplete.
  if (!FLAC__stream_decoder_flush(s.decoder)) s.note_error(state_text(s.decoder));
  if (s.error.empty() && s.frames_decoded == 0) s.error = "no complete frame in packet";
  if (!s.error.empty()) {
    s.samples.release_if_large();
    MV_WARN_LIMITED(target, "decode failed", log::kv("codec", "flac"), log::kv("error", s.error));
    return false;
  }
  s.samples.copy_to(payload);
  s.samples.release_if_large();
  return true;
}

}  // namespace morvane::client
