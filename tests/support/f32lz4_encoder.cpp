/*
 * Builds f32lz4 test streams. compress packs each float as 4 little-endian bytes and
 * LZ4-compresses them behind a 4-byte size. With encryption, the constructor derives a 32-byte key
 * once through HKDF-SHA256 and draws a random 4-byte nonce prefix, and seal frames each compressed
 * chunk as nonce, ciphertext and tag. The encoder's state is the key, the nonce buffer and a chunk
 * counter; only the non-const encode advances the counter. f32lz4_stream cuts samples into
 * frame-aligned chunks through one encoder, and floats_from_bytes reverses the float packing.
 */
#include "support/f32lz4_encoder.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

#ifndef MORVANE_PSK_LABEL
#error "MORVANE_PSK_LABEL must be defined by the build"
#endif

namespace morvane::test {
namespace {

constexpr std::string_view label{MORVANE_PSK_LABEL};
// The header carries no label length, so the derivation and any reader depend on exactly 16 bytes.
static_assert(label.size() == 16, "the key-derivation label must be 16 bytes");
constexpr std::size_t tag_bytes = 16;

// Writes the low `bytes` bytes of `value`, least significant first: value 0x0102 with bytes 2
// appends 02 01.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// OpenSSL wants a non-null pointer for an empty octet string.
void* param_bytes(const void* data, std::size_t size) {
  // A single static byte is enough because OpenSSL reads zero bytes from it.
  static std::uint8_t empty = 0;
  return size == 0 ? &empty : const_cast<void*>(data);
}

std::array<std::uint8_t, 32> derive_key(const F32Lz4Encryption& e) {
  // One deleter type with an overload per OpenSSL type lets both unique_ptrs share it.
  struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  };
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("cannot create an HKDF context");
  char digest[] = "SHA256";
  // The key material is the PSK text as given, the salt comes from the header, and the build's
  // label is the info; an empty PSK or salt still passes a non-null pointer.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(e.psk.data(), e.psk.size()), e.psk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(e.salt.data(), e.salt.size()), e.salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(label.data(), label.size()), label.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, 32> key{};
  // The derived key is exactly 32 bytes, the ChaCha20-Poly1305 key size.
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) throw std::runtime_error("HKDF derivation failed");
  return key;
}

// The plain chunk: the decompressed size, then one LZ4 block.
Bytes compress(std::span<const float> interleaved) {
  Bytes raw;
  raw.reserve(interleaved.size() * 4);
  for (const float f : interleaved) put_le(raw, std::bit_cast<std::uint32_t>(f), 4);
  // Checked before the int conversion below, so the size cannot wrap into a negative or truncated
  // LZ4 length.
  if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) throw std::runtime_error("chunk too large for LZ4");
  const int raw_size = static_cast<int>(raw.size());
  Bytes out;
  put_le(out, raw.size(), 4);
  // The buffer is sized for LZ4's worst case, then shrunk to the real block length.
  out.resize(4 + static_cast<std::size_t>(LZ4_compressBound(raw_size)));
  const int block = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                         reinterpret_cast<char*>(out.data() + 4), raw_size,
                                         static_cast<int>(out.size() - 4));
  if (block <= 0) throw std::runtime_error("LZ4 compression failed");
  out.resize(4 + static_cast<std::size_t>(block));
  return out;
}

// The nonce, then the ChaCha20-Poly1305 ciphertext of `plain` and its tag.
Bytes seal(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, 12> nonce, const Bytes& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cannot create a cipher context");
  Bytes out(nonce.begin(), nonce.end());
  // Output is 12 nonce bytes, then ciphertext of the same length as `plain`, then the 16-byte tag;
  // a 100-byte chunk seals to 128 bytes.
  out.resize(nonce.size() + plain.size() + tag_bytes);
  int written = 0;
  int final_bytes = 0;
  // Update is skipped for an empty chunk, so `written` stays 0 and only the tag is produced.
  // ChaCha20 adds no padding, so any length other than plain.size() counts as a failure.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + nonce.size(), &written, plain.data(),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + nonce.size() + written, &final_bytes) != 1 ||
      static_cast<std::size_t>(written + final_bytes) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_bytes),
                          out.data() + nonce.size() + plain.size()) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
  }
  return out;
}

}  // namespace

