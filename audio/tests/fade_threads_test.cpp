// The fade armed by one thread while the audio thread applies it: no data
// race, every gain within [0, 1], and the fade always comes to its end.
#include "morvane/audio/fade.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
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

}  // namespace
