// Enum descriptions shared by the record tables.
#pragma once

#include "json_reader.hpp"

namespace morvane::protocol::json {

// Each name list is indexed by its enum's numeric value and must keep that order; the third
// EnumDesc text lists the accepted names, in backticks, for error messages.
inline constexpr std::string_view kRepeatModeNames[] = {"off", "track", "playlist"};
inline constexpr EnumDesc kRepeatModeDesc{"enum RepeatMode", kRepeatModeNames, "one of `off`, `track`, `playlist`"};

inline constexpr std::string_view kEqBandTypeNames[] = {"low_shelf", "high_shelf", "peaking", "low_pass", "high_pass"};
inline constexpr EnumDesc kEqBandTypeDesc{"enum EqBandType", kEqBandTypeNames,
                                          "one of `low_shelf`, `high_shelf`, `peaking`, `low_pass`, `high_pass`"};

}  // namespace morvane::protocol::json
