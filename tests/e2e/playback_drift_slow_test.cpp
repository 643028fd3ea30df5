// Impulses on time with the device's clock running slow by 200 ppm for 60 s: no
// hard sync after the first, and every impulse of the last 30 s within
// 600 us (the soft sync settles at about 2 us per ppm plus jitter).
// The +200 and -200 ppm cases are separate programs so that they run in
// parallel; each streams 60 s in real time.
#include "playback_sync.hpp"

namespace morvane::e2e {
namespace {

TEST(PlaybackDrift, DeviceSlowBy200Ppm) {
  test::run_in_child("drift", [] {
    SyncOptions options;
    options.ppm = -200.0;
    options.streaming = 60000ms;
    const SyncResult r = run_sync(options);
    print_errors(r, 30.0);
    EXPECT_EQ(r.hard_syncs, 0U);
    EXPECT_LT(std::llabs(r.offset_error_us), 500);
    std::size_t checked = 0;
    for (const auto& i : r.impulses) {
      if (i.sent_at_s < 30.0) continue;
      EXPECT_LE(std::fabs(i.error_us), 600.0) << "impulse " << i.number << " at " << i.sent_at_s << " s";
      ++checked;
    }
    EXPECT_GE(checked, 280U);  // of 300; the soft sync may drop an impulse frame
  }, 120);
}

}  // namespace
}  // namespace morvane::e2e
