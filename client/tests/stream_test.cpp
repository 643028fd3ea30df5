// The synchronized stream on synthetic PCM: every sample of source frame i
// holds the value i, and frame i is due at server time i × 1e6 / 48000 µs,
// so every output buffer shows exactly which source frame plays where.
#include "morvane/client/stream.hpp"

#include "morvane/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace morvane::client {
namespace {

using protocol::SampleFormat;

constexpr std::uint32_t kRate = 48000;
const SampleFormat kFormat{kRate, 32, 2};  // 8-byte frames
constexpr std::int64_t kBase = 4'800'000;  // frame index of server time 100 s
constexpr const char* kStreamTarget = "corvella_client::stream";

// Server time of source frame i, truncated as the stream truncates.
std::int64_t frame_time_us(std::int64_t i) { return i * 1'000'000 / kRate; }

PcmChunk make_chunk(std::int64_t first, std::uint32_t frames, SampleFormat format = kFormat) {
  PcmChunk chunk;
  const std::int64_t t = frame_time_us(first);
  chunk.sec = static_cast<std::int32_t>(t / 1'000'000);
  chunk.usec = static_cast<std::int32_t>(t % 1'000'000);
  chunk.format = format;
  const std::uint32_t ss = format.sample_size();
  chunk.payload.resize(static_cast<std::size_t>(frames) * format.frame_size());
  std::uint8_t* p = chunk.payload.data();
  for (std::uint32_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int32_t>(first + f);
    for (std::uint32_t c = 0; c < format.channels; ++c, p += ss) std::memcpy(p, &v, ss);
  }
  return chunk;
}

// Channel 0 of each 8-byte frame; both channels must agree.
std::vector<std::int64_t> frames_of(const std::vector<std::uint8_t>& buffer) {
  std::vector<std::int64_t> out;
  for (std::size_t off = 0; off + 8 <= buffer.size(); off += 8) {
    std::int32_t l = 0;
    std::int32_t r = 0;
    std::memcpy(&l, buffer.data() + off, 4);
    std::memcpy(&r, buffer.data() + off + 4, 4);
    EXPECT_EQ(l, r) << "frame " << off / 8;
    out.push_back(l);
  }
  return out;
}

// count consecutive frame indices from `first`, preceded by `silence` zeros.
std::vector<std::int64_t> run(std::int64_t first, std::size_t count, std::size_t silence = 0) {
  std::vector<std::int64_t> v(silence, 0);
  for (std::size_t i = 0; i < count; ++i) v.push_back(first + static_cast<std::int64_t>(i));
  return v;
}

// Drives a stream like an output callback: 10 ms of buffer delay plus the
// buffer's own duration is what the callback passes as output delay.
struct Player {
  Stream stream{kFormat, false};
  std::int64_t delay_us = 10'000;
  std::vector<std::uint8_t> buffer;
  std::vector<std::int64_t> out;
  std::int64_t next = kBase;  // the next unread source frame, followed from the output

  explicit Player(std::uint32_t chunk_frames = 48000, int chunks = 10) {
    for (int i = 0; i < chunks; ++i) stream.add_chunk(make_chunk(kBase + std::int64_t{i} * chunk_frames, chunk_frames));
  }
  std::int64_t buffer_us() const { return static_cast<std::int64_t>(stream.buffer_ms()) * 1000; }

  bool request(std::int64_t server_now_us, std::uint32_t frames = 480) {
    buffer.assign(static_cast<std::size_t>(frames) * 8, 0);
    const bool ok = stream.fill_player_buffer_or_silence(server_now_us, delay_us, buffer, frames);
    out = frames_of(buffer);
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (*it != 0) {
        next = *it + 1;
        break;
      }
    }
    return ok;
  }
  // The server time at which the playback moment makes source frame `frame` `lateness_us` late.
  std::int64_t now_for(std::int64_t frame, std::int64_t lateness_us) const {
    return frame_time_us(frame) + buffer_us() + lateness_us - delay_us;
  }
  // A request whose first unread frame is `lateness_us` late.
  bool request_late(std::int64_t lateness_us, std::uint32_t frames = 480) {
    return request(now_for(next, lateness_us), frames);
  }
  // Hard sync exactly on the first frame, then `requests` requests on time.
  void start(int requests = 0) {
    EXPECT_TRUE(request_late(0));
    EXPECT_EQ(out, run(kBase, 480));
    EXPECT_FALSE(stream.hard_sync());
    for (int i = 0; i < requests; ++i) EXPECT_TRUE(request_late(0));
  }
};

std::vector<log::Record> stream_infos(log::ScopedCapture& cap) {
  std::vector<log::Record> out;
  for (auto& r : cap.sink().records())
    if (r.target == kStreamTarget && r.level == log::Level::Info) out.push_back(r);
  return out;
}

std::string fields_text(const log::Record& r) {
  std::string s;
  for (const auto& f : r.fields) s += std::string(f.name) + "=" + f.value + " ";
  return s;
}

// ---------------------------------------------------------------- formats

