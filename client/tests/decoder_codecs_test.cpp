// FLAC, Vorbis and Opus decoders on real streams made by the Debian
// encoders, compared sample for sample with independent references.
#include "morvane/client/decoder.hpp"
#include "morvane/log.hpp"
#include "support/codec_fixtures.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <string>
#include <vector>

namespace morvane::client {
namespace {

using protocol::SampleFormat;
using test::Bytes;
using test::CodecStream;
using test::SignalSpec;

// The matrix covers every combination of 44.1 and 48 kHz, 16 and 24 bits, and mono and stereo.
const std::vector<SignalSpec> source_matrix = {
    {44100, 16, 1, 1.0}, {44100, 16, 2, 1.0}, {48000, 16, 1, 1.0}, {48000, 16, 2, 1.0},
    {44100, 24, 1, 1.0}, {44100, 24, 2, 1.0}, {48000, 24, 1, 1.0}, {48000, 24, 2, 1.0},
};

std::string spec_name(const SignalSpec& s) { return fmt::format("{} Hz, {} bits, {} channels", s.rate, s.bits, s.channels); }

// The bytes are copied into T values in native byte order, and trailing bytes that do not fill a
// whole T are ignored. memcpy sidesteps alignment.
template <class T>
std::vector<T> as_samples(const Bytes& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The payloads of all chunks after decoding, concatenated; every chunk must decode.
Bytes decode_all(Decoder& decoder, std::vector<Bytes> chunks, std::size_t* dropped = nullptr) {
  Bytes out;
  for (auto& chunk : chunks) {
    auto ok = decoder.decode(chunk);
    EXPECT_TRUE(ok.has_value());
    if (ok.has_value() && *ok) {
      out.insert(out.end(), chunk.begin(), chunk.end());
    } else if (dropped != nullptr) {
      ++*dropped;
    }
  }
  return out;
}

// Float bit patterns compared exactly; the first difference is reported.
void expect_same_floats(const std::vector<float>& got, const std::vector<float>& want) {
  // memcmp compares bit patterns, so −0.0 against 0.0 or differing NaNs count as mismatches where
  // == would not. FAIL returns at the first one.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      FAIL() << "sample " << i << ": got " << got[i] << ", want " << want[i];
    }
  }
}

// Only Warn records of the given target are kept, in logged order, each flattened to "message
// name=value …" so whole lines can be compared.
std::vector<std::string> warn_errors(const log::CaptureSink& sink, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.target != target || r.level != log::Level::Warn) continue;
    std::string line = r.message;
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.name, f.value);
    out.push_back(line);
  }
  return out;
}

// make writes a WAV from the spec into the temporary directory and runs the external encoder on
// it. It records the encoded file in file_ for the reference functions, then splits the bytes into
// header and chunks by codec; any codec other than flac, ogg or oggenc is split as Opus. Each call
// overwrites source.wav and file_, so a reference must be taken before the next make.
class Encoded : public ::testing::Test {
 protected:
  test::TempDir dir_;

  CodecStream make(const std::string& codec, const SignalSpec& spec) {
    const auto wav = dir_ / "source.wav";
    test::make_wav(wav, spec);
    const auto out = dir_ / ("encoded." + codec);
    test::encode(codec, wav, out);
    file_ = out;
    const Bytes bytes = test::to_bytes(test::read_file(out));
    if (codec == "flac") return test::flac_stream(bytes);
    if (codec == "ogg" || codec == "oggenc") return test::vorbis_stream(bytes);
    return test::opus_stream(bytes);
  }
  std::filesystem::path file_;
};