std::string_view f32lz4_key_derivation_label() { return label; }

F32Lz4Encryption F32Lz4Encryption::with_random_salt(std::string psk) {
  F32Lz4Encryption e{std::move(psk), {}};
  if (RAND_bytes(e.salt.data(), static_cast<int>(e.salt.size())) != 1) throw std::runtime_error("no random bytes for the salt");
  return e;
}

F32Lz4Encoder::F32Lz4Encoder(std::uint32_t rate, std::uint16_t channels, std::optional<F32Lz4Encryption> encryption)
    : rate_(rate), channels_(channels), encryption_(std::move(encryption)) {
  if (channels_ == 0) throw std::runtime_error("an f32lz4 stream needs at least one channel");
  if (encryption_) {
    key_ = derive_key(*encryption_);
    // Only bytes 0-3 are random; bytes 4-11 are rewritten from the counter before each sealed
    // chunk. The plain form leaves both the key and the nonce at zero.
    if (RAND_bytes(nonce_.data(), 4) != 1) throw std::runtime_error("no random bytes for the nonce prefix");
  }
}

// Wipes the key in a way the compiler may not optimise out; the salt and PSK inside encryption_
// are not wiped.
F32Lz4Encoder::~F32Lz4Encoder() { OPENSSL_cleanse(key_.data(), key_.size()); }

Bytes F32Lz4Encoder::header() const {
  // The plain header is 12 bytes (magic, rate, channels, bits 32); the encrypted one adds "ENC\0"
  // and the salt, making 32.
  Bytes h{'F', '3', '2', 'L'};
  put_le(h, rate_, 4);
  put_le(h, channels_, 2);
  put_le(h, 32, 2);
  if (encryption_) {
    h.insert(h.end(), {'E', 'N', 'C', 0});
    h.insert(h.end(), encryption_->salt.begin(), encryption_->salt.end());
  }
  return h;
}

Bytes F32Lz4Encoder::encode(std::span<const float> interleaved) {
  // The plain form never touches the counter.
  if (!encryption_) return compress(interleaved);
  // The counter value before the increment is used, so the first chunk's nonce ends in eight zero
  // bytes and the second in 01 followed by seven zeros.
  for (int i = 0; i < 8; ++i) nonce_[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(chunks_ >> (8 * i));
  ++chunks_;
  return encode(interleaved, nonce_);
}

Bytes F32Lz4Encoder::encode(std::span<const float> interleaved, std::span<const std::uint8_t, 12> nonce) const {
  Bytes plain = compress(interleaved);
  if (!encryption_) return plain;
  return seal(key_, nonce, plain);
}

CodecStream f32lz4_stream(std::span<const float> interleaved, std::uint32_t rate, std::uint16_t channels,
                          std::size_t frames_per_chunk, std::optional<F32Lz4Encryption> encryption) {
  if (frames_per_chunk == 0) throw std::runtime_error("f32lz4 chunks need at least one frame");
  F32Lz4Encoder encoder(rate, channels, std::move(encryption));
  CodecStream stream{"f32lz4", encoder.header(), {}};
  const std::size_t chunk_samples = frames_per_chunk * channels;
  // Trailing samples that do not fill a whole frame are dropped. With 11 samples, 2 channels and 3
  // frames per chunk: chunk_samples is 6 and whole is 10, so the chunks hold 6 and 4 samples.
  // Empty input yields a header with no chunks.
  const std::size_t whole = interleaved.size() - interleaved.size() % channels;
  for (std::size_t at = 0; at < whole; at += chunk_samples) {
    stream.chunks.push_back(encoder.encode(interleaved.subspan(at, std::min(chunk_samples, whole - at))));
  }
  return stream;
}

std::vector<float> floats_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  // A tail shorter than 4 bytes is ignored: 10 bytes give 2 floats.
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
                               (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
                               (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

}  // namespace morvane::test