TEST(Stream, WithoutChunksAnswersFalseAndSilenceOfOneFrameSizePerFrame) {
  struct Case {
    std::uint16_t bits, channels;
    std::size_t frame_size;
  };
  const Case cases[] = {{16, 2, 4}, {24, 2, 8}, {32, 2, 8}, {8, 1, 1}, {24, 6, 24}};
  for (const auto& c : cases) {
    Stream stream(SampleFormat{kRate, c.bits, c.channels}, c.bits == 32);
    std::vector<std::uint8_t> buffer(300, 0xAA);
    EXPECT_FALSE(stream.fill_player_buffer_or_silence(1'000'000, 10'000, buffer, 10));
    for (std::size_t i = 0; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], i < 10 * c.frame_size ? 0 : 0xAA) << c.bits << "-bit x" << c.channels << " byte " << i;
  }
}

TEST(Stream, NewStreamState) {
  Stream stream(kFormat, true);
  EXPECT_TRUE(stream.hard_sync());
  EXPECT_TRUE(stream.is_f32());
  EXPECT_EQ(stream.buffer_ms(), 1000U);
  EXPECT_EQ(stream.format(), kFormat);
  EXPECT_EQ(stream.current(), nullptr);
  EXPECT_EQ(stream.queued_chunks(), 0U);
  EXPECT_EQ(stream.mini_buffer().limit(), 20U);
  EXPECT_EQ(stream.short_buffer().limit(), 100U);
  EXPECT_EQ(stream.long_buffer().limit(), 500U);
}

// -------------------------------------------------------------- hard sync

TEST(Stream, HardSyncWaitsInSilenceUntilTheFirstChunkIsDue) {
  // The first chunk is due 302.5 ms after the first playback moment; 10 ms requests.
  Player p(960, 10);
  const std::int64_t first_now = p.now_for(kBase, -302'500);
  for (int n = 0; n < 30; ++n) {
    ASSERT_TRUE(p.request(first_now + n * 10'000)) << n;
    ASSERT_EQ(p.out, run(0, 0, 480)) << n;
    ASSERT_TRUE(p.stream.hard_sync()) << n;
  }
  // Request 30: age -2500 µs, so trunc(2500 × 48000 / 1e6) = 120 frames of silence.
  ASSERT_TRUE(p.request(first_now + 30 * 10'000));
  EXPECT_EQ(p.out, run(kBase, 360, 120));
  EXPECT_FALSE(p.stream.hard_sync());
  EXPECT_EQ(p.stream.mini_buffer().len(), 0U);
  EXPECT_EQ(p.stream.short_buffer().len(), 0U);
  EXPECT_EQ(p.stream.long_buffer().len(), 0U);
  // The next request continues on time: age 0.
  ASSERT_TRUE(p.request(first_now + 31 * 10'000));
  EXPECT_EQ(p.out, run(kBase + 360, 480));
  ASSERT_EQ(p.stream.mini_buffer().len(), 1U);
  EXPECT_EQ(p.stream.mini_buffer().at(0), 0);
}

TEST(Stream, HardSyncSilenceWhenTheChunkStartsJustAfterTheBuffer) {
  struct Case {
    std::int64_t age_us;
    std::vector<std::int64_t> out;
    bool hard_sync_after;
  };
  const Case cases[] = {
      {-10'001, run(0, 0, 480), true},   // earlier than the request's duration
      {-10'000, run(0, 0, 480), true},   // 480 silent frames fill the whole request
      {-9'999, run(kBase, 1, 479), false},
      {-20, run(kBase, 480), false},     // less than a frame: no silence
      {0, run(kBase, 480), false},
  };
  for (const auto& c : cases) {
    Player p(960, 2);
    EXPECT_TRUE(p.request(p.now_for(kBase, c.age_us))) << c.age_us;
    EXPECT_EQ(p.out, c.out) << c.age_us;
    EXPECT_EQ(p.stream.hard_sync(), c.hard_sync_after) << c.age_us;
  }
}

TEST(Stream, HardSyncReleasesEveryChunkLateByItsWholeDuration) {
  Player p(960, 3);  // 60 ms of audio
  std::vector<std::uint8_t> buffer(480 * 8, 0xAA);
  // The last chunk is late by exactly its 20 ms duration.
  EXPECT_FALSE(p.stream.fill_player_buffer_or_silence(p.now_for(kBase, 60'000), p.delay_us, buffer, 480));
  for (auto b : buffer) ASSERT_EQ(b, 0);
  EXPECT_EQ(p.stream.current(), nullptr);
  EXPECT_EQ(p.stream.queued_chunks(), 0U);
  EXPECT_TRUE(p.stream.hard_sync());
  // It resumes when chunks arrive.
  p.stream.add_chunk(make_chunk(kBase + 2880, 960));
  EXPECT_TRUE(p.request(p.now_for(kBase + 2880, 0)));
  EXPECT_EQ(p.out, run(kBase + 2880, 480));
}

TEST(Stream, HardSyncStartsALatePartChunkOnTheFrameDue) {
  struct Case {
    std::int64_t late_us;
    std::int64_t first_frame;
  };
  const Case cases[] = {
      {1, kBase},                      // trunc(0.048) = 0 frames skipped
      {5'000, kBase + 240},
      {19'999, kBase + 959},           // the last frame, then on into the next chunk
      {20'000, kBase + 960},           // the first chunk is released whole
      {25'000, kBase + 960 + 240},
  };
  for (const auto& c : cases) {
    Player p(960, 3);
    ASSERT_TRUE(p.request(p.now_for(kBase, c.late_us))) << c.late_us;
    EXPECT_EQ(p.out, run(c.first_frame, 480)) << c.late_us;  // no leading silence
    EXPECT_FALSE(p.stream.hard_sync()) << c.late_us;
    EXPECT_EQ(p.stream.mini_buffer().len(), 0U);
    EXPECT_EQ(p.stream.short_median(), 0);
    EXPECT_EQ(p.stream.long_median(), 0);
  }
}

// A trigger of the mini window after a 60 ms step of the playback moment.
struct StepCase {
  std::int64_t step_us;
};
void play_until_mini_trigger(Player& p, std::int64_t step_us) {
  p.start(25);
  log::ScopedCapture cap(log::Level::Info);
  // The median is the upper middle of the 20 sorted ages: 10 late ages
  // make it late, 11 early ones are needed to make it early.
  const int before = step_us > 0 ? 10 : 11;
  for (int j = 1; j <= before; ++j) ASSERT_TRUE(p.request_late(step_us)) << j;
  EXPECT_FALSE(p.stream.hard_sync());
  ASSERT_TRUE(p.request_late(step_us));
  EXPECT_TRUE(p.stream.hard_sync());
  const auto infos = stream_infos(cap);
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].message, "Hard sync: mini buffer full, |mini_median| > 50ms");
  EXPECT_EQ(fields_text(infos[0]), "age_usec=" + std::to_string(step_us) + " mini_median=" + std::to_string(step_us) + " ");
}

TEST(Stream, HardSyncAfterATriggerMovesIntoThePartlyReadCurrentChunk) {
  Player p;
  play_until_mini_trigger(p, 60'000);
  const std::int64_t next = p.next;
  const PcmChunk* before = p.stream.current();
  ASSERT_NE(before, nullptr);
  const std::int32_t sec_before = before->sec;
  // The current chunk (1 s, partly read) is late by 60 ms: it is kept and
  // starts at the frame due, 2880 frames on, with no silence.
  ASSERT_TRUE(p.request_late(60'000));
  EXPECT_EQ(p.out, run(next + 2880, 480));
  EXPECT_FALSE(p.stream.hard_sync());
  EXPECT_EQ(p.stream.current()->sec, sec_before);
  EXPECT_EQ(p.stream.mini_buffer().len(), 0U);
  // And plays on time from there.
  ASSERT_TRUE(p.request_late(0));
  EXPECT_EQ(p.out, run(next + 2880 + 480, 480));
}

TEST(Stream, HardSyncAfterATriggerWaitsForThePartlyReadCurrentChunk) {
  Player p;
  play_until_mini_trigger(p, -60'000);
  const std::int64_t next = p.next;
  // The device goes on at 10 ms a request; the first unread frame is 65 ms ahead.
  const std::int64_t now0 = p.now_for(next, -65'000);
  for (int h = 0; h < 6; ++h) {
    ASSERT_TRUE(p.request(now0 + h * 10'000)) << h;
    ASSERT_EQ(p.out, run(0, 0, 480)) << h;
  }
  // Age -5000 µs: 240 frames of silence, then the first unread frame.
  ASSERT_TRUE(p.request(now0 + 6 * 10'000));
  EXPECT_EQ(p.out, run(next, 240, 240));
  EXPECT_FALSE(p.stream.hard_sync());
}

// ------------------------------------------------------------- soft sync

// Plays on a device that follows the stream exactly, `lateness_us` late,
// until the stream first chooses an interval; returns that request's number.
int play_until_interval(Player& p, std::int64_t lateness_us, std::int32_t expected_interval) {
  p.start();
  for (int n = 1; n < 300; ++n) {
    EXPECT_TRUE(p.request_late(lateness_us));
    EXPECT_EQ(p.out, run(p.next - 480, 480));
    if (p.stream.correct_after_frames() != 0) {
      EXPECT_EQ(p.stream.correct_after_frames(), expected_interval);
      return n;
    }
  }
  ADD_FAILURE() << "no interval chosen";
  return -1;
}

TEST(Stream, CorrectionRemovesOneFrameAtTheRunBoundary) {
  Player p;
  // A short-window median of 1000 µs late gives an interval of 2000 frames.
  const int first = play_until_interval(p, 1000, 2000);
  // The short window holds 100 ages after the 100th request; the 101st
  // sees it full and chooses the interval.
  EXPECT_EQ(first, 101);
  for (std::uint32_t i = 1; i <= 4; ++i) {
    const std::int64_t start = p.next;
    ASSERT_TRUE(p.request_late(1000));
    EXPECT_EQ(p.out, run(start, 480)) << i;
    EXPECT_EQ(p.stream.correction_accumulator(), 480 * i);
    EXPECT_EQ(p.stream.correct_after_frames(), 2000);
  }
  // The fifth: 2400 ≥ 2000, one frame removed, 400 kept. 481 source frames
  // in runs of 240 and 241: source frame 239 is dropped.
  const std::int64_t start = p.next;
  ASSERT_TRUE(p.request_late(1000));
  std::vector<std::int64_t> expected = run(start, 239);
  const auto tail = run(start + 240, 241);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(p.out, expected);
  EXPECT_EQ(p.stream.correction_accumulator(), 400U);
  EXPECT_EQ(p.next, start + 481);
}

TEST(Stream, CorrectionRepeatsOneFrameAtTheRunBoundary) {
  Player p;
  const int first = play_until_interval(p, -1000, -2000);
  EXPECT_EQ(first, 101);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(p.request_late(-1000));
  // The fifth: 479 source frames fill 480 output frames; 239 plays twice.
  const std::int64_t start = p.next;
  ASSERT_TRUE(p.request_late(-1000));
  std::vector<std::int64_t> expected = run(start, 240);
  const auto tail = run(start + 239, 240);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(p.out, expected);
  EXPECT_EQ(p.stream.correction_accumulator(), 400U);
  EXPECT_EQ(p.next, start + 479);
}

TEST(Stream, SeveralCorrectionsInOneRequestAreSpreadOverRuns) {
  // 4096-frame requests with an interval of 2000: two frames a request
  // once the accumulator has filled.
  Player p;
  const int first = play_until_interval(p, 1000, 2000);
  ASSERT_GT(first, 0);
  const std::int64_t start = p.next;
  ASSERT_TRUE(p.request_late(1000, 4096));  // 4096 / 2000: k = 2, 96 kept
  EXPECT_EQ(p.stream.correction_accumulator(), 96U);
  // 4098 source frames in 3 runs of 1366: frames 1365 and 2731 are dropped.
  std::vector<std::int64_t> expected = run(start, 1365);
  for (const auto& part : {run(start + 1366, 1365), run(start + 2732, 1366)})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(p.out, expected);
  EXPECT_EQ(p.next, start + 4098);
}

TEST(Stream, OneFrameRequestsAlwaysReadOneSourceFrame) {
  // Early by 1 ms, so one frame is to be inserted per 2000. A request of
  // one frame cannot take an insertion: at least one source frame is read,
  // and the output goes on frame by frame.
  Player p;
  p.start();
  bool interval_chosen = false;
  bool correction_due = false;
  for (int n = 0; n < 2500; ++n) {
    const std::int64_t expected = p.next;
    const std::uint32_t acc = p.stream.correction_accumulator();
    ASSERT_TRUE(p.request_late(-1000, 1)) << n;
    ASSERT_EQ(p.out, run(expected, 1)) << n;
    if (p.stream.correct_after_frames() != 0) {
      ASSERT_EQ(p.stream.correct_after_frames(), -2000) << n;
      interval_chosen = true;
    }
    if (p.stream.correction_accumulator() < acc) correction_due = true;  // reached 2000 and wrapped to 0
  }
  EXPECT_TRUE(interval_chosen);
  EXPECT_TRUE(correction_due);
}

TEST(Stream, CorrectedReadBeyondTheQueueIsSilenceNotEarlierAudio) {
  // First run: where the second corrected request starts.
  std::int64_t start = -1;
  int index = -1;
  {
    Player p;
    ASSERT_GT(play_until_interval(p, 1000, 2000), 0);
    int corrections = 0;
    for (int n = 0; n < 100 && start < 0; ++n) {
      const std::int64_t s = p.next;
      ASSERT_TRUE(p.request_late(1000));
      if (p.next - s == 481 && ++corrections == 2) {
        start = s;
        index = n;
      }
    }
  }
  ASSERT_GE(start, 0);
  // Second run, the same requests on a queue that ends 300 frames into that
  // request; the scratch storage still holds the first corrected request.
  Player p(48000, 0);
  for (std::int64_t f = kBase; f < start + 300; f += 48000)
    p.stream.add_chunk(make_chunk(f, static_cast<std::uint32_t>(std::min<std::int64_t>(48000, start + 300 - f))));
  ASSERT_GT(play_until_interval(p, 1000, 2000), 0);
  for (int n = 0; n < index; ++n) ASSERT_TRUE(p.request_late(1000));
  ASSERT_EQ(p.next, start);
  ASSERT_TRUE(p.request_late(1000));
  // 481 source frames wanted, 300 there: frame 239 dropped, then silence.
  std::vector<std::int64_t> expected = run(start, 239);
  const auto tail = run(start + 240, 60);
  expected.insert(expected.end(), tail.begin(), tail.end());
  expected.resize(480, 0);
  EXPECT_EQ(p.out, expected);
}

TEST(Stream, IntervalFollowsTheShortMedian) {
  struct Case {
    std::int64_t short_median_us;
    std::int32_t interval;
  };
  const Case cases[] = {{101, 19802}, {200, 10000}, {1000, 2000}, {5000, 2000}, {-300, -6667},
                        {-1000, -2000}, {-100000, -2000}, {0, 0}, {1, 2000000}};
  for (const auto& c : cases)
    for (std::uint32_t rate : {8000U, 44100U, 48000U, 192000U})
      EXPECT_EQ(soft_sync_interval(rate, c.short_median_us), c.interval) << c.short_median_us << " at " << rate;
  EXPECT_EQ(soft_sync_interval(0, 1000), 0);
  EXPECT_EQ(soft_sync_interval(48000, std::numeric_limits<std::int64_t>::min()), -2000);
}

TEST(Stream, NoCorrectionInsideTheDeadBand) {
  // 100 µs late is not more than 100: no interval, ever.
  Player p;
  p.start();
  for (int n = 0; n < 300; ++n) {
    ASSERT_TRUE(p.request_late(100));
    ASSERT_EQ(p.stream.correct_after_frames(), 0) << n;
  }
  EXPECT_EQ(p.stream.short_median(), 100);
}

// --------------------------------------------------------------- triggers

TEST(Stream, TriggersAreTestedInOrder) {
  struct Case {
    const char* name;
    std::int64_t warm_lateness_us;
    int warm_requests;
    std::int64_t final_age_us;
    const char* message;  // nullptr: no trigger
    const char* fields;
    bool result;
  };
  const Case cases[] = {
      {"long", 3000, 500, 600'000, "Hard sync: buffer full, |median| > 2ms", "median=3000 ", false},
      {"long early", -3000, 500, -600'000, "Hard sync: buffer full, |median| > 2ms", "median=-3000 ", false},
      {"long small age", 3000, 500, 3000, "Hard sync: buffer full, |median| > 2ms", "median=3000 ", true},
      {"long age 500", 3000, 500, 500, nullptr, "", true},
      {"short", 6000, 100, 600'000, "Hard sync: short buffer full, |short_median| > 5ms", "short_median=6000 ", false},
      {"mini", 60'000, 20, 600'000, "Hard sync: mini buffer full, |mini_median| > 50ms",
       "age_usec=600000 mini_median=60000 ", false},
      {"age", 0, 0, 600'000, "Hard sync: |age| > 500ms", "age_usec=600000 ", false},
      {"age early", 0, 0, -500'001, "Hard sync: |age| > 500ms", "age_usec=-500001 ", false},
      {"age 500 ms", 0, 0, 500'000, nullptr, "", false},
      {"age just under", 0, 0, 499'999, nullptr, "", true},
  };
  for (const auto& c : cases) {
    Player p;
    p.start();
    log::ScopedCapture cap(log::Level::Info);
    for (int i = 0; i < c.warm_requests; ++i) ASSERT_TRUE(p.request_late(c.warm_lateness_us)) << c.name << " " << i;
    ASSERT_FALSE(p.stream.hard_sync()) << c.name;
    ASSERT_TRUE(stream_infos(cap).empty()) << c.name;
    const std::int64_t start = p.next;
    std::vector<std::uint8_t> buffer(480 * 8, 0xAA);
    const bool ok = p.stream.fill_player_buffer_or_silence(p.now_for(start, c.final_age_us), p.delay_us, buffer, 480);
    EXPECT_EQ(ok, c.result) << c.name;
    const auto infos = stream_infos(cap);
    if (c.message == nullptr) {
      EXPECT_TRUE(infos.empty()) << c.name;
      EXPECT_FALSE(p.stream.hard_sync()) << c.name;
    } else {
      ASSERT_EQ(infos.size(), 1U) << c.name;
      EXPECT_EQ(infos[0].message, c.message) << c.name;
      EXPECT_EQ(fields_text(infos[0]), c.fields) << c.name;
      EXPECT_TRUE(p.stream.hard_sync()) << c.name;
    }
    // The frames were consumed either way (480, or 481 when a frame was
    // removed, 479 when one was repeated); false answers with silence.
    const PcmChunk* cur = p.stream.current();
    const std::int64_t position = cur->start_us() * 48 / 1000 + static_cast<std::int64_t>(cur->read_pos / 8);
    EXPECT_GE(position - start, 479) << c.name;
    EXPECT_LE(position - start, 481) << c.name;
    const auto out = frames_of(buffer);
    if (c.result) {
      EXPECT_EQ(out.front(), start) << c.name;
      EXPECT_EQ(out.back(), position - 1) << c.name;
    } else {
      EXPECT_EQ(out, run(0, 0, 480)) << c.name;
    }
  }
}

TEST(Stream, HardSyncClearsTheMediansSoTheyDoNotFireAgain) {
  // A long-window trigger, then a resync: the stale 3 ms median would fire
  // again at once on the next full window if it were kept.
  Player p;
  p.start();
  log::ScopedCapture cap(log::Level::Info);
  for (int i = 0; i < 501; ++i) p.request_late(3000);
  ASSERT_TRUE(p.stream.hard_sync());
  ASSERT_EQ(stream_infos(cap).size(), 1U);
  p.request_late(0);  // the resync: due 3 ms ago, moved into the current chunk
  EXPECT_FALSE(p.stream.hard_sync());
  EXPECT_EQ(p.stream.long_median(), 0);
  EXPECT_EQ(p.stream.short_median(), 0);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(p.request_late(0));
  EXPECT_EQ(stream_infos(cap).size(), 1U);
}

// ---------------------------------------------------------- statistics line

TEST(Stream, StatisticsLineOncePerServerSecond) {
  Player p;
  p.start();
  log::ScopedCapture cap(log::Level::Debug);
  ASSERT_TRUE(p.request_late(1000));  // a new second: the line
  ASSERT_TRUE(p.request_late(1000));  // the same second: none
  const auto lines = cap.sink().messages("Stats");
  ASSERT_EQ(lines.size(), 1U);
  // age, mini median, short median, long median, long count, delay ms, frame delta
  EXPECT_EQ(lines[0], "Chunk: 1000\t1000\t1000\t1000\t1\t10\t0");
  const auto records = cap.sink().records();
  for (const auto& r : records)
    if (r.target == "Stats") {
      EXPECT_EQ(r.level, log::Level::Debug);
    }
}

TEST(Stream, StatisticsLineCarriesTheFrameDeltaAndStartsItAgain) {
  Player p;
  ASSERT_GT(play_until_interval(p, 1000, 2000), 0);
  log::ScopedCapture cap(log::Level::Debug);
  std::int64_t removed_since_line = 0;
  std::vector<std::int64_t> expected;
  std::int64_t second = (p.now_for(p.next, 1000)) / 1'000'000;
  for (int n = 0; n < 500; ++n) {
    const std::int64_t start = p.next;
    const std::int64_t now = p.now_for(start, 1000);
    ASSERT_TRUE(p.request(now));
    removed_since_line += (p.next - start) - 480;
    if (now / 1'000'000 != second) {
      second = now / 1'000'000;
      expected.push_back(-removed_since_line);
      removed_since_line = 0;
      EXPECT_EQ(p.stream.frame_delta(), 0);
    }
  }
  const auto lines = cap.sink().messages("Stats");
  ASSERT_EQ(lines.size(), expected.size());
  ASSERT_GE(lines.size(), 4U);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto tab = lines[i].rfind('\t');
    EXPECT_EQ(lines[i].substr(tab + 1), std::to_string(expected[i])) << lines[i];
    total += expected[i];
  }
  EXPECT_LT(total, -4);  // frames were removed: about one per 2000
}

TEST(Stream, FrameDeltaStartsAgainWhenTheLineIsFilteredOut) {
  Player p;
  ASSERT_GT(play_until_interval(p, 1000, 2000), 0);
  log::ScopedCapture cap(log::Level::Info);
  std::int64_t second = p.now_for(p.next, 1000) / 1'000'000;
  bool saw_nonzero = false;
  for (int n = 0; n < 300; ++n) {
    const std::int64_t now = p.now_for(p.next, 1000);
    ASSERT_TRUE(p.request(now));
    if (p.stream.frame_delta() != 0) saw_nonzero = true;
    if (now / 1'000'000 != second) {
      second = now / 1'000'000;
      EXPECT_EQ(p.stream.frame_delta(), 0);
    }
  }
  EXPECT_TRUE(saw_nonzero);
  EXPECT_TRUE(cap.sink().messages("Stats").empty());
}

TEST(Stream, StatisticsLineDividesNegativeDelaysTowardZero) {
  Player p;
  p.delay_us = -1500;
  p.start();
  log::ScopedCapture cap(log::Level::Debug);
  ASSERT_TRUE(p.request_late(0));
  const auto lines = cap.sink().messages("Stats");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "Chunk: 0\t0\t0\t0\t1\t-1\t0");
}

// ------------------------------------------------------------- read_frames

TEST(Stream, ReadFramesContinuesInTheNextChunk) {
  Stream stream(kFormat, false);
  std::vector<std::uint8_t> buffer(480 * 8);
  EXPECT_EQ(stream.read_frames(buffer, 480), std::nullopt);  // no current chunk
  stream.add_chunk(make_chunk(kBase, 960));
  stream.add_chunk(make_chunk(kBase + 960, 960));
  // Hard sync on the first frame makes the first chunk current.
  ASSERT_TRUE(stream.fill_player_buffer(frame_time_us(kBase) + 1'000'000 - 10'000, 10'000, buffer, 480));
  ASSERT_EQ(frames_of(buffer), run(kBase, 480));
  ASSERT_TRUE(stream.read_frames(buffer, 240).has_value());  // frames 480..719
  // 240 frames left in the first chunk, 240 from the second.
  const auto t0 = stream.read_frames(buffer, 480);
  ASSERT_TRUE(t0.has_value());
  EXPECT_EQ(*t0, frame_time_us(kBase + 720));
  EXPECT_EQ(frames_of(buffer), run(kBase + 720, 480));
  EXPECT_EQ(stream.current()->sec, 100);
  EXPECT_EQ(stream.current()->usec, 20'000);
  EXPECT_EQ(stream.queued_chunks(), 0U);
  // Beyond the end: copies what there is, keeps the rest of the buffer.
  std::vector<std::uint8_t> big(2000 * 8, 0xAA);
  EXPECT_EQ(stream.read_frames(big, 2000), frame_time_us(kBase + 1200));
  const auto got = frames_of(std::vector<std::uint8_t>(big.begin(), big.begin() + 720 * 8));
  EXPECT_EQ(got, run(kBase + 1200, 720));
  EXPECT_EQ(big[720 * 8], 0xAA);
  // A chunk used up exactly stays current.
  EXPECT_NE(stream.current(), nullptr);
}

TEST(Stream, ReadFramesStopsWhereTheBufferEnds) {
  Stream stream(kFormat, false);
  stream.add_chunk(make_chunk(kBase, 960));
  std::vector<std::uint8_t> buffer(480 * 8);
  ASSERT_TRUE(stream.fill_player_buffer(frame_time_us(kBase) + 1'000'000 - 10'000, 10'000, buffer, 480));
  std::vector<std::uint8_t> small(100 * 8 + 5, 0xAA);
  EXPECT_TRUE(stream.read_frames(small, 480).has_value());
  EXPECT_EQ(frames_of(std::vector<std::uint8_t>(small.begin(), small.begin() + 800)), run(kBase + 480, 100));
  for (std::size_t i = 800; i < small.size(); ++i) EXPECT_EQ(small[i], 0xAA);
  EXPECT_EQ(stream.current()->read_pos, 580U * 8);
}

// ------------------------------------------------------------------ guards

TEST(Stream, ZeroFramesChangeNothing) {
  Player p;
  ASSERT_GT(play_until_interval(p, 1000, 2000), 0);
  const auto acc = p.stream.correction_accumulator();
  const auto pos = p.stream.current()->read_pos;
  std::vector<std::uint8_t> empty;
  EXPECT_FALSE(p.stream.fill_player_buffer_or_silence(p.now_for(p.next, 1000), p.delay_us, empty, 0));
  EXPECT_EQ(p.stream.correction_accumulator(), acc);
  EXPECT_EQ(p.stream.current()->read_pos, pos);
  EXPECT_EQ(p.stream.correct_after_frames(), 2000);
}

TEST(Stream, UnplayableFormatsAnswerSilenceAndFalse) {
  struct Case {
    SampleFormat stream_format;
    SampleFormat chunk_format;
    std::size_t zeroed;
  };
  const Case cases[] = {
      {{0, 32, 2}, {0, 32, 2}, 80},       // rate 0
      {{48000, 32, 0}, {48000, 32, 0}, 0},  // frame size 0: nothing to zero
      {{48000, 4, 2}, {48000, 4, 2}, 0},  // 4-bit samples: frame size 0
      {kFormat, {0, 32, 2}, 80},          // a chunk of rate 0
      {kFormat, {48000, 16, 2}, 80},      // a chunk of another frame size
  };
  for (const auto& c : cases) {
    Stream stream(c.stream_format, false);
    PcmChunk chunk;
    chunk.format = c.chunk_format;
    chunk.payload.assign(800, 1);
    stream.add_chunk(std::move(chunk));
    EXPECT_EQ(stream.queued_chunks(), 0U);
    std::vector<std::uint8_t> buffer(100, 0xAA);
    for (std::int64_t now : {0LL, 1'000'000LL, -1'000'000'000LL})
      EXPECT_FALSE(stream.fill_player_buffer_or_silence(now, 0, buffer, 10));
    for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], i < c.zeroed ? 0 : 0xAA) << i;
  }
}

TEST(Stream, TrailingPartialFrameIsCutWhenAdded) {
  Stream stream(kFormat, false);
  PcmChunk chunk = make_chunk(kBase, 10);
  chunk.payload.resize(chunk.payload.size() + 5, 0x77);
  chunk.read_pos = 13;  // inside the second frame: back to its start
  stream.add_chunk(std::move(chunk));
  std::vector<std::uint8_t> buffer(20 * 8, 0xAA);
  // Due now: 9 frames from the second one, then the queue is empty.
  ASSERT_TRUE(stream.fill_player_buffer(frame_time_us(kBase + 1) + 1'000'000 - 10'000, 10'000, buffer, 20));
  EXPECT_EQ(frames_of(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 72)), run(kBase + 1, 9));
  EXPECT_EQ(buffer[72], 0xAA);
  EXPECT_EQ(stream.current()->payload.size(), 80U);
  // Used up: the next request has no data, and does not stall or fault.
  EXPECT_FALSE(stream.fill_player_buffer(frame_time_us(kBase + 10) + 1'000'000 - 10'000, 10'000, buffer, 20));
  // Less than one frame: nothing to keep.
  PcmChunk crumb = make_chunk(kBase + 10, 1);
  crumb.payload.resize(7);
  stream.add_chunk(std::move(crumb));
  EXPECT_EQ(stream.queued_chunks(), 0U);
}

TEST(Stream, CopiesPlayOnTheirOwn) {
  DoubleBuffer original(20);
  for (int i = 0; i < 20; ++i) original.add(i);
  const DoubleBuffer copy = original;
  EXPECT_EQ(copy.median(), 10);
  Stream a(kFormat, false);
  a.add_chunk(make_chunk(kBase, 960));
  Stream b = a;
  std::vector<std::uint8_t> buffer(480 * 8);
  EXPECT_TRUE(b.fill_player_buffer(frame_time_us(kBase) + 1'000'000 - 10'000, 10'000, buffer, 480));
  EXPECT_EQ(frames_of(buffer), run(kBase, 480));
  EXPECT_EQ(a.current(), nullptr);
}

TEST(Stream, QueueIsBoundedByTheBufferPlusTenSeconds) {
  Stream stream(kFormat, false);
  stream.set_buffer_ms(500);
  for (int i = 0; i < 14; ++i) stream.add_chunk(make_chunk(kBase + i * 48000LL, 48000));
  // 14 s queued, at most 10.5 s allowed: the 4 oldest went.
  EXPECT_EQ(stream.queued_chunks(), 10U);
  std::vector<std::uint8_t> buffer(480 * 8);
  const std::int64_t first = kBase + 4 * 48000LL;
  ASSERT_TRUE(stream.fill_player_buffer(frame_time_us(first) + 500'000 - 10'000, 10'000, buffer, 480));
  EXPECT_EQ(frames_of(buffer), run(first, 480));
  // With a current chunk, the oldest queued one gives way, not the current.
  for (int i = 14; i < 16; ++i) stream.add_chunk(make_chunk(kBase + i * 48000LL, 48000));
  EXPECT_EQ(stream.queued_chunks(), 10U);
  ASSERT_TRUE(stream.read_frames(buffer, 480).has_value());
  EXPECT_EQ(frames_of(buffer), run(first + 480, 480));
  EXPECT_EQ(stream.current()->sec, 104);
  // A single long chunk always stays.
  Stream one(kFormat, false);
  one.set_buffer_ms(0);
  one.add_chunk(make_chunk(kBase, 48000 * 12));
  EXPECT_EQ(one.queued_chunks(), 1U);
  one.add_chunk(make_chunk(kBase + 48000 * 12, 960));
  EXPECT_EQ(one.queued_chunks(), 1U);
  EXPECT_EQ(one.read_frames(buffer, 1), std::nullopt);
}

TEST(Stream, QueueIsBoundedInBytesWhateverTheDurations) {
  // A buffer of weeks, or a rate at which 8 MiB of audio lasts 262 µs:
  // the duration bound never acts, the byte bound does.
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint64_t buffer_ms;
  };
  const Case cases[] = {
      {"huge buffer", kRate, 2'147'483'647},
      {"huge rate", 4'000'000'000U, 1000},
  };
  constexpr std::uint32_t kFrames = 1U << 20;  // 8 MiB of 8-byte frames
  static_assert(Stream::kQueueMaxBytes == 8U * (std::size_t{8} << 20));
  for (const auto& c : cases) {
    const SampleFormat format{c.rate, 32, 2};
    Stream stream(format, false);
    stream.set_buffer_ms(c.buffer_ms);
    for (int i = 0; i < 12; ++i) {
      stream.add_chunk(make_chunk(kBase + std::int64_t{i} * kFrames, kFrames, format));
      EXPECT_EQ(stream.queued_chunks(), static_cast<std::size_t>(std::min(i + 1, 8))) << c.name << " " << i;
    }
    // The four oldest gave way: hard sync on the fifth chunk's first frame
    // plays it.
    const std::int64_t first = kBase + 4 * std::int64_t{kFrames};
    std::vector<std::uint8_t> buffer(480 * 8);
    const std::int64_t start_us = frame_time_us(first);
    const std::int64_t now = start_us + static_cast<std::int64_t>(c.buffer_ms) * 1000 - 10'000;
    ASSERT_TRUE(stream.fill_player_buffer(now, 10'000, buffer, 480)) << c.name;
    EXPECT_EQ(frames_of(buffer).front(), first) << c.name;
  }
}

TEST(Stream, FloodOfOneFrameChunksIsBoundedAndCostsTheSamePerChunk) {
  // A server sending one-frame chunks: each counts as kMinChunkCharge bytes,
  // so the byte bound holds the queue at 64 MiB / 256 chunks, and every add
  // costs the same however long the queue is: with an add that re-sums the
  // queue the million chunks below take hours, and the run gives up after
  // a minute.
  const SampleFormat format{kRate, 16, 2};  // 4-byte frames
  Stream stream(format, false);
  constexpr std::size_t kMaxQueued = Stream::kQueueMaxBytes / Stream::kMinChunkCharge;
  static_assert(kMaxQueued == 262'144);
  constexpr std::int64_t kOffered = 1'000'000;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_s = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  for (std::int64_t i = 0; i < kOffered; ++i) {
    stream.add_chunk(make_chunk(kBase + i, 1, format));
    if (i % 10'000 == 0) {
      ASSERT_LT(elapsed_s(), 60.0) << "after " << i << " adds";
    }
    if (i == 9 || i == 999 || i == 99'999) {
      EXPECT_EQ(stream.queued_chunks(), static_cast<std::size_t>(i + 1));
      EXPECT_EQ(stream.queued_bytes(), static_cast<std::size_t>(i + 1) * Stream::kMinChunkCharge);
    }
  }
  EXPECT_EQ(stream.queued_chunks(), kMaxQueued);
  EXPECT_EQ(stream.queued_bytes(), Stream::kQueueMaxBytes);
  EXPECT_EQ(stream.queued_duration_us(), static_cast<std::int64_t>(kMaxQueued) * (1'000'000 / kRate));
  // The newest chunks stayed: hard sync on the oldest one left plays it.
  const std::int64_t first = kBase + kOffered - static_cast<std::int64_t>(kMaxQueued);
  std::vector<std::uint8_t> buffer(4 * 4, 0);
  ASSERT_TRUE(stream.fill_player_buffer(frame_time_us(first) + 1'000'000 - 10'000, 10'000, buffer, 4));
  std::int16_t sample = 0;
  std::memcpy(&sample, buffer.data(), 2);
  EXPECT_EQ(sample, static_cast<std::int16_t>(first));
}

TEST(Stream, QueuedTotalsStayTrueAcrossTheAudioPathsReleases) {
  // A program of adds (one to 2 s of audio), plays (on time, late by up to
  // 2 s so that hard sync releases chunks, long requests that cross chunks)
  // and buffer changes. The queued chunks are always the newest ones
  // accepted (drops and plays both take from the front), so their totals
  // can be recomputed from the list of accepted chunks.
  std::mt19937 random(11);
  Player p(960, 0);
  std::vector<std::int64_t> accepted_frames;
  std::int64_t next_frame = kBase;
  std::int64_t now = p.now_for(kBase, 0);
  int adds_with_drops = 0;
  for (int step = 0; step < 20'000; ++step) {
    const unsigned op = random() % 8;
    if (op < 4) {
      const std::uint32_t frames = op == 0 ? 1 + random() % 96'000 : 1 + random() % 2000;
      const std::size_t before = p.stream.queued_chunks();
      p.stream.add_chunk(make_chunk(next_frame, frames));
      if (p.stream.queued_chunks() <= before) ++adds_with_drops;
      next_frame += frames;
      accepted_frames.push_back(frames);
    } else if (op < 7) {
      const std::uint32_t frames = op == 6 ? 1 + random() % 8000 : 480;
      now += static_cast<std::int64_t>(frames) * 1'000'000 / kRate;
      if (random() % 50 == 0) now += random() % 2'000'000;
      p.request(now, frames);
    } else {
      p.stream.set_buffer_ms(random() % 3000);
    }
    const std::size_t queued = p.stream.queued_chunks();
    ASSERT_LE(queued, accepted_frames.size());
    std::uint64_t bytes = 0;
    std::int64_t duration = 0;
    for (std::size_t i = accepted_frames.size() - queued; i < accepted_frames.size(); ++i) {
      bytes += std::max<std::uint64_t>(static_cast<std::uint64_t>(accepted_frames[i]) * 8, Stream::kMinChunkCharge);
      duration += accepted_frames[i] * 1'000'000 / kRate;
    }
    ASSERT_EQ(p.stream.queued_bytes(), bytes) << "step " << step << " op " << op << " queued " << queued << " current " << (p.stream.current() ? p.stream.current()->payload.size() : 0);
    ASSERT_EQ(p.stream.queued_duration_us(), duration) << "step " << step;
  }
  EXPECT_GT(adds_with_drops, 100) << "the duration bound must have acted";
}

TEST(Stream, ManyChunksThroughTheRing) {
  // More chunks than the initial ring holds, added while playing.
  Player p(960, 0);
  for (int i = 0; i < 200; ++i) p.stream.add_chunk(make_chunk(kBase + i * 960LL, 960));
  p.start();
  for (int i = 200; i < 2000; ++i) {
    p.stream.add_chunk(make_chunk(kBase + i * 960LL, 960));
    ASSERT_TRUE(p.request_late(0));
    ASSERT_EQ(p.out, run(p.next - 480, 480));
    ASSERT_TRUE(p.request_late(0));
    ASSERT_EQ(p.out, run(p.next - 480, 480));
  }
}

TEST(Stream, ExtremeTimesNeitherOverflowNorFault) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t now, delay;
    std::uint64_t buffer_ms;
    std::int32_t sec;
  };
  const Case cases[] = {
      {max, max, 1000, 0},
      {min, min, 1000, 0},
      {max, min, 0, std::numeric_limits<std::int32_t>::min()},
      {min, 0, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int32_t>::max()},
      {0, 0, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int32_t>::min()},
      {-1'500'000, -20'000, 0, -2},
  };
  for (const auto& c : cases) {
    Stream stream(kFormat, false);
    stream.set_buffer_ms(c.buffer_ms);
    PcmChunk chunk = make_chunk(0, 960);
    chunk.sec = c.sec;
    chunk.usec = -999'999;
    stream.add_chunk(std::move(chunk));
    stream.add_chunk(make_chunk(960, 960));
    std::vector<std::uint8_t> buffer(480 * 8);
    for (int i = 0; i < 5; ++i) stream.fill_player_buffer_or_silence(c.now, c.delay, buffer, 480);
  }
}

// -------------------------------------------------------- dropped frames

// One request of a scripted playback: its server time and frame count.
struct ScriptedRequest {
  std::int64_t server_now_us;
  std::uint32_t frames;
};

// A device consuming at the stream's rate whose clock offset jumps between
// phases: a start 300 ms ahead of the first chunk, a steady lateness that
// makes the stream remove frames, then earliness that makes it repeat
// frames, jumps that fire the mini-window trigger both ways, a jump past
// 500 ms, and then on past the end of the queue. Requests of 1 and 4096
// frames among the usual 480.
std::vector<ScriptedRequest> scripted_playback() {
  std::vector<ScriptedRequest> out;
  const std::int64_t delay_us = 10'000;
  // The first playback moment: 300 ms before the first frame is heard.
  std::int64_t device_us = frame_time_us(kBase) + 1'000'000 - 300'000 - delay_us;
  std::uint64_t frames_played = 0;
  for (int i = 0; i < 1300; ++i) {
    std::int64_t offset_us = 0;
    if (i >= 60) offset_us = 1500;
    if (i >= 330) offset_us = -1500;
    if (i >= 620) offset_us = 60'000;
    if (i >= 660) offset_us = -300'000;
    if (i >= 720) offset_us = 800'000;
    std::uint32_t frames = 480;
    if (i % 37 == 5) frames = 4096;
    if (i % 53 == 7) frames = 1;
    const std::int64_t played_us = static_cast<std::int64_t>(frames_played * 1'000'000 / kRate);
    out.push_back({device_us + played_us + offset_us, frames});
    frames_played += frames;
  }
  return out;
}

// What one request left in a stream, and what it logged, as text.
std::string stream_state(const Stream& stream, bool answer, const std::vector<log::Record>& logged) {
  std::string s = fmt::format("answer={} hard_sync={} ", answer, stream.hard_sync());
  if (const PcmChunk* cur = stream.current()) {
    s += fmt::format("current={}.{}+{} ", cur->sec, cur->usec, cur->read_pos);
  } else {
    s += "current=none ";
  }
  s += fmt::format("queued={} accumulator={} interval={} frame_delta={} ", stream.queued_chunks(),
                   stream.correction_accumulator(), stream.correct_after_frames(), stream.frame_delta());
  s += fmt::format("windows={}/{} {}/{} {}/{} medians={} {}", stream.mini_buffer().len(), stream.mini_buffer().median(),
                   stream.short_buffer().len(), stream.short_buffer().median(), stream.long_buffer().len(),
                   stream.long_buffer().median(), stream.short_median(), stream.long_median());
  for (const log::Record& r : logged) s += " | " + r.message + " " + fields_text(r);
  return s;
}

// The scripted playback on a fresh stream, filling buffers or dropping the
// frames: one state text per request.
std::vector<std::string> play_script(bool drop, std::int32_t* min_delta = nullptr, std::int32_t* max_delta = nullptr,
                                     int* false_answers = nullptr) {
  Stream stream(kFormat, false);
  // Chunks of 250 ms, 10 s in all, so that requests cross chunk boundaries
  // and the large jumps release whole chunks.
  for (int i = 0; i < 40; ++i) stream.add_chunk(make_chunk(kBase + std::int64_t{i} * 12000, 12000));
  log::ScopedCapture cap(log::Level::Debug);
  std::vector<std::string> states;
  std::vector<std::uint8_t> buffer;
  for (const ScriptedRequest& r : scripted_playback()) {
    const std::size_t before = cap.sink().size();
    bool answer = false;
    if (drop) {
      answer = stream.drop_player_frames(r.server_now_us, 10'000, r.frames);
    } else {
      buffer.assign(static_cast<std::size_t>(r.frames) * 8, 0);
      answer = stream.fill_player_buffer_or_silence(r.server_now_us, 10'000, buffer, r.frames);
    }
    const std::vector<log::Record> all = cap.sink().records();
    states.push_back(stream_state(stream, answer, std::vector<log::Record>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())));
    if (min_delta != nullptr) *min_delta = std::min(*min_delta, stream.frame_delta());
    if (max_delta != nullptr) *max_delta = std::max(*max_delta, stream.frame_delta());
    if (false_answers != nullptr && !answer) ++*false_answers;
  }
  return states;
}

TEST(Stream, DroppingFramesTakesTheSameFramesAndDecisionsAsFilling) {
  std::int32_t min_delta = 0;
  std::int32_t max_delta = 0;
  int false_answers = 0;
  const std::vector<std::string> filled = play_script(false, &min_delta, &max_delta, &false_answers);
  const std::vector<std::string> dropped = play_script(true);
  ASSERT_EQ(filled.size(), dropped.size());
  for (std::size_t i = 0; i < filled.size(); ++i) ASSERT_EQ(dropped[i], filled[i]) << "request " << i;

  // The script went through every kind of decision.
  std::string all;
  for (const auto& s : filled) all += s + "\n";
  EXPECT_LT(min_delta, 0) << "no frame was repeated";
  EXPECT_GT(max_delta, 0) << "no frame was removed";
  EXPECT_GT(false_answers, 0);
  EXPECT_NE(all.find("Hard sync: mini buffer full"), std::string::npos);
  EXPECT_NE(all.find("Hard sync: |age| > 500ms"), std::string::npos);
  EXPECT_NE(all.find("current=none"), std::string::npos) << "the queue never ran out";
}

TEST(Stream, DroppingFramesWritesNothingAndNeedsNoBuffer) {
  // A frame far larger than any buffer would be reasonable for: 65535
  // channels of 16 bits.
  const SampleFormat wide{kRate, 16, 65535};
  Stream stream(wide, false);
  PcmChunk chunk;
  chunk.format = wide;
  chunk.payload.assign(static_cast<std::size_t>(wide.frame_size()) * 8, 0x11);
  const std::int64_t start = frame_time_us(kBase);
  chunk.sec = static_cast<std::int32_t>(start / 1'000'000);
  chunk.usec = static_cast<std::int32_t>(start % 1'000'000);
  stream.add_chunk(std::move(chunk));
  // Due at the playback moment: the hard sync starts on it, 3 frames a request.
  const std::int64_t now = start + 1'000'000 - 10'000;
  EXPECT_TRUE(stream.drop_player_frames(now, 10'000, 3));
  EXPECT_FALSE(stream.hard_sync());
  EXPECT_EQ(stream.current()->read_pos, 3U * wide.frame_size());
  EXPECT_TRUE(stream.drop_player_frames(now + 62, 10'000, 3));
  EXPECT_EQ(stream.current()->read_pos, 6U * wide.frame_size());
  // Two frames are left: taken, and then the queue is empty.
  EXPECT_TRUE(stream.drop_player_frames(now + 125, 10'000, 3));
  EXPECT_FALSE(stream.drop_player_frames(now + 187, 10'000, 3));
  // Zero frames and unusable formats answer false as the fill does.
  EXPECT_FALSE(stream.drop_player_frames(now, 10'000, 0));
  Stream no_rate({0, 16, 2}, false);
  EXPECT_FALSE(no_rate.drop_player_frames(now, 10'000, 480));
}

}  // namespace
}  // namespace morvane::client