// flac -d to raw little-endian signed integers, then s / 2^(bits-1).
std::vector<float> flac_reference(const std::filesystem::path& file, const std::filesystem::path& raw, int bits) {
  const auto r = test::run_command({"flac", "--silent", "--force", "-d", "--force-raw-format", "--endian=little",
                                    "--sign=signed", "-o", raw.string(), file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  const std::string bytes = test::read_file(raw);
  const std::size_t width = static_cast<std::size_t>(bits) / 8;
  std::vector<float> out;
  for (std::size_t i = 0; i + width <= bytes.size(); i += width) {
    std::int32_t v = 0;
    for (std::size_t k = 0; k < width; ++k) v |= static_cast<std::int32_t>(static_cast<std::uint8_t>(bytes[i + k])) << (8 * k);
    // Shifting the sample's top bit into bit 31 and back arithmetically sign-extends it. For 16
    // bits, 0xFFFF becomes 0xFFFF0000 and then −1, which divides to −1/32768.
    v = (v << (32 - bits)) >> (32 - bits);  // sign extension
    out.push_back(static_cast<float>(v) / static_cast<float>(1 << (bits - 1)));
  }
  return out;
}

// For each source width the decoder reports 32-bit samples at the source rate and channel count.
// packet_counter equals the number of chunks decoded.
TEST_F(Encoded, FlacIsBitExactAgainstFlacDecode) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("flac");
  for (const auto& spec : source_matrix) {
    SCOPED_TRACE(spec_name(spec));
    const CodecStream stream = make("flac", spec);
    ASSERT_GT(stream.chunks.size(), 5U);
    auto decoder = FlacDecoder::create(stream.header);
    ASSERT_TRUE(decoder) << decoder.error().message();
    const auto format = (*decoder)->set_header(stream.header);
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (SampleFormat{spec.rate, 32, spec.channels}));
    const Bytes out = decode_all(**decoder, stream.chunks);
    EXPECT_EQ((*decoder)->packet_counter(), stream.chunks.size());
    expect_same_floats(as_samples<float>(out), flac_reference(file_, dir_ / "ref.raw", spec.bits));
  }
}

// A clean decoder first yields the expected output of every chunk. Then four damaged copies go to
// a second decoder: a flipped bit, half a frame, no frame, and one frame twice. The untouched
// chunks must still match, so no error leaves state behind, and a doubled frame decodes to both
// outputs joined.
TEST_F(Encoded, FlacBadChunksAreReportedAndTheNextDecodes) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("flac");
  const CodecStream stream = make("flac", {48000, 16, 2, 1.0});
  ASSERT_GT(stream.chunks.size(), 6U);
  auto clean = *FlacDecoder::create(stream.header);
  std::vector<Bytes> want;
  // Each chunk is copied because decode replaces its contents.
  for (Bytes chunk : stream.chunks) {
    ASSERT_EQ(clean->decode(chunk), true);
    want.push_back(chunk);
  }

  log::ScopedCapture cap;
  auto decoder = *FlacDecoder::create(stream.header);
  std::vector<Bytes> chunks = stream.chunks;
  chunks[1][chunks[1].size() / 2] ^= 0x10;                            // a damaged frame
  chunks[3].resize(chunks[3].size() / 2);                              // half a frame
  chunks[5] = Bytes(100, 0x55);                                        // no frame at all
  Bytes two = stream.chunks[6];
  two.insert(two.end(), stream.chunks[6].begin(), stream.chunks[6].end());
  chunks[6] = two;                                                     // the same frame twice

  std::vector<bool> results;
  std::vector<Bytes> got;
  for (auto& chunk : chunks) {
    results.push_back(*decoder->decode(chunk));
    got.push_back(chunk);
  }
  // Only the first eight results are compared, covering every altered chunk and chunk 7 after
  // them.
  results.resize(8);
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, false, true, false, true, true}));
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[2], want[2]);
  EXPECT_EQ(got[4], want[4]);
  Bytes twice = want[6];
  twice.insert(twice.end(), want[6].begin(), want[6].end());
  EXPECT_EQ(got[6], twice);
  EXPECT_EQ(got[7], want[7]);
  // Failed chunks still count as packets.
  EXPECT_EQ(decoder->packet_counter(), chunks.size());
  const auto warns = warn_errors(cap.sink(), "corvella_client::decoder::flac");
  ASSERT_EQ(warns.size(), 3U);
  EXPECT_EQ(warns[0], "decode failed codec=flac error=FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH");
  EXPECT_EQ(warns[1], "decode failed codec=flac error=no complete frame in packet");
  EXPECT_EQ(warns[2], "decode failed codec=flac error=FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC");
}

