// Codec decoders: turn the codec header and the encoded chunks of one stream
// into raw interleaved samples for the synchronized stream.
//
// The controller picks a decoder by the codec name of the codec header,
// builds it (PcmDecoder directly, the others through their create()
// factories), hands it the header through set_header(), and then passes the
// payload of every audio chunk through decode(), which replaces the encoded
// bytes by decoded samples in place.
//
// Decoded sample layouts:
//   PcmDecoder     the payload unchanged, integers of the header's width
//   FlacDecoder    32-bit float, little-endian, interleaved
//   VorbisDecoder  32-bit float, little-endian, interleaved
//   OpusDecoder    16-bit signed, little-endian, interleaved
//   F32Lz4Decoder  32-bit float, little-endian, interleaved
//
// The format a decoder reports always carries the sample width it really
// delivers (bits 32 for the float decoders, 16 for Opus), and never a rate or
// channel count of 0: a header that gives one is refused.
//
// Thread: a decoder is used by the connection task only; no locking.
#pragma once

#include "morvane/client/crypto.hpp"
#include "morvane/error.hpp"
#include "morvane/protocol/sample_format.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morvane::client {

// The most decoded bytes one chunk may yield (32 MiB, about 87 s of stereo
// 48 kHz floats). A chunk that would yield more is a decoding failure: a few
// bytes of FLAC or Vorbis can describe megabytes of samples, and a hostile
// chunk must not exhaust memory or time.
inline constexpr std::size_t max_decoded_chunk_bytes = 32U * 1024U * 1024U;

// The interface every codec decoder implements.
class Decoder {
 public:
  virtual ~Decoder() = default;

  // Reads a codec header's payload and returns the format of the samples that
  // decode() will produce. On error the decoder keeps its previous state
  // (the controller then discards a freshly built decoder).
  virtual Result<protocol::SampleFormat> set_header(std::span<const std::uint8_t> header) = 0;

  // Decodes one chunk's payload in place. true: `payload` now holds decoded
  // samples to be played; false: the chunk is to be dropped (empty payload or
  // a decoding failure, which is logged). The decoders here never return an
  // error; the error channel is for decoders that must end the connection.
  virtual Result<bool> decode(std::vector<std::uint8_t>& payload) = 0;

  // true when the decoded samples are 32-bit floats, false when they are
  // integers of the reported bit depth.
  [[nodiscard]] virtual bool outputs_f32() const = 0;
};

// "pcm": the payload is already raw samples; the header is a RIFF/WAVE header
// whose "fmt " chunk gives rate, bits and channels.
class PcmDecoder final : public Decoder {
 public:
  Result<protocol::SampleFormat> set_header(std::span<const std::uint8_t> header) override;
  Result<bool> decode(std::vector<std::uint8_t>& payload) override;
  [[nodiscard]] bool outputs_f32() const override { return false; }
};

// "flac": the header is "fLaC" and the STREAMINFO block; each chunk holds one
// or more whole FLAC frames.
class FlacDecoder final : public Decoder {
 public:
  // Parses the header and creates the library decoder; same errors as set_header().
  static Result<std::unique_ptr<FlacDecoder>> create(std::span<const std::uint8_t> header);
  ~FlacDecoder() override;
  FlacDecoder(const FlacDecoder&) = delete;
  FlacDecoder& operator=(const FlacDecoder&) = delete;

  Result<protocol::SampleFormat> set_header(std::span<const std::uint8_t> header) override;
  Result<bool> decode(std::vector<std::uint8_t>& payload) override;
  [[nodiscard]] bool outputs_f32() const override { return true; }

  // Packets handed to the library since the last accepted header.
  [[nodiscard]] std::uint64_t packet_counter() const noexcept { return packet_counter_; }

  struct State;  // the library decoder and its callback buffers (flac.cpp)

 private:
  FlacDecoder(std::unique_ptr<State> state, protocol::SampleFormat format);
  std::unique_ptr<State> state_;
  protocol::SampleFormat format_;
  std::uint64_t packet_counter_ = 0;
};

