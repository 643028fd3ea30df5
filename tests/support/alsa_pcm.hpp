// The paced ALSA test playback device (tests/support/alsa_pcm/paced_pcm.c):
// a configuration that makes it the default device, and readers of what it
// recorded.
//
// alsa-lib reads its configuration once per process: select() the device
// in a child process (run_in_child, alsa_ctl.hpp).
#pragma once

#include "support/process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morvane::test {

// How one paced device behaves.
struct PacedDeviceOptions {
  std::string name = "!default";  // configuration key after "pcm."
  std::string description = "Paced test device";  // hint text; empty: no hint
  std::uint32_t rate_min = 8000;  // accepted rates, Hz
  std::uint32_t rate_max = 192000;
  std::string rates;              // or exactly these ("44100 48000"); overrides min/max
  unsigned channels_min = 1;
  unsigned channels_max = 8;
  std::string format;             // accepted sample formats by ALSA name ("S16_LE", "S24_3LE S16_LE");
                                  // empty: FLOAT_LE and S16_LE
  double ppm = 0.0;               // device clock error; +200 consumes faster
  long latency_frames = 0;        // added to the reported delay
  long long xrun_at_frame = -1;   // one underrun once this many frames were consumed
  long long stall_at_frame = -1;  // the pointer stops there
  long long vanish_at_frame = -1; // the device disappears there
  int start_error = 0;            // > 0: every start fails with this errno
  long long refuse_at_frame = -1; // there the pointer stops and writes fail with EAGAIN
  long long suspend_at_frame = -1; // the device is suspended there (once)
  bool record = true;             // record consumed frames
};

// Consecutive frames consumed by the device, as it recorded them: the
// bytes the program wrote, and those samples as floats.
struct RecordedBlock {
  std::int64_t open_ns = 0;  // the open they belong to
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  double first_ns = 0;       // CLOCK_MONOTONIC instant of the first frame's consumption
  double ns_per_frame = 0;
  std::string format;        // ALSA's name of the samples' format, e.g. "FLOAT_LE", "S24_3LE"
  std::uint32_t sample_bytes = 0;  // bytes of one sample in `raw`
  std::vector<std::uint8_t> raw;   // the samples as written, interleaved
  // The samples as floats: FLOAT_LE as written; an integer format of b
  // bits as its integer ÷ 2^(b-1) (exact, the inverse of the output's
  // scaling); NaN for a format this reader does not know.
  std::vector<float> samples;
  [[nodiscard]] std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
  [[nodiscard]] double instant_ns(std::size_t frame) const { return first_ns + static_cast<double>(frame) * ns_per_frame; }
  [[nodiscard]] float sample(std::size_t frame, std::size_t channel) const { return samples[frame * channels + channel]; }
  // The bytes of one sample as a little-endian word (S24_LE: with the top byte).
  [[nodiscard]] std::uint32_t word(std::size_t frame, std::size_t channel) const;
  // The integer an integer format holds (S24_LE: the low 24 bits, sign-extended).
  [[nodiscard]] std::int32_t integer(std::size_t frame, std::size_t channel) const;
};

// The significant bits of an integer format by ALSA name (S16_LE 16,
// S24_LE and S24_3LE 24, S32_LE 32); 0 for FLOAT_LE and unknown names.
unsigned format_integer_bits(const std::string& format);

// What +1.0 becomes on a device of `format`, as RecordedBlock::samples
// shows it: 1.0 for FLOAT_LE, (2^(b-1) - 1) / 2^(b-1) for an integer format.
float recorded_full_scale(const std::string& format);

// A reference for the integer an output of `bits` bits (16, 24, 32) must
// write for `sample`, written apart from the output's own code: the exact
// product by 2^(bits-1) in long double, std::llround (halves away from
// zero), clamped to the type's range; NaN as 0.
std::int64_t reference_integer(float sample, unsigned bits);

// One line of the device's event log.
struct DeviceEvent {
  std::string what;  // open, params, start, xrun, stall, vanish, suspend, resume, close
  std::int64_t ns = 0;
  std::vector<std::int64_t> values;  // params: rate, channels
};

// The built plugin's absolute path.
std::string alsa_pcm_plugin_path();

// An ALSA configuration with one or more paced devices (the first is
// usually the default), kept in a fresh temporary directory; the devices
// share one record file and one event file.
class PacedDevice {
 public:
  explicit PacedDevice(std::vector<PacedDeviceOptions> devices = {PacedDeviceOptions{}});
  // A configuration whose default device cannot be opened.
  static PacedDevice without_default();
  [[nodiscard]] std::string config_path() const;
  // Sets ALSA_CONFIG_PATH for this process (call it in a child process).
  void select() const;
  [[nodiscard]] std::vector<RecordedBlock> recorded() const;
  [[nodiscard]] std::vector<DeviceEvent> events() const;
  [[nodiscard]] const std::filesystem::path& record_path() const { return record_; }
  [[nodiscard]] const std::filesystem::path& events_path() const { return events_; }

 private:
  PacedDevice(bool no_default);
  std::shared_ptr<TempDir> dir_;
  std::filesystem::path conf_;
  std::filesystem::path record_;
  std::filesystem::path events_;
};

// The events named `what`.
std::vector<DeviceEvent> events_named(const std::vector<DeviceEvent>& events, const std::string& what);

}  // namespace morvane::test
