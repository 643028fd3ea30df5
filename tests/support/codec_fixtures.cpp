/*
 * Turns real encoded audio files into the header-plus-chunks form of CodecStream, and makes those
 * files in the first place. make_stream drives the whole path: make_wav synthesizes a WAV with
 * sox, encode runs an external encoder, and the bytes then go to the splitter for the codec. Ogg
 * input is read by split_ogg_pages and reassembled by ogg_packets before vorbis_stream or
 * opus_stream pick header and chunk boundaries. FLAC and WAV input are parsed directly from the
 * file bytes. Every parser throws std::runtime_error on malformed input.
 */
#include "support/codec_fixtures.hpp"

#include "support/f32lz4_encoder.hpp"
#include "support/process.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace morvane::test {
namespace {

// Reads 4 little-endian bytes at `at`; the caller has already checked that they are in range.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Appends the low `bytes` bytes of value, least significant first; for example value 0x1234 with
// bytes 2 gives 0x34, 0x12.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, initial value 0.
std::uint32_t ogg_crc(std::span<const std::uint8_t> page) {
  // The 256-entry lookup table is built once, on first use, from the polynomial by shifting each
  // byte's value through 8 steps.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000U) ? (r << 1) ^ 0x04C11DB7U : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    // Bytes 22 to 25 of a page hold its stored CRC, so they are read as zero here, both when
    // checking a page and when rewriting one.
    const std::uint8_t byte = (i >= 22 && i < 26) ? 0 : page[i];  // the CRC field counts as zero
    crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
  }
  return crc;
}

// FLAC's frame CRC-16: polynomial 0x8005, not reflected, initial value 0.
std::uint16_t crc16_step(std::uint16_t crc, std::uint8_t byte) {
  crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
  // Bitwise form of the same CRC: a frame whose 2-byte footer is appended brings the running value
  // back to 0, which flac_stream uses to find frame ends.
  for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  return crc;
}

// The packets of a stream and how many leading pages hold the header packets.
struct SplitOgg {
  std::vector<OggPage> pages;
  std::vector<OggPacket> packets;
};
// Used by vorbis_stream and opus_stream; the packets come only from the logical stream of the
// first page.
SplitOgg split_ogg(std::span<const std::uint8_t> file) {
  SplitOgg s;
  s.pages = split_ogg_pages(file);
  if (s.pages.empty()) throw std::runtime_error("Ogg file without pages");
  s.packets = ogg_packets(s.pages);
  return s;
}

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::vector<OggPage> split_ogg_pages(std::span<const std::uint8_t> file) {
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at < file.size()) {
    // An Ogg page header is 27 fixed bytes starting with "OggS", so anything shorter or without
    // the capture pattern stops the parse at this offset.
    if (file.size() - at < 27 || std::memcmp(file.data() + at, "OggS", 4) != 0) {
      throw std::runtime_error(fmt::format("no Ogg page at offset {}", at));
    }
    // The body length is the sum of the lacing values; for example, segments 255, 255 and 10 give
    // a 520-byte body.
    const std::size_t segments = file[at + 26];
    if (file.size() - at < 27 + segments) throw std::runtime_error("truncated Ogg segment table");
    OggPage page;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) {
      page.lacing.push_back(file[at + 27 + i]);
      body += file[at + 27 + i];
    }
    const std::size_t size = 27 + segments + body;
    if (file.size() - at < size) throw std::runtime_error("truncated Ogg page");
    page.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + size));
    page.header_type = file[at + 5];
    std::uint64_t granule = 0;
    // The granule position is bytes 6 to 13, little-endian, so it is assembled from the highest
    // byte down.
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | file[at + 6 + static_cast<std::size_t>(i)];
    page.granule_position = static_cast<std::int64_t>(granule);
    page.serial = le32(file, at + 14);
    page.sequence = le32(file, at + 18);
    if (ogg_crc(page.bytes) != le32(file, at + 22)) {
      throw std::runtime_error(fmt::format("Ogg page {} has a bad CRC", pages.size()));
    }
    pages.push_back(std::move(page));
    at += size;
  }
  return pages;
}

