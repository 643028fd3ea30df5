// Impulses on time with the device's clock running slow by 200 ppm for 60 s
// (check_drift). The +200 and -200 ppm cases are separate programs so
// that they run in parallel; each streams 60 s in real time.
#include "playback_sync.hpp"

namespace morvane::e2e {
namespace {

TEST(PlaybackDrift, DeviceSlowBy200Ppm) { check_drift(-200.0); }

}  // namespace
}  // namespace morvane::e2e
