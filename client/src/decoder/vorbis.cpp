// The Vorbis decoder: libogg's sync and stream state feed libvorbis.
//
// The codec header is the Ogg pages of the three Vorbis header packets; they
// set up the decoder. Every chunk carries whole Ogg pages (a page split
// across chunks waits in the sync state for the rest), and every packet they
// yield is synthesised; the PCM is interleaved as 32-bit floats.
#include "decoder/bytes.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cstring>
#include <string>

namespace morvane::client {

using decoder_bytes::has_tag;
using decoder_bytes::u32_le;
using protocol::SampleFormat;

namespace {
constexpr const char* target = "corvella_client::decoder::vorbis";
// The largest partial packet the stream state may hold. A Vorbis audio
// packet is one block of at most 8192 samples per channel, a few kilobytes
// per channel even at the highest quality; pages that keep continuing a
// packet past this bound would otherwise grow the state without end.
constexpr long max_pending_packet_bytes = 4L * 1024 * 1024;

std::string vorbis_error_text(int code) {
  switch (code) {
    case OV_EFAULT: return "internal error in the Vorbis library";
    case OV_EIMPL: return "unsupported Vorbis feature";
    case OV_ENOTVORBIS: return "not Vorbis data";
    case OV_EBADHEADER: return "invalid Vorbis header";
    case OV_EVERSION: return "unsupported Vorbis version";
    case OV_ENOTAUDIO: return "packet is not audio";
    case OV_EBADPACKET: return "invalid Vorbis packet";
    default: return fmt::format("Vorbis error {}", code);
  }
}

// "failed to create Vorbis decoder: {}" around the library's text.
Error vorbis_create_error_context(const std::string& library_text) {
  return Error(fmt::format("failed to create Vorbis decoder: {}", library_text));
}

// The checks of the identification header in the first page.
Result<SampleFormat> parse_vorbis_header(std::span<const std::uint8_t> b) {
  if (b.size() <= 27 || !has_tag(b, 0, "OggS")) return std::unexpected(Error("not an Ogg bitstream"));
  const std::size_t body = 27 + static_cast<std::size_t>(b[26]);
  if (b.size() < body) return std::unexpected(Error("Ogg page header truncated"));
  if (b.size() - body < 16) return std::unexpected(Error("Vorbis identification header too small"));
  if (b[body] != 1 || std::memcmp(b.data() + body + 1, "vorbis", 6) != 0) {
    return std::unexpected(Error("not a Vorbis identification header"));
  }
  const std::uint16_t channels = b[body + 11];
  const std::uint32_t rate = u32_le(b, body + 12);
  if (rate == 0 || channels == 0) {
    return std::unexpected(Error(fmt::format("invalid Vorbis header: rate={}, channels={}", rate, channels)));
  }
  return SampleFormat{rate, 32, channels};
}

}  // namespace

struct VorbisDecoder::State {
  ogg_sync_state sync{};
  ogg_stream_state stream{};
  vorbis_info info{};
  vorbis_comment comment{};
  vorbis_dsp_state dsp{};
  vorbis_block block{};
  bool stream_ready = false;
  bool dsp_ready = false;
  bool block_ready = false;
  int channels = 0;
  decoder_bytes::OutputBuffer samples;  // the current chunk's decoded samples

  State() {
    ogg_sync_init(&sync);
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (block_ready) vorbis_block_clear(&block);
    if (dsp_ready) vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    if (stream_ready) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
  }

  // Hands bytes to the sync state; false when libogg cannot take them.
  bool feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return ogg_sync_wrote(&sync, static_cast<long>(bytes.size())) == 0;
  }

  // Appends the PCM that the synthesis has ready to `samples` as interleaved
  // floats; false when that would pass the size limit of a decoded chunk.
  bool drain_pcm() {
    float** pcm = nullptr;
    int frames = 0;
    while ((frames = vorbis_synthesis_pcmout(&dsp, &pcm)) > 0) {
      const auto n = static_cast<std::size_t>(frames);
      const auto ch = static_cast<std::size_t>(channels);
      if (samples.size() + n * ch * sizeof(float) > max_decoded_chunk_bytes) {
        vorbis_synthesis_read(&dsp, frames);
        return false;
      }
      auto* dst = reinterpret_cast<float*>(samples.append(n * ch * sizeof(float)));
      if (ch == 2) {
        for (std::size_t i = 0; i < n; ++i) {
          dst[2 * i] = pcm[0][i];
          dst[2 * i + 1] = pcm[1][i];
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t c = 0; c < ch; ++c) dst[i * ch + c] = pcm[c][i];
        }
      }
      vorbis_synthesis_read(&dsp, frames);
    }
    return true;
  }
};

