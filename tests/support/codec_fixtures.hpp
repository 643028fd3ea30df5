// Real encoded streams for tests, cut the way a server sends them: one codec
// header and a list of chunks.
//
//   flac_stream    "fLaC" and the metadata blocks; one FLAC frame per chunk
//   vorbis_stream  the Ogg pages of the three header packets; one Ogg page per chunk
//   opus_stream    the "OpusHead" packet; one Opus packet per chunk
//   pcm_stream     a 44-byte RIFF/WAVE header; a fixed number of frames per chunk
//   f32lz4_stream  (f32lz4_encoder.hpp) the "F32L" header; 20 ms of LZ4-compressed floats per chunk
//
// The splitters parse and check the container (Ogg page CRCs, FLAC frame
// CRCs) and throw std::runtime_error on malformed input, so a broken fixture
// fails the test that made it. make_wav() and encode() produce the files with
// sox and the Debian encoders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::test {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);

// A codec header and its chunks, in stream order.
struct CodecStream {
  std::string codec;  // "flac", "ogg", "opus", "pcm", "f32lz4"
  Bytes header;
  std::vector<Bytes> chunks;
};

// One Ogg page as it stands in the file.
struct OggPage {
  Bytes bytes;                     // the whole page, header and segment table included
  std::uint8_t header_type = 0;    // 0x01 continued packet, 0x02 first page, 0x04 last page
  std::int64_t granule_position = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::vector<std::uint32_t> lacing;  // the segment table
};

// Every page of an Ogg file (CRC checked).
std::vector<OggPage> split_ogg_pages(std::span<const std::uint8_t> file);

// Rewrites a page's sequence number and its CRC (to repeat pages of a stream).
void set_ogg_page_sequence(Bytes& page, std::uint32_t sequence);

// The packets of the logical stream of the first page, reassembled across
// pages, with the index of the page on which each packet ends.
struct OggPacket {
  Bytes bytes;
  std::size_t last_page = 0;
};
std::vector<OggPacket> ogg_packets(std::span<const OggPage> pages);

CodecStream vorbis_stream(std::span<const std::uint8_t> ogg_file);
CodecStream opus_stream(std::span<const std::uint8_t> ogg_file);
CodecStream flac_stream(std::span<const std::uint8_t> flac_file);
CodecStream pcm_stream(std::span<const std::uint8_t> wav_file, std::size_t frames_per_chunk);

// The pre-skip (48 kHz frames to discard at the start) of an "OpusHead" header.
std::uint16_t opus_pre_skip(std::span<const std::uint8_t> opus_head);

// A canonical 44-byte RIFF/WAVE header: "fmt " at 12 (PCM, 16-byte body),
// "data" at 36 with `data_bytes`.
Bytes wav_header(std::uint32_t rate, std::uint16_t bits, std::uint16_t channels, std::uint32_t data_bytes);

// A test signal made by sox: two sines and a little noise, `seconds` long.
struct SignalSpec {
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  std::uint16_t channels = 2;
  double seconds = 1.0;
};
// Writes `path` (a .wav); throws when sox fails.
void make_wav(const std::filesystem::path& path, const SignalSpec& spec);

// Encodes a WAV file with a Debian encoder: "flac" (flac), "ogg" (ffmpeg's
// libvorbis, pages of about 20 ms), "oggenc" (oggenc, pages of about 4 KiB),
// "opus" (opusenc, 20 ms packets). Throws when the encoder fails.
void encode(const std::string& codec, const std::filesystem::path& wav, const std::filesystem::path& out);

// The pre-shared key text of the encrypted f32lz4 fixtures ("f32lz4e"); a
// client plays them with --encryption-psk set to it.
inline constexpr std::string_view f32lz4_test_psk = "soak-and-e2e test key";

// make_wav + encode + the splitter for `codec`; also "pcm", "f32lz4" and
// "f32lz4e" (encrypted under f32lz4_test_psk with a random salt), in
// chunks of 20 ms.
CodecStream make_stream(const std::string& codec, const SignalSpec& spec, const std::filesystem::path& dir);

}  // namespace morvane::test
