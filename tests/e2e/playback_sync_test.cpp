// Impulses heard on time with the device at 0 ppm: within one and a half
// frames of their intended instant. The device reports its delay in whole
// frames (half a frame either way) and the stream's hard sync starts on a
// whole frame, truncated (up to one frame early); the error is constant
// for a run and measured between +3 and -23 us at 48 kHz.
#include "playback_sync.hpp"

namespace morvane::e2e {
namespace {

TEST(PlaybackSync, ImpulsesOnTimeAtZeroPpm) {
  test::run_in_child("sync at 0 ppm", [] {
    SyncOptions options;
    options.streaming = 8000ms;
    const SyncResult r = run_sync_unstarved(options);
    print_errors(r, 2.0);
    EXPECT_EQ(r.hard_syncs, 0U);
    EXPECT_LT(std::llabs(r.offset_error_us), 500);
    const double bound_us = 1.5 * 1e6 / kRate;
    std::size_t checked = 0;
    for (const auto& i : r.impulses) {
      if (i.sent_at_s < 2.0) continue;  // the first hard sync and the first steering
      EXPECT_LE(std::fabs(i.error_us), bound_us) << "impulse " << i.number << " at " << i.sent_at_s << " s";
      ++checked;
    }
    // 60 impulses from 2 s to 8 s; a frame dropped by the soft sync may take one.
    EXPECT_GE(checked, 55U);
  }, 60);
}

}  // namespace
}  // namespace morvane::e2e
