// Equaliser configuration carried by the custom messages of kinds 10 (main
// equaliser) and 11 (speaker correction).
#pragma once

#include "morvane/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::protocol {

enum class EqBandType : std::uint8_t { LowShelf = 0, HighShelf = 1, Peaking = 2, LowPass = 3, HighPass = 4 };

// "low_shelf", "high_shelf", "peaking", "low_pass", "high_pass".
std::string_view eq_band_type_name(EqBandType type) noexcept;
// The string form: exactly one of the five names.
std::optional<EqBandType> band_type_from_str(std::string_view text) noexcept;

struct EqBand {
  float freq = 0.0F;  // centre or corner frequency, Hz
  float gain = 0.0F;  // dB (shelf and peaking types)
  float q = 0.0F;     // quality factor
  EqBandType type = EqBandType::Peaking;
  friend bool operator==(const EqBand&, const EqBand&) = default;
};

// The most bands one configuration may hold. Room correction and
// parametric equalisers in practice use a handful to a few dozen bands per
// channel (a third-octave graphic equaliser, the largest common layout, has
// 31); 128 leaves ample room above any of them while bounding what a server
// can make the output callback run: a bank holds at most this many bands
// per channel, and reading refuses a longer list at its 129th element,
// before storing it.
inline constexpr std::size_t kMaxEqBands = 128;

struct EqConfig {
  bool enabled = false;
  std::vector<EqBand> bands;  // in the order given, at most kMaxEqBands
  std::string preset;         // empty when absent or null

  // Parses a kind 10 or 11 payload; the error's message is the reader's
  // text followed by " at line {} column {}". A band list longer than
  // kMaxEqBands is refused with "invalid length 129, expected at most 128
  // bands", placed at the element that exceeds the cap.
  static std::expected<EqConfig, Error> deserialize(std::span<const std::uint8_t> payload);
  friend bool operator==(const EqConfig&, const EqConfig&) = default;
};

}  // namespace morvane::protocol
