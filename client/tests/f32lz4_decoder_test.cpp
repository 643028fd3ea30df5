// The f32lz4 decoder, plain and encrypted, against chunks made by an
// independent encoder (python3-lz4 and python3-cryptography), and the key
// derivation against RFC 5869.
#include "morvane/client/crypto.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::client {
namespace {

using protocol::SampleFormat;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* python = "/usr/bin/python3";
// Logger target that `lines()` filters on, so records from other components never enter the
// comparisons.
constexpr const char* target = "corvella_client::decoder::f32lz4";

// Writes two lowercase hex digits per byte, so an empty span gives an empty string; the oracle's
// `bytes.fromhex` reads this form back.
std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}
// Reads hex two characters at a time; a trailing odd character is dropped, and `std::stoul` throws
// on a non-hex pair.
Bytes unhex(std::string_view s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}
// Copies the characters' raw bytes without any encoding step, so a UTF-8 key text reaches the
// decoder and the oracle as the same bytes.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The independent encoder. Each input line is a command, each output line
// its answer in hex:
//   "c <hex>"  size-prefixed LZ4 block of the bytes (lz4.block, store_size)
//   "e <hex>"  random 12-byte nonce, then the ChaCha20-Poly1305 seal of the bytes
//   "k"        the derived key
// The key is HKDF-SHA256(salt, psk, label) from argv.
const char* oracle_script = R"(
import os, sys, lz4.block
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
psk, salt, label = (bytes.fromhex(a) for a in sys.argv[1:4])
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label).derive(psk)
for line in sys.stdin:
    cmd, _, arg = line.strip().partition(' ')
    data = bytes.fromhex(arg)
    if cmd == 'c':
        out = lz4.block.compress(data, store_size=True)
    elif cmd == 'e':
        nonce = os.urandom(12)
        out = nonce + ChaCha20Poly1305(key).encrypt(nonce, data, None)
    else:
        out = key
    print(out.hex())
)";

class Oracle {
 public:
  // The salt is kept as bytes, but the key text goes through `text_bytes`, so both sides of every
  // comparison start from identical input bytes.
  Oracle(std::string_view psk, Bytes salt) : psk_(text_bytes(psk)), salt_(std::move(salt)) {}

  // Starts a fresh interpreter on each call, feeding all commands on stdin at once, and gets one
  // hex line back per command. Because every call derives the key again from argv, separate
  // `compress` and `seal` calls on one oracle use the same key.
  std::vector<Bytes> run(const std::vector<std::string>& commands) const {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    // The label comes from the client's own crypto code and goes to HKDF as its info argument, so
    // both derivations use one label.
    const std::string label(crypto::key_derivation_label());
    const auto r = test::run_command({python, "-c", oracle_script, hex(psk_), hex(salt_),
                                      hex(text_bytes(label))},
                                     input);
    // Only records failures and returns whatever lines came back, so a script error shows up as a
    // non-zero exit code with stderr, plus a short result.
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    std::vector<Bytes> out;
    std::istringstream lines(r.output);
    // Each stdout line turns back into one blob, in the order the commands were given.
    for (std::string line; std::getline(lines, line);) out.push_back(unhex(line));
    EXPECT_EQ(out.size(), commands.size());
    return out;
  }
  std::vector<Bytes> compress(const std::vector<Bytes>& blobs) const {
    std::vector<std::string> commands;
    for (const auto& b : blobs) commands.push_back("c " + hex(b));
    return run(commands);
  }
  // Each blob gets its own random nonce, so sealing the same bytes twice gives different output.
  std::vector<Bytes> seal(const std::vector<Bytes>& blobs) const {
    std::vector<std::string> commands;
    for (const auto& b : blobs) commands.push_back("e " + hex(b));
    return run(commands);
  }
  // `at(0)` throws rather than reading past the end if the script printed nothing.
  Bytes key() const { return run({"k"}).at(0); }

 private:
  Bytes psk_;
  Bytes salt_;
};

// Builds a stream header: the four tag bytes, then rate (4 bytes), channels and bits (2 bytes
// each), all little-endian. For 48000, 2, 32 that is 12 bytes. With a salt, a four-byte marker and
// the 16 salt bytes follow, for 32 bytes.
Bytes header(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, const Bytes* salt = nullptr) {
  Bytes h{'F', '3', '2', 'L'};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
  h.insert(h.end(), {static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(channels >> 8),
                     static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)});
  if (salt != nullptr) {
    h.insert(h.end(), {'E', 'N', 'C', 0});
    h.insert(h.end(), salt->begin(), salt->end());
  }
  return h;
}