// A new header replaces the stream set-up: the format switches to the stereo stream and the packet
// counter restarts at 0. A header of 41 zero bytes is refused without undoing that. The single
// decode trace with packet_id 0 shows that the refused header neither counted nor logged a decode.
TEST_F(Encoded, FlacSetHeaderReinitialisesAndAFailedOneChangesNothing) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("flac");
  const CodecStream mono = make("flac", {44100, 16, 1, 0.5});
  const CodecStream stereo = make("flac", {48000, 24, 2, 0.5});
  auto decoder = *FlacDecoder::create(mono.header);
  Bytes chunk = mono.chunks[0];
  ASSERT_EQ(decoder->decode(chunk), true);
  EXPECT_EQ(decoder->packet_counter(), 1U);

  log::ScopedCapture cap;
  const auto again = decoder->set_header(stereo.header);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (SampleFormat{48000, 32, 2}));
  EXPECT_EQ(decoder->packet_counter(), 0U);
  EXPECT_FALSE(decoder->set_header(Bytes(41, 0)));
  Bytes next = stereo.chunks[0];
  ASSERT_EQ(decoder->decode(next), true);
  // 4096 frames × 2 channels × 4 bytes = 32768 bytes.
  EXPECT_EQ(next.size(), 4096U * 2 * 4);  // one 4096-frame stereo block as floats
  std::vector<std::string> traces;
  for (const auto& r : cap.sink().records()) {
    if (r.message != "decode") continue;
    std::string line = r.message;
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.name, f.value);
    traces.push_back(line);
  }
  EXPECT_EQ(traces, (std::vector<std::string>{fmt::format("decode codec=flac input_bytes={} packet_id=0", stereo.chunks[0].size())}));
}

// ov_read_float over the whole file, interleaved.
std::vector<float> vorbis_reference(const std::filesystem::path& file) {
  OggVorbis_File vf;
  std::vector<float> out;
  if (ov_fopen(file.c_str(), &vf) != 0) {
    ADD_FAILURE() << "ov_fopen failed";
    return out;
  }
  const int channels = ov_info(&vf, -1)->channels;
  int section = 0;
  for (;;) {
    float** pcm = nullptr;
    const long n = ov_read_float(&vf, &pcm, 4096, &section);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      for (int c = 0; c < channels; ++c) out.push_back(pcm[c][i]);
    }
  }
  ov_clear(&vf);
  return out;
}

// The decoder's output must equal libvorbisfile's bit for bit, with no Vorbis warnings logged.
TEST_F(Encoded, VorbisIsBitExactAgainstOvReadFloat) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  for (const auto& spec : source_matrix) {
    SCOPED_TRACE(spec_name(spec));
    const CodecStream stream = make("ogg", spec);
    ASSERT_GT(stream.chunks.size(), 2U);
    auto decoder = VorbisDecoder::create(stream.header);
    ASSERT_TRUE(decoder) << decoder.error().message();
    const auto format = (*decoder)->set_header(stream.header);
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (SampleFormat{spec.rate, 32, spec.channels}));
    log::ScopedCapture cap;
    const Bytes out = decode_all(**decoder, stream.chunks);
    EXPECT_TRUE(warn_errors(cap.sink(), "corvella_client::decoder::vorbis").empty());
    expect_same_floats(as_samples<float>(out), vorbis_reference(file_));
  }
}

// The stream is recut into 777-byte pieces with no regard for page boundaries, the last one
// shorter. The decoder has to hold partial pages across decode calls for the joined output to
// equal the whole-file reference.
TEST_F(Encoded, VorbisPagesSplitAcrossChunksAreCompleted) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("oggenc");
  // oggenc's pages are large (about 4 KiB), with several packets each.
  const CodecStream stream = make("oggenc", {48000, 16, 2, 1.0});
  Bytes all;
  for (const auto& c : stream.chunks) all.insert(all.end(), c.begin(), c.end());
  // Cuts that fall inside page headers and bodies alike.
  std::vector<Bytes> cut;
  for (std::size_t at = 0; at < all.size(); at += 777) {
    cut.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 777)));
  }
  auto decoder = *VorbisDecoder::create(stream.header);
  log::ScopedCapture cap;
  const Bytes out = decode_all(*decoder, cut);
  EXPECT_TRUE(warn_errors(cap.sink(), "corvella_client::decoder::vorbis").empty());
  expect_same_floats(as_samples<float>(out), vorbis_reference(file_));
}

