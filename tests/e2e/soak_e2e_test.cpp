// The long tier (make soak; skipped unless MORVANE_SOAK=1): ten minutes of
// server restarts every 60 s (MORVANE_SOAK_PERIOD_S for shorter trials),
// each with the next codec of PCM, FLAC, Vorbis, Opus and encrypted f32lz4,
// metadata and a cover every 20 s. Each round must start its stream and
// decode it without a failure; resident memory and open descriptors are
// read at the end of every round. From the end of the first full codec
// cycle on, resident memory at the same point of the next cycle stays
// within 1 MiB, the open descriptors stay the same, and only the current
// cover file is left.
#include "e2e_fixture.hpp"

#include "morvane/protocol/custom.hpp"
#include "support/codec_fixtures.hpp"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace morvane::e2e {
namespace {

using Kind = protocol::MessageType::Kind;

std::size_t cover_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("morvane-cover-", 0) == 0) ++n;
  }
  return n;
}

std::string lines_with(const std::string& text, const std::string& needle) {
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) found += line + "\n";
  }
  return found;
}

TEST(SoakE2E, RestartsCodecChangesMetadataAndCovers) {
  const char* enabled = std::getenv("MORVANE_SOAK");
  if (enabled == nullptr || std::string(enabled) != "1") GTEST_SKIP() << "the soak runs with make soak (MORVANE_SOAK=1)";
  const char* period_text = std::getenv("MORVANE_SOAK_PERIOD_S");
  const auto period = std::chrono::seconds(period_text ? std::atoi(period_text) : 60);
  // The fixture name and the codec name the client reports for it.
  const std::vector<std::pair<std::string, std::string>> codecs = {
      {"pcm", "pcm"}, {"flac", "flac"}, {"ogg", "ogg"}, {"opus", "opus"}, {"f32lz4e", "f32lz4"}};
  const int restarts = 10;
  test::TempDir fixtures;
  std::vector<test::StreamSource> sources;
  for (const auto& codec : codecs) {
    test::SignalSpec spec;
    spec.seconds = 5.0;
    sources.push_back(test::make_source(codec.first, spec, fixtures.path()));
  }
  ClientEnvironment env;
  const std::uint16_t port = test::unused_loopback_port();
  auto client = start_client(env, {"--player", "null", "--encryption-psk", std::string(test::f32lz4_test_psk),
                                   "tcp://127.0.0.1:" + std::to_string(port)});
  const auto tail = [&] {
    const std::string out = client->output();
    return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  };
  std::vector<long> rss_kib;
  std::vector<int> fds;
  int cover_seq = 0;
  for (int round = 0; round < restarts; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto& codec = codecs[static_cast<std::size_t>(round) % codecs.size()];
    test::StreamServer server({.source = sources[static_cast<std::size_t>(round) % sources.size()], .port = port});
    ASSERT_TRUE(server.wait_streaming(1, 45s)) << tail();
    // Plays again: the new stream's header was accepted (its chunks are
    // decoded from then on; a failure would log a WARN, checked at the end).
    const auto started_by = std::chrono::steady_clock::now() + 10s;
    while (occurrences(client->output(), "Stream started") < static_cast<std::size_t>(round + 1) &&
           std::chrono::steady_clock::now() < started_by) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(occurrences(client->output(), "Stream started"), static_cast<std::size_t>(round + 1)) << tail();
    EXPECT_EQ(occurrences(client->output(), "Stream started codec=" + codec.second + " "),
              static_cast<std::size_t>(round / static_cast<int>(codecs.size()) + 1))
        << tail();
    const auto round_end = std::chrono::steady_clock::now() + period;
    for (auto next = std::chrono::steady_clock::now(); next < round_end; next += period / 3) {
      std::this_thread::sleep_until(next);
      const std::string meta = R"(["playing","radio",false,"off","Track )" + std::to_string(cover_seq) +
                               R"(","Band","Album",null,null,null,null,null,1000,0,false,null,null,null,null,null,null,null,null,false,false,false,false,50,false])";
      server.send(protocol::MessageType::custom(protocol::CUSTOM_TRACK_METADATA), protocol::Custom{{meta.begin(), meta.end()}});
      std::vector<std::uint8_t> cover(20000, static_cast<std::uint8_t>(cover_seq++));
      cover[0] = 0xFF;
      cover[1] = 0xD8;
      server.send(protocol::MessageType::custom(protocol::CUSTOM_COVER_ART), protocol::Custom{cover});
    }
    std::this_thread::sleep_until(round_end);
    ASSERT_FALSE(client->wait(0ms)) << "the client ended";
    rss_kib.push_back(test::resident_kib(client->pid()));
    fds.push_back(test::open_descriptor_count(client->pid()));
    std::printf("round %d (%s): rss %ld KiB, %d descriptors\n", round, codec.first.c_str(), rss_kib.back(),
                fds.back());
    std::fflush(stdout);
    EXPECT_EQ(cover_files(env.tmp.path()), 1U);
  }
  // The end of the last round of the first cycle is the first reference.
  const std::size_t cycle = codecs.size();
  for (std::size_t i = cycle - 1; i + cycle < rss_kib.size(); ++i) {
    EXPECT_LE(std::labs(rss_kib[i + cycle] - rss_kib[i]), 1024) << "round " << i << " vs " << i + cycle;
  }
  for (std::size_t i = cycle - 1; i < fds.size(); ++i) EXPECT_EQ(fds[i], fds[cycle - 1]) << "round " << i;
  const std::string out = client->output();
  EXPECT_EQ(static_cast<int>(occurrences(out, "Stream started")), restarts);
  for (const char* failure : {"decode failed", "F32LZ4 decryption failed", "F32LZ4 decompress failed"}) {
    EXPECT_EQ(occurrences(out, failure), 0U) << lines_with(out, failure);
  }
  stop_with_sigterm(*client);
}

}  // namespace
}  // namespace morvane::e2e