// Half a second of stereo 48 kHz floats, cut into 20 ms chunks: a sine on the
// left and values with every byte pattern on the right.
std::vector<Bytes> source_chunks() {
  std::vector<Bytes> chunks;
  // Fixed seed, so the pseudo-random right channel is the same in every run and in every test that
  // calls this.
  std::uint32_t x = 12345;
  for (int c = 0; c < 25; ++c) {
    // 960 stereo frames of 4-byte floats: 960 × 2 × 4 = 7680 bytes, which is the decompressed size
    // in the trace line. 960 frames at 48 kHz is the 20 ms chunk.
    Bytes chunk(960 * 2 * 4);
    for (std::size_t i = 0; i < 960; ++i) {
      const float left = static_cast<float>(0.5 * std::sin(static_cast<double>(c * 960 + static_cast<int>(i)) * 0.05));
      // Linear congruential step; its raw 32 bits are copied into a float, so the data includes
      // NaN and infinity patterns. The test compares byte vectors, so these only pass if the
      // decoder copies bytes without touching them as floats.
      x = x * 1664525U + 1013904223U;
      float right;
      std::memcpy(&right, &x, 4);
      std::memcpy(chunk.data() + i * 8, &left, 4);
      std::memcpy(chunk.data() + i * 8 + 4, &right, 4);
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Two 16-byte salts, one the byte-reverse of the other, so a test can change only the salt.
const Bytes salt_a = unhex("00112233445566778899aabbccddeeff");
const Bytes salt_b = unhex("ffeeddccbbaa99887766554433221100");

// Flattens each matching record to its message plus " name=value" for each field in order, which
// is the form the expected strings use.
std::vector<std::string> lines(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.target != target || r.level != level) continue;
    std::string line = r.message;
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.name, f.value);
    out.push_back(line);
  }
  return out;
}

// Tests that need the python oracle use this fixture, whose `SetUp` checks for the interpreter
// before each test. The `Hkdf`, `F32Lz4Secrets` and `F32Lz4Flood` tests do not run the oracle.
class F32Lz4 : public ::testing::Test {
 protected:
  void SetUp() override { MORVANE_REQUIRE_PROGRAM(python); }
};

TEST_F(F32Lz4, PlainChunksDecodeToTheSourceFloats) {
  const auto source = source_chunks();
  // Compression only, so the oracle's key is never used here.
  const auto compressed = Oracle("", {}).compress(source);
  log::ScopedCapture cap;
  F32Lz4Decoder decoder(std::nullopt);
  // The returned format lists rate, bits, channels, which is not the order of the header arguments
  // (rate, channels, bits).
  ASSERT_EQ(decoder.set_header(header(48000, 2, 32)), (SampleFormat{48000, 32, 2}));
  EXPECT_FALSE(decoder.encrypted());
  for (std::size_t i = 0; i < source.size(); ++i) {
    Bytes payload = compressed[i];
    // `decode` works in place: on `true` the payload now holds the decompressed samples.
    ASSERT_EQ(decoder.decode(payload), true);
    EXPECT_EQ(payload, source[i]) << "chunk " << i;
  }
  // One trace record per decoded chunk, so the count must equal the 25 chunks.
  const auto traces = lines(cap.sink(), log::Level::Trace);
  ASSERT_EQ(traces.size(), source.size());
  EXPECT_EQ(traces[0], fmt::format("F32LZ4 decoded compressed={} decompressed=7680", compressed[0].size()));
  EXPECT_EQ(lines(cap.sink(), log::Level::Info),
            (std::vector<std::string>{"F32LZ4 decoder initialized rate=48000 channels=2 bits=32"}));
}

struct KeyCase {
  const char* name;
  const char* psk;
};

