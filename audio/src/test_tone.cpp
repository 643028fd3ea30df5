/*
 * Plays a tone for two seconds on a chosen device as a command-line check. play_tone finds the
 * device and builds a stream at the device's default configuration. The stream's callback writes
 * one sine sample to every channel of each frame. play_tone then polls a shared done flag, which
 * the callback sets once the tone's frame count is reached, and gives up after kToneBound.
 * play_test_tone turns exceptions into errors, and run_test_tone maps the result to exit status 0
 * or 1.
 */
#include "morvane/audio/test_tone.hpp"

#include "morvane/audio/alsa_output.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace morvane::audio {

// Steps one frame at a time, and a trailing partial frame is filled up to `n`. Position advances
// once per frame, so the phase depends on position / rate. Past end_frames, the callback writes
// silence and raises done on every later frame.
void test_tone_callback(TestTone& tone, float* samples, std::size_t n) noexcept {
  const std::size_t channels = tone.channels == 0 ? 1 : tone.channels;
  for (std::size_t i = 0; i < n; i += channels) {
    const std::size_t end = std::min(n, i + channels);
    float s = 0.0F;
    if (tone.position < tone.end_frames) {
      s = std::sin((static_cast<float>(tone.position) / tone.rate) * kToneAngularFactor) * kToneAmplitude;
      ++tone.position;
    } else {
      tone.done->store(true, std::memory_order_relaxed);
    }
    for (std::size_t k = i; k < end; ++k) samples[k] = s;
  }
}

// Each error is written as one line and flushed at once, since the callback's thread may report
// errors while the main thread prints.
void on_test_tone_error(std::FILE* err, const std::string& error) noexcept {
  const std::string line = fmt::format("Audio error: {}\n", error);
  std::fputs(line.c_str(), err);
  std::fflush(err);
}

namespace {

// "default" selects the default device. Any other text selects the first device whose description
// contains it, and devices without a description are skipped. A missing default falls through to
// the same error.
Result<OutputDevice> choose_device(const OutputHost& host, std::string_view soundcard) {
  if (soundcard == "default") {
    if (std::optional<OutputDevice> device = host.default_output_device()) return *device;
  } else {
    Result<std::vector<OutputDevice>> devices = host.output_devices();
    if (!devices) return std::unexpected(devices.error());
    for (OutputDevice& device : *devices) {
      const Result<std::string> text = device.description();
      if (text && text->find(soundcard) != std::string::npos) return std::move(device);
    }
  }
  return std::unexpected(Error(fmt::format("no output device '{}'", soundcard)));
}

// play_test_tone without the guard against exceptions.
Result<void> play_tone(std::string_view soundcard, std::FILE* out, std::FILE* err) {
  using namespace std::chrono_literals;
  const OutputHost host = OutputHost::default_host();
  Result<OutputDevice> device = choose_device(host, soundcard);
  if (!device) return std::unexpected(device.error());
  const Result<OutputConfig> config = device->default_config();
  if (!config) return std::unexpected(config.error());
  const Result<std::string> text = device->description();
  const std::string line =
      fmt::format("Playing 440 Hz test tone for 2s on: {}\n", text ? *text : device->name());
  std::fputs(line.c_str(), out);
  std::fflush(out);

  // The flag and the tone state are shared with the callback, which may run on the stream's own
  // thread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  const float rate = static_cast<float>(config->rate);
  auto tone = std::make_shared<TestTone>(
      TestTone{done, config->channels, 0, static_cast<std::uint64_t>(rate * 2.0F), rate});
  Result<std::unique_ptr<OutputStream>> stream = host.build_output_stream(
      *device, *config,
      [tone](float* samples, std::size_t n, const CallbackInfo&) { test_tone_callback(*tone, samples, n); },
      [err](const char* error) { on_test_tone_error(err, error); });
  if (!stream) return std::unexpected(stream.error());
  // A device that stops consuming (unplugged, stalled, never started)
  // stops the callbacks, and `done` would never come.
  const auto deadline = std::chrono::steady_clock::now() + kToneBound;
  // The deadline is taken before play, so a start that hangs also counts against kToneBound.
  if (Result<void> started = (*stream)->play(); !started) {
    stream->reset();
    return std::unexpected(started.error());
  }
  while (!done->load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stream->reset();
      return std::unexpected(Error(fmt::format("the test tone did not finish within {} s", kToneBound.count())));
    }
    std::this_thread::sleep_for(50ms);
  }
  // Leaves time for buffers already handed to the device to play out before the stream is
  // released.
  std::this_thread::sleep_for(100ms);
  stream->reset();
  return {};
}

}  // namespace

// Every exception becomes an error result instead of escaping to the caller.
Result<void> play_test_tone(std::string_view soundcard, std::FILE* out, std::FILE* err) {
  // Nothing the output layer or the library throws (no memory, no thread)
  // may end the process: it becomes the error report.
  try {
    return play_tone(soundcard, out, err);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  } catch (...) {
    return std::unexpected(Error("unknown exception"));
  }
}

// A failure prints the error's report to `err` and returns 1, while success returns 0.
int run_test_tone(std::string_view soundcard, std::FILE* out, std::FILE* err) {
  const Result<void> result = play_test_tone(soundcard, out, err);
  if (result) return 0;
  const std::string report = result.error().report();
  std::fputs(report.c_str(), err);
  std::fflush(err);
  return 1;
}

}  // namespace morvane::audio
