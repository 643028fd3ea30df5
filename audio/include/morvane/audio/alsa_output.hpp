// Our output layer over libasound: output devices, their configurations,
// and output streams with 32-bit float callbacks driven by a thread of
// their own.
//
//   OutputHost host = OutputHost::default_host();
//   auto device = host.default_output_device();          // ALSA "default"
//   auto stream = host.build_output_stream(*device, {2, 48000}, on_data, on_error);
//   (*stream)->play();                                   // callbacks begin
//   stream->reset();                                     // release: callbacks end
//
// The stream thread fills one period at a time: it calls the data callback
// with the buffer, the instant of the call and the instant at which the
// buffer's first frame will be played (the time stamp of the device's
// status plus the delay, in whole frames, it reported with it), then writes
// the period. One status read per period: another only when the last one
// showed room for more than one period. It waits with
// poll() on the PCM's descriptors and a wake-up descriptor, never in a
// blocking write, so that release completes promptly also on a stalled or
// vanished device.
//
// A stream opens its device in the best sample format it takes, in the
// order of kDeviceFormats (FLOAT_LE, S32_LE, S24_LE, S24_3LE, S16_LE). The
// callbacks fill 32-bit floats whatever the device takes: a float device
// is written the callback's buffer itself; for an integer device the
// stream thread converts the buffer (device_samples.hpp) into one made
// when the stream was built, then writes that. Instants and delays are in
// frames and do not depend on the format.
//
// Every start writes a cushion of silence and starts the device on it:
// one period at the first start, the ring less one period (three periods)
// at every restart after an underrun, which gives the first callback after
// a restart the room of steady playback. The playback instants come from
// the device's delay whatever the cushion.
//
// The stream thread asks for SCHED_FIFO at kStreamThreadPriority and runs
// at normal priority when that is refused. It flushes denormals to zero
// (denormals.hpp) before its first callback; the thread that calls play()
// keeps its own floating-point mode.
//
// play() returns once the stream thread has written the first silence and
// started the device (or with the error of either step), so a stream that
// plays is a running one.
//
// Errors while playing go to the error callback, from the stream thread.
// An underrun, at any moment (while starting or recovering too), is
// recovered with a prepare and a new start and reported as "buffer
// underrun", at most kRestartReportsPerSecond such reports a second, the
// next one after some were held back saying how many ("buffer underrun
// (12 more held back)"). A suspended device is resumed and reported once
// per suspend. A device that stops consuming for kStallReportMs is
// reported once (until it moves again). A lost device (disconnected,
// ENODEV, ENOTTY, EBADFD, or a prepare that fails) is reported once, after
// which the thread calls nothing more and only waits for release. No
// report is held back but the restart ones.
//
// alsa-lib's own error lines go wherever the program's handler sends them
// (the logging set-up installs one); this layer installs none.
#pragma once

#include "morvane/audio/device_samples.hpp"
#include "morvane/error.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::audio {

// The buffer of every output stream ("the library's default buffer size"):
// a period of 10 ms at the opened rate, rounded to whole frames, and a ring
// of 4 periods. Every client using this layer has the same buffer, so the
// playback moments of all rooms agree.
inline constexpr std::uint32_t kOutputPeriodMs = 10;
inline constexpr std::uint32_t kOutputPeriods = 4;
// The SCHED_FIFO priority the stream thread asks for (low: above every
// normal thread, below the kernel's own real-time work).
inline constexpr int kStreamThreadPriority = 10;
// How long a running device may consume nothing before it is reported as stalled.
inline constexpr std::uint32_t kStallReportMs = 1000;
// How long play() waits for the stream thread to start the device (its
// first silence written, snd_pcm_start returned). play() took 0.2 ms on a
// quiet machine and up to 20 ms under AddressSanitizer with every core
// busy; the bound only keeps a device that hangs in alsa-lib from hanging
// play().
inline constexpr std::uint32_t kPlayStartWaitMs = 2000;
// A suspended device is asked to resume every kResumeRetryMs while it says
// it is still waking, for up to kResumeWaitMs; then it is prepared and
// started anew. Release ends the wait at once.
inline constexpr std::uint32_t kResumeRetryMs = 10;
inline constexpr std::uint32_t kResumeWaitMs = 1000;
// Reports of underruns (and of other faults met with a restart) passed in
// each whole second of CLOCK_MONOTONIC; the rest are held back and counted.
inline constexpr std::uint32_t kRestartReportsPerSecond = 10;

// The text of a restart report: `what` (e.g. "buffer underrun"), followed
// by " (N more held back)" when N earlier reports were held back. Written
// into `out` (NUL-terminated, cut to fit); returns `out` ("" when `size`
// is 0). No allocation: it runs on the stream thread.
const char* restart_report_text(char* out, std::size_t size, const char* what, std::uint64_t held_back) noexcept;

