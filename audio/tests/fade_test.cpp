// Fades: the state machine through fade-out, silence hold and fade-in, the
// ramp gains, the silence threshold, and restarts.
#include "morvane/audio/fade.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using morvane::audio::apply_fade;
using morvane::audio::arm_fade_out;
using morvane::audio::FadeState;

// Plain copy of the four atomic fields of a FadeState, so one EXPECT_EQ can compare the whole
// state; the defaulted == compares them member by member.
struct Snapshot {
  std::uint32_t total;
  std::uint32_t remaining;
  bool fading_out;
  bool hold_silence;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Each field is read with its own load, so the four values come from separate reads and not from
// one atomic snapshot.
Snapshot snapshot(const FadeState& f) {
  return {f.total_frames.load(), f.remaining_frames.load(), f.fading_out.load(), f.hold_silence.load()};
}

// Lets gtest print both sides of a failed Snapshot comparison field by field instead of as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  return os << "{total " << s.total << ", remaining " << s.remaining << ", fading_out " << s.fading_out
            << ", hold " << s.hold_silence << "}";
}

// One step of a scenario: an optional fade-out to arm first, then one buffer
// of `frames` stereo frames at a constant level through apply_fade.
struct Step {
  const char* what;
  int arm = -1;              // frames to arm before the buffer; -1: none
  std::size_t frames = 6;    // stereo frames in the buffer
  float level = 1.0F;        // every input sample
  // The loop multiplies each gain by level, so with level 0 every listed gain expects 0.
  std::vector<float> gains;  // expected output / level per frame
  Snapshot after;
};

// All steps share one FadeState, so each step starts from the previous step's `after` state and
// the order of the table is part of the test. For example, the fade-out of 4 frames on 6 gives
// rem/total = 4/4, 3/4, 2/4, 1/4, then 0. When audio of 0.01 returns, the fade-in gain is 1 -
// rem/total: 0, 0.25, 0.5, leaving remaining 1.
TEST(Fade, StateMachineThroughFadeOutHoldAndFadeIn) {
  const std::vector<Step> steps = {
      {"idle: unchanged", -1, 3, 1.0F, {1, 1, 1}, {0, 0, false, false}},
      {"fade-out of 4 frames on 6", 4, 6, 1.0F, {1.0F, 0.75F, 0.5F, 0.25F, 0.0F, 0.0F}, {4, 0, true, false}},
      {"faded out: zeros, sets the hold", -1, 3, 1.0F, {0, 0, 0}, {4, 0, true, true}},
      {"holding: silence stays zero", -1, 3, 0.000001F, {0, 0, 0}, {4, 0, true, true}},
      {"holding: negative silence stays zero", -1, 2, -0.000001F, {0, 0}, {4, 0, true, true}},
      {"audio returns: fade-in from this frame", -1, 3, 0.01F, {0.0F, 0.25F, 0.5F}, {4, 1, false, false}},
      {"fade-in ends in this buffer", -1, 3, 1.0F, {0.75F, 1.0F, 1.0F}, {4, 0, false, false}},
      {"finishing: unchanged, fade over", -1, 3, 1.0F, {1, 1, 1}, {0, 0, false, false}},
      {"idle again", -1, 2, 0.5F, {1, 1}, {0, 0, false, false}},
      {"a fade-out of 0 frames does nothing", 0, 2, 0.5F, {1, 1}, {0, 0, true, false}},
      {"and the output is not held", -1, 2, 0.0F, {1, 1}, {0, 0, true, false}},
      {"fade-out of 2 frames", 2, 2, 1.0F, {1.0F, 0.5F}, {2, 0, true, false}},
      {"faded out", -1, 1, 1.0F, {0}, {2, 0, true, true}},
      {"fade-out armed while holding restarts", 4, 2, 1.0F, {1.0F, 0.75F}, {4, 2, true, false}},
      {"fade-out armed during the down-ramp restarts at full gain", 8, 2, 1.0F, {1.0F, 0.875F},
       {8, 6, true, false}},
  };
  FadeState fade;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.arm >= 0) arm_fade_out(fade, static_cast<std::uint32_t>(step.arm));
    std::vector<float> buffer(step.frames * 2, step.level);
    apply_fade(fade, buffer.data(), buffer.size(), 2);
    // Guards the gains index below against a step whose table is shorter than its buffer.
    ASSERT_EQ(step.gains.size(), step.frames);
    for (std::size_t f = 0; f < step.frames; ++f) {
      const float expected = step.level * step.gains[f];
      // The comparison is exact, so every expected gain is a power-of-two fraction that float
      // represents exactly.
      EXPECT_EQ(buffer[2 * f], expected) << "frame " << f;
      EXPECT_EQ(buffer[2 * f + 1], expected) << "frame " << f;
    }
    EXPECT_EQ(snapshot(fade), step.after);
  }
}