// Only bytes 18 to 21 change, and the CRC is then computed again over the page as rewritten, so
// split_ogg_pages accepts the page.
void set_ogg_page_sequence(Bytes& page, std::uint32_t sequence) {
  if (page.size() < 27) throw std::runtime_error("not an Ogg page");
  for (int i = 0; i < 4; ++i) page[18 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence >> (8 * i));
  const std::uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) page[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// A lacing value of 255 means the packet continues in the next segment, which may be on a later
// page; any smaller value ends it. For example, laces 255 and 10 make one 265-byte packet. Pages
// of any other serial are skipped.
std::vector<OggPacket> ogg_packets(std::span<const OggPage> pages) {
  std::vector<OggPacket> packets;
  if (pages.empty()) return packets;
  const std::uint32_t serial = pages.front().serial;
  Bytes current;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const OggPage& page = pages[p];
    if (page.serial != serial) continue;
    // Packet data starts right after the 27-byte header and the segment table.
    std::size_t offset = 27 + page.lacing.size();
    for (const std::uint32_t lace : page.lacing) {
      current.insert(current.end(), page.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     page.bytes.begin() + static_cast<std::ptrdiff_t>(offset + lace));
      offset += lace;
      if (lace < 255) {
        packets.push_back(OggPacket{std::move(current), p});
        current.clear();
      }
    }
  }
  return packets;
}

CodecStream vorbis_stream(std::span<const std::uint8_t> ogg_file) {
  SplitOgg s = split_ogg(ogg_file);
  if (s.packets.size() < 3) throw std::runtime_error("Vorbis file with fewer than 3 packets");
  // The three Vorbis header packets can share or span pages, so the header is every page up to the
  // one on which the third packet ends. For example, if packet 2 ends on page 1, pages 0 and 1
  // form the header and each page from page 2 on is one chunk.
  const std::size_t header_pages = s.packets[2].last_page + 1;
  CodecStream stream{"ogg", {}, {}};
  for (std::size_t p = 0; p < s.pages.size(); ++p) {
    if (p < header_pages) {
      stream.header.insert(stream.header.end(), s.pages[p].bytes.begin(), s.pages[p].bytes.end());
    } else {
      stream.chunks.push_back(s.pages[p].bytes);
    }
  }
  return stream;
}

CodecStream opus_stream(std::span<const std::uint8_t> ogg_file) {
  SplitOgg s = split_ogg(ogg_file);
  // The 19-byte minimum is the size opus_pre_skip reads from; packet 1 must also exist because it
  // is skipped below.
  if (s.packets.size() < 2 || s.packets[0].bytes.size() < 19 ||
      std::memcmp(s.packets[0].bytes.data(), "OpusHead", 8) != 0) {
    throw std::runtime_error("not an Ogg Opus file");
  }
  CodecStream stream{"opus", s.packets[0].bytes, {}};
  // Packet 1 (the comment header) goes neither into the header nor into a chunk; every audio
  // packet from index 2 on becomes its own chunk.
  for (std::size_t i = 2; i < s.packets.size(); ++i) stream.chunks.push_back(std::move(s.packets[i].bytes));
  return stream;
}

std::uint16_t opus_pre_skip(std::span<const std::uint8_t> opus_head) {
  if (opus_head.size() < 19) throw std::runtime_error("OpusHead too short");
  // The pre-skip is the 16-bit little-endian field at byte 10 of the OpusHead packet.
  return le16(opus_head, 10);
}

