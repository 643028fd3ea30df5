// Codec-header checks of every decoder: the error texts, the reported
// formats and the log lines of set-up.
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace morvane::client {
namespace {

using protocol::SampleFormat;
using Bytes = std::vector<std::uint8_t>;

// Writes v little-endian into four bytes starting at `at`, the lowest byte first; the caller must
// have sized `b` so that at+3 is in range.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Little-endian 16-bit counterpart of put32; needs at+1 in range.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Copies the text's bytes with no terminator, so a four-character tag takes exactly four bytes.
void put_text(Bytes& b, std::size_t at, std::string_view text) { std::memcpy(b.data() + at, text.data(), text.size()); }

// A canonical 44-byte WAVE header: "fmt " at 12, "data" at 36.
Bytes wav(std::uint32_t rate, std::uint16_t bits, std::uint16_t channels) {
  // Bytes 28-33 (byte rate and block align) and the data size at 40 stay zero, so the tests here
  // depend only on rate, channels and bits.
  Bytes b(44, 0);
  put_text(b, 0, "RIFF");
  put32(b, 4, 36);
  put_text(b, 8, "WAVEfmt ");
  // The fmt chunk is 16 bytes long, so its body runs from 20 to 36, where the "data" tag begins.
  put32(b, 16, 16);
  put16(b, 20, 1);
  put16(b, 22, channels);
  put32(b, 24, rate);
  put16(b, 34, bits);
  put_text(b, 36, "data");
  return b;
}

// "fLaC", a STREAMINFO block header and 34 bytes with rate, channels and
// bits in bytes 18-21.
Bytes flac(std::uint32_t rate, unsigned channels, unsigned bits) {
  // 4 magic bytes + 4-byte block header + 34-byte body = 42, the smallest size the FLAC decoder
  // accepts.
  Bytes b(42, 0);
  put_text(b, 0, "fLaC");
  // The high bit marks this block as the last metadata block; bytes 5-7 hold its length, 34.
  b[4] = 0x80;
  b[7] = 34;
  b[8] = 0x10;  // minimum block size 4096
  b[10] = 0x10;  // maximum block size 4096
  b[18] = static_cast<std::uint8_t>(rate >> 12);
  b[19] = static_cast<std::uint8_t>(rate >> 4);
  // Packs the low rate nibble, channels-1 in three bits and the top bit of bits-1. Worked for
  // 48000 Hz, 2 channels, 16 bits: rate>>12 = 0x0B, rate>>4 truncates to 0xB8, byte 20 =
  // (0<<4)|(1<<1)|(15>>4) = 0x02, byte 21 = (15&0xF)<<4 = 0xF0, the bytes the "flac 48k stereo 16"
  // case checks.
  b[20] = static_cast<std::uint8_t>(((rate & 0xF) << 4) | ((channels - 1) << 1) | ((bits - 1) >> 4));
  b[21] = static_cast<std::uint8_t>(((bits - 1) & 0xF) << 4);
  return b;
}

// An Ogg page header with `segments` segment-table bytes, then a Vorbis
// identification header body (30 bytes) with rate and channels.
Bytes ogg_ident(std::uint32_t rate, std::uint8_t channels, std::uint8_t segments = 1) {
  // The segment-table bytes and the CRC stay zero, so the page never passes a CRC check; the "ogg
  // page without valid CRC" case relies on this.
  Bytes b(27 + segments + 30, 0);
  put_text(b, 0, "OggS");
  b[26] = segments;
  // The body starts right after the segment table, so changing `segments` moves every later field.
  const std::size_t body = 27 + segments;
  b[body] = 1;
  put_text(b, body + 1, "vorbis");
  // Offsets follow the Vorbis identification layout: packet type 1, "vorbis", a 4-byte version at
  // +7, channels at +11 and rate at +12.
  b[body + 11] = channels;
  put32(b, body + 12, rate);
  return b;
}

Bytes opus_head(std::uint32_t rate, std::uint8_t channels) {
  // 19 bytes is the size at which the header is parsed as OpusHead; the 18-byte case shows that
  // one byte fewer falls back to the 12-byte pseudo layout.
  Bytes b(19, 0);
  put_text(b, 0, "OpusHead");
  // Version 1 at 8, channels at 9, pre-skip at 10-11 left zero, input rate at 12.
  b[8] = 1;
  b[9] = channels;
  put32(b, 12, rate);
  return b;
}

// A 12-byte layout of magic, rate, bits and channels, little-endian, used when the header is not
// read as OpusHead.
Bytes opus_pseudo(std::uint32_t magic, std::uint32_t rate, std::uint16_t bits, std::uint16_t channels) {
  Bytes b(12, 0);
  put32(b, 0, magic);
  put32(b, 4, rate);
  put16(b, 8, bits);
  put16(b, 10, channels);
  return b;
}

// `size` pads the header past 12 bytes so that with_enc_flag has room at offset 12. Note that
// channels come before bits here, unlike opus_pseudo.
Bytes f32lz4(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::size_t size = 12) {
  Bytes b(size, 0);
  put_text(b, 0, "F32L");
  put32(b, 4, rate);
  put16(b, 8, channels);
  put16(b, 10, bits);
  return b;
}

Bytes with_enc_flag(Bytes b) {
  // The four bytes include the NUL, so `b` must be at least 16 bytes long. The decoder honours the
  // flag only from 32 bytes up, as the size-31 case shows.
  put_text(b, 12, std::string_view("ENC\0", 4));
  return b;
}

// Truncates the header, or pads it with zeros if n is larger.
Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

template <class F>
Bytes edit(Bytes b, F f) {
  // `b` is a copy, so the source header passed in stays untouched.
  f(b);
  return b;
}

// Sets up a decoder as the controller does: the factory, then set_header.
Result<SampleFormat> set_up(const std::string& codec, const Bytes& header, std::optional<std::string_view> psk = {}) {
  // FLAC, Vorbis and Opus are built by a factory that already reads the header, so a refusal there
  // ends set-up before set_header runs; PCM and F32LZ4 are built bare and rely on set_header
  // alone.
  std::unique_ptr<Decoder> decoder;
  // `made` is the factory's result; on error its Error is returned, otherwise the decoder is moved
  // out into `decoder`.
  auto build = [&](auto made) -> std::optional<Error> {
    if (!made) return made.error();
    decoder = std::move(*made);
    return std::nullopt;
  };
  std::optional<Error> failed;
  if (codec == "pcm") decoder = std::make_unique<PcmDecoder>();
  if (codec == "flac") failed = build(FlacDecoder::create(header));
  if (codec == "ogg") failed = build(VorbisDecoder::create(header));
  if (codec == "opus") failed = build(OpusDecoder::create(header));
  // The optional key goes to the constructor, so the encryption check happens later, in
  // set_header.
  if (codec == "f32lz4") decoder = std::make_unique<F32Lz4Decoder>(psk);
  if (failed) return std::unexpected(*failed);
  return decoder->set_header(header);
}

struct HeaderCase {
  const char* name;
  const char* codec;
  Bytes header;
  const char* error;
};

// Each case must be refused, and the message must match the text exactly, numbers included.
TEST(DecoderHeaders, RefusedHeadersGiveTheirErrorTexts) {
  const std::vector<HeaderCase> cases = {
      {"pcm short", "pcm", Bytes(43, 0), "PCM header too small (43 bytes)"},
      {"pcm no RIFF", "pcm", edit(wav(48000, 16, 2), [](Bytes& b) { b[0] = 'X'; }), "not a RIFF/WAVE header"},
      {"pcm no WAVE", "pcm", edit(wav(48000, 16, 2), [](Bytes& b) { b[8] = 'X'; }), "not a RIFF/WAVE header"},
      {"pcm fmt does not fit", "pcm",
       edit(wav(48000, 16, 2),
            [](Bytes& b) {
              // A 4-byte chunk at 12 moves the next chunk to 28. Its 16-byte fmt body would end at
              // 52, past the 44-byte buffer.
              put_text(b, 12, "LIST");
              put32(b, 16, 8);
              put_text(b, 28, "fmt ");
              put32(b, 32, 16);
            }),
       "fmt chunk too small"},
      {"pcm rate 0", "pcm", wav(0, 16, 2), "sample format not found in RIFF header"},
      {"pcm no fmt chunk", "pcm", edit(wav(48000, 16, 2), [](Bytes& b) { put_text(b, 12, "junk"); }),
       "sample format not found in RIFF header"},
      {"pcm channels 0", "pcm", wav(48000, 16, 0), "invalid RIFF header: rate=48000, channels=0"},
      {"flac short", "flac", Bytes(41, 0), "FLAC header too small (41 bytes, need >= 42)"},
      {"flac no magic", "flac", edit(flac(48000, 2, 16), [](Bytes& b) { b[0] = 'F'; }),
       "not a FLAC header (missing fLaC magic)"},
      {"flac rate 0", "flac", flac(0, 2, 16), "invalid FLAC header: rate=0, channels=2"},
      {"ogg 27 bytes", "ogg", prefix(ogg_ident(44100, 2), 27), "not an Ogg bitstream"},
      {"ogg no OggS", "ogg", edit(ogg_ident(44100, 2), [](Bytes& b) { b[0] = 'o'; }), "not an Ogg bitstream"},
      {"ogg segment table truncated", "ogg", edit(Bytes(40, 0), [](Bytes& b) { put_text(b, 0, "OggS"); b[26] = 20; }),
       "Ogg page header truncated"},
      {"ogg ident too small", "ogg", prefix(ogg_ident(44100, 2), 28 + 15),
       "Vorbis identification header too small"},
      {"ogg not ident", "ogg", edit(ogg_ident(44100, 2), [](Bytes& b) { b[28] = 3; }),
       "not a Vorbis identification header"},
      {"ogg rate 0", "ogg", ogg_ident(0, 2), "invalid Vorbis header: rate=0, channels=2"},
      {"ogg channels 0", "ogg", ogg_ident(44100, 0, 3), "invalid Vorbis header: rate=44100, channels=0"},
      {"ogg page without valid CRC", "ogg", ogg_ident(44100, 2),
       "failed to create Vorbis decoder: corrupt Ogg page in header"},
      {"opus short", "opus", Bytes(11, 0), "Opus header too small (11 bytes, need >= 12)"},
      {"opus bad magic", "opus", edit(Bytes(12, 0), [](Bytes& b) { b[0] = 1; }),
       "not an Opus header (expected 0x4F505553, got 0x00000001)"},
      {"opus 18-byte OpusHead is read as pseudo", "opus", prefix(opus_head(48000, 2), 18),
       "not an Opus header (expected 0x4F505553, got 0x7375704F)"},
      {"opushead channels 0", "opus", opus_head(48000, 0), "invalid OpusHead: rate=48000, channels=0"},
      {"opushead rate 0", "opus", opus_head(0, 2), "invalid OpusHead: rate=0, channels=2"},
      {"opus pseudo rate 0", "opus", opus_pseudo(0x4F505553, 0, 16, 2), "invalid Opus header: rate=0, channels=2"},
      {"opus pseudo channels 0", "opus", opus_pseudo(0x4F505553, 48000, 16, 0),
       "invalid Opus header: rate=48000, channels=0"},
      {"opus three channels", "opus", opus_pseudo(0x4F505553, 48000, 16, 3),
       "failed to create Opus decoder: invalid argument"},
      {"f32lz4 short", "f32lz4", Bytes(11, 0), "F32LZ4 header too small"},
      {"f32lz4 bad magic", "f32lz4", edit(f32lz4(48000, 2, 32), [](Bytes& b) { b[3] = 'X'; }), "not an F32LZ4 header"},
      {"f32lz4 rate 0", "f32lz4", f32lz4(0, 2, 32), "invalid F32LZ4 header: rate=0, channels=2"},
      {"f32lz4 channels 0", "f32lz4", f32lz4(48000, 0, 32), "invalid F32LZ4 header: rate=48000, channels=0"},
      {"f32lz4 encrypted without key", "f32lz4", with_enc_flag(f32lz4(48000, 2, 32, 32)),
       "Server requires encryption but no encryption_psk configured"},
  };
  // ASSERT inside the loop stops the test at the first case that is wrongly accepted. SCOPED_TRACE
  // names that case in the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = set_up(c.codec, c.header);
    // The message is streamed only on failure, so the dereference runs only when a result is
    // present.
    ASSERT_FALSE(result.has_value()) << result->to_string();
    EXPECT_EQ(result.error().message(), c.error);
  }
}

struct FormatCase {
  const char* name;
  const char* codec;
  Bytes header;
  SampleFormat format;
};

// The reported format is what the decoder delivers, not what the header states: FLAC and F32LZ4
// report 32 bits, and Opus reports 16 bits and 48000 Hz for a 44100 Hz source.
TEST(DecoderHeaders, AcceptedHeadersReportTheDeliveredFormat) {
  const std::vector<FormatCase> cases = {
      {"pcm canonical", "pcm", wav(48000, 16, 2), {48000, 16, 2}},
      {"pcm 24-bit mono", "pcm", wav(44100, 24, 1), {44100, 24, 1}},
      // Every width is accepted; the stream and the output deal with it.
      {"pcm 12 bits", "pcm", wav(48000, 12, 2), {48000, 12, 2}},
      {"pcm 0 bits", "pcm", wav(48000, 0, 2), {48000, 0, 2}},
      {"pcm 4 bits", "pcm", wav(8000, 4, 1), {8000, 4, 1}},
      {"pcm 64 bits", "pcm", wav(96000, 64, 2), {96000, 64, 2}},
      {"pcm 65535 bits", "pcm", wav(44100, 65535, 65535), {44100, 65535, 65535}},
      {"pcm chunk before fmt is skipped", "pcm",
       edit(Bytes(52, 0),
            [](Bytes& b) {
              // A zero-length LIST chunk at 12 puts "fmt " at 20, so its body is at 28: channels
              // at 30, rate at 32, bits at 42.
              put_text(b, 0, "RIFFxxxxWAVE");
              put_text(b, 12, "LIST");
              put32(b, 16, 0);
              put_text(b, 20, "fmt ");
              put32(b, 24, 16);
              put16(b, 30, 1);
              put32(b, 32, 22050);
              put16(b, 42, 32);
              put_text(b, 44, "data");
            }),
       {22050, 32, 1}},
      {"pcm later fmt overrides", "pcm",
       edit(Bytes(76, 0),
            [](Bytes& b) {
              // Reuses the first 36 bytes of an 8 kHz mono header, then adds a second fmt chunk at
              // 36 whose body starts at 44. The second chunk's values must win.
              const Bytes first = wav(8000, 8, 1);
              std::memcpy(b.data(), first.data(), 36);
              put_text(b, 36, "fmt ");
              put32(b, 40, 16);
              put16(b, 46, 2);
              put32(b, 48, 96000);
              put16(b, 58, 24);
              put_text(b, 60, "data");
            }),
       {96000, 24, 2}},
      {"flac 48k stereo 16", "flac",
       edit(flac(48000, 2, 16), [](Bytes& b) { ASSERT_EQ(Bytes(b.begin() + 18, b.begin() + 22), (Bytes{0x0B, 0xB8, 0x02, 0xF0})); }),
       {48000, 32, 2}},
      {"flac 44.1k mono 24", "flac", flac(44100, 1, 24), {44100, 32, 1}},
      {"opus pseudo", "opus", opus_pseudo(0x4F505553, 48000, 16, 2), {48000, 16, 2}},
      {"opus pseudo 24 bits is decoded 16", "opus", opus_pseudo(0x4F505553, 24000, 24, 1), {24000, 16, 1}},
      {"opus pseudo 44.1k decodes at 48k", "opus", opus_pseudo(0x4F505553, 44100, 16, 2), {48000, 16, 2}},
      {"opushead 44.1k decodes at 48k", "opus", opus_head(44100, 2), {48000, 16, 2}},
      {"opushead 16k mono", "opus", opus_head(16000, 1), {16000, 16, 1}},
      {"f32lz4", "f32lz4", f32lz4(48000, 2, 32), {48000, 32, 2}},
      {"f32lz4 bits field is not the sample width", "f32lz4", f32lz4(44100, 1, 16), {44100, 32, 1}},
      {"f32lz4 flag needs 32 bytes", "f32lz4", with_enc_flag(f32lz4(48000, 2, 32, 31)), {48000, 32, 2}},
      {"f32lz4 other bytes at 12 mean unencrypted", "f32lz4",
       edit(f32lz4(48000, 2, 32, 32), [](Bytes& b) { put_text(b, 12, "ENCX"); }), {48000, 32, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = set_up(c.codec, c.header);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.format) << result->to_string();
  }
}

// FLAC and F32LZ4 deliver float samples; PCM and Opus deliver integers.
TEST(DecoderHeaders, OutputsF32ByDecoder) {
  EXPECT_FALSE(PcmDecoder().outputs_f32());
  EXPECT_TRUE(F32Lz4Decoder(std::nullopt).outputs_f32());
  EXPECT_TRUE((*FlacDecoder::create(flac(48000, 2, 16)))->outputs_f32());
  EXPECT_FALSE((*OpusDecoder::create(opus_pseudo(0x4F505553, 48000, 16, 2)))->outputs_f32());
}

TEST(DecoderHeaders, SetUpLogLines) {
  // Captures log records from here on, so only the three set-ups below are matched.
  log::ScopedCapture cap;
  PcmDecoder pcm;
  ASSERT_TRUE(pcm.set_header(wav(48000, 16, 2)));
  auto flac_decoder = FlacDecoder::create(flac(48000, 2, 16));
  ASSERT_TRUE(flac_decoder);
  // A decoder built from a 48 kHz header still accepts a different 44.1 kHz mono header in
  // set_header.
  ASSERT_TRUE((*flac_decoder)->set_header(flac(44100, 1, 16)));
  F32Lz4Decoder f32(std::nullopt);
  ASSERT_TRUE(f32.set_header(f32lz4(48000, 2, 32)));

  std::vector<std::string> lines;
  for (const auto& r : cap.sink().records()) {
    // Each record is flattened to "LEVEL target: message" plus " name=value" for each field, in
    // recorded order.
    std::string line = fmt::format("{} {}: {}", log::level_name(r.level), r.target, r.message);
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.name, f.value);
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "TRACE corvella_client::decoder: set_header codec=pcm payload_len=44",
                       "TRACE corvella_client::decoder::flac: set_header codec=flac payload_len=42",
                       "INFO corvella_client::decoder::f32lz4: F32LZ4 decoder initialized rate=48000 channels=2 bits=32",
                   }));
}

