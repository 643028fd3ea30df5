/*
 * Chooses the device configuration for a stream format. The stream's own channels and rate are
 * used when the device cannot be probed or when a probed range accepts them. Otherwise the device
 * default is used, but only if its rate equals the stream's, because no resampling happens here.
 */
#include "morvane/audio/output_config.hpp"

#include "morvane/log.hpp"

#include <fmt/format.h>

namespace morvane::audio {

namespace {
constexpr const char* kTarget = "morvane_client::player";
}  // namespace

Result<OutputConfig> choose_output_config(const Result<std::vector<ConfigRange>>& ranges,
                                          const std::function<Result<OutputConfig>()>& default_config,
                                          const protocol::SampleFormat& format) {
  const std::uint32_t rate = format.rate;
  const std::uint16_t channels = format.channels;
  if (!ranges) {
    MV_WARN(kTarget, "Cannot probe device, using stream format directly", log::kv("error", ranges.error().message()));
    return OutputConfig{channels, rate};
  }
  for (const ConfigRange& range : *ranges) {
    // Channels must match exactly, and the rate must fall inside the range, bounds included.
    if (range.channels == channels && range.min_rate <= rate && rate <= range.max_rate) {
      return OutputConfig{channels, rate};
    }
  }
  MV_WARN(kTarget, "Stream format not natively supported, using device default", log::kv("target_rate", rate),
          log::kv("target_channels", channels));
  Result<OutputConfig> fallback = default_config();
  if (!fallback) return std::unexpected(fallback.error());
  // Only the rate must agree. A channel count that differs is handled by the callback's channel
  // mapping.
  if (fallback->rate != rate) {
    return std::unexpected(Error(fmt::format(
        "Device default rate ({} Hz) differs from stream ({} Hz). Configure the server to match or enable the "
        "'resampler' feature.",
        fallback->rate, rate)));
  }
  return OutputConfig{fallback->channels, rate};
}

}  // namespace morvane::audio