TEST_F(F32Lz4, EncryptedChunksDecodeWithTheServersKey) {
  // The empty text and the non-ASCII UTF-8 text check that the key is derived from raw bytes,
  // whatever they are.
  for (const KeyCase c : {KeyCase{"a key text", "correct horse battery staple"}, KeyCase{"an empty key text", ""},
                          KeyCase{"a non-ASCII key text", "cl\xc3\xa9 secr\xc3\xa8te"}}) {
    SCOPED_TRACE(c.name);
    const Oracle oracle(c.psk, salt_a);
    const auto source = source_chunks();
    // Compressed first and then sealed, so the decoder must open each chunk before it decompresses
    // it.
    const auto sealed = oracle.seal(oracle.compress(source));
    log::ScopedCapture cap;
    F32Lz4Decoder decoder(std::string_view(c.psk));
    ASSERT_EQ(decoder.set_header(header(48000, 2, 32, &salt_a)), (SampleFormat{48000, 32, 2}));
    EXPECT_TRUE(decoder.encrypted());
    for (std::size_t i = 0; i < source.size(); ++i) {
      Bytes payload = sealed[i];
      ASSERT_EQ(decoder.decode(payload), true);
      EXPECT_EQ(payload, source[i]) << "chunk " << i;
    }
    EXPECT_EQ(lines(cap.sink(), log::Level::Info),
              (std::vector<std::string>{"F32LZ4 decryption enabled",
                                        "F32LZ4 decoder initialized rate=48000 channels=2 bits=32"}));
    // Nothing of the key material reaches the log.
    for (const auto& r : cap.sink().records()) {
      // Field values are searched for a word from the first key text; for the other cases this
      // check cannot fail.
      for (const auto& f : r.fields) EXPECT_EQ(f.value.find("horse"), std::string::npos);
    }
    EXPECT_TRUE(lines(cap.sink(), log::Level::Warn).empty());
  }
}

TEST_F(F32Lz4, DamagedOrForeignChunksAreRefusedAndTheNextDecodes) {
  const Oracle oracle("psk", salt_a);
  const auto source = source_chunks();
  const auto sealed = oracle.seal(oracle.compress(source));
  struct Damage {
    const char* name;
    std::size_t byte;  // from the start; a value past the nonce and before the tag is ciphertext
    bool from_end;
  };
  // Flips one bit in the nonce, in the ciphertext, and 5 bytes before the end (inside the 16-byte
  // tag). All three must be reported as a tag mismatch.
  const std::vector<Damage> damages = {{"nonce", 3, false}, {"ciphertext", 100, false}, {"tag", 5, true}};
  // One decoder serves every damage case, so each refused chunk must leave it able to decode the
  // next good one.
  F32Lz4Decoder decoder(std::string_view("psk"));
  ASSERT_TRUE(decoder.set_header(header(48000, 2, 32, &salt_a)));
  // Started after `set_header`, so the setup's Info lines are not captured and only the three
  // warnings are compared.
  log::ScopedCapture cap;
  std::size_t next = 0;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    Bytes payload = sealed[next];
    // For the tag case: payload.size() − 1 − 5, the sixth byte from the end.
    payload[d.from_end ? payload.size() - 1 - d.byte : d.byte] ^= 0x04;
    EXPECT_EQ(decoder.decode(payload), false);
    Bytes good = sealed[next + 1];
    ASSERT_EQ(decoder.decode(good), true);
    EXPECT_EQ(good, source[next + 1]);
    // Steps by two so every damaged chunk and every good chunk is a different sealed chunk with
    // its own nonce.
    next += 2;
  }
  EXPECT_EQ(lines(cap.sink(), log::Level::Warn),
            std::vector<std::string>(3, "F32LZ4 decryption failed error=authentication tag mismatch"));
}

TEST_F(F32Lz4, AWrongKeyOrAnotherSaltRefusesEveryChunk) {
  const auto source = source_chunks();
  const Oracle server("the server's key", salt_a);
  const auto sealed = server.seal(server.compress({source[0], source[1]}));
  struct Case {
    const char* name;
    const char* psk;
    const Bytes* salt;
  };
  for (const Case c : {Case{"wrong key", "the client's key", &salt_a}, Case{"same key, other salt", "the server's key", &salt_b}}) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    F32Lz4Decoder decoder(std::string_view(c.psk));
    ASSERT_TRUE(decoder.set_header(header(48000, 2, 32, c.salt)));
    // Each payload is a copy, since `decode` rewrites it. Both chunks are refused, each with one
    // warning.
    for (Bytes payload : sealed) EXPECT_EQ(decoder.decode(payload), false);
    EXPECT_EQ(lines(cap.sink(), log::Level::Warn).size(), 2U);
  }
  // A later header with the right salt replaces the key.
  F32Lz4Decoder decoder(std::string_view("the server's key"));
  // The second header replaces the key derived from `salt_b` with the one from `salt_a`. The chunk
  // then opens even though it is `sealed[1]` alone: each chunk carries its own nonce, so no
  // earlier chunk is needed.
  ASSERT_TRUE(decoder.set_header(header(48000, 2, 32, &salt_b)));
  ASSERT_TRUE(decoder.set_header(header(48000, 2, 32, &salt_a)));
  Bytes payload = sealed[1];
  ASSERT_EQ(decoder.decode(payload), true);
  EXPECT_EQ(payload, source[1]);
}

