// The record of the track that is playing, carried by custom messages of
// kind 14 (CUSTOM_TRACK_METADATA). The client only reads it.
#pragma once

#include "morvane/error.hpp"
#include "morvane/protocol/custom.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::protocol {

// 29 fields in declaration order (also the array form's order and the order
// of the missing-field search). Optional fields are empty when absent or null.
struct TrackMetadata {
  std::string playback;  // "playing" means the server is playing
  std::string source;
  bool shuffle = false;
  RepeatMode repeat = RepeatMode::Off;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> album_artist;
  std::optional<std::string> genre;
  std::optional<std::uint32_t> year;
  std::optional<std::uint32_t> track_number;
  std::optional<std::uint32_t> disc_number;
  std::int64_t duration_ms = 0;
  std::int64_t position_ms = 0;
  bool seekable = false;
  std::optional<std::string> cover_url;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> track_index;
  std::optional<std::uint64_t> track_count;
  std::optional<std::uint64_t> playlist;
  std::optional<std::string> playlist_name;
  std::optional<std::uint64_t> playlist_total;
  bool can_playlist_next = false;
  bool can_playlist_prev = false;
  bool can_next = false;
  bool can_prev = false;
  std::int32_t volume = 0;  // server volume, percent
  bool muted = false;

  static constexpr std::size_t FIELD_COUNT = 29;

  // Parses a kind 14 payload as it is (invalid UTF-8 in a string is an
  // error). The error's message is the reader's text followed by
  // " at line {} column {}".
  static std::expected<TrackMetadata, Error> deserialize(std::span<const std::uint8_t> payload);
  friend bool operator==(const TrackMetadata&, const TrackMetadata&) = default;
};

// The field number 0..28 of a member name; 29 for a name that is no field.
std::size_t match_track_metadata_key(std::string_view name) noexcept;

}  // namespace morvane::protocol
