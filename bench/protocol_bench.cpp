// Protocol costs on the per-chunk and per-message paths:
// - WireChunk decode against a plain copy of its payload bytes into a
//   fresh vector (the floor: decoding must copy the payload once);
// - reading a typical ~1 KB TrackMetadata against nlohmann::json::parse of
//   the same bytes (a DOM parse, no typing or checking);
// - a filtered TRACE log call (the filter at INFO).
#include "morvane/log.hpp"
#include "morvane/protocol/message.hpp"
#include "morvane/protocol/track_metadata.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace morvane::protocol;

std::vector<std::uint8_t> chunk_body(std::size_t payload_bytes) {
  WireChunk chunk{Timeval{1000, 250000}, std::vector<std::uint8_t>(payload_bytes)};
  for (std::size_t i = 0; i < payload_bytes; ++i) chunk.payload[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> body;
  (void)chunk.write(body);
  return body;
}

void BM_WireChunkDecode(benchmark::State& state) {
  const auto body = chunk_body(static_cast<std::size_t>(state.range(0)));
  BaseMessage header;
  header.message_type = MessageType::Kind::WireChunk;
  header.size = static_cast<std::uint32_t>(body.size());
  for (auto _ : state) {
    auto message = decode_message_body(header, body);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WireChunkDecode)->Arg(1024)->Arg(4096)->Arg(16384);

// The floor: the payload's bytes (the body without its 8-byte time stamp
// and 4-byte length) copied into a vector of their own, which is what the
// decode must do at the least.
void BM_PlainCopy(benchmark::State& state) {
  const auto body = chunk_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(body.begin() + 12, body.end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainCopy)->Arg(1024)->Arg(4096)->Arg(16384);

std::string typical_metadata() {
  nlohmann::ordered_json o;
  o["playback"] = "playing";
  o["source"] = "Spotify Connect";
  o["shuffle"] = false;
  o["repeat"] = "playlist";
  o["title"] = "A Reasonably Long Song Title (Remastered 2011 Edition)";
  o["artist"] = "The Example Orchestra & Friends";
  o["album"] = "Collected Recordings, Volume Three: The Late Years";
  o["album_artist"] = "The Example Orchestra";
  o["genre"] = "Classical; Contemporary";
  o["year"] = 2011;
  o["track_number"] = 7;
  o["disc_number"] = 2;
  o["duration_ms"] = 284933;
  o["position_ms"] = 120512;
  o["seekable"] = true;
  o["cover_url"] = "https://images.example.net/cover/ab67616d0000b273e8b066f70c206551210d902b?size=640&format=jpeg";
  o["bitrate_kbps"] = 320;
  o["content_type"] = "audio/ogg; codecs=vorbis";
  o["track_index"] = 41;
  o["track_count"] = 187;
  o["playlist"] = 3;
  o["playlist_name"] = "Sunday Morning: Slow Strings and Quiet Piano for Reading";
  o["playlist_total"] = 12;
  o["can_playlist_next"] = true;
  o["can_playlist_prev"] = true;
  o["can_next"] = true;
  o["can_prev"] = true;
  o["volume"] = 64;
  o["muted"] = false;
  o["server_extra"] = {{"lyrics_url", "https://lyrics.example.net/track/123456789"},
                       {"tags", {"strings", "piano", "calm", "instrumental", "late night"}},
                       {"replay_gain", {{"track", -7.35}, {"album", -6.9}}},
                       {"source_id", "spotify:track:6rqhFgbbKwnb9MLmUQDhG6"}};
  return o.dump();
}

void BM_TrackMetadataRead(benchmark::State& state) {
  const std::string text = typical_metadata();
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  if (!TrackMetadata::deserialize(payload)) state.SkipWithError("metadata refused");
  for (auto _ : state) {
    auto record = TrackMetadata::deserialize(payload);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TrackMetadataRead);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = typical_metadata();
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_FilteredTrace(benchmark::State& state) {
  auto previous = morvane::log::filter();
  morvane::log::set_filter(std::make_shared<morvane::log::LevelFilter>(morvane::log::Level::Info));
  std::int64_t chunk = 0;
  for (auto _ : state) {
    MV_TRACE("corvella_client::stream", "Chunk {} queued", chunk, morvane::log::kv("frames", chunk));
    benchmark::DoNotOptimize(++chunk);
  }
  morvane::log::set_filter(previous);
}
BENCHMARK(BM_FilteredTrace);

}  // namespace
