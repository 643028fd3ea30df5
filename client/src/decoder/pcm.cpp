// The PCM decoder: reads the RIFF/WAVE codec header; chunks are raw samples.
#include "decoder/bytes.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"

#include <fmt/format.h>

namespace morvane::client {

using decoder_bytes::has_tag;
using decoder_bytes::u16_le;
using decoder_bytes::u32_le;
using protocol::SampleFormat;

namespace {
constexpr const char* target = "corvella_client::decoder";
}

Result<SampleFormat> PcmDecoder::set_header(std::span<const std::uint8_t> header) {
  MV_TRACE(target, "set_header", log::kv("codec", "pcm"), log::kv("payload_len", header.size()));
  const std::size_t length = header.size();
  if (length < 44) return std::unexpected(Error(fmt::format("PCM header too small ({} bytes)", length)));
  if (!has_tag(header, 0, "RIFF") || !has_tag(header, 8, "WAVE")) {
    return std::unexpected(Error("not a RIFF/WAVE header"));
  }
  SampleFormat format;
  // Chunk sizes are 32-bit: p stays 64-bit so a huge size cannot wrap it.
  std::uint64_t p = 12;
  while (p + 8 <= length) {
    const auto at = static_cast<std::size_t>(p);
    const std::uint32_t size = u32_le(header, at + 4);
    if (has_tag(header, at, "fmt ")) {
      if (p + 24 > length) return std::unexpected(Error("fmt chunk too small"));
      format.channels = u16_le(header, at + 10);
      format.rate = u32_le(header, at + 12);
      format.bits = u16_le(header, at + 22);
    } else if (has_tag(header, at, "data")) {
      break;
    }
    p += 8ULL + size;
  }
  if (format.rate == 0) return std::unexpected(Error("sample format not found in RIFF header"));
  if (format.channels == 0) {
    return std::unexpected(
        Error(fmt::format("invalid RIFF header: rate={}, channels={}", format.rate, format.channels)));
  }
  // Any sample width is accepted: refusing one would end the connection,
  // and the client would reconnect again and again to a server that keeps
  // sending that stream. The stream frames samples of bits / 8 bytes (and
  // drops chunks whose frame size is 0, widths below 8 bits); the output
  // plays silence for widths it cannot convert.
  return format;
}

Result<bool> PcmDecoder::decode(std::vector<std::uint8_t>& /*payload*/) { return true; }

}  // namespace morvane::client