// An Ogg page of the stream's serial holding one packet, made by libogg.
Bytes ogg_page_with(std::uint32_t serial, std::uint32_t sequence, const Bytes& packet_bytes) {
  ogg_stream_state os;
  ogg_stream_init(&os, static_cast<int>(serial));
  os.pageno = static_cast<long>(sequence);
  ogg_packet packet{};
  Bytes copy = packet_bytes;
  packet.packet = copy.data();
  packet.bytes = static_cast<long>(copy.size());
  packet.granulepos = -1;
  ogg_stream_packetin(&os, &packet);
  ogg_page page;
  Bytes out;
  if (ogg_stream_flush(&os, &page) != 0) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&os);
  return out;
}

// Only the first page of the header goes to create, so just one of the three header packets is
// present and creation fails with a count.
TEST_F(Encoded, VorbisHeaderWithoutAllHeaderPacketsIsRefused) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  const CodecStream stream = make("ogg", {48000, 16, 2, 0.2});
  const auto pages = test::split_ogg_pages(stream.header);
  ASSERT_GE(pages.size(), 2U);
  const auto result = VorbisDecoder::create(pages[0].bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create Vorbis decoder: missing Vorbis header packets (got 1 of 3)");

  // A damaged setup header refused by libvorbis, on a valid page.
  const auto packets = test::ogg_packets(pages);
  ASSERT_GE(packets.size(), 3U);
  Bytes setup = packets[2].bytes;
  setup.resize(setup.size() / 2);
  Bytes header = pages[0].bytes;
  // The header is rebuilt as three pages of one serial: the original first page, a page with the
  // second header packet, and a page with the setup packet cut in half.
  const Bytes rest = ogg_page_with(pages[0].serial, 1, packets[1].bytes);
  header.insert(header.end(), rest.begin(), rest.end());
  const Bytes broken = ogg_page_with(pages[0].serial, 2, setup);
  header.insert(header.end(), broken.begin(), broken.end());
  auto decoder = *VorbisDecoder::create(stream.header);
  const auto refused = decoder->set_header(header);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to create Vorbis decoder: invalid Vorbis header");
  // The decoder keeps its previous set-up: it decodes the stream's first
  // page as a fresh decoder does.
  Bytes chunk = stream.chunks[0];
  // A refused set_header keeps the earlier set-up, so the first audio chunk still decodes to the
  // same bytes as on a fresh decoder.
  EXPECT_EQ(decoder->decode(chunk), true);
  auto fresh = *VorbisDecoder::create(stream.header);
  Bytes want = stream.chunks[0];
  ASSERT_EQ(fresh->decode(want), true);
  EXPECT_EQ(chunk, want);
}

TEST_F(Encoded, VorbisBadChunksAreReportedAndTheNextDecodes) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  const CodecStream stream = make("ogg", {44100, 16, 2, 2.0});
  ASSERT_GT(stream.chunks.size(), 4U);
  const auto pages = test::split_ogg_pages(stream.chunks[0]);
  const std::uint32_t serial = pages.at(0).serial;
  auto decoder = *VorbisDecoder::create(stream.header);

  log::ScopedCapture cap;
  Bytes first = stream.chunks[0];
  ASSERT_EQ(decoder->decode(first), true);
  // One page holds several packets here, so the counter has passed 1 after the first chunk.
  const std::uint64_t after_first = decoder->packet_counter();
  EXPECT_GT(after_first, 1U);

  // A page whose packet the library refuses: a header packet among audio.
  Bytes refused = ogg_page_with(serial, pages.at(0).sequence + 1, Bytes{0x01, 'v', 'o', 'r', 'b', 'i', 's'});
  EXPECT_EQ(decoder->decode(refused), false);
  EXPECT_EQ(decoder->packet_counter(), after_first + 1);
  // A page damaged in transit: libogg's CRC check refuses it.
  Bytes damaged = stream.chunks[1];
  // One flipped byte breaks the page's checksum, which is reported as lost sync. The following
  // chunk must then decode to samples again.
  damaged[damaged.size() / 2] ^= 0x01;
  EXPECT_EQ(decoder->decode(damaged), false);
  Bytes next = stream.chunks[2];
  EXPECT_EQ(decoder->decode(next), true);
  EXPECT_FALSE(next.empty());
  EXPECT_EQ(warn_errors(cap.sink(), "corvella_client::decoder::vorbis"),
            (std::vector<std::string>{"decode failed codec=vorbis error=packet is not audio",
                                      "decode failed codec=vorbis error=lost Ogg page sync"}));
}

