#include "morvane/mpris/player_values.hpp"

#include <climits>
#include <cmath>

#include <unistd.h>

namespace morvane::mpris {

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or
// the length of the maximal ill-formed subpart (at least 1) and nothing.
std::size_t decode_one(std::string_view s, std::size_t i, std::optional<char32_t>& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  cp.reset();
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return k;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return k;
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return k;
}

}  // namespace

std::string dbus_safe_text(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<char32_t> cp;
    const std::size_t n = decode_one(text, i, cp);
    if (!cp || is_noncharacter(*cp)) {
      append_utf8(out, REPLACEMENT);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<char32_t> cp;
    i += decode_one(text, i, cp);
    if (!cp) return false;
  }
  return true;
}

std::int64_t ms_to_us_wrapping(std::int64_t ms) noexcept {
  // Unsigned arithmetic wraps by definition; the conversion back is modular.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(ms) * 1000U);
}

namespace {

// The bus-safe form of a text, or nothing when that form is empty: a text
// that begins with NUL is cut to nothing and, like an empty one, gets no key.
std::optional<std::string> non_empty_safe_text(std::string_view text) {
  std::string safe = dbus_safe_text(text);
  if (safe.empty()) return std::nullopt;
  return safe;
}

}  // namespace

MetadataValue metadata_value(const MprisState& state) {
  MetadataValue m;
  m.title = non_empty_safe_text(state.title);
  m.artist = non_empty_safe_text(state.artist);
  m.album = non_empty_safe_text(state.album);
  const std::int64_t length_us = ms_to_us_wrapping(state.duration_ms);
  if (length_us > 0) m.length_us = length_us;
  // The cover file was written relative to the working directory when the
  // temporary directory is relative (or empty); the program never changes
  // directory, so the directory now is the one it was written in. Without
  // it there is no way to name the file in a URL, and the key is left out.
  if (state.art_path) {
    if (state.art_path->starts_with('/')) {
      m.art_url = file_url(*state.art_path, {});
    } else if (const auto cwd = current_working_directory()) {
      m.art_url = file_url(*state.art_path, *cwd);
    }
  }
  return m;
}

namespace {

// The bytes of a URL path that need no encoding (RFC 3986 pchar and '/').
bool stays_in_url_path(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  return kept.find(static_cast<char>(c)) != std::string_view::npos;
}

void append_url_path(std::string& out, std::string_view path) {
  constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_in_url_path(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string file_url(std::string_view path, std::string_view working_directory) {
  std::string url = "file://";
  url.reserve(url.size() + 3 * (working_directory.size() + 1 + path.size()));
  if (!path.starts_with('/')) {
    append_url_path(url, working_directory);
    if (!working_directory.ends_with('/')) url.push_back('/');
  }
  append_url_path(url, path);
  return url;
}

std::optional<std::string> current_working_directory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return std::nullopt;
  return std::string(buffer);
}

const char* loop_status_text(protocol::RepeatMode mode) noexcept {
  switch (mode) {
    case protocol::RepeatMode::Playlist: return "Playlist";
    case protocol::RepeatMode::Track: return "Track";
    case protocol::RepeatMode::Off: break;
  }
  return "None";
}

const char* playback_status_text(bool playing) noexcept { return playing ? "Playing" : "Stopped"; }

double volume_value(std::uint16_t volume, bool muted) noexcept { return muted ? 0.0 : static_cast<double>(volume) / 100.0; }

PlayerValues player_values(const MprisState& state) {
  PlayerValues v;
  v.can_go_next = state.can_go_next;
  v.can_go_previous = state.can_go_previous;
  v.can_seek = state.can_seek;
  v.loop_status = loop_status_text(state.loop_status);
  v.metadata = metadata_value(state);
  v.playback_status = playback_status_text(state.playing);
  v.shuffle = state.shuffle;
  v.volume = volume_value(state.volume, state.muted);
  return v;
}

PlayerProperties changed_properties(const PlayerValues& a, const PlayerValues& b) {
  PlayerProperties out;
  if (a.can_go_next != b.can_go_next) out.insert(PlayerProperty::CanGoNext);
  if (a.can_go_previous != b.can_go_previous) out.insert(PlayerProperty::CanGoPrevious);
  if (a.can_seek != b.can_seek) out.insert(PlayerProperty::CanSeek);
  if (std::string_view(a.loop_status) != b.loop_status) out.insert(PlayerProperty::LoopStatus);
  if (!(a.metadata == b.metadata)) out.insert(PlayerProperty::Metadata);
  if (std::string_view(a.playback_status) != b.playback_status) out.insert(PlayerProperty::PlaybackStatus);
  if (a.shuffle != b.shuffle) out.insert(PlayerProperty::Shuffle);
  if (a.volume != b.volume) out.insert(PlayerProperty::Volume);
  return out;
}

VolumeWrite volume_write(double v) noexcept {
  if (v < 0.0) v = 0.0;
  if (v > 1.0) v = 1.0;
  // A NaN passes both tests; it is checked before the conversion, which
  // would be undefined for it.
  const double scaled = std::isnan(v) ? 0.0 : v * 100.0;
  VolumeWrite w;
  w.percent = static_cast<std::uint16_t>(scaled);  // in [0, 100]: truncation toward zero
  w.mute = w.percent == 0;
  return w;
}

void apply_volume_write(MprisState& state, VolumeWrite write) noexcept {
  if (write.mute) {
    if (!state.muted) state.saved_volume = state.volume;
    state.volume = state.saved_volume;
  } else {
    state.volume = write.percent;
  }
  state.muted = write.mute;
}

protocol::RepeatMode loop_status_write(std::string_view text) noexcept {
  if (text == "Playlist") return protocol::RepeatMode::Playlist;
  if (text == "Track") return protocol::RepeatMode::Track;
  return protocol::RepeatMode::Off;
}

protocol::ControlCommand seek_command(std::int64_t offset_us) noexcept {
  return protocol::ControlCommand::seek(std::nullopt, offset_us / 1000);
}

}  // namespace morvane::mpris