TEST_F(F32Lz4, AnUnencryptedHeaderDropsTheKey) {
  const auto source = source_chunks();
  const auto compressed = Oracle("", {}).compress({source[0]});
  F32Lz4Decoder decoder(std::string_view("psk"));
  ASSERT_TRUE(decoder.set_header(header(48000, 2, 32, &salt_a)));
  // A header without the salt marker switches the decoder back to plain decoding, even though a
  // key text was configured.
  ASSERT_TRUE(decoder.set_header(header(44100, 1, 32)));
  EXPECT_FALSE(decoder.encrypted());
  Bytes payload = compressed[0];
  ASSERT_EQ(decoder.decode(payload), true);
  EXPECT_EQ(payload, source[0]);
}

TEST_F(F32Lz4, EncryptedHeaderWithoutAKeyIsRefused) {
  // Without a key text, an encrypted header is an error result, not `false`, and the decoder stays
  // unencrypted.
  F32Lz4Decoder decoder(std::nullopt);
  const auto result = decoder.set_header(header(48000, 2, 32, &salt_a));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Server requires encryption but no encryption_psk configured");
  EXPECT_FALSE(decoder.encrypted());
}

// Payload edge cases; each expects the WARN line (empty: decoded).
struct PayloadCase {
  const char* name;
  bool encrypted;
  Bytes payload;
  const char* warn;
  Bytes decoded;
};

// Overwrites the 4-byte little-endian size prefix of a stored-size block, leaving the block bytes
// as they are.
Bytes with_declared(Bytes block, std::uint32_t declared) {
  for (int i = 0; i < 4; ++i) block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(declared >> (8 * i));
  return block;
}

