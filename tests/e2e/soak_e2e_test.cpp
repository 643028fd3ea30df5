// The long tier (make soak; skipped unless MORVANE_SOAK=1): ten minutes of
// server restarts every 60 s, each with another codec, metadata and a cover
// every 20 s. After the first full codec cycle, resident memory at the same
// point of the next cycle stays within 1 MiB, the open descriptors stay the
// same, only the current cover file is left, and the client plays again
// after every restart.
#include "e2e_fixture.hpp"

#include "morvane/protocol/custom.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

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

TEST(SoakE2E, RestartsCodecChangesMetadataAndCovers) {
  const char* enabled = std::getenv("MORVANE_SOAK");
  if (enabled == nullptr || std::string(enabled) != "1") GTEST_SKIP() << "the soak runs with make soak (MORVANE_SOAK=1)";
  const char* period_text = std::getenv("MORVANE_SOAK_PERIOD_S");
  const auto period = std::chrono::seconds(period_text ? std::atoi(period_text) : 60);
  const std::vector<std::string> codecs = {"pcm", "flac", "ogg", "opus"};
  const int restarts = 10;
  test::TempDir fixtures;
  std::vector<test::StreamSource> sources;
  for (const auto& codec : codecs) {
    test::SignalSpec spec;
    spec.seconds = 5.0;
    sources.push_back(test::make_source(codec, spec, fixtures.path()));
  }
  ClientEnvironment env;
  const std::uint16_t port = test::unused_loopback_port();
  auto client = start_client(env, {"--player", "null", "tcp://127.0.0.1:" + std::to_string(port)});
  std::vector<long> rss_kib;
  std::vector<int> fds;
  int cover_seq = 0;
  for (int round = 0; round < restarts; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::StreamServer server({.source = sources[round % sources.size()], .port = port});
    ASSERT_TRUE(server.wait_streaming(1, 45s)) << client->output().substr(client->output().size() > 4000 ? client->output().size() - 4000 : 0);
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
    EXPECT_EQ(cover_files(env.tmp.path()), 1U);
  }
  const std::size_t cycle = codecs.size();
  for (std::size_t i = cycle; i + cycle < rss_kib.size(); ++i) {
    EXPECT_LE(std::labs(rss_kib[i + cycle] - rss_kib[i]), 1024) << "round " << i << " vs " << i + cycle;
  }
  for (std::size_t i = cycle; i < fds.size(); ++i) EXPECT_EQ(fds[i], fds[cycle]) << "round " << i;
  EXPECT_EQ(static_cast<int>(occurrences(client->output(), "Stream started")), restarts);
  stop_with_sigterm(*client);
}

}  // namespace
}  // namespace morvane::e2e
