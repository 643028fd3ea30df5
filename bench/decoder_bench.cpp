// Decode throughput of each codec over 60 s of stereo 48 kHz audio: our
// decoders chunk by chunk as the server sends them, against the same library
// used directly on the whole file in the same run (its tightest loop with
// the same output work); PCM against one copy per chunk. f32lz4 per 20 ms
// chunk, plain and encrypted, each chunk in a payload of its own.
//
// Counters: "frames/s" is audio frames decoded per second of CPU; compare a
// *_Chunks benchmark with its *_Direct one.
#include "morvane/client/crypto.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"
#include "support/codec_fixtures.hpp"
#include "support/process.hpp"

#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <opus/opus.h>
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <stdexcept>
#include <functional>

namespace {

using morvane::test::Bytes;
using morvane::test::CodecStream;

constexpr double seconds = 60.0;
constexpr std::uint32_t rate = 48000;
constexpr int channels = 2;
constexpr double frames_total = seconds * rate;

struct Fixtures {
  morvane::test::TempDir dir;
  Bytes flac_file, ogg_file, opus_file;
  CodecStream flac, ogg, opus;

  Fixtures() {
    // The set-up INFO lines of every benchmark run would drown the table.
    morvane::log::set_filter(std::make_shared<morvane::log::LevelFilter>(morvane::log::Level::Warn));
    const auto wav = dir / "source.wav";
    morvane::test::make_wav(wav, {rate, 16, channels, seconds});
    for (const char* codec : {"flac", "ogg", "opus"}) morvane::test::encode(codec, wav, dir / (std::string("enc.") + codec));
    flac_file = morvane::test::to_bytes(morvane::test::read_file(dir / "enc.flac"));
    ogg_file = morvane::test::to_bytes(morvane::test::read_file(dir / "enc.ogg"));
    opus_file = morvane::test::to_bytes(morvane::test::read_file(dir / "enc.opus"));
    flac = morvane::test::flac_stream(flac_file);
    ogg = morvane::test::vorbis_stream(ogg_file);
    opus = morvane::test::opus_stream(opus_file);
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// Runs one decoder over every chunk; the copies of the chunks are made with
// the timer paused (the controller hands over a payload it owns, and
// releases the decoded one once the stream has its copy).
void run_chunks(benchmark::State& state, const CodecStream& stream,
                const std::function<std::unique_ptr<morvane::client::Decoder>()>& make) {
  std::size_t bytes_out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> chunks = stream.chunks;
    auto decoder = make();
    state.ResumeTiming();
    for (auto& chunk : chunks) {
      auto ok = decoder->decode(chunk);
      benchmark::DoNotOptimize(ok);
      bytes_out += chunk.size();
      // The controller copies the samples into the stream and releases the payload.
      Bytes().swap(chunk);
    }
    state.PauseTiming();
    chunks.clear();
    decoder.reset();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(bytes_out);
  state.counters["frames/s"] = benchmark::Counter(frames_total, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Flac_Chunks(benchmark::State& state) {
  const auto& f = fixtures();
  run_chunks(state, f.flac, [&] { return std::move(*morvane::client::FlacDecoder::create(f.flac.header)); });
}

// libFLAC's own stream decoder reading the whole file from memory, writing
// the same interleaved floats as our decoder into one frame's buffer,
// reused: the library's tightest loop with the same output work.
struct DirectFlac {
  const Bytes* file = nullptr;
  std::size_t at = 0;
  std::vector<float> frame;
};
void BM_Flac_Direct(benchmark::State& state) {
  const auto& f = fixtures();
  for (auto _ : state) {
    DirectFlac d{&f.flac_file, 0, {}};
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
      auto& s = *static_cast<DirectFlac*>(data);
      const std::size_t n = std::min(*bytes, s.file->size() - s.at);
      std::memcpy(buffer, s.file->data() + s.at, n);
      s.at += n;
      *bytes = n;
      return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const ch[], void* data) {
      auto& s = *static_cast<DirectFlac*>(data);
      const float scale = 1.0F / static_cast<float>(1U << (frame->header.bits_per_sample - 1));
      const unsigned n = frame->header.blocksize;
      const unsigned channels = frame->header.channels;
      s.frame.resize(static_cast<std::size_t>(n) * channels);
      float* out = s.frame.data();
      for (unsigned i = 0; i < n; ++i) {
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(ch[c][i]) * scale;
      }
      benchmark::DoNotOptimize(out);
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
    FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write, nullptr, error, &d);
    FLAC__stream_decoder_process_until_end_of_stream(decoder);
    FLAC__stream_decoder_delete(decoder);
  }
  state.counters["frames/s"] = benchmark::Counter(frames_total, benchmark::Counter::kIsIterationInvariantRate);
}

// PCM: our decoder on the 20 ms chunks of 60 s of 16-bit stereo (it leaves
// the samples in place), against the least any decoder that hands the
// samples on does: one copy of each chunk into a buffer of its own.
std::vector<Bytes> pcm_chunks() {
  std::vector<Bytes> chunks;
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 50); ++i) {
    Bytes chunk(960 * 2 * 2);
    for (auto& b : chunk) b = static_cast<std::uint8_t>((x = x * 1664525U + 1013904223U) >> 24);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}
void BM_Pcm_Chunks(benchmark::State& state) {
  static const CodecStream stream{"pcm", morvane::test::wav_header(rate, 16, channels, 0), pcm_chunks()};
  run_chunks(state, stream, [] {
    auto decoder = std::make_unique<morvane::client::PcmDecoder>();
    (void)decoder->set_header(stream.header);
    return decoder;
  });
}
void BM_Pcm_Direct(benchmark::State& state) {
  static const std::vector<Bytes> chunks = pcm_chunks();
  Bytes out;
  for (auto _ : state) {
    for (const auto& chunk : chunks) {
      out.assign(chunk.begin(), chunk.end());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["frames/s"] = benchmark::Counter(frames_total, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Vorbis_Chunks(benchmark::State& state) {
  const auto& f = fixtures();
  run_chunks(state, f.ogg, [&] { return std::move(*morvane::client::VorbisDecoder::create(f.ogg.header)); });
}

// vorbisfile's ov_read_float over the whole file in memory, interleaved.
struct MemoryFile {
  const Bytes* file = nullptr;
  std::size_t at = 0;
};
void BM_Vorbis_Direct(benchmark::State& state) {
  const auto& f = fixtures();
  ov_callbacks callbacks{};
  callbacks.read_func = [](void* ptr, size_t size, size_t count, void* source) -> size_t {
    auto& m = *static_cast<MemoryFile*>(source);
    const std::size_t n = std::min(size * count, m.file->size() - m.at);
    std::memcpy(ptr, m.file->data() + m.at, n);
    m.at += n;
    return n / size;
  };
  for (auto _ : state) {
    MemoryFile m{&f.ogg_file, 0};
    OggVorbis_File vf;
    ov_open_callbacks(&m, &vf, nullptr, 0, callbacks);
    // Interleaved into one read's buffer, reused.
    std::vector<float> out(4096 * channels);
    int section = 0;
    for (;;) {
      float** pcm = nullptr;
      const long n = ov_read_float(&vf, &pcm, 4096, &section);
      if (n <= 0) break;
      for (long i = 0; i < n; ++i) {
        out[2 * i] = pcm[0][i];
        out[2 * i + 1] = pcm[1][i];
      }
      benchmark::DoNotOptimize(out.data());
    }
    ov_clear(&vf);
  }
  state.counters["frames/s"] = benchmark::Counter(frames_total, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Opus_Chunks(benchmark::State& state) {
  const auto& f = fixtures();
  run_chunks(state, f.opus, [&] { return std::move(*morvane::client::OpusDecoder::create(f.opus.header)); });
}

// A plain opus_decode loop over the same packets into one packet's buffer, reused.
void BM_Opus_Direct(benchmark::State& state) {
  const auto& f = fixtures();
  std::vector<opus_int16> pcm(5760 * channels);
  for (auto _ : state) {
    int rc = 0;
    ::OpusDecoder* decoder = opus_decoder_create(48000, channels, &rc);
    for (const auto& packet : f.opus.chunks) {
      const int n = opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(pcm.data());
    }
    opus_decoder_destroy(decoder);
  }
  state.counters["frames/s"] = benchmark::Counter(frames_total, benchmark::Counter::kIsIterationInvariantRate);
}

// One 20 ms stereo chunk of the test signal as floats, LZ4-compressed with
// its size prefix, and the same sealed under a stream key.
struct F32Chunk {
  Bytes plain;
  Bytes sealed;
  Bytes header_plain;
  Bytes header_encrypted;
};
F32Chunk make_f32_chunk() {
  auto& f = fixtures();
  auto decoder = *morvane::client::FlacDecoder::create(f.flac.header);
  Bytes samples;
  for (std::size_t i = 0; samples.size() < 960 * 8 && i < f.flac.chunks.size(); ++i) {
    Bytes c = f.flac.chunks[i + 10];
    if (*decoder->decode(c)) samples.insert(samples.end(), c.begin(), c.end());
  }
  samples.resize(960 * 8);
  F32Chunk chunk;
  chunk.plain.resize(4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(samples.size()))));
  const auto size = static_cast<std::uint32_t>(samples.size());
  std::memcpy(chunk.plain.data(), &size, 4);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(samples.data()), reinterpret_cast<char*>(chunk.plain.data() + 4),
                                     static_cast<int>(samples.size()), static_cast<int>(chunk.plain.size() - 4));
  chunk.plain.resize(4 + static_cast<std::size_t>(n));

  const Bytes salt(16, 0x42);
  const std::string psk = "bench key";
  std::array<std::uint8_t, 32> key{};
  if (!morvane::client::crypto::derive_stream_key(std::span<const std::uint8_t, 16>(salt.data(), 16),
                                                   Bytes(psk.begin(), psk.end()), key)) {
    throw std::runtime_error("key derivation failed");
  }
  const Bytes nonce(12, 7);
  chunk.sealed = nonce;
  chunk.sealed.resize(12 + chunk.plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, chunk.sealed.data() + 12, &len, chunk.plain.data(), static_cast<int>(chunk.plain.size()));
  EVP_EncryptFinal_ex(ctx, chunk.sealed.data() + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, chunk.sealed.data() + 12 + chunk.plain.size());
  EVP_CIPHER_CTX_free(ctx);

  chunk.header_plain = {'F', '3', '2', 'L', 0x80, 0xBB, 0, 0, 2, 0, 32, 0};
  chunk.header_encrypted = chunk.header_plain;
  chunk.header_encrypted.insert(chunk.header_encrypted.end(), {'E', 'N', 'C', 0});
  chunk.header_encrypted.insert(chunk.header_encrypted.end(), salt.begin(), salt.end());
  return chunk;
}

void run_f32(benchmark::State& state, bool encrypted) {
  fixtures();
  static const F32Chunk chunk = make_f32_chunk();
  morvane::client::F32Lz4Decoder decoder(encrypted ? std::optional<std::string_view>("bench key") : std::nullopt);
  if (!decoder.set_header(encrypted ? chunk.header_encrypted : chunk.header_plain)) {
    state.SkipWithError("header refused");
    return;
  }
  const Bytes& source = encrypted ? chunk.sealed : chunk.plain;
  for (auto _ : state) {
    // A payload of its own per chunk, as each received message brings one.
    Bytes payload(source.begin(), source.end());
    if (!*decoder.decode(payload)) {
      state.SkipWithError("chunk refused");
      return;
    }
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["frames/s"] = benchmark::Counter(960, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_F32Lz4_Chunk(benchmark::State& state) { run_f32(state, false); }
void BM_F32Lz4e_Chunk(benchmark::State& state) { run_f32(state, true); }

}  // namespace

BENCHMARK(BM_Flac_Chunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flac_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vorbis_Chunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vorbis_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcm_Chunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcm_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Opus_Chunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Opus_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F32Lz4_Chunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_F32Lz4e_Chunk)->Unit(benchmark::kMicrosecond);