// A chunk that would decode to more than the limit is refused without
// decoding it all, and the decoder goes on with the next chunk.
TEST_F(Encoded, FlacChunkBeyondTheSizeLimitIsRefused) {
  // Each 65535-frame stereo block decodes to 65535 × 2 × 4 = 524280 bytes of floats. 64 blocks
  // give 33553920 bytes, under the 33554432 limit, and the 65th passes it, while all 71 blocks
  // compress to under 4096 bytes.
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("flac");
  const auto wav = dir_ / "silence.wav";
  // Silence in 65535-frame blocks: a few bytes per frame, 512 KiB decoded each.
  const auto made = test::run_command({"sox", "-D", "-n", "-r", "48000", "-b", "16", "-c", "2", wav.string(), "trim",
                                       "0", std::to_string(65535 * 71) + "s"});
  ASSERT_EQ(made.exit_code, 0) << made.errors;
  const auto out = dir_ / "silence.flac";
  const auto enc = test::run_command({"flac", "--silent", "--force", "--lax", "--blocksize=65535", "-o", out.string(),
                                      wav.string()});
  ASSERT_EQ(enc.exit_code, 0) << enc.errors;
  const CodecStream stream = test::flac_stream(test::to_bytes(test::read_file(out)));
  ASSERT_EQ(stream.chunks.size(), 71U);
  Bytes bomb;
  for (const auto& c : stream.chunks) bomb.insert(bomb.end(), c.begin(), c.end());
  EXPECT_LT(bomb.size(), 4096U);

  auto decoder = *FlacDecoder::create(stream.header);
  log::ScopedCapture cap;
  // The whole chunk is refused, and the next single block decodes to a full block of zero floats,
  // so nothing from the refused chunk is left over.
  EXPECT_EQ(decoder->decode(bomb), false);
  Bytes next = stream.chunks[0];
  ASSERT_EQ(decoder->decode(next), true);
  EXPECT_EQ(next, Bytes(65535U * 2 * 4, 0));
  EXPECT_EQ(warn_errors(cap.sink(), "corvella_client::decoder::flac"),
            (std::vector<std::string>{"decode failed codec=flac error=decoded chunk larger than 33554432 bytes"}));
}

TEST_F(Encoded, VorbisChunkBeyondTheSizeLimitIsRefused) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  const CodecStream stream = make("ogg", {48000, 16, 2, 1.0});
  // The stream's pages over and over (the last one, which ends the stream,
  // left out), renumbered: far more than 32 MiB of samples in one chunk.
  Bytes bomb;
  // Renumbering starts at the first audio page's own sequence and runs on without gaps, so the
  // copies read as one continuing stream.
  std::uint32_t sequence = test::split_ogg_pages(stream.chunks[0]).at(0).sequence;
  std::size_t frames = 0;
  // Frames are counted at 960 per page and 8 bytes per stereo float frame. Copying stops once that
  // count passes the limit by a million bytes.
  while (frames * 2 * 4 <= max_decoded_chunk_bytes + 1000000) {
    for (std::size_t i = 0; i + 1 < stream.chunks.size(); ++i) {
      Bytes page = stream.chunks[i];
      test::set_ogg_page_sequence(page, sequence++);
      bomb.insert(bomb.end(), page.begin(), page.end());
      frames += 960;
    }
  }
  auto decoder = *VorbisDecoder::create(stream.header);
  log::ScopedCapture cap;
  EXPECT_EQ(decoder->decode(bomb), false);
  Bytes next = stream.chunks[3];
  // The next page takes the sequence number after the bomb's last page.
  test::set_ogg_page_sequence(next, sequence);
  EXPECT_EQ(decoder->decode(next), true);
  EXPECT_EQ(warn_errors(cap.sink(), "corvella_client::decoder::vorbis"),
            (std::vector<std::string>{"decode failed codec=vorbis error=decoded chunk larger than 33554432 bytes"}));
}

