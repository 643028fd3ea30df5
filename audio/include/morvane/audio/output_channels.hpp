// The largest channel count the output layer opens a device with.
//
// Devices are probed up to this count and no ALSA device of interest has
// more; a stream with more channels cannot be played and is answered with
// silence. Whatever is sized by a stream's channel count (equaliser banks,
// per-channel scratch) stops at this bound, so a header announcing up to
// 65535 channels costs nothing beyond it.
#pragma once

#include <cstdint>

namespace morvane::audio {

inline constexpr std::uint16_t kMaxOutputChannels = 32;

}  // namespace morvane::audio
