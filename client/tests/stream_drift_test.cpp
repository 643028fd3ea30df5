// The stream against a simulated output device whose clock runs off the
// server's, with jitter on the playback instants it reports: ten minutes of
// playback on a simulated clock, in a fraction of a second.
//
// Source frame i holds the value i and is due at server time i / 48000 s,
// so each output buffer tells which frame the device plays when.
#include "morvane/client/stream.hpp"

#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace morvane::client {
namespace {

using protocol::SampleFormat;

constexpr std::uint32_t kRate = 48000;
const SampleFormat kFormat{kRate, 32, 2};
constexpr std::uint32_t kChunkFrames = 960;   // 20 ms chunks from the server
constexpr double kDeviceLatencyUs = 20'000;   // callback ahead of the playback instant
constexpr std::int64_t kFirstFrame = 4'800'000;  // server time 100 s
constexpr const char* kStreamTarget = "corvella_client::stream";

double frame_time_us(std::int64_t i) { return static_cast<double>(i) * 1e6 / kRate; }

PcmChunk make_chunk(std::int64_t first) {
  PcmChunk chunk;
  const auto t = static_cast<std::int64_t>(frame_time_us(first));  // chunk starts are whole µs
  chunk.sec = static_cast<std::int32_t>(t / 1'000'000);
  chunk.usec = static_cast<std::int32_t>(t % 1'000'000);
  chunk.format = kFormat;
  chunk.payload.resize(kChunkFrames * 8);
  for (std::uint32_t f = 0; f < kChunkFrames; ++f) {
    const auto v = static_cast<std::int32_t>(first + f);
    std::memcpy(chunk.payload.data() + f * 8, &v, 4);
    std::memcpy(chunk.payload.data() + f * 8 + 4, &v, 4);
  }
  return chunk;
}

// A small deterministic generator, so the jitter is the same on every run.
struct XorShift {
  std::uint64_t state;
  double uniform(double lo, double hi) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

struct SimResult {
  int hard_sync_messages = 0;      // INFO lines after the first hard sync
  double max_abs_true_age_us = 0;  // after the first audio
  double first_true_age_us = 0;
  double mean_short_median_us = 0;  // over the second half
  double mean_frame_delta = 0;      // per statistics line, second half
  int stats_lines = 0;
  int bad_continuity = 0;           // jumps other than a single dropped or repeated frame
  // After the clock step: hard syncs caught, the true age of the first
  // audio after the resync, and the largest one from then on.
  int step_hard_syncs = 0;
  double step_first_true_age_us = 0;
  double step_max_abs_true_age_us = 0;
};

struct SimConfig {
  double drift_ppm = 0;        // device clock against the server's
  double jitter_us = 500;      // ± on the reported playback instant
  double seconds = 600;
  double step_at_s = -1;       // when >= 0, the clock offset steps by step_us then
  std::int64_t step_us = 0;
  std::uint32_t period_frames = 480;  // 10 ms device periods
};

SimResult simulate(const SimConfig& cfg) {
  SimResult res;
  const std::uint32_t kPeriodFrames = cfg.period_frames;
  Stream stream(kFormat, false);
  log::ScopedCapture cap(log::Level::Debug);
  XorShift rng{0x9E3779B97F4A7C15ULL};

  const double device_rate = kRate * (1.0 + cfg.drift_ppm * 1e-6);
  const double period_us = kPeriodFrames * 1e6 / device_rate;
  const double p0 = 100.3e6;  // first playback instant: 0.7 s before the first chunk is due
  const std::int64_t buffer_us = 1'000'000;
  const std::int64_t request_us = std::int64_t{kPeriodFrames} * 1'000'000 / kRate;
  const auto requests = static_cast<std::int64_t>(cfg.seconds * 1e6 / period_us);
  std::int64_t next_chunk = kFirstFrame;
  std::int64_t offset_error_us = 0;
  bool playing = false;
  bool stepped = false;
  bool resynced = false;
  std::size_t infos_at_start = 0;
  std::size_t infos_at_step = 0;
  std::int64_t last_frame = -1;
  std::vector<double> second_half_short;
  std::vector<std::uint8_t> buffer(kPeriodFrames * 8);

  auto infos = [&] {
    std::size_t n = 0;
    for (const auto& r : cap.sink().records())
      if (r.target == kStreamTarget && r.level == log::Level::Info) ++n;
    return n;
  };

  for (std::int64_t n = 0; n < requests; ++n) {
    const double play_us = p0 + static_cast<double>(n) * period_us;  // true instant of the first frame
    const double callback_us = play_us - kDeviceLatencyUs;
    if (!stepped && cfg.step_at_s >= 0 && play_us >= p0 + cfg.step_at_s * 1e6) {
      stepped = true;
      offset_error_us = cfg.step_us;
      infos_at_step = infos();
    }
    // The server sends each chunk as its time stamp comes (5 ms on the way).
    while (frame_time_us(next_chunk) <= callback_us - 5'000) {
      stream.add_chunk(make_chunk(next_chunk));
      next_chunk += kChunkFrames;
    }
    const auto server_now = static_cast<std::int64_t>(std::llround(callback_us)) + offset_error_us;
    const double reported_play_us = play_us + rng.uniform(-cfg.jitter_us, cfg.jitter_us);
    const auto delay_us = static_cast<std::int64_t>(std::llround(reported_play_us - callback_us)) + request_us;
    std::fill(buffer.begin(), buffer.end(), 0);
    const bool was_hard_sync = stream.hard_sync();
    stream.fill_player_buffer_or_silence(server_now, delay_us, buffer, kPeriodFrames);

    // The first frame of audio in the buffer and where it is.
    std::uint32_t at = 0;
    std::int32_t first = 0;
    for (; at < kPeriodFrames; ++at) {
      std::memcpy(&first, buffer.data() + at * 8, 4);
      if (first != 0) break;
    }
    if (at == kPeriodFrames) continue;  // silence
    std::int32_t last = 0;
    std::memcpy(&last, buffer.data() + (kPeriodFrames - 1) * 8, 4);
    // The age those frames really have, in the client's frame of server
    // time, without the jitter of the report.
    const double heard_us = play_us + at * 1e6 / device_rate;
    const double true_age = heard_us + static_cast<double>(offset_error_us) + static_cast<double>(request_us) -
                            frame_time_us(first) - static_cast<double>(buffer_us);
    if (!playing) {
      playing = true;
      infos_at_start = infos();
      res.first_true_age_us = true_age;
    }
    if (!stepped) res.max_abs_true_age_us = std::max(res.max_abs_true_age_us, std::fabs(true_age));
    if (stepped && was_hard_sync && !resynced) {
      resynced = true;
      res.step_first_true_age_us = true_age;
    }
    if (resynced) res.step_max_abs_true_age_us = std::max(res.step_max_abs_true_age_us, std::fabs(true_age));
    // Soft sync drops or repeats single frames only; hard sync may jump.
    if (last_frame >= 0 && !was_hard_sync) {
      const std::int64_t jump = first - last_frame;
      if (jump < 0 || jump > 2) {
        ++res.bad_continuity;
      }
    }
    for (std::uint32_t f = at + 1; f < kPeriodFrames; ++f) {
      std::int32_t a = 0;
      std::int32_t b = 0;
      std::memcpy(&a, buffer.data() + (f - 1) * 8, 4);
      std::memcpy(&b, buffer.data() + f * 8, 4);
      if (b - a < 0 || b - a > 2) ++res.bad_continuity;
    }
    last_frame = last;
    if (play_us >= p0 + cfg.seconds * 1e6 / 2) second_half_short.push_back(static_cast<double>(stream.short_median()));
  }
  const std::size_t total_infos = infos();
  res.hard_sync_messages = static_cast<int>(total_infos - infos_at_start);
  res.step_hard_syncs = static_cast<int>(total_infos - infos_at_step);
  if (!second_half_short.empty()) {
    double sum = 0;
    for (double v : second_half_short) sum += v;
    res.mean_short_median_us = sum / static_cast<double>(second_half_short.size());
  }
  const auto lines = cap.sink().messages("Stats");
  res.stats_lines = static_cast<int>(lines.size());
  double delta_sum = 0;
  int delta_count = 0;
  for (std::size_t i = lines.size() / 2; i < lines.size(); ++i) {
    delta_sum += std::stod(lines[i].substr(lines[i].rfind('\t') + 1));
    ++delta_count;
  }
  if (delta_count > 0) res.mean_frame_delta = delta_sum / delta_count;
  return res;
}

void print(const std::string& name, const SimResult& r) {
  std::printf("%s: hard syncs %d, first age %.1f us, max |age| %.1f us, short median %.1f us, "
              "frame delta %.2f per line, %d lines; after the step: %d hard syncs, first age %.1f us, max |age| %.1f us\n",
              name.c_str(), r.hard_sync_messages, r.first_true_age_us, r.max_abs_true_age_us, r.mean_short_median_us,
              r.mean_frame_delta, r.stats_lines, r.step_hard_syncs, r.step_first_true_age_us, r.step_max_abs_true_age_us);
}

// Ten minutes against a device 200 ppm fast or slow (or exact), ±0.5 ms of
// jitter on its reported playback instants.
TEST(StreamDrift, SoftSyncHoldsADriftingDeviceWithinAFrameOrSo) {
  struct Case {
    double ppm;
    double short_median_us;  // where the controller settles
  };
  // The controller is proportional: its short median settles where its
  // correction rate equals the drift, about 2.2 µs per ppm at 200 ppm,
  // opposite in sign (a fast device plays early and gets frames inserted).
  const Case cases[] = {{200.0, -450.0}, {-200.0, 450.0}, {0.0, 0.0}};
  for (const auto& c : cases) {
    const double ppm = c.ppm;
    SimConfig cfg;
    cfg.drift_ppm = ppm;
    const SimResult r = simulate(cfg);
    const std::string name = "drift " + std::to_string(static_cast<int>(ppm)) + " ppm";
    print(name, r);
    // No hard sync after the first one, and single frames only.
    EXPECT_EQ(r.hard_sync_messages, 0) << name;
    EXPECT_EQ(r.bad_continuity, 0) << name;
    EXPECT_LT(r.max_abs_true_age_us, 600.0) << name;
    EXPECT_NEAR(r.mean_short_median_us, c.short_median_us, 50.0) << name;
    // Frames inserted minus removed per statistics line (one a second):
    // the drift's 48000 × ppm × 1e-6 frames a second.
    EXPECT_NEAR(r.mean_frame_delta, 48000 * ppm * 1e-6, 0.2) << name;
    EXPECT_GE(r.stats_lines, 600) << name;
    EXPECT_LE(r.stats_lines, 602) << name;
  }
}

// A 60 ms step of the clock offset, late or early, one minute in.
TEST(StreamDrift, AClockStepIsCaughtByExactlyOneHardSync) {
  for (std::int64_t step : {60'000LL, -60'000LL}) {
    for (double ppm : {200.0, -200.0, 0.0}) {
      SimConfig cfg;
      cfg.drift_ppm = ppm;
      cfg.seconds = 180;
      cfg.step_at_s = 60;
      cfg.step_us = step;
      const SimResult r = simulate(cfg);
      const std::string name = "step " + std::to_string(step) + " us, drift " + std::to_string(static_cast<int>(ppm));
      print(name, r);
      EXPECT_EQ(r.hard_sync_messages, 1) << name;
      EXPECT_EQ(r.step_hard_syncs, 1) << name;
      EXPECT_EQ(r.bad_continuity, 0) << name;
      // The resync lands within the jitter of the report it was based on.
      EXPECT_LE(std::fabs(r.step_first_true_age_us), 500.0) << name;
      // From there on, soft sync holds it as before the step.
      EXPECT_LT(r.step_max_abs_true_age_us, 600.0) << name;
    }
  }
}

// Small device periods refill the age windows quickly; a hard sync that
// kept the stale medians would fire again and again after one step.
TEST(StreamDrift, SmallPeriodsResyncOncePerStep) {
  for (std::int64_t step : {8'000LL, -8'000LL}) {
    SimConfig cfg;
    cfg.period_frames = 64;
    cfg.drift_ppm = 50;
    cfg.seconds = 60;
    cfg.step_at_s = 20;
    cfg.step_us = step;
    const SimResult r = simulate(cfg);
    const std::string name = "64-frame periods, step " + std::to_string(step);
    print(name, r);
    EXPECT_EQ(r.step_hard_syncs, 1) << name;
    EXPECT_LE(std::fabs(r.step_first_true_age_us), 500.0) << name;
    EXPECT_LT(r.step_max_abs_true_age_us, 600.0) << name;
  }
}

}  // namespace
}  // namespace morvane::client
