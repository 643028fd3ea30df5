// TrackMetadata: its field table for the common reader.
#include "morvane/protocol/track_metadata.hpp"

#include "enums.hpp"
#include "json_reader.hpp"

namespace morvane::protocol {

namespace {

using M = TrackMetadata;
// Declaration order matters: it is the element order of the array form and the index
// match_track_metadata_key returns. Each kind comes from the member's type; only `repeat` names an
// EnumDesc.
constexpr json::FieldDesc kFields[] = {
    json::field<&M::playback>("playback"),
    json::field<&M::source>("source"),
    json::field<&M::shuffle>("shuffle"),
    json::field<&M::repeat>("repeat", &json::kRepeatModeDesc),
    json::field<&M::title>("title"),
    json::field<&M::artist>("artist"),
    json::field<&M::album>("album"),
    json::field<&M::album_artist>("album_artist"),
    json::field<&M::genre>("genre"),
    json::field<&M::year>("year"),
    json::field<&M::track_number>("track_number"),
    json::field<&M::disc_number>("disc_number"),
    json::field<&M::duration_ms>("duration_ms"),
    json::field<&M::position_ms>("position_ms"),
    json::field<&M::seekable>("seekable"),
    json::field<&M::cover_url>("cover_url"),
    json::field<&M::bitrate_kbps>("bitrate_kbps"),
    json::field<&M::content_type>("content_type"),
    json::field<&M::track_index>("track_index"),
    json::field<&M::track_count>("track_count"),
    json::field<&M::playlist>("playlist"),
    json::field<&M::playlist_name>("playlist_name"),
    json::field<&M::playlist_total>("playlist_total"),
    json::field<&M::can_playlist_next>("can_playlist_next"),
    json::field<&M::can_playlist_prev>("can_playlist_prev"),
    json::field<&M::can_next>("can_next"),
    json::field<&M::can_prev>("can_prev"),
    json::field<&M::volume>("volume"),
    json::field<&M::muted>("muted"),
};
// Keeps the table and FIELD_COUNT in step when a field is added or removed.
static_assert(std::size(kFields) == TrackMetadata::FIELD_COUNT);
// The two texts appear in error messages; "29 elements" must match the table's length.
constexpr json::RecordDesc kDesc{"struct TrackMetadata", "struct TrackMetadata with 29 elements", kFields};

}  // namespace

std::expected<TrackMetadata, Error> TrackMetadata::deserialize(std::span<const std::uint8_t> payload) {
  // read_record needs a default-constructed object; on failure this one is dropped and only the
  // error returns.
  TrackMetadata record;
  // The bytes go to the reader as they are: invalid UTF-8 is an error here.
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // display() adds the line and column to the reader's message.
  if (auto error = json::read_record(text, kDesc, record)) return std::unexpected(Error(error->display()));
  return record;
}

// A linear, exact-case search; a name not in the table, e.g. "Title", gives FIELD_COUNT, which is
// 29.
std::size_t match_track_metadata_key(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (kFields[i].key == name) return i;
  }
  return TrackMetadata::FIELD_COUNT;
}

}  // namespace morvane::protocol
