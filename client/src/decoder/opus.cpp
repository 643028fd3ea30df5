// The Opus decoder: one libopus decoder, one packet per chunk, decoded into
// a reused buffer of 16-bit interleaved samples.
#include "decoder/bytes.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <cstring>
#include <string>

namespace morvane::client {

using decoder_bytes::has_tag;
using decoder_bytes::opus_decodable_rate;
using decoder_bytes::u16_le;
using decoder_bytes::u32_le;
using protocol::SampleFormat;

namespace {
constexpr const char* target = "corvella_client::decoder::opus";
constexpr std::uint32_t pseudo_magic = 0x4F505553;  // "SUPO" read little-endian

// Reads either an OpusHead (channels at byte 9, rate at 12) or a header of the custom magic (rate
// at 4, 16-bit channels at 10), all little-endian; a zero rate or zero channel count is refused.
Result<SampleFormat> parse_opus_header(std::span<const std::uint8_t> b) {
  // Twelve bytes cover the custom layout's last field, the 16-bit channel count at offset 10;
  // OpusHead is only tried from 19 bytes on.
  if (b.size() < 12) {
    return std::unexpected(Error(fmt::format("Opus header too small ({} bytes, need >= 12)", b.size())));
  }
  SampleFormat format;
  if (b.size() >= 19 && std::memcmp(b.data(), "OpusHead", 8) == 0) {
    format.channels = b[9];
    format.rate = u32_le(b, 12);  // the encoder's input rate
    if (format.rate == 0 || format.channels == 0) {
      return std::unexpected(
          Error(fmt::format("invalid OpusHead: rate={}, channels={}", format.rate, format.channels)));
    }
  } else {
    const std::uint32_t magic = u32_le(b, 0);
    if (magic != pseudo_magic) {
      return std::unexpected(
          Error(fmt::format("not an Opus header (expected 0x{:08X}, got 0x{:08X})", pseudo_magic, magic)));
    }
    format.rate = u32_le(b, 4);
    format.channels = u16_le(b, 10);
    if (format.rate == 0 || format.channels == 0) {
      return std::unexpected(
          Error(fmt::format("invalid Opus header: rate={}, channels={}", format.rate, format.channels)));
    }
  }
  // Opus decodes at 8, 12, 16, 24 or 48 kHz only and is 48 kHz inside: any
  // other rate is decoded, and reported, at 48 kHz. The samples are 16-bit
  // whatever the header's bits field says.
  if (!opus_decodable_rate(format.rate)) format.rate = 48000;
  format.bits = 16;
  return format;
}

}  // namespace

// Owns the libopus decoder handle and destroys it once; copying is deleted so that no two States
// ever destroy the same handle.
struct OpusDecoder::State {
  ::OpusDecoder* decoder = nullptr;
  std::vector<opus_int16> pcm_buffer;  // max_frames_per_packet × channels, reused

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
  }
};

OpusDecoder::OpusDecoder(std::unique_ptr<State> state, SampleFormat format)
    : state_(std::move(state)), format_(format) {}

OpusDecoder::~OpusDecoder() = default;

Result<std::unique_ptr<OpusDecoder>> OpusDecoder::create(std::span<const std::uint8_t> header) {
  auto format = parse_opus_header(header);
  if (!format) return std::unexpected(std::move(format.error()));
  auto state = std::make_unique<State>();
  int rc = OPUS_OK;
  state->decoder = opus_decoder_create(static_cast<opus_int32>(format->rate), format->channels, &rc);
  if (rc != OPUS_OK || state->decoder == nullptr) {
    state->decoder = nullptr;
    return std::unexpected(Error(fmt::format("failed to create Opus decoder: {}", opus_strerror(rc))));
  }
  // Sized once for the largest packet over every channel, so decode never allocates for its
  // output; for example, two channels hold 2 × max_frames_per_packet samples.
  state->pcm_buffer.assign(max_frames_per_packet * format->channels, 0);
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(state), *format));
}

// A complete decoder is built first and only then moved in, so a bad header leaves the current
// decoder and format untouched.
Result<SampleFormat> OpusDecoder::set_header(std::span<const std::uint8_t> header) {
  auto fresh = create(header);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  state_ = std::move((*fresh)->state_);
  format_ = (*fresh)->format_;
  return format_;
}

// Returns false on an empty, oversized or undecodable packet; on success the payload is replaced
// by interleaved 16-bit samples.
Result<bool> OpusDecoder::decode(std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return false;
  MV_TRACE(target, "decode", log::kv("codec", "opus"), log::kv("input_bytes", payload.size()));
  State& s = *state_;
  // opus_decode takes the length as opus_int32; a longer packet would be cut short by the cast.
  if (payload.size() > static_cast<std::size_t>(INT32_MAX)) {
    MV_WARN_LIMITED(target, "decode failed", log::kv("codec", "opus"), log::kv("error", "packet too large"));
    return false;
  }
  // The frame limit keeps libopus within pcm_buffer, and the final 0 asks for plain decoding
  // without forward error correction.
  const int frames = opus_decode(s.decoder, payload.data(), static_cast<opus_int32>(payload.size()),
                                 s.pcm_buffer.data(), static_cast<int>(max_frames_per_packet), 0);
  if (frames < 0) {
    MV_WARN_LIMITED(target, "decode failed", log::kv("codec", "opus"), log::kv("error", opus_strerror(frames)));
    return false;
  }
  // For example, 960 frames of stereo give 960 × 2 × 2 = 3840 bytes; format_.channels matches the
  // decoder because both come from the same header.
  const std::size_t bytes = static_cast<std::size_t>(frames) * format_.channels * sizeof(opus_int16);
  const auto* first = reinterpret_cast<const std::uint8_t*>(s.pcm_buffer.data());
  // The bytes are copied out, so pcm_buffer stays free for the next packet.
  payload.assign(first, first + bytes);
  return true;
}

}  // namespace morvane::client
