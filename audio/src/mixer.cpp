/*
 * Turns an option string, mode or mode:parameter, into a Mixer holding one of four alternatives:
 * software gain on the samples, an ALSA simple-mixer control, a MIDI control-change message, or
 * nothing. create_mixer splits the option and builds the alternative, falling back to software
 * when MIDI setup fails or the mode is unknown. set_volume stores percent and mute in the shared
 * SoftwareVolume atomics and, depending on the alternative, writes the ALSA control or sends a
 * MIDI message. apply_software_gain reads those atomics on the sample path. Each ALSA query opens
 * the default mixer afresh through AlsaMixer.
 */
#include "morvane/audio/mixer.hpp"

#include "morvane/log.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace morvane::audio {

namespace {

constexpr const char* kTarget = "morvane_client::player";
constexpr const char* kAlsaMixerName = "default";
constexpr const char* kMidiClientName = "morvane-client";
constexpr const char* kMidiPortName = "morvane-mixer";
constexpr const char* kMidiProbeClientName = "probe";
// Controller number used when the spec gives none, or one above 127.
constexpr std::uint8_t kDefaultCc = 7;

// ---- text helpers ---------------------------------------------------------

// An unsigned 8-bit decimal number: an optional leading '+', then digits
// only, at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  // The sign is stripped before the empty check, so "+" alone is refused; "-3" fails the digit
  // test and "007" gives 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10U + static_cast<unsigned>(ch - '0');
    // Checked after each digit, so the value never exceeds 2559 before "256" or any longer number
    // is refused.
    if (value > 255U) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Folds only A to Z, without any locale, so the bytes of non-ASCII UTF-8 characters pass
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Decodes each sequence. Lead bytes 0x80 to 0xC1 and those above 0xF4 are refused, which rules out
// stray continuation bytes and overlong two-byte forms; every continuation byte must lie within
// the text.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1FU;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0FU;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07U;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0U) != 0x80U) return false;
      cp = (cp << 6U) | (byte(i + k) & 0x3FU);
    }
    // Refuses overlong three- and four-byte forms, code points above 0x10FFFF and UTF-16
    // surrogates; for example E0 80 80 decodes to 0, which is below 0x800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// ---- ALSA simple mixer ----------------------------------------------------

Error alsa_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, snd_strerror(err)));
}

// The mixer "default" with its simple elements loaded; closed on destruction.
class AlsaMixer {
 public:
  // The handle is wrapped right after opening, so each later failure returns early and the
  // destructor closes it.
  static Result<AlsaMixer> open() {
    snd_mixer_t* handle = nullptr;
    if (const int err = snd_mixer_open(&handle, 0); err < 0) {
      return std::unexpected(alsa_error("cannot open an ALSA mixer", err));
    }
    AlsaMixer mixer(handle);
    if (const int err = snd_mixer_attach(handle, kAlsaMixerName); err < 0) {
      return std::unexpected(alsa_error("cannot attach the ALSA mixer to 'default'", err));
    }
    if (const int err = snd_mixer_selem_register(handle, nullptr, nullptr); err < 0) {
      return std::unexpected(alsa_error("cannot register the ALSA simple mixer elements", err));
    }
    if (const int err = snd_mixer_load(handle); err < 0) {
      return std::unexpected(alsa_error("cannot load the ALSA mixer 'default'", err));
    }
    return mixer;
  }