// Ogg pages of one packet that never ends: every page is full (255 segments
// of 255 bytes, the last lacing value 255 continues the packet), the first
// one starts the packet and the others continue it, with consecutive
// sequence numbers and valid CRCs. A server that sent this would make the
// stream state hold an ever-growing partial packet.
std::vector<Bytes> endless_packet_pages(std::uint32_t serial, std::uint32_t first_sequence, std::size_t count) {
  std::vector<Bytes> pages;
  for (std::size_t i = 0; i < count; ++i) {
    // Each page is 27 header bytes, 255 lacing values and 255 × 255 body bytes: 65307 bytes in
    // all. Thirty pages make about 1.96 MB, under the 2 MiB checked below.
    Bytes page(27 + 255 + 255U * 255U, 0x5A);
    std::memcpy(page.data(), "OggS", 4);
    page[4] = 0;                                        // version
    page[5] = i == 0 ? 0x00 : 0x01;                     // continued packet after the first page
    std::fill(page.begin() + 6, page.begin() + 14, 0xFF);  // granule -1: no packet ends here
    // The serial goes into header bytes 14–17, least significant byte first.
    for (int k = 0; k < 4; ++k) page[14 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(serial >> (8 * k));
    page[26] = 255;
    std::fill(page.begin() + 27, page.begin() + 27 + 255, 255);
    test::set_ogg_page_sequence(page, first_sequence + static_cast<std::uint32_t>(i));
    pages.push_back(std::move(page));
  }
  return pages;
}

TEST_F(Encoded, VorbisPacketThatNeverEndsIsDropped) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  const CodecStream stream = make("ogg", {48000, 16, 2, 1.0});
  const auto first = test::split_ogg_pages(stream.chunks[0]).at(0);
  auto decoder = *VorbisDecoder::create(stream.header);
  log::ScopedCapture cap;
  Bytes chunk = stream.chunks[0];
  ASSERT_EQ(decoder->decode(chunk), true);

  // 160 pages (about 10 MB) in chunks of 30 pages, each below the largest
  // message body: without a bound the partial packet grows by every chunk.
  const auto pages = endless_packet_pages(first.serial, first.sequence + 1, 160);
  // The 160 pages go in six chunks: five of 30 pages and a last of 10. Every one of them must be
  // refused.
  for (std::size_t at = 0; at < pages.size(); at += 30) {
    Bytes hostile;
    for (std::size_t i = at; i < std::min(pages.size(), at + 30); ++i) {
      hostile.insert(hostile.end(), pages[i].begin(), pages[i].end());
    }
    ASSERT_LT(hostile.size(), 2U * 1024 * 1024);
    EXPECT_EQ(decoder->decode(hostile), false);
  }
  // One warning is expected although every hostile chunk returns false.
  EXPECT_EQ(warn_errors(cap.sink(), "corvella_client::decoder::vorbis"),
            (std::vector<std::string>{
                fmt::format("decode failed codec=vorbis error=Ogg packet larger than {} bytes", 4U * 1024 * 1024)}));
  // The stream goes on with the next real page.
  Bytes next = stream.chunks[1];
  // The real page is numbered just after the hostile pages, so the sequence has no gap.
  test::set_ogg_page_sequence(next, first.sequence + 1 + static_cast<std::uint32_t>(pages.size()));
  EXPECT_EQ(decoder->decode(next), true);
  EXPECT_FALSE(next.empty());
}

