// Hostile input never crashes or wedges a decoder: random and mutated
// headers and chunks, each followed by a good chunk that must still decode.
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"
#include "support/codec_fixtures.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <random>

namespace morvane::client {
namespace {

using test::Bytes;
using test::CodecStream;

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Flips a few bits, cuts or repeats a part of a real chunk.
Bytes mutate(std::mt19937& rng, Bytes b) {
  switch (rng() % 3) {
    case 0:
      for (int i = 0; i < 3 && !b.empty(); ++i) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
      break;
    case 1: b.resize(rng() % (b.size() + 1)); break;
    default: {
      const std::size_t from = b.empty() ? 0 : rng() % b.size();
      b.insert(b.end(), b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
    }
  }
  return b;
}

std::unique_ptr<Decoder> build(const CodecStream& s) {
  if (s.codec == "flac") return std::move(*FlacDecoder::create(s.header));
  if (s.codec == "ogg") return std::move(*VorbisDecoder::create(s.header));
  if (s.codec == "opus") return std::move(*OpusDecoder::create(s.header));
  return std::make_unique<PcmDecoder>();
}

TEST(DecoderRobustness, HostileChunksAreDroppedAndGoodOnesStillDecode) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("flac");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  MORVANE_REQUIRE_PROGRAM("opusenc");
  log::ScopedCapture cap(log::Level::Error);  // the WARN lines are not of interest here
  test::TempDir dir;
  std::mt19937 rng(20261215);
  for (const char* codec : {"flac", "ogg", "opus"}) {
    SCOPED_TRACE(codec);
    const CodecStream stream = test::make_stream(codec, {48000, 16, 2, 1.0}, dir.path());
    auto decoder = build(stream);
    ASSERT_TRUE(decoder->set_header(stream.header));
    std::size_t good = 0;
    for (int round = 0; round < 300; ++round) {
      Bytes hostile = (round % 2 == 0) ? random_bytes(rng, rng() % 3000)
                                       : mutate(rng, stream.chunks[rng() % stream.chunks.size()]);
      ASSERT_TRUE(decoder->decode(hostile).has_value());
      // A real frame, page or packet after it must still decode.
      Bytes next = stream.chunks[static_cast<std::size_t>(round) % stream.chunks.size()];
      const auto ok = decoder->decode(next);
      ASSERT_TRUE(ok.has_value());
      good += *ok ? 1 : 0;
    }
    // FLAC frames and Opus packets stand alone; Vorbis loses at most the
    // packet after a damaged one.
    EXPECT_GT(good, 250U);
  }
}

TEST(DecoderRobustness, RandomHeadersAreRefusedOrAccepted) {
  log::ScopedCapture cap(log::Level::Error);
  std::mt19937 rng(7);
  const std::vector<Bytes> magics = {test::to_bytes("RIFF"), test::to_bytes("fLaC"), test::to_bytes("OggS"),
                                     test::to_bytes("OpusHead"), test::to_bytes("SUPO"), test::to_bytes("F32L")};
  for (int i = 0; i < 3000; ++i) {
    Bytes header = random_bytes(rng, rng() % 80);
    const Bytes& magic = magics[static_cast<std::size_t>(i) % magics.size()];
    if (header.size() >= magic.size()) std::copy(magic.begin(), magic.end(), header.begin());
    if (header.size() > 12 && i % 4 == 0) std::copy_n("WAVE", 4, header.begin() + 8);
    std::vector<std::unique_ptr<Decoder>> decoders;
    decoders.push_back(std::make_unique<PcmDecoder>());
    decoders.push_back(std::make_unique<F32Lz4Decoder>(std::string_view("k")));
    if (auto d = FlacDecoder::create(header)) decoders.push_back(std::move(*d));
    if (auto d = VorbisDecoder::create(header)) decoders.push_back(std::move(*d));
    if (auto d = OpusDecoder::create(header)) decoders.push_back(std::move(*d));
    for (auto& d : decoders) {
      const auto format = d->set_header(header);
      if (!format) continue;
      EXPECT_NE(format->rate, 0U);
      EXPECT_NE(format->channels, 0U);
      Bytes chunk = random_bytes(rng, rng() % 200);
      EXPECT_TRUE(d->decode(chunk).has_value());
    }
  }
}

}  // namespace
}  // namespace morvane::client
