// Key derivation and chunk decryption of the encrypted f32lz4 codec.
//
// The stream key is HKDF-SHA256 (RFC 5869) of the pre-shared key text, with
// the codec header's 16-byte salt and the 16-byte key-derivation label as
// info; every chunk is sealed with ChaCha20-Poly1305 (RFC 8439) under it.
// Secrets pass through caller-owned buffers only, which the caller wipes.
#pragma once

#include "morvane/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace morvane::client::crypto {

inline constexpr std::size_t key_bytes = 32;    // ChaCha20-Poly1305 key
inline constexpr std::size_t nonce_bytes = 12;  // per-chunk nonce
inline constexpr std::size_t tag_bytes = 16;    // Poly1305 tag after the ciphertext
inline constexpr std::size_t salt_bytes = 16;   // per-stream salt in the codec header

// The 16-byte key-derivation label shared with the server (a build setting).
std::string_view key_derivation_label() noexcept;

// HKDF-SHA256 extract-and-expand into `out` (1 to 8160 bytes). An empty
// `ikm` is allowed.
Result<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The stream key: HKDF-SHA256 with `salt`, the pre-shared key bytes as input
// key material and the key-derivation label as info.
Result<void> derive_stream_key(std::span<const std::uint8_t, salt_bytes> salt, std::span<const std::uint8_t> psk,
                               std::span<std::uint8_t, key_bytes> key);

// Opens `sealed` (ciphertext followed by its 16-byte tag, no associated data)
// into `plaintext`. When the tag does not verify, the error is returned and
// `plaintext` is wiped and emptied: unauthenticated bytes are never handed out.
Result<void> chacha20_poly1305_open(std::span<const std::uint8_t, key_bytes> key,
                                    std::span<const std::uint8_t, nonce_bytes> nonce,
                                    std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plaintext);

// ChaCha20-Poly1305 opening under one key, reused from chunk to chunk: the
// cipher context is set up once with the key, and each open() resets it
// with that chunk's nonce. The context holds the key schedule: clear() (and
// the destructor) cleanses and frees it.
class ChunkOpener {
 public:
  ChunkOpener() = default;
  ~ChunkOpener() { clear(); }
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;

  // Replaces the key (a previous context is cleared first).
  Result<void> set_key(std::span<const std::uint8_t, key_bytes> key);
  void clear() noexcept;
  [[nodiscard]] bool has_key() const noexcept { return ctx_ != nullptr; }

  // Opens `sealed` (ciphertext followed by its 16-byte tag, no associated
  // data) into the first sealed.size() - 16 bytes of `out`, which must hold
  // them. When the tag does not verify, the error is returned and those
  // bytes are wiped: unauthenticated bytes are never handed out.
  Result<void> open(std::span<const std::uint8_t, nonce_bytes> nonce, std::span<const std::uint8_t> sealed,
                    std::span<std::uint8_t> out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// Overwrites the bytes with zeros in a way the compiler may not remove.
void wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace morvane::client::crypto