// An empty payload returns true from PCM but false from the others. FLAC leaves its packet counter
// at 0, and no decoder logs a "decode" record.
TEST(DecoderHeaders, EmptyPayloadIsDroppedExceptByPcm) {
  log::ScopedCapture cap;
  Bytes empty;
  PcmDecoder pcm;
  EXPECT_EQ(pcm.decode(empty), true);
  auto flac_decoder = FlacDecoder::create(flac(48000, 2, 16));
  EXPECT_EQ((*flac_decoder)->decode(empty), false);
  EXPECT_EQ((*flac_decoder)->packet_counter(), 0U);
  auto opus_decoder = OpusDecoder::create(opus_pseudo(0x4F505553, 48000, 16, 2));
  EXPECT_EQ((*opus_decoder)->decode(empty), false);
  F32Lz4Decoder f32(std::nullopt);
  ASSERT_TRUE(f32.set_header(f32lz4(48000, 2, 32)));
  EXPECT_EQ(f32.decode(empty), false);
  for (const auto& r : cap.sink().records()) EXPECT_NE(r.message, "decode") << r.target;
}

// decode returns true, and the payload bytes compare equal to the input afterwards.
TEST(DecoderHeaders, PcmPassesThePayloadUnchanged) {
  PcmDecoder pcm;
  Bytes payload{1, 2, 3, 4, 5};
  EXPECT_EQ(pcm.decode(payload), true);
  EXPECT_EQ(payload, (Bytes{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace morvane::client