TEST_F(F32Lz4, PayloadEdgeCases) {
  const Oracle oracle("k", salt_a);
  const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes sixteen(16, 7);
  // `blocks[3]` is 64 KiB of zeros. It is a real block, so with a huge declared size only the size
  // limit can reject it.
  const auto blocks = oracle.compress({eight, sixteen, Bytes{}, Bytes(64 * 1024, 0)});
  // `sealed[0]` has an empty plaintext, so it is exactly 12 nonce + 16 tag = 28 bytes, the minimum
  // length. `sealed[2]` seals a compressed block.
  const auto sealed = oracle.seal({Bytes{}, Bytes{1, 2, 3}, blocks[0]});
  // Worked limits: 32 MiB is 33554432 bytes, so 33554433 is one over. The 9 block bytes can
  // produce at most 9 × 255 = 2295 bytes, so a declared 2296 is refused. 27 bytes is one short of
  // 28, the nonce plus the tag.
  const std::vector<PayloadCase> cases = {
      {"declared 8, produces 8", false, blocks[0], "", eight},
      {"declared fewer than the block produces", false, with_declared(blocks[1], 8),
       "F32LZ4 decompress failed error=malformed LZ4 block or output larger than the declared 8 bytes", {}},
      {"declared more than produced keeps what was produced", false, with_declared(blocks[0], 12), "", eight},
      {"size only", false, Bytes{8, 0, 0, 0}, "F32LZ4 decompress failed error=empty LZ4 block", {}},
      {"shorter than the size", false, Bytes{8, 0, 0}, "F32LZ4 decompress failed error=payload too short for the size prefix (3 bytes)", {}},
      {"malformed block", false, Bytes{8, 0, 0, 0, 0xF0, 1}, "F32LZ4 decompress failed error=malformed LZ4 block or output larger than the declared 8 bytes", {}},
      {"valid empty block", false, blocks[2], "", {}},
      {"declared above 32 MiB", false, with_declared(blocks[3], 32U * 1024 * 1024 + 1),
       "F32LZ4 decompress failed error=declared size 33554433 exceeds the limit of 33554432 bytes", {}},
      {"declared beyond what the block can produce", false, with_declared(blocks[0], 255U * 9 + 1),
       "F32LZ4 decompress failed error=declared size 2296 exceeds what 9 compressed bytes can produce", {}},
      {"27 bytes encrypted", true, Bytes(27, 0), "F32LZ4 decryption failed error=ciphertext too short (27 bytes, need >= 28)", {}},
      {"28 bytes with a valid tag", true, sealed[0], "F32LZ4 decompress failed error=payload too short for the size prefix (0 bytes)", {}},
      {"3 plaintext bytes", true, sealed[1], "F32LZ4 decompress failed error=payload too short for the size prefix (3 bytes)", {}},
      {"sealed block", true, sealed[2], "", eight},
  };
  // Checks the layout the "2296" and "9 compressed bytes" expectations depend on.
  ASSERT_EQ(blocks[0].size(), 13U);  // 4 size bytes, 9 block bytes
  // Both decoders are set up once, outside every capture, and reused, so each case also shows that
  // the one before it left no state behind.
  F32Lz4Decoder plain(std::nullopt);
  ASSERT_TRUE(plain.set_header(header(48000, 2, 32)));
  F32Lz4Decoder encrypted(std::string_view("k"));
  ASSERT_TRUE(encrypted.set_header(header(48000, 2, 32, &salt_a)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    Bytes payload = c.payload;
    const auto result = (c.encrypted ? encrypted : plain).decode(payload);
    // Every bad payload is reported as a `false` value with a warning, never as an error result.
    ASSERT_TRUE(result.has_value());
    const auto warns = lines(cap.sink(), log::Level::Warn);
    if (std::string_view(c.warn).empty()) {
      EXPECT_TRUE(*result);
      EXPECT_TRUE(warns.empty());
      EXPECT_EQ(payload, c.decoded);
    } else {
      EXPECT_FALSE(*result);
      EXPECT_EQ(warns, std::vector<std::string>{c.warn});
    }
  }
}

TEST(Hkdf, Rfc5869TestVectors) {
  struct Vector {
    const char* ikm;
    const char* salt;
    const char* info;
    const char* okm;
  };
  const std::vector<Vector> vectors = {
      // Test case 1.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 3: empty salt and info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    // The output buffer is sized from the expected vector, so the requested length comes from the
    // test vector.
    const Bytes want = unhex(v.okm);
    Bytes out(want.size());
    // The argument order is salt, key material, info, output, unlike the struct's field order.
    ASSERT_TRUE(crypto::hkdf_sha256(unhex(v.salt), unhex(v.ikm), unhex(v.info), out));
    EXPECT_EQ(hex(out), v.okm);
  }
}

TEST_F(F32Lz4, StreamKeyMatchesTheIndependentDerivation) {
  for (const char* psk : {"", "psk", "a much longer pre-shared key text than usual"}) {
    std::array<std::uint8_t, 32> key{};
    const Bytes psk_bytes = text_bytes(psk);
    // The salt span takes its length from the type, so `salt_a` must hold at least 16 bytes.
    ASSERT_TRUE(crypto::derive_stream_key(std::span<const std::uint8_t, 16>(salt_a.data(), 16), psk_bytes, key));
    EXPECT_EQ(hex(key), hex(Oracle(psk, salt_a).key()));
  }
  // The label is 16 bytes long.
  EXPECT_EQ(crypto::key_derivation_label().size(), 16U);
}

// The decoder's storage, searched for the derived key before and after release.
TEST(F32Lz4Secrets, KeyStorageIsZeroAfterRelease) {
  const std::string_view psk = "wipe me";
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(crypto::derive_stream_key(std::span<const std::uint8_t, 16>(salt_a.data(), 16), text_bytes(psk), key));

  // Zeroed, aligned raw storage, so the decoder's whole object can be searched byte by byte. The
  // array has a trivial destructor, so the decoder is destroyed only by the explicit call.
  alignas(F32Lz4Decoder) std::array<unsigned char, sizeof(F32Lz4Decoder)> storage{};
  auto* decoder = new (storage.data()) F32Lz4Decoder(psk);
  ASSERT_TRUE(decoder->set_header(header(48000, 2, 32, &salt_a)));
  // This only finds the key if the decoder keeps it inside the object itself; the assertion
  // requires that.
  const auto found = std::search(storage.begin(), storage.end(), key.begin(), key.end());
  ASSERT_NE(found, storage.end()) << "the key is held inside the decoder";
  const auto offset = static_cast<std::size_t>(found - storage.begin());

  // After the explicit destructor the key must be gone from the storage, and the 32 bytes where it
  // sat must be zero.
  decoder->~F32Lz4Decoder();
  EXPECT_EQ(std::search(storage.begin(), storage.end(), key.begin(), key.end()), storage.end());
  EXPECT_TRUE(std::all_of(storage.begin() + static_cast<std::ptrdiff_t>(offset),
                          storage.begin() + static_cast<std::ptrdiff_t>(offset + key.size()),
                          [](unsigned char b) { return b == 0; }));
}

// OpenSSL decrypts before it checks the tag: the bytes it wrote for a chunk
// whose tag fails must not be handed out.
TEST_F(F32Lz4, UnauthenticatedPlaintextIsNeverHandedOut) {
  const Oracle oracle("psk", salt_a);
  const Bytes message = text_bytes("forty-two bytes of plaintext, more or less");
  const Bytes sealed = oracle.seal({message}).at(0);
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(crypto::derive_stream_key(std::span<const std::uint8_t, 16>(salt_a.data(), 16), text_bytes("psk"), key));
  const std::span<const std::uint8_t> all(sealed);

  // Pre-filled with 7 marker bytes, so success must resize the buffer to the message and failure
  // must empty it.
  Bytes plaintext(7, 0xEE);
  // The first 12 bytes are the nonce; the rest is ciphertext with the tag at the end.
  ASSERT_TRUE(crypto::chacha20_poly1305_open(key, all.first<12>(), all.subspan(12), plaintext));
  EXPECT_EQ(plaintext, message);

  Bytes forged = sealed;
  forged.back() ^= 0x80;  // the tag's last byte
  const std::span<const std::uint8_t> bad(forged);
  const auto refused = crypto::chacha20_poly1305_open(key, bad.first<12>(), bad.subspan(12), plaintext);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "authentication tag mismatch");
  // Empty after the refusal, so no bytes decrypted before the tag check are left in the caller's
  // buffer.
  EXPECT_TRUE(plaintext.empty());
}

