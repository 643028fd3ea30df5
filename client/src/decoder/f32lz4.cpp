// The f32lz4 decoder: every chunk is one size-prefixed LZ4 block of
// interleaved 32-bit floats; in the encrypted form the chunk is first opened
// with ChaCha20-Poly1305 under the key derived from the pre-shared key and
// the header's salt.
#include "decoder/bytes.hpp"
#include "morvane/client/crypto.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"

#include <fmt/format.h>
#include <lz4.h>

#include <cstring>
#include <functional>
#include <string>

namespace morvane::client {

using decoder_bytes::u16_le;
using decoder_bytes::u32_le;
using protocol::SampleFormat;

namespace {
constexpr const char* target = "corvella_client::decoder::f32lz4";
constexpr std::uint32_t magic = 0x4C323346;  // "F32L" read little-endian
constexpr std::size_t encrypted_header_bytes = 12 + 4 + crypto::salt_bytes;
// One LZ4 input byte yields at most 255 output bytes (a run-length byte of a
// match): a larger declared size cannot be genuine.
constexpr std::uint64_t lz4_max_expansion = 255;

bool has_encryption_flag(std::span<const std::uint8_t> h) {
  return h.size() >= encrypted_header_bytes && std::memcmp(h.data() + 12, "ENC\0", 4) == 0;
}

// Decompresses a size-prefixed block into `out`, reserved for the declared
// size; the bytes produced, or the error text on failure.
std::string decompress(std::span<const std::uint8_t> payload, const std::function<std::uint8_t*(std::size_t)>& out,
                       std::size_t& produced_bytes) {
  if (payload.size() < 4) return fmt::format("payload too short for the size prefix ({} bytes)", payload.size());
  const std::uint32_t declared = u32_le(payload, 0);
  const std::span<const std::uint8_t> block = payload.subspan(4);
  if (block.empty()) return "empty LZ4 block";
  if (declared > F32Lz4Decoder::max_decompressed_bytes) {
    return fmt::format("declared size {} exceeds the limit of {} bytes", declared,
                       F32Lz4Decoder::max_decompressed_bytes);
  }
  if (declared > lz4_max_expansion * block.size()) {
    return fmt::format("declared size {} exceeds what {} compressed bytes can produce", declared, block.size());
  }
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return "LZ4 block too large";
  // LZ4 writes every byte it reports and reads none of the output it has
  // not written: the buffer is not zero-filled first.
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                           reinterpret_cast<char*>(out(declared)), static_cast<int>(block.size()),
                                           static_cast<int>(declared));
  if (produced < 0) {
    return fmt::format("malformed LZ4 block or output larger than the declared {} bytes", declared);
  }
  produced_bytes = static_cast<std::size_t>(produced);
  return {};
}

}  // namespace

F32Lz4Decoder::F32Lz4Decoder(std::optional<std::string_view> psk) {
  if (psk) psk_.emplace(psk->begin(), psk->end());
}

F32Lz4Decoder::~F32Lz4Decoder() {
  wipe_key();
  wipe_psk();
  if (plaintext_.bytes) crypto::wipe(std::span(plaintext_.bytes.get(), plaintext_.capacity));
}

std::uint8_t* F32Lz4Decoder::Scratch::reserve(std::size_t n) {
  if (n > capacity || !bytes) {
    bytes.reset(new std::uint8_t[n == 0 ? 1 : n]);  // not value-initialised
    capacity = n;
  }
  return bytes.get();
}

void F32Lz4Decoder::wipe_key() noexcept {
  crypto::wipe(key_);
  opener_.clear();
  has_key_ = false;
}

void F32Lz4Decoder::wipe_psk() noexcept {
  if (psk_) crypto::wipe(*psk_);
  psk_.reset();
}

Result<SampleFormat> F32Lz4Decoder::set_header(std::span<const std::uint8_t> header) {
  if (header.size() < 12) return std::unexpected(Error("F32LZ4 header too small"));
  if (u32_le(header, 0) != magic) return std::unexpected(Error("not an F32LZ4 header"));
  // The samples are 32-bit floats whatever the bits field says.
  const SampleFormat format{u32_le(header, 4), 32, u16_le(header, 8)};
  if (format.rate == 0 || format.channels == 0) {
    return std::unexpected(
        Error(fmt::format("invalid F32LZ4 header: rate={}, channels={}", format.rate, format.channels)));
  }
  if (has_encryption_flag(header)) {
    if (!psk_) return std::unexpected(Error("Server requires encryption but no encryption_psk configured"));
    std::array<std::uint8_t, crypto::key_bytes> key{};
    const auto salt = header.subspan<12 + 4, crypto::salt_bytes>();
    auto derived = crypto::derive_stream_key(salt, *psk_, key);
    if (!derived) {
      crypto::wipe(key);
      return std::unexpected(std::move(derived.error()).context("deriving the F32LZ4 stream key"));
    }
    wipe_key();
    key_ = key;
    crypto::wipe(key);
    if (auto keyed = opener_.set_key(key_); !keyed) {
      wipe_key();
      return std::unexpected(std::move(keyed.error()).context("setting up the F32LZ4 cipher"));
    }
    has_key_ = true;
    MV_INFO(target, "F32LZ4 decryption enabled");
  } else {
    // An unencrypted stream: chunks are no longer opened with an old key.
    wipe_key();
  }
  format_ = format;
  MV_INFO(target, "F32LZ4 decoder initialized", log::kv("rate", format_.rate), log::kv("channels", format_.channels),
          log::kv("bits", format_.bits));
  return format_;
}

Result<bool> F32Lz4Decoder::decode(std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return false;
  std::span<const std::uint8_t> compressed(payload);
  if (has_key_) {
    std::string error;
    if (payload.size() < crypto::nonce_bytes + crypto::tag_bytes) {
      error = fmt::format("ciphertext too short ({} bytes, need >= {})", payload.size(),
                          crypto::nonce_bytes + crypto::tag_bytes);
    } else {
      const std::span<const std::uint8_t> bytes(payload);
      const std::span<const std::uint8_t> sealed = bytes.subspan(crypto::nonce_bytes);
      const std::size_t text_len = sealed.size() - crypto::tag_bytes;
      std::uint8_t* text = plaintext_.reserve(text_len);
      auto opened = opener_.open(bytes.first<crypto::nonce_bytes>(), sealed, std::span(text, text_len));
      if (opened) {
        compressed = std::span<const std::uint8_t>(text, text_len);
      } else {
        error = opened.error().message();
      }
    }
    if (!error.empty()) {
      MV_WARN_LIMITED(target, "F32LZ4 decryption failed", log::kv("error", error));
      return false;
    }
  }
  std::size_t produced = 0;
  const std::string error =
      decompress(compressed, [this](std::size_t n) { return samples_.reserve(n); }, produced);
  if (!error.empty()) {
    MV_WARN_LIMITED(target, "F32LZ4 decompress failed", log::kv("error", error));
    return false;
  }
  MV_TRACE(target, "F32LZ4 decoded", log::kv("compressed", compressed.size()), log::kv("decompressed", produced));
  // The decoded bytes become the payload; the scratch keeps its storage for
  // the next chunk.
  payload.assign(samples_.bytes.get(), samples_.bytes.get() + produced);
  return true;
}

}  // namespace morvane::client