// Checks one long ramp both ways. Frame f gets (480 - f)/480 while f < 480 and 0 after, and the
// fade-in later gets the complement on the same frame numbers.
TEST(Fade, RampGainsAreRemOverTotalAndItsComplement) {
  constexpr std::uint32_t kTotal = 480;
  FadeState fade;
  arm_fade_out(fade, kTotal);
  std::vector<float> out(2 * 500, 1.0F);
  apply_fade(fade, out.data(), out.size(), 2);
  for (std::uint32_t f = 0; f < 500; ++f) {
    // For f = 0 the gain is 1, for f = 479 it is 1/480, and for f >= 480 it is 0.
    const float rem = static_cast<float>(f < kTotal ? kTotal - f : 0U);
    ASSERT_EQ(out[2 * f], rem / static_cast<float>(kTotal)) << f;
  }
  // Hold, then audio returns: the fade-in has the fade-out's length.
  std::vector<float> silent(2 * 10, 0.0F);
  // The first all-zero buffer after reaching zero gain is what sets the hold.
  apply_fade(fade, silent.data(), silent.size(), 2);
  EXPECT_TRUE(fade.hold_silence.load());
  std::vector<float> in(2 * 500, 1.0F);
  apply_fade(fade, in.data(), in.size(), 2);
  for (std::uint32_t f = 0; f < 500; ++f) {
    const float rem = static_cast<float>(f < kTotal ? kTotal - f : 0U);
    ASSERT_EQ(in[2 * f], 1.0F - rem / static_cast<float>(kTotal)) << f;
  }
  // The last ramp frame stays just below full gain, and only the frames after it reach 1.
  EXPECT_EQ(in[2 * (kTotal - 1)], 1.0F - 1.0F / static_cast<float>(kTotal));
}

// Each case starts from a fresh state forced to a finished fade-out of 4 frames with the hold set.
// The case then shows whether the buffer is taken as silence, which keeps the hold and zeroes the
// output, or as audio, which starts the fade-in.
TEST(Fade, SilenceThresholdAndNaN) {
  struct Case {
    const char* what;
    std::vector<float> buffer;
    bool ends_hold;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"all zero", {0.0F, 0.0F, 0.0F, 0.0F}, false},
      {"at the threshold", {0.000001F, -0.000001F, 0.0F, 0.0F}, false},
      {"NaN counts as silent", {nan, nan, 0.0F, 0.0F}, false},
      {"just above the threshold", {0.0F, 0.0F, 0.0F, 0.0000011F}, true},
      {"one sample of 0.01", {0.0F, 0.01F, 0.0F, 0.0F}, true},
      {"a loud negative sample", {0.0F, 0.0F, -0.5F, 0.0F}, true},
      {"infinity is audio", {0.0F, 0.0F, std::numeric_limits<float>::infinity(), 0.0F}, true},
      {"a trailing partial frame counts", {0.0F, 0.0F, 0.0F, 0.0F, 0.3F}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FadeState fade;
    // The atomics are assigned directly to reach the hold without running a fade first.
    fade.total_frames = 4;
    fade.remaining_frames = 0;
    fade.fading_out = true;
    fade.hold_silence = true;
    std::vector<float> buffer = c.buffer;
    apply_fade(fade, buffer.data(), buffer.size(), 2);
    EXPECT_EQ(fade.hold_silence.load(), !c.ends_hold);
    if (!c.ends_hold) {
      for (const float s : buffer) EXPECT_EQ(s, 0.0F);  // NaN replaced as well
      EXPECT_EQ(snapshot(fade), (Snapshot{4, 0, true, true}));
    } else {
      // The fade-in starts at the first frame: gain 0, then 0.25, ...
      EXPECT_EQ(buffer[0], 0.0F);
      EXPECT_EQ(buffer[1], 0.0F);
      // With total 4 the fade-in starting at frame 0 gives gain 0, then 0.25 at frame 1, so
      // samples 2 and 3 are scaled by 0.25 and two whole frames leave remaining 2.
      EXPECT_EQ(buffer[2], c.buffer[2] * 0.25F);
      EXPECT_EQ(buffer[3], c.buffer[3] * 0.25F);
      // Only the five-sample case has a trailing sample that belongs to no whole frame.
      if (buffer.size() == 5) {
        EXPECT_EQ(buffer[4], c.buffer[4]);  // partial frame not scaled
      }
      EXPECT_FALSE(fade.fading_out.load());
      EXPECT_EQ(fade.remaining_frames.load(), 2U);
    }
  }
}