TEST(F32Lz4Secrets, WipeZeroesInPlace) {
  Bytes secret = text_bytes("secret bytes");
  // Keeps the buffer address to show the wipe zeroes the existing storage instead of allocating
  // new storage.
  const std::uint8_t* data = secret.data();
  crypto::wipe(secret);
  EXPECT_EQ(secret.data(), data);
  EXPECT_EQ(secret, Bytes(12, 0));
}

// Atomic clock read through a `noexcept` function, so the rate limiter can use it in place of the
// real clock.
std::atomic<std::int64_t> g_fake_now_us{0};
std::int64_t fake_clock() noexcept { return g_fake_now_us.load(); }

// A server whose every chunk is broken: ten WARN lines a second, and the
// first line of the next second tells how many were held back.
TEST(F32Lz4Flood, UndecodableChunksAreLoggedTenTimesASecond) {
  F32Lz4Decoder decoder(std::nullopt);
  ASSERT_TRUE(decoder.set_header(header(48000, 2, 32)));
  log::ScopedCapture cap;
  g_fake_now_us = 3'000'000'000;
  // While this is set, all 5000 failures below happen at the same instant, inside one rate-limit
  // second.
  log::detail::set_rate_limit_clock(&fake_clock);
  const Bytes broken = {0x10, 0, 0, 0, 0xff, 0xff};  // 16 bytes declared, a bad block
  // The first 10 warnings are logged; the other 4990 in this second are held back.
  for (int i = 0; i < 5000; ++i) {
    Bytes payload = broken;
    ASSERT_EQ(decoder.decode(payload), false);
  }
  // One second later, the first warning carries the held-back count and the second is plain, for
  // 10 + 2 = 12 lines.
  g_fake_now_us += 1'000'000;
  for (int i = 0; i < 2; ++i) {
    Bytes payload = broken;
    ASSERT_EQ(decoder.decode(payload), false);
  }
  // Cleared once both bursts are done, before the assertions.
  log::detail::set_rate_limit_clock(nullptr);
  const auto warns = lines(cap.sink(), log::Level::Warn);
  ASSERT_EQ(warns.size(), 12U);
  // Rebuilt from the first warning's own error text, so these checks do not depend on the
  // decompressor's wording.
  const std::string line = "F32LZ4 decompress failed error=" + warns[0].substr(warns[0].find('=') + 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(warns[i], line);
  EXPECT_EQ(warns[10], line + " suppressed=4990");
  EXPECT_EQ(warns[11], line);
}

}  // namespace
}  // namespace morvane::client
