// The f32lz4 encoder of the test support: its streams decode with our
// decoder to the very floats it was given, plain and encrypted; its
// encrypted chunks open and decompress with an independent implementation
// (python3-cryptography and python3-lz4); the generated fixtures play as
// 20 ms chunks.
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"
#include "support/f32lz4_encoder.hpp"
#include "support/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

namespace morvane::client {
namespace {

using protocol::SampleFormat;
using test::Bytes;
using test::F32Lz4Encoder;
using test::F32Lz4Encryption;

constexpr const char* python = "/usr/bin/python3";

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The little-endian bytes of the floats, as the decoder hands them out.
Bytes le_bytes(std::span<const float> floats) {
  Bytes out;
  for (const float f : floats) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

// Stereo chunks of `frames` frames: a sine on the left; on the right
// pseudo-random bit patterns, so NaNs, infinities and subnormals occur, and
// a fixed list of special values at the start.
std::vector<std::vector<float>> source_chunks(std::size_t chunks, std::size_t frames) {
  const float specials[] = {0.0F, -0.0F, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max(), std::bit_cast<float>(0xFFC00001U)};
  std::vector<std::vector<float>> out;
  std::uint32_t x = 2463534242U;
  for (std::size_t c = 0; c < chunks; ++c) {
    std::vector<float> chunk;
    for (std::size_t f = 0; f < frames; ++f) {
      chunk.push_back(static_cast<float>(0.5 * std::sin(static_cast<double>(c * frames + f) * 0.05)));
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const std::size_t i = c * frames + f;
      chunk.push_back(i < std::size(specials) ? specials[i] : std::bit_cast<float>(x));
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

F32Lz4Encryption encryption(std::string psk, std::uint8_t salt_seed) {
  F32Lz4Encryption e{std::move(psk), {}};
  for (std::size_t i = 0; i < e.salt.size(); ++i) e.salt[i] = static_cast<std::uint8_t>(salt_seed + 17 * i);
  return e;
}

struct RoundTripCase {
  const char* name;
  std::optional<F32Lz4Encryption> encryption;
  std::size_t frames;  // per chunk
};

TEST(F32Lz4Encoder, StreamsDecodeToTheSameFloatsBitForBit) {
  const RoundTripCase cases[] = {
      {"plain, 20 ms chunks", std::nullopt, 960},
      {"plain, one frame per chunk", std::nullopt, 1},
      {"encrypted", encryption("correct horse battery staple", 1), 960},
      {"encrypted, empty key text", encryption("", 2), 960},
      {"encrypted, non-ASCII key text", encryption("cl\xc3\xa9 secr\xc3\xa8te", 3), 441},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = source_chunks(12, c.frames);
    F32Lz4Encoder encoder(44100, 2, c.encryption);
    log::ScopedCapture cap;  // the decoder's log lines stay out of the test's output
    F32Lz4Decoder decoder(c.encryption ? std::optional<std::string_view>(c.encryption->psk) : std::nullopt);
    ASSERT_EQ(decoder.set_header(encoder.header()), (SampleFormat{44100, 32, 2}));
    EXPECT_EQ(decoder.encrypted(), c.encryption.has_value());
    for (std::size_t i = 0; i < source.size(); ++i) {
      Bytes payload = encoder.encode(source[i]);
      ASSERT_EQ(decoder.decode(payload), true) << "chunk " << i;
      EXPECT_EQ(payload, le_bytes(source[i])) << "chunk " << i;
    }
  }
}

TEST(F32Lz4Encoder, HeaderBytes) {
  EXPECT_EQ(hex(F32Lz4Encoder(48000, 2).header()), "4633324c" "80bb0000" "0200" "2000");
  const F32Lz4Encoder encrypted(44100, 6, encryption("k", 0x10));
  EXPECT_EQ(hex(encrypted.header()),
            "4633324c" "44ac0000" "0600" "2000" "454e4300" "102132435465768798a9bacbdcedfe0f");
}

TEST(F32Lz4Encoder, EveryChunkOfAnEncoderHasItsOwnNonce) {
  F32Lz4Encoder encoder(48000, 1, encryption("k", 4));
  const std::vector<float> samples(100, 0.25F);
  std::set<Bytes> nonces;
  for (int i = 0; i < 300; ++i) {
    const Bytes chunk = encoder.encode(samples);
    ASSERT_GT(chunk.size(), 28U);
    nonces.emplace(chunk.begin(), chunk.begin() + 12);
  }
  EXPECT_EQ(nonces.size(), 300U);
}

// Given psk, salt and label in hex as arguments: prints the derived key,
// then for each input line (a chunk in hex) the floats' bytes it holds,
// opened with ChaCha20-Poly1305 and decompressed as a size-prefixed block.
const char* oracle_script = R"(
import sys, lz4.block
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
psk, salt, label = (bytes.fromhex(a) for a in sys.argv[1:4])
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label).derive(psk)
print(key.hex())
for line in sys.stdin:
    chunk = bytes.fromhex(line.strip())
    plain = ChaCha20Poly1305(key).decrypt(chunk[:12], chunk[12:], None)
    print(lz4.block.decompress(plain).hex())
)";

TEST(F32Lz4Encoder, EncryptedChunksOpenWithAnIndependentImplementation) {
  MORVANE_REQUIRE_PROGRAM(python);
  const F32Lz4Encryption e = encryption("correct horse battery staple", 0xA0);
  F32Lz4Encoder encoder(48000, 2, e);
  const auto source = source_chunks(6, 960);
  std::string input;
  for (const auto& chunk : source) input += hex(encoder.encode(chunk)) + "\n";
  const std::string_view label = test::f32lz4_key_derivation_label();
  const auto r = test::run_command({python, "-c", oracle_script, hex(Bytes(e.psk.begin(), e.psk.end())), hex(e.salt),
                                    hex(Bytes(label.begin(), label.end()))},
                                   input);
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  std::istringstream lines(r.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, hex(encoder.key()));
  for (std::size_t i = 0; i < source.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "chunk " << i;
    EXPECT_EQ(line, hex(le_bytes(source[i]))) << "chunk " << i;
  }
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(F32Lz4Encoder, GeneratedFixturesPlayInTwentyMillisecondChunks) {
  MORVANE_REQUIRE_PROGRAM("sox");
  for (const char* codec : {"f32lz4", "f32lz4e"}) {
    SCOPED_TRACE(codec);
    test::TempDir dir;
    test::SignalSpec spec;
    spec.seconds = 0.5;
    const test::CodecStream stream = test::make_stream(codec, spec, dir.path());
    EXPECT_EQ(stream.codec, "f32lz4");
    log::ScopedCapture cap;
    F32Lz4Decoder decoder(test::f32lz4_test_psk);
    ASSERT_EQ(decoder.set_header(stream.header), (SampleFormat{48000, 32, 2}));
    EXPECT_EQ(decoder.encrypted(), std::string_view(codec) == "f32lz4e");
    ASSERT_EQ(stream.chunks.size(), 25U);
    float peak = 0;
    for (auto payload : stream.chunks) {
      ASSERT_EQ(decoder.decode(payload), true);
      ASSERT_EQ(payload.size(), 960U * 2 * 4);
      float f;
      for (std::size_t at = 0; at < payload.size(); at += 4) {
        std::memcpy(&f, payload.data() + at, 4);
        ASSERT_TRUE(std::isfinite(f));
        peak = std::max(peak, std::fabs(f));
      }
    }
    // sox's signal is 6 dB below full scale: loud, never clipped.
    EXPECT_GT(peak, 0.1F);
    EXPECT_LT(peak, 1.0F);
  }
}

}  // namespace
}  // namespace morvane::client
