// HKDF-SHA256 through OpenSSL's EVP_KDF and ChaCha20-Poly1305 through EVP.
#include "morvane/client/crypto.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <string>

#ifndef MORVANE_PSK_LABEL
#error "MORVANE_PSK_LABEL must be defined by the build"
#endif

namespace morvane::client::crypto {
namespace {

// The HKDF info input for stream keys, fixed at build time; the static_assert stops a build whose
// label is not exactly 16 bytes.
constexpr std::string_view label{MORVANE_PSK_LABEL};
static_assert(label.size() == 16, "the key-derivation label must be 16 bytes");

// The text of OpenSSL's oldest queued error (clearing the queue), or `fallback`.
std::string openssl_error(std::string_view fallback) {
  // ERR_get_error pops only the oldest queued error, so the rest of the queue is cleared to keep
  // stale errors from being reported by a later failing call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fetched once: a per-call implicit fetch would cost a provider look-up per chunk.
const EVP_CIPHER* chacha20_poly1305() {
  // A function-local static is initialised once, even with several threads calling. A failed fetch
  // caches null, so every later call also returns null and set_key reports that each time. The
  // fetched cipher is never freed.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// OpenSSL wants non-null pointers for byte parameters, also when empty.
void* param_bytes(std::span<const std::uint8_t> bytes) {
  // An empty span still passes its size 0, so the value OpenSSL is pointed at is never read.
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

std::string_view key_derivation_label() noexcept { return label; }

Result<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // HKDF-SHA256 can produce at most 255 digest lengths, that is 255 × 32 = 8160 bytes. An empty
  // output is rejected before any OpenSSL call.
  if (out.empty() || out.size() > 255 * 32) {
    return std::unexpected(Error(fmt::format("invalid HKDF output length {}", out.size())));
  }
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(Error(openssl_error("HKDF is not available")));
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(Error(openssl_error("cannot create HKDF context")));

  // This is a writable array because OSSL_PARAM_construct_utf8_string takes a char pointer. A
  // length of 0 lets OpenSSL take the length from the terminating null.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // A failed derivation may leave part of a key in the output, so it is cleansed before the
    // error is returned.
    wipe(out);
    return std::unexpected(Error(openssl_error("HKDF derivation failed")));
  }
  return {};
}

Result<void> derive_stream_key(std::span<const std::uint8_t, salt_bytes> salt, std::span<const std::uint8_t> psk,
                               std::span<std::uint8_t, key_bytes> key) {
  // The pre-shared key is the input keying material, the header's salt is the salt, and the fixed
  // label is the info.
  const auto* info = reinterpret_cast<const std::uint8_t*>(label.data());
  return hkdf_sha256(salt, psk, std::span(info, label.size()), key);
}

Result<void> ChunkOpener::set_key(std::span<const std::uint8_t, key_bytes> key) {
  // The old context is cleared first, so a failure below leaves the opener with no key at all
  // rather than a key from an earlier call.
  clear();
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr) return std::unexpected(Error(openssl_error("ChaCha20-Poly1305 is not available")));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::unexpected(Error(openssl_error("cannot create cipher context")));
  // Only the key is set here. The nonce is left null because open() supplies one for each chunk.
  if (EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(Error(openssl_error("cipher initialisation failed")));
  }
  ctx_ = ctx;
  return {};
}

void ChunkOpener::clear() noexcept {
  // Freeing the context cleanses the key material it holds.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

Result<void> ChunkOpener::open(std::span<const std::uint8_t, nonce_bytes> nonce, std::span<const std::uint8_t> sealed,
                               std::span<std::uint8_t> out) {
  // A sealed buffer of exactly tag_bytes is accepted and gives an empty plaintext.
  if (sealed.size() < tag_bytes) {
    return std::unexpected(Error(fmt::format("ciphertext too short ({} bytes, need >= {})", sealed.size(), tag_bytes)));
  }
  const std::size_t text_len = sealed.size() - tag_bytes;
  if (ctx_ == nullptr) return std::unexpected(Error("no key"));
  if (out.size() < text_len) return std::unexpected(Error("output buffer too small"));
  // Only the first text_len bytes of `out` are written, and only they are wiped on failure.
  const std::span<std::uint8_t> text = out.first(text_len);
  auto discard = [&text](std::string message) -> Result<void> {
    wipe(text);
    return std::unexpected(Error(std::move(message)));
  };
  // The key stays; the nonce restarts the cipher and the authenticator.
  if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return discard(openssl_error("cipher initialisation failed"));
  }
  // The tag must be set before the final call, which verifies it.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + text_len);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_bytes), tag) != 1) {
    return discard(openssl_error("setting the tag failed"));
  }
  int produced = 0;
  // Update is skipped for an empty plaintext. Final still checks the tag, so an empty message is
  // authenticated too.
  if (text_len > 0 &&
      EVP_DecryptUpdate(ctx_, text.data(), &produced, sealed.data(), static_cast<int>(text_len)) != 1) {
    return discard(openssl_error("decryption failed"));
  }
  int final_len = 0;
  // OpenSSL decrypts before it verifies: whatever Update wrote is discarded
  // when the tag does not match.
  if (EVP_DecryptFinal_ex(ctx_, text.data() + produced, &final_len) != 1) {
    return discard(openssl_error("authentication tag mismatch"));
  }
  return {};
}

Result<void> chacha20_poly1305_open(std::span<const std::uint8_t, key_bytes> key,
                                    std::span<const std::uint8_t, nonce_bytes> nonce,
                                    std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plaintext) {
  // Every failure returns with the plaintext cleansed and empty, so a caller never sees
  // unauthenticated bytes.
  auto discard = [&plaintext](Error error) -> Result<void> {
    wipe(plaintext);
    plaintext.clear();
    return std::unexpected(std::move(error));
  };
  plaintext.clear();
  if (sealed.size() < tag_bytes) {
    return discard(Error(fmt::format("ciphertext too short ({} bytes, need >= {})", sealed.size(), tag_bytes)));
  }
  // A fresh opener is keyed for this single message. The decoder, by contrast, keeps one opener
  // keyed across all its chunks.
  ChunkOpener opener;
  if (auto keyed = opener.set_key(key); !keyed) return discard(std::move(keyed.error()));
  // Sized exactly to the text length so that open()'s room check passes without spare bytes.
  plaintext.resize(sealed.size() - tag_bytes);
  if (auto opened = opener.open(nonce, sealed, plaintext); !opened) return discard(std::move(opened.error()));
  return {};
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // OPENSSL_cleanse is used because, unlike a plain memset on memory that is about to die, it is
  // not removed by the optimiser.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace morvane::client::crypto
