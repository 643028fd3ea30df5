// Custom-message payload rules and the control command writer.
#include "morvane/protocol/custom.hpp"

#include "json_writer.hpp"

#include <array>

namespace morvane::protocol {

// Reads the first two payload bytes as a little-endian count; fewer than two bytes gives
// DEFAULT_FADE_OUT_MS and extra bytes are ignored, so {0xF4, 0x01, 0x07} gives 0x01F4 = 500.
std::uint16_t fade_out_ms(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < 2) return DEFAULT_FADE_OUT_MS;
  return static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
}

std::string_view cover_art_extension(std::span<const std::uint8_t> payload) noexcept {
  // Only the JPEG start-of-image marker is checked; everything else is
  // taken for PNG.
  if (payload.size() >= 2 && payload[0] == 0xFF && payload[1] == 0xD8) return "jpg";
  return "png";
}

namespace {
// Both tables are indexed by the enum's numeric value: repeat_mode_name and ControlCommand::name
// look names up by it and repeat_mode_from_str casts the found index back, so the order must
// follow the enums.
constexpr std::array<std::string_view, 3> kRepeatNames = {"off", "track", "playlist"};
constexpr std::array<std::string_view, 11> kCommandNames = {
    "play", "pause", "stop", "next", "previous", "seek", "shuffle", "repeat", "playlist", "playlist_next",
    "playlist_previous"};
}  // namespace

std::string_view repeat_mode_name(RepeatMode mode) noexcept { return kRepeatNames[static_cast<std::size_t>(mode)]; }

// Exact, case-sensitive match against the three names; any other text, including the empty one,
// gives nullopt.
std::optional<RepeatMode> repeat_mode_from_str(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kRepeatNames.size(); ++i) {
    if (kRepeatNames[i] == text) return static_cast<RepeatMode>(i);
  }
  return std::nullopt;
}

std::string_view ControlCommand::name() const noexcept { return kCommandNames[static_cast<std::size_t>(kind)]; }

void serialize_repeat_mode_field(std::string& out, RepeatMode mode) {
  out += "\"mode\":";
  json::append_string(out, repeat_mode_name(mode));
}

// Every command writes "cmd" first; kinds without a case below write only that, e.g.
// {"cmd":"play"}. Nothing here can fail, and the text is appended after whatever `out` already
// holds.
ProtocolResult<void> ControlCommand::serialize(std::vector<std::uint8_t>& out) const {
  json::Writer w;
  w.begin_object();
  w.key("cmd");
  w.string(name());
  auto optional_i64 = [&](std::string_view key, const std::optional<std::int64_t>& v) {
    w.key(key);
    if (v) w.integer(*v);
    else w.null();  // seek writes both members, null when absent
  };
  switch (kind) {
    case Kind::Seek:
      optional_i64("position_ms", position_ms);
      optional_i64("offset_ms", offset_ms);
      break;
    case Kind::Shuffle:
      w.key("enabled");
      w.boolean(enabled);
      break;
    case Kind::Repeat:
      // The mode member goes straight into the raw text instead of through key(), so the comma
      // separating it from "cmd" is added by hand, giving {"cmd":"repeat","mode":"track"}.
      w.text().push_back(',');
      serialize_repeat_mode_field(w.text(), mode);
      break;
    case Kind::Playlist:
      w.key("index");
      w.unsigned_integer(index);
      w.key("track");
      w.unsigned_integer(track);
      break;
    default:
      break;
  }
  w.end_object();
  const std::string& text = w.text();
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

}  // namespace morvane::protocol