  // Moving leaves the source holding nullptr, so only one object ever closes a given handle.
  AlsaMixer(AlsaMixer&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  AlsaMixer& operator=(AlsaMixer&&) = delete;
  AlsaMixer(const AlsaMixer&) = delete;
  AlsaMixer& operator=(const AlsaMixer&) = delete;
  ~AlsaMixer() {
    if (handle_ != nullptr) snd_mixer_close(handle_);
  }

  // The simple control `name` with index 0, or nullptr.
  [[nodiscard]] snd_mixer_elem_t* find(const std::string& name) const {
    snd_mixer_selem_id_t* sid = nullptr;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_index(sid, 0);
    snd_mixer_selem_id_set_name(sid, name.c_str());
    return snd_mixer_find_selem(handle_, sid);
  }

  [[nodiscard]] snd_mixer_t* handle() const { return handle_; }

 private:
  explicit AlsaMixer(snd_mixer_t* handle) : handle_(handle) {}
  snd_mixer_t* handle_;
};

// The name of an element that is a simple control with a valid text name.
std::optional<std::string> simple_control_name(snd_mixer_elem_t* elem) {
  if (snd_mixer_elem_get_type(elem) != SND_MIXER_ELEM_SIMPLE) return std::nullopt;
  const char* name = snd_mixer_selem_get_name(elem);
  if (name == nullptr) return std::nullopt;
  std::string_view text(name);
  // Names that are not valid UTF-8 are left out, so logs and listings carry only valid text.
  if (!valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// The first simple control with a playback volume, in the mixer's order.
std::optional<std::string> first_playback_control() {
  // Opens its own mixer; the name it returns is a std::string, so it outlives that mixer.
  auto mixer = AlsaMixer::open();
  if (!mixer) return std::nullopt;
  for (snd_mixer_elem_t* elem = snd_mixer_first_elem(mixer->handle()); elem != nullptr;
       elem = snd_mixer_elem_next(elem)) {
    auto name = simple_control_name(elem);
    if (name && snd_mixer_selem_has_playback_volume(elem) != 0) return name;
  }
  return std::nullopt;
}

// An explicit parameter is taken as given, even if no such control exists. Otherwise the four
// common names are tried in order, each with a fresh mixer, then the first control that has a
// playback volume. The default name is the last resort.
std::string choose_hardware_control(std::string_view parameter) {
  if (!parameter.empty()) return std::string(parameter);
  for (const char* candidate : {"Master", "Digital", "PCM", "Speaker"}) {
    if (mixer_control_exists(candidate)) return candidate;
  }
  if (auto first = first_playback_control()) return *first;
  return std::string(default_control_name());
}

// Opens a fresh mixer for each call, maps the percent into the control's own range and sets every
// channel to that value.
Result<void> set_alsa_volume(const std::string& control, std::uint8_t percent, bool muted) {
  auto mixer = AlsaMixer::open();
  if (!mixer) return std::unexpected(std::move(mixer.error()));
  snd_mixer_elem_t* elem = mixer->find(control);
  if (elem == nullptr) return std::unexpected(Error(fmt::format("ALSA control '{}' not found", control)));
  long min = 0;
  long max = 0;
  if (const int err = snd_mixer_selem_get_playback_volume_range(elem, &min, &max); err < 0) {
    return std::unexpected(alsa_error("cannot read the playback volume range", err));
  }
  const long long value = hardware_volume_value(min, max, percent, muted);
  if (const int err = snd_mixer_selem_set_playback_volume_all(elem, static_cast<long>(value)); err < 0) {
    return std::unexpected(alsa_error("cannot set the playback volume", err));
  }
  if (snd_mixer_selem_has_playback_switch(elem) != 0) {
    // The switch is turned off at 0% as well as when muted, wherever the control has a switch.
    const int on = (!muted && percent != 0) ? 1 : 0;
    if (const int err = snd_mixer_selem_set_playback_switch_all(elem, on); err < 0) {
      return std::unexpected(alsa_error("cannot set the playback switch", err));
    }
  }
  return {};
}

// A Hardware mixer is returned even when the control is missing; the warning then lists the
// controls, or "none" when the mixer cannot be opened.
Mixer create_hardware(std::string_view parameter, std::shared_ptr<SoftwareVolume> volume) {
  std::string control = choose_hardware_control(parameter);
  if (mixer_control_exists(control)) {
    MV_INFO(kTarget, "Hardware mixer initialized", log::kv("control", control));
  } else {
    const std::string available = list_mixer_controls().value_or(std::string(no_controls_text()));
    MV_WARN(kTarget, "ALSA mixer control not found — volume changes will fail. Available controls: {}", available,
            log::kv("control", control));
  }
  return Mixer(std::in_place_type<Mixer::Hardware>, std::move(volume), std::move(control));
}

// ---- MIDI -------------------------------------------------------------------

std::vector<std::string> probe_port_names(MidiBackend& midi) {
  // Opens a separate client only to list port names for the error message; any failure gives a
  // shorter or empty list rather than an error.
  std::vector<std::string> names;
  auto probe = midi.create_output(kMidiProbeClientName);
  if (!probe) return names;
  for (const MidiPort& port : (*probe)->ports()) {
    if (auto name = (*probe)->port_name(port)) names.push_back(std::move(*name));
  }
  return names;
}

// Parses the spec, opens the client, names every port it lists, picks the first match and connects
// to it. Each failure returns a message for create_mixer to log.
std::expected<Mixer, std::string> create_midi(std::string_view parameter, MidiBackend& midi) {
  auto spec = parse_midi_spec(parameter);
  if (!spec) return std::unexpected(std::move(spec.error()));

  auto created = midi.create_output(kMidiClientName);
  if (!created) return std::unexpected(created.error().message());
  std::unique_ptr<MidiOutputClient> client = std::move(*created);

  // Kept index for index with ports: a port whose name cannot be read stays as nullopt, so the
  // matched index also selects the right entry of ports.
  std::vector<std::optional<std::string>> names;
  const std::vector<MidiPort> ports = client->ports();
  names.reserve(ports.size());
  for (const MidiPort& port : ports) {
    auto name = client->port_name(port);
    names.push_back(name ? std::optional<std::string>(std::move(*name)) : std::nullopt);
  }
  const auto index = match_midi_port(names, spec->interface);
  if (!index) {
    const std::vector<std::string> available = probe_port_names(midi);
    client.reset();
    return std::unexpected(
        fmt::format("MIDI interface '{}' not found. Available: {}", spec->interface, midi_port_list_text(available)));
  }

  auto connection = client->connect(ports[*index], kMidiPortName);
  client.reset();  // taken over by the connection, or closed after a failure
  if (!connection) return std::unexpected(connection.error().message());

  MV_INFO(kTarget, "MIDI mixer connected", log::kv("channel", static_cast<unsigned>(spec->channel) + 1U),
          log::kv("cc", static_cast<unsigned>(spec->cc)));
  auto link = std::make_unique<Mixer::MidiLink>();
  link->connection = std::move(*connection);
  return Mixer(std::in_place_type<Mixer::Midi>, spec->channel, spec->cc, std::move(link));
}

}  // namespace

// ---- pure decisions ---------------------------------------------------------

float software_gain(const SoftwareVolume& volume) noexcept {
  // Squared, so 50% gives 0.25 and 10% gives 0.01; mute gives 0 whatever the percent.
  if (volume.muted.load(std::memory_order_relaxed)) return 0.0F;
  const float p = static_cast<float>(volume.percent.load(std::memory_order_relaxed)) / 100.0F;
  return p * p;
}

// Scales the squared fraction, as software_gain does, into the driver's range. With min -10000 and
// max 0 at 50%: span 10000, offset trunc(0.25 × 10000) = 2500, value -7500. With min 100 and max
// 0, the offset is 25 and the value 75.
long long hardware_volume_value(long long min, long long max, std::uint8_t percent, bool muted) noexcept {
  // Clamped to 100: alsa-lib ignores a value beyond the range without an
  // error, so the log line would report a change that never happened.
  const unsigned effective = muted ? 0U : std::min<unsigned>(percent, 100U);
  const double u = static_cast<double>(effective) / 100.0;
  // The range comes from the driver: its width is taken in unsigned
  // arithmetic, exact and without overflow whatever the bounds, and the
  // offset never leaves it (a range reported upside down is walked from
  // `min` towards `max` all the same).
  using U = unsigned long long;
  const bool upward = max >= min;
  const U span = upward ? static_cast<U>(max) - static_cast<U>(min) : static_cast<U>(min) - static_cast<U>(max);
  const double span_f = static_cast<double>(span);
  const double offset_f = std::trunc(u * u * span_f);
  // At 100% the offset equals the span. The clamp also stops a double that rounded above a huge
  // span from being converted past it.
  const U offset = offset_f >= span_f ? span : static_cast<U>(offset_f);
  const U value = upward ? static_cast<U>(min) + offset : static_cast<U>(min) - offset;
  return static_cast<long long>(value);
}

std::array<std::uint8_t, 3> midi_volume_message(std::uint8_t channel, std::uint8_t cc, std::uint8_t percent,
                                                bool muted) noexcept {
  // Integer scaling to 0..127: 50% gives 63 and 100% gives 127; anything above 100 is capped at
  // 127.
  const unsigned value = muted ? 0U : std::min(static_cast<unsigned>(percent) * 127U / 100U, 127U);
  // Status 0xB0 is a MIDI control change, with the channel masked into its low four bits; the
  // controller and value bytes follow.
  return {static_cast<std::uint8_t>(0xB0U | (channel & 0x0FU)), cc, static_cast<std::uint8_t>(value)};
}

std::expected<MidiSpec, std::string> parse_midi_spec(std::string_view parameter) {
  // Split from the right at ':' into at most three pieces; the leftmost
  // piece (the interface) may itself contain ':'.
  const std::size_t last = parameter.rfind(':');
  if (last == std::string_view::npos) return std::unexpected(std::string("expected midi:interface:ch[:cc]"));
  std::string_view interface;
  std::string_view channel_text;
  std::optional<std::string_view> cc_text;
  // When the only ':' is the first character there is nothing left of it to search, and last - 1
  // would wrap; ":5" gives an empty interface and channel "5".
  const std::size_t middle = last == 0 ? std::string_view::npos : parameter.rfind(':', last - 1);
  // Examples: "USB:3" gives interface USB and channel 3 with no cc; "a:b:3:20" gives interface
  // a:b, channel 3 and cc 20.
  if (middle == std::string_view::npos) {
    interface = parameter.substr(0, last);
    channel_text = parameter.substr(last + 1);
  } else {
    interface = parameter.substr(0, middle);
    channel_text = parameter.substr(middle + 1, last - middle - 1);
    cc_text = parameter.substr(last + 1);
  }

  MidiSpec spec;
  spec.interface = std::string(interface);
  // A controller above 127 would be a status byte and send another message.
  const auto cc = cc_text ? parse_u8(*cc_text) : std::nullopt;
  // A missing, malformed or too large controller falls back to the default rather than failing the
  // spec.
  spec.cc = (cc && *cc <= 127) ? *cc : kDefaultCc;
  const auto channel = parse_u8(channel_text);
  if (!channel || *channel < 1 || *channel > 16) {
    return std::unexpected(fmt::format("MIDI channel must be 1-16, got '{}'", channel_text));
  }
  spec.channel = static_cast<std::uint8_t>(*channel - 1);
  return spec;
}

std::optional<std::size_t> match_midi_port(const std::vector<std::optional<std::string>>& names,
                                           std::string_view interface) {
  // Case-insensitive substring match, taking the first hit in port order. An empty interface
  // matches the first readable name, since find of an empty string returns 0.
  const std::string wanted = ascii_lower(interface);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] && ascii_lower(*names[i]).find(wanted) != std::string::npos) return i;
  }
  return std::nullopt;
}