// "ogg": the header is the Ogg pages of the three Vorbis header packets; each
// chunk carries whole Ogg pages (a page split across chunks is completed by
// the next chunk).
class VorbisDecoder final : public Decoder {
 public:
  static Result<std::unique_ptr<VorbisDecoder>> create(std::span<const std::uint8_t> header);
  ~VorbisDecoder() override;
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;

  Result<protocol::SampleFormat> set_header(std::span<const std::uint8_t> header) override;
  Result<bool> decode(std::vector<std::uint8_t>& payload) override;
  [[nodiscard]] bool outputs_f32() const override { return true; }

  [[nodiscard]] std::uint64_t packet_counter() const noexcept { return packet_counter_; }

  struct State;  // libogg sync/stream state and the libvorbis decoder (vorbis.cpp)

 private:
  VorbisDecoder(std::unique_ptr<State> state, protocol::SampleFormat format);
  std::unique_ptr<State> state_;
  protocol::SampleFormat format_;
  std::uint64_t packet_counter_ = 0;
};

// "opus": the header is an "OpusHead" identification header or the 12-byte
// pseudo header ("SUPO", rate, bits, channels); each chunk is one Opus packet.
// A rate that Opus cannot decode at (other than 8, 12, 16, 24, 48 kHz) is
// decoded and reported at 48000 Hz.
class OpusDecoder final : public Decoder {
 public:
  static Result<std::unique_ptr<OpusDecoder>> create(std::span<const std::uint8_t> header);
  ~OpusDecoder() override;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  Result<protocol::SampleFormat> set_header(std::span<const std::uint8_t> header) override;
  Result<bool> decode(std::vector<std::uint8_t>& payload) override;
  [[nodiscard]] bool outputs_f32() const override { return false; }

  // Frames per channel of the decode buffer: 120 ms at 48 kHz, the longest packet.
  static constexpr std::size_t max_frames_per_packet = 5760;

  struct State;  // the library decoder and the reused decode buffer (opus.cpp)

 private:
  OpusDecoder(std::unique_ptr<State> state, protocol::SampleFormat format);
  std::unique_ptr<State> state_;
  protocol::SampleFormat format_;
};

// "f32lz4": interleaved 32-bit floats, each chunk one size-prefixed LZ4 block;
// with the encryption flag in the header ("f32lz4e"), every chunk is
// ChaCha20-Poly1305 sealed under a key derived by HKDF-SHA256 from the
// pre-shared key text and the header's salt.
//
// The pre-shared key copy and the derived key are wiped when replaced and
// when the decoder is released; neither is ever logged. An unencrypted header
// after an encrypted one drops the key.
class F32Lz4Decoder final : public Decoder {
 public:
  // `psk`: the configured pre-shared key text (its UTF-8 bytes), or none.
  explicit F32Lz4Decoder(std::optional<std::string_view> psk);
  ~F32Lz4Decoder() override;
  F32Lz4Decoder(const F32Lz4Decoder&) = delete;
  F32Lz4Decoder& operator=(const F32Lz4Decoder&) = delete;

  Result<protocol::SampleFormat> set_header(std::span<const std::uint8_t> header) override;
  Result<bool> decode(std::vector<std::uint8_t>& payload) override;
  [[nodiscard]] bool outputs_f32() const override { return true; }

  // Whether an encrypted header has been accepted (chunks are then decrypted).
  [[nodiscard]] bool encrypted() const noexcept { return has_key_; }

  // The largest declared decompressed size accepted: 32 MiB.
  static constexpr std::uint32_t max_decompressed_bytes = max_decoded_chunk_bytes;

 private:
  void wipe_key() noexcept;
  void wipe_psk() noexcept;

  std::optional<std::vector<std::uint8_t>> psk_;  // wiped on release
  protocol::SampleFormat format_;
  std::array<std::uint8_t, 32> key_{};  // valid when has_key_; wiped when replaced and on release
  bool has_key_ = false;
  crypto::ChunkOpener opener_;  // the cipher under key_, reused for every chunk; cleared with the key

  // Storage that grows without being zero-filled (its bytes are always
  // written before they are read) and is kept from chunk to chunk.
  struct Scratch {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::uint8_t* reserve(std::size_t n);
  };
  Scratch plaintext_;  // decryption output; wiped on release
  Scratch samples_;    // decompression output, copied into the payload
};

}  // namespace morvane::client