CodecStream flac_stream(std::span<const std::uint8_t> file) {
  if (file.size() < 8 || std::memcmp(file.data(), "fLaC", 4) != 0) throw std::runtime_error("not a FLAC file");
  // The metadata blocks: a 4-byte header (last flag, type, 24-bit length) each.
  std::size_t at = 4;
  // Walks metadata blocks until the one with the high bit of its first byte set; the length is
  // 24-bit big-endian, so 00 00 22 means 34 bytes.
  for (bool last = false; !last;) {
    if (file.size() - at < 4) throw std::runtime_error("truncated FLAC metadata");
    last = (file[at] & 0x80) != 0;
    const std::size_t length = (std::size_t{file[at + 1]} << 16) | (std::size_t{file[at + 2]} << 8) | file[at + 3];
    at += 4 + length;
    if (at > file.size()) throw std::runtime_error("truncated FLAC metadata block");
  }
  // The header is every byte from "fLaC" through the end of the last metadata block, and `at` now
  // points at the first frame.
  CodecStream stream{"flac", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at)), {}};
  // A frame ends where the CRC-16 of the bytes so far is 0 (its own footer
  // included) and the next frame's sync code follows, or at the end of file.
  auto is_sync = [&](std::size_t p) { return p + 1 < file.size() && file[p] == 0xFF && (file[p + 1] & 0xFE) == 0xF8; };
  while (at < file.size()) {
    if (!is_sync(at)) throw std::runtime_error(fmt::format("no FLAC frame sync at offset {}", at));
    std::uint16_t crc = 0;
    std::size_t end = at;
    bool found = false;
    while (end < file.size()) {
      crc = crc16_step(crc, file[end]);
      ++end;
      // A frame is longer than its 6-byte minimum header and 2-byte footer.
      if (end - at >= 10 && crc == 0 && (end == file.size() || is_sync(end))) {
        found = true;
        break;
      }
    }
    if (!found) throw std::runtime_error(fmt::format("FLAC frame at offset {} has no valid end", at));
    stream.chunks.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return stream;
}

CodecStream pcm_stream(std::span<const std::uint8_t> wav, std::size_t frames_per_chunk) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error("not a WAV file");
  }
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint16_t channels = 0;
  std::span<const std::uint8_t> data;
  // Walks the RIFF chunks after the 12-byte file header; each chunk has an 8-byte id and size, and
  // an odd size is padded by one byte. The walk stops at the first "data" chunk, so a "fmt " chunk
  // after it is never read.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = le32(wav, at + 4);
    if (std::memcmp(wav.data() + at, "fmt ", 4) == 0 && at + 24 <= wav.size()) {
      channels = le16(wav, at + 10);
      rate = le32(wav, at + 12);
      bits = le16(wav, at + 22);
    } else if (std::memcmp(wav.data() + at, "data", 4) == 0) {
      // The data length is clamped to the bytes actually present, so a size field larger than the
      // file does not read past the end.
      data = wav.subspan(at + 8, std::min<std::size_t>(size, wav.size() - at - 8));
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (rate == 0 || channels == 0) throw std::runtime_error("WAV file without a fmt chunk");
  // The stream carries 24-bit samples in 4-byte little-endian containers.
  Bytes samples;
  if (bits == 24) {
    for (std::size_t i = 0; i + 3 <= data.size(); i += 3) {
      // Sign-extends each 3-byte sample into 4 bytes; for example, 12 34 80 becomes 12 34 80 FF,
      // and 12 34 7F becomes 12 34 7F 00.
      samples.insert(samples.end(), {data[i], data[i + 1], data[i + 2], static_cast<std::uint8_t>((data[i + 2] & 0x80) ? 0xFF : 0)});
    }
  } else {
    samples.assign(data.begin(), data.end());
  }
  // Bytes per frame in the output; for example, 24-bit stereo gives 4 * 2 = 8 and 16-bit stereo
  // gives 2 * 2 = 4.
  const std::size_t frame = static_cast<std::size_t>(bits == 24 ? 4 : bits / 8) * channels;
  CodecStream stream{"pcm", wav_header(rate, bits, channels, static_cast<std::uint32_t>(samples.size())), {}};
  const std::size_t chunk_bytes = frames_per_chunk * frame;
  // Each chunk holds frames_per_chunk frames, and the last one may be shorter; for example, 960
  // frames of 16-bit stereo gives 3840-byte chunks.
  for (std::size_t at = 0; at < samples.size(); at += chunk_bytes) {
    const std::size_t n = std::min(chunk_bytes, samples.size() - at);
    stream.chunks.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return stream;
}

Bytes wav_header(std::uint32_t rate, std::uint16_t bits, std::uint16_t channels, std::uint32_t data_bytes) {
  Bytes h;
  // The block size follows the same 4-byte container for 24-bit samples, while the bits field
  // below still says 24.
  const std::uint32_t block = static_cast<std::uint32_t>(bits == 24 ? 4 : bits / 8) * channels;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts everything after its own field: 4 bytes of "WAVE", 24 bytes of the "fmt "
  // chunk, 8 bytes of the "data" chunk header, and the data itself.
  put_le(h, 36ULL + data_bytes, 4);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(h, 16, 4);
  put_le(h, 1, 2);  // PCM
  put_le(h, channels, 2);
  put_le(h, rate, 4);
  put_le(h, std::uint64_t{rate} * block, 4);
  put_le(h, block, 2);
  put_le(h, bits, 2);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put_le(h, data_bytes, 4);
  return h;
}

void make_wav(const std::filesystem::path& path, const SignalSpec& spec) {
  std::vector<std::string> argv{"sox", "-R", "-n", "-r", std::to_string(spec.rate), "-b", std::to_string(spec.bits),
                                "-c", std::to_string(spec.channels), path.string(), "synth",
                                fmt::format("{}", spec.seconds)};
  // Left: a sweep; right: pink noise; both well below full scale.
  argv.insert(argv.end(), {"sine", "200-5000"});
  // sox gives each synth type to the next channel, so mono gets only the sweep and stereo gets the
  // sweep on the left and pink noise on the right.
  if (spec.channels >= 2) argv.insert(argv.end(), {"pinknoise"});
  argv.insert(argv.end(), {"gain", "-6"});
  const CommandResult r = run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error("sox failed: " + r.errors);
}

void encode(const std::string& codec, const std::filesystem::path& wav, const std::filesystem::path& out) {
  std::vector<std::string> argv;
  if (codec == "flac") {
    argv = {"flac", "--silent", "--force", "-o", out.string(), wav.string()};
  } else if (codec == "ogg") {
    // About 20 ms per page, so that a second of audio makes many chunks.
    argv = {"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-c:a", "libvorbis", "-page_duration", "20000",
            out.string()};
  } else if (codec == "oggenc") {
    argv = {"oggenc", "--quiet", "-o", out.string(), wav.string()};
  } else if (codec == "opus") {
    argv = {"opusenc", "--quiet", wav.string(), out.string()};
  } else {
    throw std::runtime_error("no encoder for " + codec);
  }
  const CommandResult r = run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.errors);
}

