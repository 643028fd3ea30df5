// Fuzzes the chunk decoders the way a server drives them: a codec header,
// then chunks. Input: one byte choosing the codec (pcm, flac, ogg, opus,
// f32lz4, f32lz4 encrypted), then 16-bit length-prefixed records: the
// header, then each chunk. For the encrypted codec the harness derives the
// stream key from the header's salt and its own pre-shared key and seals
// each chunk (the first byte of the record chooses: even sealed, odd as
// it stands), so the decompressor behind the cipher is reached too.
// Decoded chunks must stay within the decoders' output bound.
#include "fuzz_input.hpp"
#include "morvane/client/crypto.hpp"
#include "morvane/client/decoder.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

using namespace morvane::client;
using morvane::fuzz::FuzzInput;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kPsk = "fuzzing pre-shared key";
constexpr std::size_t kMaxChunks = 64;

// ChaCha20-Poly1305 seal: nonce, ciphertext, tag.
Bytes seal(std::span<const std::uint8_t, crypto::key_bytes> key, std::span<const std::uint8_t> nonce,
           std::span<const std::uint8_t> plain) {
  Bytes out(crypto::nonce_bytes + plain.size() + crypto::tag_bytes, 0);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data() + crypto::nonce_bytes, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + crypto::nonce_bytes + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, crypto::tag_bytes,
                          out.data() + crypto::nonce_bytes + plain.size()) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::unique_ptr<Decoder> make(std::uint8_t codec, std::span<const std::uint8_t> header) {
  switch (codec % 6) {
    case 0: return std::make_unique<PcmDecoder>();
    case 1: { auto d = FlacDecoder::create(header); return d ? std::move(*d) : nullptr; }
    case 2: { auto d = VorbisDecoder::create(header); return d ? std::move(*d) : nullptr; }
    case 3: { auto d = OpusDecoder::create(header); return d ? std::move(*d) : nullptr; }
    case 4: return std::make_unique<F32Lz4Decoder>(std::nullopt);
    default: return std::make_unique<F32Lz4Decoder>(kPsk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morvane::fuzz::silence_logging(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const auto codec = in.take<std::uint8_t>();
  const auto header = in.take_record();
  std::unique_ptr<Decoder> decoder = make(codec, header);
  if (!decoder) return 0;
  if (!decoder->set_header(header)) return 0;

  // The key the decoder derived, for sealing: the salt follows "ENC\0".
  std::optional<std::array<std::uint8_t, crypto::key_bytes>> key;
  if (codec % 6 == 5 && header.size() >= 12 + 4 + crypto::salt_bytes) {
    std::array<std::uint8_t, crypto::key_bytes> k{};
    const auto psk = std::span(reinterpret_cast<const std::uint8_t*>(kPsk.data()), kPsk.size());
    if (crypto::derive_stream_key(header.subspan<16, crypto::salt_bytes>(), psk, k)) key = k;
  }

  for (std::size_t i = 0; i < kMaxChunks && !in.empty(); ++i) {
    const auto record = in.take_record();
    Bytes payload(record.begin(), record.end());
    if (key && !record.empty() && record[0] % 2 == 0) {
      std::array<std::uint8_t, crypto::nonce_bytes> nonce{};
      nonce[0] = static_cast<std::uint8_t>(i);
      payload = seal(*key, nonce, record.subspan(1));
    }
    auto decoded = decoder->decode(payload);
    if (!decoded) std::abort();  // these decoders never end the connection
    if (*decoded && payload.size() > max_decoded_chunk_bytes) std::abort();
  }
  // A later header on the same decoder, as a server may send.
  if (!in.empty()) (void)decoder->set_header(in.take_record());
  return 0;
}