// Frames of one period at `rate` Hz: rate × 10 / 1000 rounded to the
// nearest frame, at least 1.
std::uint32_t output_period_frames(std::uint32_t rate) noexcept;

// The sample type a device range was found with: the best one it accepts,
// in the order FLOAT_LE, S32_LE, S24_LE, S24_3LE, S16_LE, U8; Other when it
// takes none of them.
enum class SampleType : std::uint8_t { F32, I32, I24, I24Packed, I16, U8, Other };

// One supported output configuration range of a device.
struct ConfigRange {
  std::uint16_t channels = 0;  // channel count
  std::uint32_t min_rate = 0;  // Hz, inclusive
  std::uint32_t max_rate = 0;  // Hz, inclusive
  SampleType sample_type = SampleType::F32;
  friend bool operator==(const ConfigRange&, const ConfigRange&) = default;
};

// What an output stream is opened with (the sample format is the device's
// best, the buffer always the one above).
struct OutputConfig {
  std::uint16_t channels = 0;  // channel count
  std::uint32_t rate = 0;      // Hz
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// The instants of one data callback, on CLOCK_MONOTONIC.
struct CallbackInfo {
  timespec callback{};  // when the callback was called (the clock read just before the call)
  timespec playback{};  // when the buffer's first frame will be heard (to half a frame)
};

// The data callback: fill `n` interleaved samples (whole frames of the
// stream's channel count). Runs on the stream thread: real-time path.
using DataCallback = std::function<void(float* samples, std::size_t n, const CallbackInfo& info)>;
// The error callback, given the error's text (valid during the call only).
// Runs on the stream thread: real-time path.
using ErrorCallback = std::function<void(const char* error)>;

// The default configuration, which ALSA does not define, as a pure choice
// over what a device accepts: 2 channels if accepted (else the smallest
// count), at 48000 Hz if accepted, else 44100, else `nearest_rate`
// (the device's rate nearest to 48000 at that channel count).
// `accepts(channels, rate)` says whether the device takes that pair.
OutputConfig choose_default_config(const std::vector<std::uint16_t>& channel_counts,
                                   const std::function<bool(std::uint16_t, std::uint32_t)>& accepts,
                                   const std::function<std::uint32_t(std::uint16_t)>& nearest_rate);

class OutputStream;

// One ALSA PCM playback device.
class OutputDevice {
 public:
  OutputDevice(std::string name, std::optional<std::string> hint_description);

  // The ALSA PCM name, e.g. "default" or "hw:0,0".
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // The description hint as ALSA gives it, when there is one.
  [[nodiscard]] const std::optional<std::string>& hint() const noexcept { return hint_; }
  // The name followed by the description hint in parentheses, its line
  // breaks turned into ", "; the name alone when there is no hint.
  [[nodiscard]] Result<std::string> description() const;
  // One range per accepted channel count (ascending), with the device's
  // minimum and maximum rate at that count. Opens the device briefly.
  [[nodiscard]] Result<std::vector<ConfigRange>> supported_configs() const;
  // choose_default_config() over the device. Opens the device briefly.
  [[nodiscard]] Result<OutputConfig> default_config() const;

 private:
  std::string name_;
  std::optional<std::string> hint_;
};

// The entry to the devices of the machine.
class OutputHost {
 public:
  static OutputHost default_host();

  // ALSA "default" when it can be opened for playback; nothing otherwise.
  [[nodiscard]] std::optional<OutputDevice> default_output_device() const;
  // The playback devices listed by the ALSA name hints, in their order.
  [[nodiscard]] Result<std::vector<OutputDevice>> output_devices() const;
  // Opens the device with `config`, the buffer above and the first of
  // kDeviceFormats it takes; a device that takes none of them fails with
  // "the device takes none of the sample formats FLOAT_LE, S32_LE, S24_LE,
  // S24_3LE, S16_LE". Nothing runs until play().
  [[nodiscard]] Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputDevice& device,
                                                                          OutputConfig config, DataCallback data,
                                                                          ErrorCallback error) const;

 private:
  OutputHost() = default;
};

// An open output stream. Destroying it is the release: it stops the
// callbacks, joins the stream thread and closes the device, within about
// one period whatever the device does.
class OutputStream {
 public:
  struct Impl;
  explicit OutputStream(std::unique_ptr<Impl> impl);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Starts the stream thread: it writes a period of silence, starts the
  // device and keeps it fed. Returns once the device runs, at most
  // kPlayStartWaitMs. Fails, with the system's or ALSA's text and the
  // stream released, when a thread cannot be started, when the silence
  // cannot be written or the device not started (for any reason but an
  // underrun, which is recovered), or when the start does not come within
  // the bound. Never throws. A second call after success does nothing.
  Result<void> play();

  [[nodiscard]] OutputConfig config() const noexcept;
  // The sample format the device was opened in.
  [[nodiscard]] DeviceFormat device_format() const noexcept;
  // Frames per callback (one period).
  [[nodiscard]] std::uint32_t period_frames() const noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::audio