namespace {

// Runs the header pages through libogg and libvorbis: a decoder ready for audio.
Result<std::unique_ptr<VorbisDecoder::State>> create_state(std::span<const std::uint8_t> header) {
  auto state = std::make_unique<VorbisDecoder::State>();
  VorbisDecoder::State& s = *state;
  if (!s.feed(header)) return std::unexpected(vorbis_create_error_context("out of memory"));
  int headers = 0;
  ogg_page page;
  while (headers < 3) {
    const int got = ogg_sync_pageout(&s.sync, &page);
    if (got == 0) break;  // no further complete page
    if (got < 0) return std::unexpected(vorbis_create_error_context("corrupt Ogg page in header"));
    if (!s.stream_ready) {
      if (ogg_stream_init(&s.stream, ogg_page_serialno(&page)) != 0) {
        return std::unexpected(vorbis_create_error_context("out of memory"));
      }
      s.stream_ready = true;
    }
    if (ogg_stream_pagein(&s.stream, &page) != 0) {
      return std::unexpected(vorbis_create_error_context("header page of another logical stream"));
    }
    ogg_packet packet;
    while (headers < 3) {
      const int out = ogg_stream_packetout(&s.stream, &packet);
      if (out == 0) break;
      if (out < 0) return std::unexpected(vorbis_create_error_context("gap in header packets"));
      const int rc = vorbis_synthesis_headerin(&s.info, &s.comment, &packet);
      if (rc != 0) return std::unexpected(vorbis_create_error_context(vorbis_error_text(rc)));
      ++headers;
    }
  }
  if (headers < 3) {
    return std::unexpected(
        vorbis_create_error_context(fmt::format("missing Vorbis header packets (got {} of 3)", headers)));
  }
  if (vorbis_synthesis_init(&s.dsp, &s.info) != 0) {
    return std::unexpected(vorbis_create_error_context("cannot initialise synthesis"));
  }
  s.dsp_ready = true;
  if (vorbis_block_init(&s.dsp, &s.block) != 0) {
    return std::unexpected(vorbis_create_error_context("cannot initialise block"));
  }
  s.block_ready = true;
  s.channels = s.info.channels;
  return state;
}

}  // namespace

VorbisDecoder::VorbisDecoder(std::unique_ptr<State> state, SampleFormat format)
    : state_(std::move(state)), format_(format) {}

VorbisDecoder::~VorbisDecoder() = default;

Result<std::unique_ptr<VorbisDecoder>> VorbisDecoder::create(std::span<const std::uint8_t> header) {
  auto format = parse_vorbis_header(header);
  if (!format) return std::unexpected(std::move(format.error()));
  auto state = create_state(header);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::unique_ptr<VorbisDecoder>(new VorbisDecoder(std::move(*state), *format));
}

Result<SampleFormat> VorbisDecoder::set_header(std::span<const std::uint8_t> header) {
  auto fresh = create(header);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  state_ = std::move((*fresh)->state_);
  format_ = (*fresh)->format_;
  packet_counter_ = 0;
  return format_;
}

Result<bool> VorbisDecoder::decode(std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return false;
  MV_TRACE(target, "decode", log::kv("codec", "vorbis"), log::kv("input_bytes", payload.size()),
           log::kv("packet_id", packet_counter_));
  State& s = *state_;
  s.samples.clear();
  std::string error;
  auto note = [&error](std::string text) {
    if (error.empty()) error = std::move(text);
  };

  bool over_limit = false;
  if (!s.feed(payload)) note("out of memory");
  ogg_page page;
  for (int got; (got = ogg_sync_pageout(&s.sync, &page)) != 0;) {
    if (got < 0) {
      note("lost Ogg page sync");  // libogg skipped bytes that do not form a page
      continue;
    }
    if (ogg_stream_pagein(&s.stream, &page) != 0) {
      note(fmt::format("page of another logical stream (serial {})", ogg_page_serialno(&page)));
      continue;
    }
    ogg_packet packet;
    for (int out; (out = ogg_stream_packetout(&s.stream, &packet)) != 0;) {
      if (out < 0) {
        note("gap in Ogg packets");
        continue;
      }
      // The packet's time stamp for the library is its position in the stream.
      ++packet_counter_;
      if (over_limit) continue;  // the rest of the chunk is only read past
      const int rc = vorbis_synthesis(&s.block, &packet);
      if (rc != 0) {
        note(vorbis_error_text(rc));
        continue;
      }
      const int in = vorbis_synthesis_blockin(&s.dsp, &s.block);
      if (in != 0) {
        note(vorbis_error_text(in));
        continue;
      }
      if (!s.drain_pcm()) {
        over_limit = true;
        note(fmt::format("decoded chunk larger than {} bytes", max_decoded_chunk_bytes));
      }
    }
    // What the stream state still holds is the packet this page left
    // unfinished; one that outgrows any real packet is dropped, and the
    // following pages that continue it are skipped by libogg.
    if (s.stream.body_fill - s.stream.body_returned > max_pending_packet_bytes) {
      note(fmt::format("Ogg packet larger than {} bytes", max_pending_packet_bytes));
      const int serial = s.stream.serialno;
      ogg_stream_clear(&s.stream);  // gives the grown buffers back
      if (ogg_stream_init(&s.stream, serial) != 0) note("out of memory");
    }
  }
  if (!error.empty()) MV_WARN_LIMITED(target, "decode failed", log::kv("codec", "vorbis"), log::kv("error", error));
  // The first audio packet and a page still incomplete give no samples yet:
  // nothing to play, the chunk is dropped.
  if (s.samples.empty() || over_limit) {
    s.samples.release_if_large();
    return false;
  }
  s.samples.copy_to(payload);
  s.samples.release_if_large();
  return true;
}

}  // namespace morvane::client