CodecStream make_stream(const std::string& codec, const SignalSpec& spec, const std::filesystem::path& dir) {
  const auto wav = dir / "source.wav";
  make_wav(wav, spec);
  // rate / 50 frames is 20 ms of audio; at 48000 Hz that is 960 frames per chunk.
  if (codec == "pcm") return pcm_stream(to_bytes(read_file(wav)), spec.rate / 50);
  if (codec == "f32lz4" || codec == "f32lz4e") {
    const auto raw = dir / "source.f32";
    // The f32lz4 encoder takes raw 32-bit little-endian floats, so sox converts the WAV into them
    // first.
    const CommandResult r =
        run_command({"sox", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-L", raw.string()});
    if (r.exit_code != 0) throw std::runtime_error("sox failed: " + r.errors);
    std::optional<F32Lz4Encryption> encryption;
    if (codec == "f32lz4e") encryption = F32Lz4Encryption::with_random_salt(std::string(f32lz4_test_psk));
    return f32lz4_stream(floats_from_bytes(to_bytes(read_file(raw))), spec.rate, spec.channels, spec.rate / 50,
                         std::move(encryption));
  }
  const auto out = dir / ("encoded." + codec);
  encode(codec, wav, out);
  const Bytes file = to_bytes(read_file(out));
  if (codec == "flac") return flac_stream(file);
  if (codec == "ogg" || codec == "oggenc") return vorbis_stream(file);
  // encode has already thrown for any codec it does not know, so only "opus" reaches this point.
  return opus_stream(file);
}

}  // namespace morvane::test
