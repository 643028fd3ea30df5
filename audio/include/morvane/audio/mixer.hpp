// Volume mixers: how the server's volume and mute become sound level.
//
// The Mixer is built once by create_mixer() from the mixer option text and
// shared (by handle, without a lock of its own) by the client-event loop,
// which calls set_volume() on every volume change, and the output callback,
// which applies the software gain of Mixer::Software with
// apply_software_gain(). Its variant never changes.
//
// Kinds: a gain in software; an ALSA simple mixer control of the mixer
// "default" (opened and closed on every change); MIDI control-change
// messages through the ALSA sequencer; none.
#pragma once

#include "morvane/audio/midi_seq.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace morvane::audio {

// The volume the output callback reads. Relaxed atomics; set_volume writes
// `percent` first, then `muted`.
struct SoftwareVolume {
  std::atomic<std::uint8_t> percent{100};  // volume in percent as last set; not limited to 100
  std::atomic<bool> muted{false};          // mute state as last set
};

// The software gain: 0 when muted, else (percent / 100)^2, in 32-bit float.
// Reads `muted` first, then `percent`. Real-time safe.
float software_gain(const SoftwareVolume& volume) noexcept;

// The ALSA value for a volume on a control of range [min, max]:
// min + trunc(u * u * (max - min)) with u = (muted ? 0 : min(percent, 100)) / 100.
long long hardware_volume_value(long long min, long long max, std::uint8_t percent, bool muted) noexcept;

// The control-change message for a volume: 0xB0 | channel, cc, value with
// value = 0 when muted, else min(percent * 127 / 100, 127).
std::array<std::uint8_t, 3> midi_volume_message(std::uint8_t channel, std::uint8_t cc, std::uint8_t percent,
                                                bool muted) noexcept;

// The parameter of the midi mode, "interface:channel[:controller]".
struct MidiSpec {
  std::string interface;  // as written; matched case-insensitively
  std::uint8_t channel = 0;  // 0-15, one less than the number written
  std::uint8_t cc = 7;       // controller number, 0-127
  friend bool operator==(const MidiSpec&, const MidiSpec&) = default;
};

// Parses the midi parameter. Errors: "expected midi:interface:ch[:cc]",
// "MIDI channel must be 1-16, got '{}'". A controller that is absent, does
// not parse or is above 127 gives 7.
std::expected<MidiSpec, std::string> parse_midi_spec(std::string_view parameter);

// Index of the first name that, lower-cased, contains `interface`
// lower-cased (an empty interface matches the first); absent names (ports
// that could not be read) are skipped.
std::optional<std::size_t> match_midi_port(const std::vector<std::optional<std::string>>& names,
                                           std::string_view interface);

// Names in list notation: ["a", "b"] ([] when empty).
std::string midi_port_list_text(const std::vector<std::string>& names);

class Mixer {
 public:
  // A MIDI output connection and the mutex that serialises its sends.
  struct MidiLink {
    std::mutex mutex;
    std::unique_ptr<MidiConnection> connection;
  };

  struct Software {
    std::shared_ptr<SoftwareVolume> volume;
  };
  struct Hardware {
    std::shared_ptr<SoftwareVolume> volume;  // kept up to date; never applied
    std::string control;                     // name of an ALSA simple mixer control
  };
  struct Midi {
    std::uint8_t channel = 0;  // 0-15
    std::uint8_t cc = 7;       // controller number
    std::unique_ptr<MidiLink> link;
  };
  struct None {};

  using Variant = std::variant<Software, Hardware, Midi, None>;

  explicit Mixer(Variant variant) : variant_(std::move(variant)) {}
  // Builds the variant `Kind` in place: Mixer(std::in_place_type<Mixer::None>).
  template <class Kind, class... Args>
  explicit Mixer(std::in_place_type_t<Kind> kind, Args&&... args) : variant_(kind, std::forward<Args>(args)...) {}

  // Applies a volume from the server. Returns nothing; failures are logged.
  // Called only from the client-event loop (the hardware mixer opens ALSA,
  // the MIDI mixer waits for its mutex).
  void set_volume(std::uint8_t percent, bool muted);

  // Multiplies `n` samples by the software gain when this is
  // Mixer::Software and the gain is below 1; otherwise leaves them.
  // Real-time safe: relaxed loads only.
  void apply_software_gain(float* samples, std::size_t n) const noexcept;

  [[nodiscard]] const Variant& variant() const noexcept { return variant_; }
  // 0 Software, 1 Hardware, 2 Midi, 3 None.
  [[nodiscard]] std::size_t tag() const noexcept { return variant_.index(); }

 private:
  Variant variant_;
};

// Builds the mixer from the option text "mode[:parameter]". Never fails:
// every error falls back to Mixer::Software (and is logged).
Mixer create_mixer(std::string_view option, std::shared_ptr<SoftwareVolume> volume);
// The same with a MIDI backend of the caller's (tests).
Mixer create_mixer(std::string_view option, std::shared_ptr<SoftwareVolume> volume, MidiBackend& midi);

// Whether the ALSA mixer "default" has a simple control `name` with index 0;
// false when the mixer cannot be opened.
bool mixer_control_exists(std::string_view name);
// The names of all simple controls of the mixer "default", in the mixer's
// order, joined with ", "; absent when the mixer cannot be opened.
std::optional<std::string> list_mixer_controls();
// "Master".
std::string_view default_control_name() noexcept;
// "none".
std::string_view no_controls_text() noexcept;

}  // namespace morvane::audio
