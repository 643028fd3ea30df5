// Writes seed inputs for the decoder and controller fuzzers, made from real
// encoded streams (sox and the Debian encoders, through the test support):
//   make_seeds <dir>
// creates <dir>/decoder_chunks_fuzz/<codec> and <dir>/controller_fuzz/<codec>.
#include "support/codec_fixtures.hpp"

#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using morvane::test::Bytes;
using morvane::test::CodecStream;

// Writes the low 16 bits of v, low byte first, the order FuzzInput::take<std::uint16_t> reads them
// back in.
void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
// Little-endian, like put16: 48000 becomes 80 BB 00 00.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A record as FuzzInput::take_record reads it: a 16-bit length, then the bytes.
void record(Bytes& out, const Bytes& bytes) {
  put16(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
  // Creates the fuzzer's directory first, so each seed can be written wherever it goes.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The codec header message body: codec name and header, both length-prefixed (32 bits).
Bytes codec_header_body(const std::string& codec, const Bytes& header) {
  Bytes body;
  put32(body, static_cast<std::uint32_t>(codec.size()));
  body.insert(body.end(), codec.begin(), codec.end());
  put32(body, static_cast<std::uint32_t>(header.size()));
  body.insert(body.end(), header.begin(), header.end());
  return body;
}

// A wire chunk body: time stamp, then the length-prefixed payload.
Bytes chunk_body(std::int32_t sec, const Bytes& payload) {
  Bytes body;
  put32(body, static_cast<std::uint32_t>(sec));
  // The microseconds of the time stamp stay 0, so chunk i is stamped i seconds.
  put32(body, 0);
  put32(body, static_cast<std::uint32_t>(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// Lays out one message in the order controller_fuzz reads it: a 16-bit type id, two time stamps of
// two 32-bit fields each (16 bytes, all zero here), then the body as a record.
void message(Bytes& out, std::uint16_t type, const Bytes& body) {
  put16(out, type);
  for (int i = 0; i < 16; ++i) out.push_back(0);  // sent and received
  record(out, body);
}

// An f32lz4 header: "F32L", rate, channels, bits; encrypted: "ENC\0" and a salt.
Bytes f32lz4_header(bool encrypted) {
  Bytes h = {'F', '3', '2', 'L'};
  // Rate 48000, 2 channels, 32 bits: 12 bytes in all.
  put32(h, 48000);
  put16(h, 2);
  put16(h, 32);
  // "ENC\0" ends at byte 16, so the 16-byte salt 0..15 starts at offset 16, where
  // decoder_chunks_fuzz takes it to derive the key.
  if (encrypted) {
    h.insert(h.end(), {'E', 'N', 'C', 0});
    for (std::uint8_t i = 0; i < 16; ++i) h.push_back(i);
  }
  return h;
}

// 10 ms of a stereo ramp as a size-prefixed LZ4 block.
Bytes f32lz4_chunk(int n) {
  // 960 samples are 480 stereo frames, 10 ms at 48000 Hz; each value (i + n) % 97 / 97 lies in [0,
  // 1).
  std::vector<float> samples(960);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i + n) % 97) / 97.0F;
  const int raw = static_cast<int>(samples.size() * sizeof(float));
  Bytes block;
  put32(block, static_cast<std::uint32_t>(raw));
  // Room for the worst case after the 4-byte size prefix; the second resize trims it to the
  // compressed length.
  block.resize(4 + static_cast<std::size_t>(LZ4_compressBound(raw)));
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(samples.data()),
                                        reinterpret_cast<char*>(block.data() + 4), raw,
                                        LZ4_compressBound(raw));
  block.resize(4 + static_cast<std::size_t>(size));
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Scratch space for the stream fixtures, removed once every seed is written.
  const std::filesystem::path work = dir / "work";
  std::filesystem::create_directories(work);
  const struct {
    const char* codec;
    std::uint8_t selector;
  } codecs[] = {{"pcm", 0}, {"flac", 1}, {"ogg", 2}, {"opus", 3}};
  for (const auto& c : codecs) {
    morvane::test::SignalSpec spec;
    spec.seconds = 0.2;
    const CodecStream s = morvane::test::make_stream(c.codec, spec, work);
    Bytes decoder_seed{c.selector};
    record(decoder_seed, s.header);
    // Two zero bytes read by controller_fuzz as the 16-bit latency setting.
    Bytes controller_seed = {0, 0};  // latency
    message(controller_seed, 1, codec_header_body(s.codec, s.header));
    // At most 6 chunks per stream; each goes to both seeds, and in the controller seed chunk i is
    // stamped i seconds.
    for (std::size_t i = 0; i < s.chunks.size() && i < 6; ++i) {
      record(decoder_seed, s.chunks[i]);
      message(controller_seed, 2, chunk_body(static_cast<std::int32_t>(i), s.chunks[i]));
    }
    write(dir / "decoder_chunks_fuzz" / c.codec, decoder_seed);
    write(dir / "controller_fuzz" / c.codec, controller_seed);
  }
  for (const bool encrypted : {false, true}) {
    // Selector 5 is the encrypted f32lz4 decoder, 4 the plain one.
    Bytes decoder_seed{static_cast<std::uint8_t>(encrypted ? 5 : 4)};
    const Bytes header = f32lz4_header(encrypted);
    record(decoder_seed, header);
    Bytes controller_seed = {0, 0};
    message(controller_seed, 1, codec_header_body("f32lz4", header));
    for (int i = 0; i < 4; ++i) {
      Bytes chunk = f32lz4_chunk(i);
      message(controller_seed, 2, chunk_body(i, chunk));
      // Only the decoder seed gets the leading byte; the controller seed holds the chunk unsealed.
      if (encrypted) chunk.insert(chunk.begin(), 0);  // even: the fuzzer seals it
      record(decoder_seed, chunk);
    }
    const char* name = encrypted ? "f32lz4e" : "f32lz4";
    write(dir / "decoder_chunks_fuzz" / name, decoder_seed);
    write(dir / "controller_fuzz" / name, controller_seed);
  }
  std::filesystem::remove_all(work);
  return 0;
}
