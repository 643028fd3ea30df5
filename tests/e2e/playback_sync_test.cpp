// Impulses heard on time with the device at 0 ppm: within one and a half
// frames of their intended instant. Two whole-frame steps make the error,
// both taken once, at the callback that ends the hard sync, so it is
// constant for a run:
//   - the stream starts the chunk after trunc(x) frames of silence, where x
//     is the exact (fractional) number of frames to its start: the impulse
//     is heard up to one frame early (by the fraction of x);
//   - the playback instant the output reports rests on the device's delay
//     in whole frames: half a frame either way of the instant the device's
//     record shows. The callbacks wake at a steady phase of the device's
//     frame clock, so within a run this part is nearly constant too.
// Together they span (-1.5, +0.5) frames; at 48 kHz runs measured -13 to
// -27 us, the first part -12 to -19 us of it and the second -10 to +5 us.
// One frame would need the delay to a fraction of a frame, which a device
// that counts whole frames does not give. The same holds on a float device
// and on a 16-bit one: the output converts samples, never instants.
#include "playback_sync.hpp"

namespace morvane::e2e {
namespace {

class PlaybackSync : public ::testing::TestWithParam<std::string> {};

TEST_P(PlaybackSync, ImpulsesOnTimeAtZeroPpm) {
  test::run_in_child("sync at 0 ppm", [format = GetParam()] {
    SyncOptions options;
    options.streaming = 8000ms;
    options.device_format = format;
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

INSTANTIATE_TEST_SUITE_P(OnDevice, PlaybackSync, ::testing::Values("FLOAT_LE", "S16_LE"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace morvane::e2e