// ffmpeg's libopus decoder, 16-bit interleaved, pre-skip already removed.
std::vector<std::int16_t> opus_reference(const std::filesystem::path& file) {
  // ffmpeg writes raw s16le to standard output, which run_command returns in output.
  const auto r = test::run_command(
      {"ffmpeg", "-v", "error", "-c:a", "libopus", "-i", file.string(), "-f", "s16le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  return as_samples<std::int16_t>(test::to_bytes(r.output));
}

TEST_F(Encoded, OpusMatchesFfmpegLibopus) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("opusenc");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  for (const auto& spec : source_matrix) {
    SCOPED_TRACE(spec_name(spec));
    const CodecStream stream = make("opus", spec);
    auto decoder = OpusDecoder::create(stream.header);
    ASSERT_TRUE(decoder) << decoder.error().message();
    const auto format = (*decoder)->set_header(stream.header);
    ASSERT_TRUE(format);
    // The header carries the 44.1 kHz input rate; Opus decodes at 48 kHz.
    EXPECT_EQ(*format, (SampleFormat{48000, 16, spec.channels}));
    const std::vector<std::int16_t> out = as_samples<std::int16_t>(decode_all(**decoder, stream.chunks));
    const std::vector<std::int16_t> want = opus_reference(file_);
    // The decoder keeps the pre-skip samples that the reference removes. They are skipped here in
    // interleaved units, pre-skip times the channel count.
    const std::size_t skip = std::size_t{test::opus_pre_skip(stream.header)} * spec.channels;
    // The output must hold at least the skipped samples plus the whole reference.
    ASSERT_GT(out.size(), skip + want.size() - 1);
    // ffmpeg also trims the end to the last granule position: less than one 20 ms packet.
    EXPECT_LT(out.size() - skip - want.size(), 960U * spec.channels);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + static_cast<std::ptrdiff_t>(skip)));
  }
}

TEST_F(Encoded, OpusBadPacketIsReportedAndTheNextDecodes) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("opusenc");
  const CodecStream stream = make("opus", {48000, 16, 2, 0.5});
  auto decoder = *OpusDecoder::create(stream.header);
  log::ScopedCapture cap;
  // The next chunk must decode normally after this refusal.
  Bytes bad{0xFF, 0x00};  // code-3 packet with zero frames
  EXPECT_EQ(decoder->decode(bad), false);
  Bytes next = stream.chunks[0];
  EXPECT_EQ(decoder->decode(next), true);
  // 960 frames × 2 channels × 2 bytes = 3840 bytes.
  EXPECT_EQ(next.size(), 960U * 2 * 2);  // 20 ms stereo, 16-bit
  EXPECT_EQ(warn_errors(cap.sink(), "corvella_client::decoder::opus"),
            (std::vector<std::string>{"decode failed codec=opus error=corrupted stream"}));
}

// 120 ms at 48 kHz is 5760 mono samples. The decoder must take the whole packet in one call and
// return 5760 × 2 bytes of 16-bit output. The decoder's header is the hand-built 12 bytes below.
TEST(OpusDecoding, LongestPacketFitsTheBuffer) {
  // A 120 ms packet: code 3, 6 frames of 20 ms (CELT fullband), each frame
  // the 1-byte silence frame libopus encodes for zero input.
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &rc);
  ASSERT_EQ(rc, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_120_MS));
  std::vector<opus_int16> silence(5760, 0);
  // 4000 bytes of room for the encoder. The packet is then cut to the length opus_encode returns.
  Bytes packet(4000);
  const int len = opus_encode(enc, silence.data(), 5760, packet.data(), static_cast<opus_int32>(packet.size()));
  opus_encoder_destroy(enc);
  ASSERT_GT(len, 0);
  packet.resize(static_cast<std::size_t>(len));
  const Bytes header{'S', 'U', 'P', 'O', 0x80, 0xBB, 0, 0, 16, 0, 1, 0};
  auto decoder = *OpusDecoder::create(header);
  ASSERT_EQ(decoder->decode(packet), true);
  EXPECT_EQ(packet.size(), 5760U * 2);
}

}  // namespace
}  // namespace morvane::client
