// The server side of the f32lz4 codec, for tests: a codec header and one
// chunk per call, plain or encrypted.
//
//   header   "F32L", rate (u32), channels (u16), bits (u16, always 32);
//            encrypted: then "ENC\0" and the 16-byte salt
//   chunk    the decompressed size (u32) and one LZ4 block of the
//            interleaved little-endian floats;
//            encrypted: a 12-byte nonce, then the ChaCha20-Poly1305 seal
//            of that plain chunk (ciphertext and 16-byte tag, no
//            associated data)
//
// The stream key is HKDF-SHA256 of the pre-shared key text with the salt
// and the build's key-derivation label as info. The key derivation and the
// sealing are written here against OpenSSL directly, not through the
// client's crypto code, so that a fault there shows up as a failure to
// decode instead of being mirrored. Errors throw std::runtime_error, so a
// broken fixture fails the test that made it.
#pragma once

#include "support/codec_fixtures.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::test {

// The encrypted form's parameters: the pre-shared key text and the salt
// carried in the header.
struct F32Lz4Encryption {
  std::string psk;
  std::array<std::uint8_t, 16> salt{};

  // A fresh random salt, as a server picks one per stream.
  static F32Lz4Encryption with_random_salt(std::string psk);
};

// The key-derivation label the build mixes into the stream key.
std::string_view f32lz4_key_derivation_label();

class F32Lz4Encoder {
 public:
  // Throws when `channels` is 0 or the key cannot be derived.
  F32Lz4Encoder(std::uint32_t rate, std::uint16_t channels, std::optional<F32Lz4Encryption> encryption = std::nullopt);
  ~F32Lz4Encoder();
  F32Lz4Encoder(const F32Lz4Encoder&) = delete;
  F32Lz4Encoder& operator=(const F32Lz4Encoder&) = delete;

  [[nodiscard]] Bytes header() const;
  [[nodiscard]] bool encrypted() const { return encryption_.has_value(); }
  // The derived stream key (encrypted form only; zeros otherwise).
  [[nodiscard]] const std::array<std::uint8_t, 32>& key() const { return key_; }

  // One chunk of interleaved samples. The encrypted form takes the next
  // nonce of a counter (bytes 4-11, little-endian) after a random 4-byte
  // prefix, so no nonce repeats within one encoder's chunks.
  [[nodiscard]] Bytes encode(std::span<const float> interleaved);
  // One chunk sealed under the given nonce (ignored by the plain form).
  [[nodiscard]] Bytes encode(std::span<const float> interleaved, std::span<const std::uint8_t, 12> nonce) const;

 private:
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::optional<F32Lz4Encryption> encryption_;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 12> nonce_{};
  std::uint64_t chunks_ = 0;
};

// A whole stream: `interleaved` cut into chunks of `frames_per_chunk`
// frames (the last one may be shorter), codec name "f32lz4".
CodecStream f32lz4_stream(std::span<const float> interleaved, std::uint32_t rate, std::uint16_t channels,
                          std::size_t frames_per_chunk, std::optional<F32Lz4Encryption> encryption = std::nullopt);

// The little-endian 32-bit floats of a raw file (whole samples only).
std::vector<float> floats_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace morvane::test
