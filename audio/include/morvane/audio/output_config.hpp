// Which configuration an output for a stream format is opened with.
#pragma once

#include "morvane/audio/alsa_output.hpp"
#include "morvane/error.hpp"
#include "morvane/protocol/sample_format.hpp"

#include <functional>
#include <vector>

namespace morvane::audio {

// The configuration for a stream of `format` (rate R, channels C) on a
// device, as a pure choice over what the device reported:
//   - the ranges could not be read: WARN "Cannot probe device, using stream
//     format directly" {error}, and C channels at R Hz;
//   - else the first listed range with C channels and min ≤ R ≤ max,
//     whatever its sample type: C channels at R Hz;
//   - else WARN "Stream format not natively supported, using device
//     default" {target_rate, target_channels}, and the device's default
//     configuration, which must have rate R ("Device default rate ({} Hz)
//     differs from stream ({} Hz). ..."); its channel count at R Hz.
// `default_config` is asked only in the last case.
Result<OutputConfig> choose_output_config(const Result<std::vector<ConfigRange>>& ranges,
                                          const std::function<Result<OutputConfig>()>& default_config,
                                          const protocol::SampleFormat& format);

}  // namespace morvane::audio
