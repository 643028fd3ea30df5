// Custom messages: a wire type of 9 or above is read as MessageType Custom
// carrying it, and the whole body is the feature's payload (no length
// prefix, nothing after it). This file fixes the kinds this system defines,
// their payload rules and the control command the client sends.
#pragma once

#include "morvane/protocol/protocol_error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::protocol {

inline constexpr std::uint16_t CUSTOM_EQ_CONFIG = 10;        // server -> client: EqConfig JSON, main equaliser
inline constexpr std::uint16_t CUSTOM_SPEAKER_EQ = 11;       // server -> client: EqConfig JSON, speaker correction
inline constexpr std::uint16_t CUSTOM_FADE_OUT = 12;         // server -> client: fade-out ms, u16 little-endian
inline constexpr std::uint16_t CUSTOM_CONTROL_COMMAND = 13;  // client -> server: ControlCommand JSON
inline constexpr std::uint16_t CUSTOM_TRACK_METADATA = 14;   // server -> client: TrackMetadata JSON
inline constexpr std::uint16_t CUSTOM_COVER_ART = 15;        // server -> client: JPEG or PNG file bytes

// Fade-out length when a CUSTOM_FADE_OUT payload has fewer than two bytes.
inline constexpr std::uint16_t DEFAULT_FADE_OUT_MS = 300;

// The fade-out length of a CUSTOM_FADE_OUT payload: bytes 0 and 1 as u16
// little-endian (later bytes ignored), DEFAULT_FADE_OUT_MS when shorter.
std::uint16_t fade_out_ms(std::span<const std::uint8_t> payload) noexcept;

// The file type of a CUSTOM_COVER_ART payload: "jpg" when it starts with
// 0xFF 0xD8, "png" in every other case.
std::string_view cover_art_extension(std::span<const std::uint8_t> payload) noexcept;

// The repeat setting; JSON texts "off", "track", "playlist".
enum class RepeatMode : std::uint8_t { Off = 0, Track = 1, Playlist = 2 };

std::string_view repeat_mode_name(RepeatMode mode) noexcept;
// The string form: exactly "off", "track" or "playlist".
std::optional<RepeatMode> repeat_mode_from_str(std::string_view text) noexcept;

// A transport or playlist request to the server; `kind` names the variant
// (the "cmd" text) and only that variant's fields are written.
struct ControlCommand {
  enum class Kind : std::uint8_t {
    Play,
    Pause,
    Stop,
    Next,
    Previous,
    Seek,      // position_ms, offset_ms
    Shuffle,   // enabled
    Repeat,    // mode
    Playlist,  // index, track
    PlaylistNext,
    PlaylistPrevious,
  };

  Kind kind = Kind::Play;
  std::optional<std::int64_t> position_ms;  // Seek: absolute position, ms (null when absent)
  std::optional<std::int64_t> offset_ms;    // Seek: relative offset, ms (null when absent)
  bool enabled = false;                     // Shuffle
  RepeatMode mode = RepeatMode::Off;        // Repeat
  std::uint64_t index = 0;                  // Playlist: playlist index
  std::uint64_t track = 0;                  // Playlist: track index

  static ControlCommand simple(Kind kind) {
    ControlCommand c;
    c.kind = kind;
    return c;
  }
  static ControlCommand seek(std::optional<std::int64_t> position_ms, std::optional<std::int64_t> offset_ms) {
    ControlCommand c = simple(Kind::Seek);
    c.position_ms = position_ms;
    c.offset_ms = offset_ms;
    return c;
  }
  static ControlCommand shuffle(bool enabled) {
    ControlCommand c = simple(Kind::Shuffle);
    c.enabled = enabled;
    return c;
  }
  static ControlCommand repeat(RepeatMode mode) {
    ControlCommand c = simple(Kind::Repeat);
    c.mode = mode;
    return c;
  }
  static ControlCommand playlist(std::uint64_t index, std::uint64_t track) {
    ControlCommand c = simple(Kind::Playlist);
    c.index = index;
    c.track = track;
    return c;
  }

  // The "cmd" text: "play", "pause", ..., "playlist_previous".
  [[nodiscard]] std::string_view name() const noexcept;

  // Appends the compact JSON text, e.g. {"cmd":"seek","position_ms":null,"offset_ms":-5000}.
  // Writing into memory does not fail; the result type is kept so that a
  // caller handles a writer error by dropping the command.
  ProtocolResult<void> serialize(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

// Appends the member "mode":"<text>" (without a separating comma).
void serialize_repeat_mode_field(std::string& out, RepeatMode mode);

}  // namespace morvane::protocol
