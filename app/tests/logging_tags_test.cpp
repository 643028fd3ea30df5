// --logfilter tags against the events the real modules emit, and alsa-lib's
// own error lines routed into the log.
#include "morvane/app/logging.hpp"

#include "morvane/audio/mixer.hpp"
#include "morvane/client/client.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/client/stream.hpp"
#include "morvane/client/time_provider.hpp"
#include "support/codec_fixtures.hpp"
#include "support/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morvane::app {
namespace {

using log::Level;
using ::testing::HasSubstr;
using ::testing::Not;

struct Seen {
  std::string target;  // a copy: a record's target lives only as long as its sink
  Level level;
};

std::vector<Seen> seen(const log::CaptureSink& sink) {
  std::vector<Seen> out;
  for (const auto& r : sink.records()) out.push_back({std::string(r.target), r.level});
  return out;
}

// The events that pass the filter a --logfilter text selects while `emit`
// runs the real module code.
std::vector<Seen> captured(const std::string& logfilter, const std::function<void()>& emit) {
  log::ScopedCapture capture;
  log::set_filter(select_log_filter(logfilter, std::nullopt).filter);
  emit();
  return seen(capture.sink());
}

// `Level::Off`: at any level.
bool has_record(const std::vector<Seen>& records, std::string_view target, Level level) {
  for (const auto& r : records) {
    if (r.target == target && (r.level == level || level == Level::Off)) return true;
  }
  return false;
}

struct TagCase {
  std::string tag;
  std::string target;
  Level level;
  std::function<void()> emit;
};

void decode_first_chunk(const std::string& codec) {
  test::TempDir dir;
  test::SignalSpec spec;
  spec.seconds = 0.2;
  const auto stream = test::make_stream(codec, spec, dir.path());
  std::unique_ptr<client::Decoder> decoder;
  if (codec == "flac") {
    auto made = client::FlacDecoder::create(stream.header);
    ASSERT_TRUE(made.has_value()) << made.error().report();
    decoder = std::move(*made);
  } else if (codec == "ogg") {
    auto made = client::VorbisDecoder::create(stream.header);
    ASSERT_TRUE(made.has_value()) << made.error().report();
    decoder = std::move(*made);
  } else {
    auto made = client::OpusDecoder::create(stream.header);
    ASSERT_TRUE(made.has_value()) << made.error().report();
    decoder = std::move(*made);
  }
  ASSERT_FALSE(stream.chunks.empty());
  std::vector<std::uint8_t> payload = stream.chunks.front();
  ASSERT_TRUE(decoder->decode(payload).has_value());
}

void drop_a_chunk() {
  client::Stream stream(protocol::SampleFormat{48000, 16, 2}, false);
  client::PcmChunk chunk;
  chunk.format = protocol::SampleFormat{44100, 16, 1};
  chunk.payload.assign(400, 0);
  stream.add_chunk(std::move(chunk));
}

// Plays through two seconds of server time, so a statistics line is due.
void play_two_seconds() {
  const protocol::SampleFormat format{48000, 16, 2};
  client::Stream stream(format, false);
  const std::int64_t start_us = 100'000'000;
  for (int i = 0; i < 4; ++i) {
    client::PcmChunk chunk;
    chunk.format = format;
    chunk.sec = static_cast<std::int32_t>(start_us / 1'000'000 + i);
    chunk.payload.assign(48000 * 4, 1);
    stream.add_chunk(std::move(chunk));
  }
  std::vector<std::uint8_t> buffer(480 * 4);
  const std::int64_t buffer_us = static_cast<std::int64_t>(stream.buffer_ms()) * 1000;
  for (int k = 0; k < 200; ++k) {
    (void)stream.fill_player_buffer_or_silence(start_us + buffer_us + k * 10'000, 0, buffer, 480);
  }
}

// One hardware mixer and one volume change on it; where the mixer cannot be
// opened, alsa-lib complains.
void fail_a_hardware_mixer() {
  auto mixer = audio::create_mixer("hardware:Master", std::make_shared<audio::SoftwareVolume>());
  mixer.set_volume(50, false);
}

std::int64_t fixed_clock(void*) noexcept { return 5'000'000; }

void one_time_sample() {
  client::TimeProvider provider(&fixed_clock, nullptr);
  provider.set_diff(protocol::Timeval{1, 0}, protocol::Timeval{0, 500});
}

TEST(LogFilterTags, EnableTheEventsOfTheRealModules) {
  MORVANE_REQUIRE_PROGRAM("sox");
  MORVANE_REQUIRE_PROGRAM("flac");
  MORVANE_REQUIRE_PROGRAM("ffmpeg");
  MORVANE_REQUIRE_PROGRAM("opusenc");
  const std::vector<TagCase> cases = {
      {"flac", "corvella_client::decoder::flac", Level::Trace, [] { decode_first_chunk("flac"); }},
      {"FlacDecoder", "corvella_client::decoder::flac", Level::Trace, [] { decode_first_chunk("flac"); }},
      {"ogg", "corvella_client::decoder::vorbis", Level::Trace, [] { decode_first_chunk("ogg"); }},
      {"oggdecoder", "corvella_client::decoder::vorbis", Level::Trace, [] { decode_first_chunk("ogg"); }},
      {"opus", "corvella_client::decoder::opus", Level::Trace, [] { decode_first_chunk("opus"); }},
      {"opusdecoder", "corvella_client::decoder::opus", Level::Trace, [] { decode_first_chunk("opus"); }},
      {"stream", "corvella_client::stream", Level::Debug, drop_a_chunk},
      {"latency", "corvella_client::stream", Level::Debug, drop_a_chunk},
      {"stats", "Stats", Level::Debug, play_two_seconds},
      {"timeprovider", "corvella_client::time_provider", Level::Trace, one_time_sample},
      // The mixer's line: a WARN where the control is missing, a DEBUG where it was set.
      {"player", "morvane_client::player", Level::Off, fail_a_hardware_mixer},
      {"AlsaPlayer", "morvane_client::player", Level::Off, fail_a_hardware_mixer},
      // The whole engine under one directive that is not in the table.
      {"corvella_client", "corvella_client::decoder::flac", Level::Trace, [] { decode_first_chunk("flac"); }},
      {"corvella_client", "corvella_client::time_provider", Level::Trace, one_time_sample},
  };
  for (const auto& c : cases) {
    // Without the tag the event stays off; with it the event passes.
    EXPECT_FALSE(has_record(captured("*:error", c.emit), c.target, c.level)) << c.tag;
    const auto records = captured("*:error," + c.tag + ":trace", c.emit);
    EXPECT_TRUE(has_record(records, c.target, c.level)) << c.tag << " does not enable " << c.target;
  }
  // `stats` is the statistics line only, `stream` not the statistics line.
  EXPECT_FALSE(has_record(captured("*:warn,stats:trace", drop_a_chunk), "corvella_client::stream", Level::Debug));
  EXPECT_FALSE(has_record(captured("*:warn,stream:trace", play_two_seconds), "Stats", Level::Debug));
}

// A child process's exit status and standard error.
struct ChildResult {
  int status = -1;
  std::string errors;
};

ChildResult in_child(const std::function<int()>& body, int timeout_s = 30) {
  test::TempDir dir;
  const auto err_path = dir / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(120);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    int code = 121;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  ChildResult result;
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.errors = test::read_file(err_path);
  return result;
}

// The controller's reconnect line, from a client whose every attempt fails
// (empty host). The reconnect loop never ends by itself, so it runs in a
// child that ends once the line was seen.
TEST(LogFilterTags, ControllerAndConnectionSelectTheControllerLines) {
  for (const std::string tag : {"controller", "connection", "Connection"}) {
    const auto child = in_child([&] {
      log::ScopedCapture capture;
      log::set_filter(select_log_filter("*:error," + tag + ":debug", std::nullopt).filter);
      client::ClientTiming timing;
      timing.backoff_step = std::chrono::milliseconds(1);
      auto client = std::make_unique<client::Client>(client::ClientSettings{}, timing);
      std::thread runner([&] { (void)client->run(); });
      runner.detach();
      for (int i = 0; i < 1000; ++i) {
        if (has_record(seen(capture.sink()), "corvella_client::controller", Level::Debug)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return 1;
    });
    EXPECT_EQ(child.status, 0) << tag << ": no DEBUG line of corvella_client::controller";
  }
}

// A failing hardware mixer in a child process under `alsa_config`, after
// init_logging with these texts (no logging set-up when `logsink` is absent).
ChildResult mixer_in_child(const std::string& alsa_config, std::optional<std::string> logsink,
                           const std::string& logfilter = "*:info") {
  return in_child([&] {
    ::setenv("ALSA_CONFIG_PATH", alsa_config.c_str(), 1);
    ::unsetenv("MORVANE_LOG");
    if (logsink && !init_logging(*logsink, logfilter)) return 3;
    fail_a_hardware_mixer();
    return 0;
  });
}

TEST(AlsaLogBridge, AlsaLibLinesGoToTheLogNotToStandardError) {
  test::TempDir dir;
  // The ALSA configuration names a card that is not there, so opening the
  // mixer fails the same way (and alsa-lib complains) on every machine.
  const auto conf = dir / "asound.conf";
  test::write_file(conf, "ctl.!default { type hw card \"NoSuchCard\" }\npcm.!default { type hw card \"NoSuchCard\" }\n");
  const std::string config = "/usr/share/alsa/alsa.conf:" + conf.string();

  // Without the bridge alsa-lib writes on standard error: the test can fail.
  const auto plain = mixer_in_child(config, std::nullopt);
  ASSERT_EQ(plain.status, 0);
  ASSERT_THAT(plain.errors, HasSubstr("ALSA lib"));

  const auto quiet_log = dir / "quiet.log";
  for (const std::string& sink : std::vector<std::string>{"null", "file:" + quiet_log.string()}) {
    const auto bridged = mixer_in_child(config, sink);
    EXPECT_EQ(bridged.status, 0) << sink;
    EXPECT_THAT(bridged.errors, Not(HasSubstr("ALSA lib"))) << sink;
  }
  // "*:info" keeps them out of the log too.
  EXPECT_THAT(test::read_file(quiet_log), Not(HasSubstr(" alsa: ")));

  // With the `alsa` target enabled the lines are DEBUG events in the log:
  // alsa-lib's "file:line:(function) message", with the error text appended.
  const auto log_path = dir / "alsa.log";
  const auto shown = mixer_in_child(config, "file:" + log_path.string(), "*:info,alsa:debug");
  EXPECT_EQ(shown.status, 0);
  EXPECT_THAT(shown.errors, Not(HasSubstr("ALSA lib")));
  EXPECT_THAT(test::read_file(log_path), ::testing::ContainsRegex(R"(DEBUG alsa: [a-z_]+\.c:[0-9]+:\([a-z_]+\) )"));
}

}  // namespace
}  // namespace morvane::app