TEST(Fade, ShortBufferAndPartialFrame) {
  FadeState fade;
  arm_fade_out(fade, 4);
  float one = 1.0F;
  // One sample with 2 channels makes zero whole frames, so neither the sample nor the state
  // changes.
  apply_fade(fade, &one, 1, 2);  // shorter than a frame
  EXPECT_EQ(one, 1.0F);
  EXPECT_EQ(snapshot(fade), (Snapshot{4, 4, true, false}));

  std::vector<float> buffer(5, 1.0F);  // two frames and one sample
  apply_fade(fade, buffer.data(), buffer.size(), 2);
  // Two whole frames take gains 4/4 and 3/4, and the fifth sample keeps 1; remaining drops from 4
  // to 2.
  EXPECT_EQ(buffer, (std::vector<float>{1.0F, 1.0F, 0.75F, 0.75F, 1.0F}));
  EXPECT_EQ(fade.remaining_frames.load(), 2U);
}

// The fade-in is left at gain 0.25 with 2 frames to go; the new arming starts its ramp at 1, not
// at the current gain.
TEST(Fade, FadeOutDuringFadeInRestartsFromFullGain) {
  FadeState fade;
  arm_fade_out(fade, 4);
  std::vector<float> buffer(2 * 5, 1.0F);
  apply_fade(fade, buffer.data(), buffer.size(), 2);  // down to 0
  apply_fade(fade, buffer.data(), buffer.size(), 2);  // hold
  std::vector<float> loud(2 * 2, 1.0F);
  apply_fade(fade, loud.data(), loud.size(), 2);  // fade-in: 0, 0.25
  ASSERT_FALSE(fade.fading_out.load());
  ASSERT_EQ(fade.remaining_frames.load(), 2U);
  arm_fade_out(fade, 4);
  std::vector<float> again(2 * 2, 1.0F);
  apply_fade(fade, again.data(), again.size(), 2);
  EXPECT_EQ(again, (std::vector<float>{1.0F, 1.0F, 0.75F, 0.75F}));
}

TEST(Fade, ALengthBeyondTheLongestRampIsCut) {
  FadeState fade;
  // 0xFFFFFFFF is clamped to kMaxFadeFrames; two frames later remaining is that maximum minus 2,
  // and the first gain is still 1.
  arm_fade_out(fade, 0xFFFF'FFFFU);
  std::vector<float> buffer(2 * 2, 1.0F);
  apply_fade(fade, buffer.data(), buffer.size(), 2);
  EXPECT_EQ(snapshot(fade), (Snapshot{morvane::audio::kMaxFadeFrames, morvane::audio::kMaxFadeFrames - 2, true, false}));
  EXPECT_EQ(buffer[0], 1.0F);
}

TEST(Fade, FramesForALength) {
  using morvane::audio::fade_frames;
  // The result is the first argument times the second over 1000, truncated: 300 * 48000 / 1000 =
  // 14400, and 7 * 44100 / 1000 = 308.7, which gives 308.
  EXPECT_EQ(fade_frames(1000, 48000), 48000U);
  EXPECT_EQ(fade_frames(1000, 44100), 44100U);
  EXPECT_EQ(fade_frames(300, 48000), 14400U);
  // A zero in either argument gives 0 frames.
  EXPECT_EQ(fade_frames(0, 48000), 0U);
  EXPECT_EQ(fade_frames(1000, 0), 0U);
  EXPECT_EQ(fade_frames(7, 44100), 308U);  // 308.7 truncated
  // 65535 * 4294967295 / 1000 does not fit in 32 bits: its low 32 bits.
  const std::uint64_t full = 65535ULL * 4294967295ULL / 1000ULL;
  EXPECT_EQ(fade_frames(65535, 4294967295U), static_cast<std::uint32_t>(full));
}

}  // namespace
