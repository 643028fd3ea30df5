// The values the player interface shows for an MprisState, and the pure
// decisions of its methods and property writes. No D-Bus here: the bus
// side turns these into messages, tests feed them tables.
#pragma once

#include "morvane/mpris/mpris_state.hpp"
#include "morvane/protocol/custom.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::mpris {

inline constexpr const char* TRACK_ID = "/org/morvane/track";
inline constexpr const char* IDENTITY = "Morvane Client";

// A text made acceptable as a D-Bus string: cut at the first NUL byte,
// invalid UTF-8 sequences and the Unicode noncharacters (U+FDD0..U+FDEF,
// U+xFFFE, U+xFFFF) replaced with U+FFFD. A message with any of those
// would be refused by the bus library, failing the whole reply.
std::string dbus_safe_text(std::string_view text);

// Whether the bytes are well-formed UTF-8 (noncharacters included).
bool is_valid_utf8(std::string_view text) noexcept;

// The Metadata map, as the values of its optional keys. Texts are already
// D-Bus safe; a text key is absent when its safe form is empty.
struct MetadataValue {
  std::optional<std::string> title;      // "xesam:title", when title is not empty
  std::optional<std::string> artist;     // "xesam:artist" (one-element array), when not empty
  std::optional<std::string> album;      // "xesam:album", when not empty
  std::optional<std::int64_t> length_us; // "mpris:length", when duration_ms x 1000 (wrapping) > 0
  std::optional<std::string> art_url;    // "mpris:artUrl": file_url of art_path
  friend bool operator==(const MetadataValue&, const MetadataValue&) = default;
};
MetadataValue metadata_value(const MprisState& state);

// The file URL of a local path: "file://" and the absolute path with every
// byte that may not stand in a URL path percent-encoded ("%XX", upper-case
// hex). What stays as it is: letters, digits, - . _ ~, the sub-delimiters
// ! $ & ' ( ) * + , ; =, and : @ and the separator /. Everything else,
// '%', '#', '?', space, controls and every byte from 0x80 up, is encoded,
// so a path of plain characters gives the same text as "file://" + path.
// A relative path is taken against `working_directory`.
std::string file_url(std::string_view path, std::string_view working_directory);

// The process's working directory, or nothing when it cannot be read.
std::optional<std::string> current_working_directory();

// ms x 1000 in 64 bits, wrapping on overflow (no undefined behaviour).
std::int64_t ms_to_us_wrapping(std::int64_t ms) noexcept;

// "Playlist", "Track" or "None".
const char* loop_status_text(protocol::RepeatMode mode) noexcept;
// "Playing" or "Stopped" (never "Paused").
const char* playback_status_text(bool playing) noexcept;
// 0.0 when muted, else volume / 100.0.
double volume_value(std::uint16_t volume, bool muted) noexcept;

// Every state-backed value of the player interface except Position, as
// D-Bus shows it; two snapshots differ exactly where a signal is due.
struct PlayerValues {
  bool can_go_next = false;
  bool can_go_previous = false;
  bool can_seek = false;
  const char* loop_status = nullptr;
  MetadataValue metadata;
  const char* playback_status = nullptr;
  bool shuffle = false;
  double volume = 0.0;
};
PlayerValues player_values(const MprisState& state);
// The properties whose values differ between two snapshots.
PlayerProperties changed_properties(const PlayerValues& before, const PlayerValues& after);

// The percent and mute flag that a written Volume value v means: v clamped
// to [0, 1] (a NaN gives 0), times 100 truncated; mute when it is 0.
struct VolumeWrite {
  std::uint16_t percent = 0;
  bool mute = false;
  friend bool operator==(const VolumeWrite&, const VolumeWrite&) = default;
};
VolumeWrite volume_write(double v) noexcept;

// Applies a volume write to the state (with the lock held): muting keeps
// volume at the level before muting (saved once, restored on every muting
// write); otherwise volume takes the percent.
void apply_volume_write(MprisState& state, VolumeWrite write) noexcept;

// The repeat mode a written LoopStatus means: "Playlist" and "Track"
// exactly, off for every other text.
protocol::RepeatMode loop_status_write(std::string_view text) noexcept;

// The control command of a Seek by `offset_us`: offset_ms = offset_us / 1000
// truncated toward zero, position_ms absent.
protocol::ControlCommand seek_command(std::int64_t offset_us) noexcept;

}  // namespace morvane::mpris