std::string midi_port_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// ---- the mixer ----------------------------------------------------------------

void Mixer::set_volume(std::uint8_t percent, bool muted) {
  // Dispatches on the active alternative: Software only stores, Hardware stores and then writes
  // ALSA, Midi sends a message, and None does nothing. Hardware and Midi failures are logged, not
  // returned.
  struct Visitor {
    std::uint8_t percent;
    bool muted;
    void store(SoftwareVolume& volume) const {
      volume.percent.store(percent, std::memory_order_relaxed);
      volume.muted.store(muted, std::memory_order_relaxed);
    }
    void operator()(Software& m) const {
      if (m.volume) store(*m.volume);
    }
    void operator()(Hardware& m) const {
      if (m.volume) store(*m.volume);
      if (auto done = set_alsa_volume(m.control, percent, muted); !done) {
        MV_WARN(kTarget, "Failed to set ALSA volume", log::kv("control", m.control),
                log::kv("error", done.error().message()));
        return;
      }
      MV_DEBUG(kTarget, "Hardware volume set", log::kv("control", m.control),
               log::kv("percent", static_cast<unsigned>(percent)), log::kv("muted", muted));
    }
    void operator()(Midi& m) const {
      if (!m.link) return;
      // The lock serializes sends over the one connection when set_volume runs on several threads.
      const std::lock_guard lock(m.link->mutex);
      const auto message = midi_volume_message(m.channel, m.cc, percent, muted);
      if (auto sent = m.link->connection->send(message); !sent) {
        MV_WARN(kTarget, "MIDI send failed", log::kv("error", sent.error().message()));
      }
    }
    void operator()(None&) const {}
  };
  std::visit(Visitor{percent, muted}, variant_);
}

