// The fade armed by one thread while the audio thread applies it: no data
// race, every gain within [0, 1], the fade always comes to its end, and an
// arming made at any point of apply_fade is never lost.
#include "morvane/audio/fade.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using morvane::audio::apply_fade;
using morvane::audio::arm_fade_out;
using morvane::audio::FadeState;

TEST(FadeThreads, ArmingWhileTheAudioThreadApplies) {
  FadeState fade;
  std::atomic<bool> done{false};
  std::atomic<long> bad_samples{0};
  std::atomic<long> rounds{0};

  std::thread audio([&] {
    std::vector<float> buffer(2 * 64);
    std::size_t round = 0;
    while (!done.load(std::memory_order_acquire)) {
      // Alternate loud and silent buffers so that every state is visited.
      const float level = (round++ % 5 == 4) ? 0.0F : 1.0F;
      std::fill(buffer.begin(), buffer.end(), level);
      apply_fade(fade, buffer.data(), buffer.size(), 2);
      for (const float s : buffer) {
        if (!std::isfinite(s) || s < 0.0F || s > level) bad_samples.fetch_add(1, std::memory_order_relaxed);
      }
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::uint32_t length = 7;
  // At least 20000 armings and 2000 audio buffers overlapping them.
  for (long i = 0; i < 20000 || (rounds.load(std::memory_order_relaxed) < 2000 && i < 50'000'000); ++i) {
    arm_fade_out(fade, length % 3 == 0 ? 0U : length % 300);
    length = length * 1103515245U + 12345U;
    if (i % 64 == 0) std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_EQ(bad_samples.load(), 0);

  // Whatever state the race left, a last fade-out runs to its end: down,
  // hold, up on loud input, and idle again.
  arm_fade_out(fade, 100);
  std::vector<float> buffer(2 * 64);
  int buffers = 0;
  do {
    std::fill(buffer.begin(), buffer.end(), 1.0F);
    apply_fade(fade, buffer.data(), buffer.size(), 2);
    ASSERT_LT(++buffers, 100);
  } while (fade.total_frames.load() != 0 || fade.hold_silence.load());
  std::fill(buffer.begin(), buffer.end(), 1.0F);
  apply_fade(fade, buffer.data(), buffer.size(), 2);
  for (const float s : buffer) EXPECT_EQ(s, 1.0F);
}

// ---- An arming at every point of apply_fade ----

using morvane::audio::detail::FadeStep;
using morvane::audio::detail::kFadeStepCount;

constexpr std::size_t kChannels = 2;
constexpr std::size_t kFrames = 4;    // frames per buffer
constexpr std::uint32_t kLength = 8;  // the fade that runs before the arming

std::vector<float> run_buffer(FadeState& fade, float level) {
  std::vector<float> buffer(kFrames * kChannels, level);
  apply_fade(fade, buffer.data(), buffer.size(), kChannels);
  return buffer;
}

// The states a fade passes through, each reached by a fixed history; the
// buffer that follows is the one during which the arming happens.
struct Start {
  const char* name;
  std::function<void(FadeState&)> reach;
  float level;  // of the buffer during which the arming happens
};

void fade_down(FadeState& f) {
  arm_fade_out(f, kLength);
  run_buffer(f, 1.0F);
  run_buffer(f, 1.0F);  // remaining 0
}

std::vector<Start> starts() {
  return {
      // Armed, so the buffer takes the arming up (and a second arming meets it there).
      {"armed", [](FadeState& f) { arm_fade_out(f, kLength); }, 1.0F},
      {"armed while holding", [](FadeState& f) { fade_down(f); run_buffer(f, 1.0F); arm_fade_out(f, kLength); }, 1.0F},
      {"fading out", [](FadeState& f) { arm_fade_out(f, kLength); run_buffer(f, 1.0F); }, 1.0F},
      {"faded out", fade_down, 1.0F},
      {"holding, silence", [](FadeState& f) { fade_down(f); run_buffer(f, 1.0F); }, 0.0F},
      {"holding, audio returns", [](FadeState& f) { fade_down(f); run_buffer(f, 1.0F); }, 1.0F},
      {"fading in", [](FadeState& f) { fade_down(f); run_buffer(f, 1.0F); run_buffer(f, 1.0F); }, 1.0F},
      {"finishing",
       [](FadeState& f) {
         fade_down(f);
         run_buffer(f, 1.0F);
         run_buffer(f, 1.0F);
         run_buffer(f, 1.0F);  // the fade-in's remaining count is 0
       },
       1.0F},
  };
}

// Stops the audio thread at one step until the arming thread has armed.
struct Rendezvous {
  FadeStep stop_at;
  std::atomic<int> phase{0};  // 0 running, 1 stopped at the step, 2 go on
};

void stop_at_step(FadeStep step, void* context) {
  auto& r = *static_cast<Rendezvous*>(context);
  if (step != r.stop_at || r.phase.load() != 0) return;
  r.phase.store(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.phase.load() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// Whether `gains` holds the whole down-ramp of a fade-out of `length`
// frames from full gain: 1, (length-1)/length, ..., 1/length, then 0.
bool holds_full_ramp(const std::vector<float>& gains, std::uint32_t length) {
  for (std::size_t i = 0; i + length < gains.size(); ++i) {
    bool ramp = true;
    for (std::uint32_t k = 0; k < length && ramp; ++k) {
      const float expected = static_cast<float>(length - k) / static_cast<float>(length);
      ramp = gains[i + k] == expected;
    }
    if (ramp && gains[i + length] == 0.0F) return true;
  }
  return false;
}

TEST(FadeThreads, AnArmingAtAnyStepIsNeverLost) {
  int interleavings = 0;
  std::vector<int> stops_at_step(kFadeStepCount, 0);
  for (const Start& start : starts()) {
    for (int s = 0; s < kFadeStepCount; ++s) {
      // The same length as the running fade (the common case: the server
      // always asks for the same fade) and another one.
      for (const std::uint32_t length : {kLength, kLength + 4}) {
        const auto step = static_cast<FadeStep>(s);
        SCOPED_TRACE(std::string(start.name) + ", step " + std::to_string(s) + ", length " + std::to_string(length));
        FadeState fade;
        start.reach(fade);
        Rendezvous rendezvous{step};
        std::vector<float> during(kFrames * kChannels, start.level);
        std::atomic<bool> finished{false};
        std::thread audio([&] {
          morvane::audio::detail::apply_fade(fade, during.data(), during.size(), kChannels, &stop_at_step,
                                             &rendezvous);
          finished.store(true);
        });
        // Until the audio thread stops at the step, or runs through the
        // buffer because this state's path does not pass the step.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rendezvous.phase.load() == 0 && !finished.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        const bool stopped = rendezvous.phase.load() == 1;
        if (stopped) {
          arm_fade_out(fade, length);
          rendezvous.phase.store(2);
        }
        audio.join();
        if (!stopped) continue;  // this step is not on this state's path
        ++interleavings;
        ++stops_at_step[static_cast<std::size_t>(s)];

        // What follows on loud input: the armed fade-out, whole, from full
        // gain, then the hold.
        std::vector<float> gains;
        if (start.level != 0.0F) {
          for (std::size_t f = 0; f < kFrames; ++f) gains.push_back(during[f * kChannels] / start.level);
        }
        const auto settled = [&] {
          return fade.hold_silence.load() && (fade.total_frames.load() & morvane::audio::kFadeArmed) == 0;
        };
        for (int b = 0; b < 8 && !settled(); ++b) {
          const auto out = run_buffer(fade, 1.0F);
          for (std::size_t f = 0; f < kFrames; ++f) gains.push_back(out[f * kChannels]);
        }
        EXPECT_TRUE(fade.hold_silence.load());
        EXPECT_EQ(fade.total_frames.load(), length);
        // (During a silent buffer the ramp may begin unseen.)
        if (start.level != 0.0F) {
          EXPECT_TRUE(holds_full_ramp(gains, length));
        }
      }
    }
  }
  // Every step is on the path of some state, and each was interleaved
  // with an arming of both lengths.
  EXPECT_GE(interleavings, 2 * kFadeStepCount);
  for (int s = 0; s < kFadeStepCount; ++s) {
    EXPECT_GE(stops_at_step[static_cast<std::size_t>(s)], 2) << "step " << s << " was never reached";
  }
}

}  // namespace