// Acts only for the Software alternative. The atomics are read once per call, so a set_volume on
// another thread takes effect from the next buffer.
void Mixer::apply_software_gain(float* samples, std::size_t n) const noexcept {
  const auto* software = std::get_if<Software>(&variant_);
  if (software == nullptr || !software->volume) return;
  const float gain = software_gain(*software->volume);
  // A gain of 1 or more (100%, or any percent above it) leaves the samples untouched.
  if (!(gain < 1.0F)) return;
  for (std::size_t i = 0; i < n; ++i) samples[i] *= gain;
}

Mixer create_mixer(std::string_view option, std::shared_ptr<SoftwareVolume> volume) {
  return create_mixer(option, std::move(volume), alsa_sequencer());
}

Mixer create_mixer(std::string_view option, std::shared_ptr<SoftwareVolume> volume, MidiBackend& midi) {
  // Split at the first ':' so the parameter keeps any later ones: "midi:USB:3" gives mode midi and
  // parameter USB:3. With no ':' the whole option is the mode and the parameter is empty.
  const std::size_t colon = option.find(':');
  const std::string_view mode = option.substr(0, colon);
  const std::string_view parameter = colon == std::string_view::npos ? std::string_view{} : option.substr(colon + 1);

  if (mode.empty() || mode == "software") return Mixer(std::in_place_type<Mixer::Software>, std::move(volume));
  if (mode == "none") return Mixer(std::in_place_type<Mixer::None>);
  if (mode == "hardware") return create_hardware(parameter, std::move(volume));
  if (mode == "midi") {
    auto mixer = create_midi(parameter, midi);
    if (mixer) return std::move(*mixer);
    MV_ERROR(kTarget, "MIDI mixer init failed, falling back to software", log::kv("error", mixer.error()));
    return Mixer(std::in_place_type<Mixer::Software>, std::move(volume));
  }
  MV_WARN(kTarget, "Unknown mixer mode, using software", log::kv("mode", std::string(mode)));
  return Mixer(std::in_place_type<Mixer::Software>, std::move(volume));
}

// A mixer that cannot be opened counts as the control not existing.
bool mixer_control_exists(std::string_view name) {
  auto mixer = AlsaMixer::open();
  if (!mixer) return false;
  return mixer->find(std::string(name)) != nullptr;
}

// Returns nullopt only when the mixer cannot be opened; with no readable names the result is an
// empty string.
std::optional<std::string> list_mixer_controls() {
  auto mixer = AlsaMixer::open();
  if (!mixer) return std::nullopt;
  std::string out;
  bool first = true;
  for (snd_mixer_elem_t* elem = snd_mixer_first_elem(mixer->handle()); elem != nullptr;
       elem = snd_mixer_elem_next(elem)) {
    auto name = simple_control_name(elem);
    if (!name) continue;
    if (!first) out += ", ";
    out += *name;
    first = false;
  }
  return out;
}

std::string_view default_control_name() noexcept { return "Master"; }
std::string_view no_controls_text() noexcept { return "none"; }

}  // namespace morvane::audio
