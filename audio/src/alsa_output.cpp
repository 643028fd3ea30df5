#include "morvane/audio/alsa_output.hpp"

#include "morvane/audio/denormals.hpp"
#include "morvane/audio/output_channels.hpp"
#include "morvane/log.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace morvane::audio {

namespace {

Error alsa_error(int err, const std::string& what) {
  return Error(fmt::format("{}: {}", what, snd_strerror(err)));
}

// A PCM handle that closes itself.
struct Pcm {
  snd_pcm_t* pcm = nullptr;
  Pcm() = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm() {
    if (pcm != nullptr) snd_pcm_close(pcm);
  }
};

Result<void> open_pcm(Pcm& out, const std::string& name) {
  const int err = snd_pcm_open(&out.pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) {
    out.pcm = nullptr;
    return std::unexpected(alsa_error(err, fmt::format("cannot open audio device '{}'", name)));
  }
  return {};
}

// Hardware parameters of an open PCM, freed on scope exit.
struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

// Opens the device and reads every configuration it accepts.
Result<void> open_with_any(Pcm& pcm, HwParams& any, const std::string& name) {
  if (auto opened = open_pcm(pcm, name); !opened) return opened;
  if (any.params == nullptr) return std::unexpected(Error("out of memory"));
  if (const int err = snd_pcm_hw_params_any(pcm.pcm, any.params); err < 0) {
    return std::unexpected(alsa_error(err, "cannot read the device's configurations"));
  }
  return {};
}

// Channel counts probed at most; no ALSA device of interest has more.
constexpr unsigned kMaxProbedChannels = kMaxOutputChannels;

SampleType best_sample_type(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  struct Candidate {
    snd_pcm_format_t format;
    SampleType type;
  };
  static constexpr std::array<Candidate, 6> kCandidates{{{SND_PCM_FORMAT_FLOAT_LE, SampleType::F32},
                                                         {SND_PCM_FORMAT_S32_LE, SampleType::I32},
                                                         {SND_PCM_FORMAT_S24_LE, SampleType::I24},
                                                         {SND_PCM_FORMAT_S24_3LE, SampleType::I24Packed},
                                                         {SND_PCM_FORMAT_S16_LE, SampleType::I16},
                                                         {SND_PCM_FORMAT_U8, SampleType::U8}}};
  for (const Candidate& c : kCandidates) {
    if (snd_pcm_hw_params_test_format(pcm, params, c.format) == 0) return c.type;
  }
  return SampleType::Other;
}

snd_pcm_format_t alsa_format(DeviceFormat format) noexcept {
  switch (format) {
    case DeviceFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case DeviceFormat::S32: return SND_PCM_FORMAT_S32_LE;
    case DeviceFormat::S24: return SND_PCM_FORMAT_S24_LE;
    case DeviceFormat::S24Packed: return SND_PCM_FORMAT_S24_3LE;
    case DeviceFormat::S16: return SND_PCM_FORMAT_S16_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Sets the first of kDeviceFormats that the device takes with the
// configuration chosen so far (a device may offer a format only at some
// rates or channel counts).
Result<DeviceFormat> set_best_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  for (const DeviceFormat format : kDeviceFormats) {
    if (snd_pcm_hw_params_test_format(pcm, params, alsa_format(format)) != 0) continue;
    if (const int err = snd_pcm_hw_params_set_format(pcm, params, alsa_format(format)); err < 0) {
      return std::unexpected(alsa_error(err, fmt::format("cannot set the sample format {}", device_format_name(format))));
    }
    return format;
  }
  std::string names;
  for (const DeviceFormat format : kDeviceFormats) {
    if (!names.empty()) names += ", ";
    names += device_format_name(format);
  }
  return std::unexpected(Error(fmt::format("the device takes none of the sample formats {}", names)));
}

// The channel counts a PCM accepts, ascending.
std::vector<std::uint16_t> accepted_channels(snd_pcm_t* pcm, snd_pcm_hw_params_t* any) {
  unsigned min_ch = 0;
  unsigned max_ch = 0;
  snd_pcm_hw_params_get_channels_min(any, &min_ch);
  snd_pcm_hw_params_get_channels_max(any, &max_ch);
  std::vector<std::uint16_t> out;
  for (unsigned ch = std::max(min_ch, 1U); ch <= std::min(max_ch, kMaxProbedChannels); ++ch) {
    if (snd_pcm_hw_params_test_channels(pcm, any, ch) == 0) out.push_back(static_cast<std::uint16_t>(ch));
  }
  return out;
}

timespec add_ns(timespec t, std::int64_t ns) {
  std::int64_t total = t.tv_nsec + ns;
  t.tv_sec += static_cast<time_t>(total / 1'000'000'000);
  total %= 1'000'000'000;
  if (total < 0) {
    total += 1'000'000'000;
    t.tv_sec -= 1;
  }
  t.tv_nsec = static_cast<long>(total);
  return t;
}

std::int64_t mono_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::int64_t mono_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

static_assert(kRestartReportsPerSecond == log::detail::RateLimit::kLinesPerSecond,
              "restart reports use the log's per-second budget");

}  // namespace

std::uint32_t output_period_frames(std::uint32_t rate) noexcept {
  const std::uint64_t frames = (static_cast<std::uint64_t>(rate) * kOutputPeriodMs + 500) / 1000;
  return frames == 0 ? 1U : static_cast<std::uint32_t>(frames);
}

const char* restart_report_text(char* out, std::size_t size, const char* what, std::uint64_t held_back) noexcept {
  if (size == 0) return "";
  if (held_back == 0) {
    std::snprintf(out, size, "%s", what);
  } else {
    std::snprintf(out, size, "%s (%llu more held back)", what, static_cast<unsigned long long>(held_back));
  }
  return out;
}

OutputConfig choose_default_config(const std::vector<std::uint16_t>& channel_counts,
                                   const std::function<bool(std::uint16_t, std::uint32_t)>& accepts,
                                   const std::function<std::uint32_t(std::uint16_t)>& nearest_rate) {
  if (channel_counts.empty()) return {};
  const bool stereo = std::find(channel_counts.begin(), channel_counts.end(), 2) != channel_counts.end();
  const std::uint16_t channels = stereo ? 2 : *std::min_element(channel_counts.begin(), channel_counts.end());
  for (const std::uint32_t rate : {48000U, 44100U}) {
    if (accepts(channels, rate)) return {channels, rate};
  }
  return {channels, nearest_rate(channels)};
}

// ---------------------------------------------------------------------------
// Devices

OutputDevice::OutputDevice(std::string name, std::optional<std::string> hint_description)
    : name_(std::move(name)), hint_(std::move(hint_description)) {}

Result<std::string> OutputDevice::description() const {
  if (!hint_ || hint_->empty()) return name_;
  std::string hint;
  for (std::size_t i = 0; i < hint_->size(); ++i) {
    const char ch = (*hint_)[i];
    if (ch == '\r' || ch == '\n') {
      // "\r\n" is one break.
      if (ch == '\r' && i + 1 < hint_->size() && (*hint_)[i + 1] == '\n') ++i;
      hint += ", ";
    } else {
      hint += ch;
    }
  }
  return fmt::format("{} ({})", name_, hint);
}

Result<std::vector<ConfigRange>> OutputDevice::supported_configs() const {
  Pcm pcm;
  HwParams any;
  if (auto opened = open_with_any(pcm, any, name_); !opened) return std::unexpected(opened.error());
  std::vector<ConfigRange> ranges;
  for (const std::uint16_t ch : accepted_channels(pcm.pcm, any.params)) {
    HwParams at;
    if (at.params == nullptr) return std::unexpected(Error("out of memory"));
    snd_pcm_hw_params_copy(at.params, any.params);
    if (snd_pcm_hw_params_set_channels(pcm.pcm, at.params, ch) < 0) continue;
    unsigned min_rate = 0;
    unsigned max_rate = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(at.params, &min_rate, &dir);
    snd_pcm_hw_params_get_rate_max(at.params, &max_rate, &dir);
    ranges.push_back(ConfigRange{ch, min_rate, max_rate, best_sample_type(pcm.pcm, at.params)});
  }
  return ranges;
}

Result<OutputConfig> OutputDevice::default_config() const {
  Pcm pcm;
  HwParams any;
  if (auto opened = open_with_any(pcm, any, name_); !opened) return std::unexpected(opened.error());
  const std::vector<std::uint16_t> counts = accepted_channels(pcm.pcm, any.params);
  if (counts.empty()) return std::unexpected(Error("the device accepts no channel count"));
  auto with_channels = [&](HwParams& at, std::uint16_t ch) {
    snd_pcm_hw_params_copy(at.params, any.params);
    return snd_pcm_hw_params_set_channels(pcm.pcm, at.params, ch) == 0;
  };
  const auto accepts = [&](std::uint16_t ch, std::uint32_t rate) {
    HwParams at;
    return at.params != nullptr && with_channels(at, ch) && snd_pcm_hw_params_test_rate(pcm.pcm, at.params, rate, 0) == 0;
  };
  const auto nearest = [&](std::uint16_t ch) -> std::uint32_t {
    HwParams at;
    if (at.params == nullptr || !with_channels(at, ch)) return 0;
    unsigned rate = 48000;
    int dir = 0;
    if (snd_pcm_hw_params_set_rate_near(pcm.pcm, at.params, &rate, &dir) < 0) return 0;
    return rate;
  };
  const OutputConfig config = choose_default_config(counts, accepts, nearest);
  if (config.rate == 0) return std::unexpected(Error("the device accepts no sample rate"));
  return config;
}

// ---------------------------------------------------------------------------
// Host

OutputHost OutputHost::default_host() { return OutputHost(); }

std::optional<OutputDevice> OutputHost::default_output_device() const {
  Pcm pcm;
  if (!open_pcm(pcm, "default")) return std::nullopt;
  // The hint's description, when the configuration gives "default" one.
  std::optional<std::string> hint;
  if (auto devices = output_devices()) {
    for (OutputDevice& d : *devices) {
      if (d.name() == "default") {
        hint = d.hint();
        break;
      }
    }
  }
  return OutputDevice("default", std::move(hint));
}

Result<std::vector<OutputDevice>> OutputHost::output_devices() const {
  void** hints = nullptr;
  if (const int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) {
    return std::unexpected(alsa_error(err, "cannot list the audio devices"));
  }
  std::vector<OutputDevice> devices;
  for (void** h = hints; *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* desc = snd_device_name_get_hint(*h, "DESC");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    // No IOID: both directions.
    const bool output = ioid == nullptr || std::strcmp(ioid, "Output") == 0;
    if (output && name != nullptr) {
      devices.emplace_back(name, desc != nullptr ? std::optional<std::string>(desc) : std::nullopt);
    }
    std::free(name);
    std::free(desc);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return devices;
}

// ---------------------------------------------------------------------------
// Stream

struct OutputStream::Impl {
  snd_pcm_t* pcm = nullptr;
  OutputConfig config;
  std::uint32_t period = 0;  // frames per callback
  DataCallback data;
  ErrorCallback error;
  std::vector<float> buffer;  // one period, interleaved, as the callback fills it
  DeviceFormat format = DeviceFormat::F32;  // what the device was opened in
  std::size_t frame_bytes = 0;              // bytes of one frame in that format
  // One period in an integer device's format, converted from `buffer`
  // before each write; empty for a float device, which is written `buffer`.
  std::vector<std::uint8_t> device_buffer;
  std::vector<pollfd> fds;    // the PCM's descriptors, then the wake-up descriptor
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  bool playing = false;
  snd_pcm_status_t* status = nullptr;

  // The first start's outcome, from the stream thread to play(): the
  // thread sets `start_error` (0, or the ALSA error of the step named by
  // `start_step`), then makes `started_fd` readable.
  int started_fd = -1;
  std::atomic<int> start_error{0};
  const char* start_step = "";
  // Periods of silence the next start begins with (write_cushion_and_start):
  // one for the first start, the ring less one period for every restart.
  std::uint32_t cushion_periods = 1;
  std::uint32_t restart_cushion_periods = 1;
  // The budget of the restart reports, and the text of the last one.
  log::detail::RateLimit restart_reports;
  std::array<char, 128> report_text{};

  // What a recovery came to.
  enum class Recovery : std::uint8_t { Playing, Gone, Stopping };

  ~Impl() {
    release();
    if (status != nullptr) snd_pcm_status_free(status);
    if (pcm != nullptr) snd_pcm_close(pcm);
    if (wake_fd >= 0) ::close(wake_fd);
    if (started_fd >= 0) ::close(started_fd);
  }

  void release() {
    if (thread.joinable()) {
      stop.store(true, std::memory_order_relaxed);
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      thread.join();
    }
    if (pcm != nullptr) snd_pcm_drop(pcm);
  }

  void report(const char* text) noexcept {
    if (error) error(text);
  }

  // The period just filled, in the device's format. Real-time path.
  void to_device() noexcept {
    if (!device_buffer.empty()) convert_to_device(format, buffer.data(), buffer.size(), device_buffer.data());
  }

  // Frame `offset` of the period, as written to the device.
  [[nodiscard]] const void* device_frames(snd_pcm_uframes_t offset) const noexcept {
    if (device_buffer.empty()) return buffer.data() + offset * config.channels;
    return device_buffer.data() + offset * frame_bytes;
  }

  // The report of a fault met with a restart (an underrun, or another
  // error of a device that could be prepared again): at most
  // kRestartReportsPerSecond of them a second; the next one that passes
  // says how many were held back.
  void report_restart(int err) noexcept {
    if (!restart_reports.allow(mono_us())) return;
    const std::uint64_t held_back = restart_reports.take_suppressed();
    if (err == -EPIPE) {
      report(restart_report_text(report_text.data(), report_text.size(), "buffer underrun", held_back));
      return;
    }
    std::array<char, 96> what{};
    std::snprintf(what.data(), what.size(), "audio device error (%s), restarted", snd_strerror(err));
    report(restart_report_text(report_text.data(), report_text.size(), what.data(), held_back));
  }

  // The thread body: start the device, tell play(), keep the device fed
  // until release.
  void run() noexcept {
    enter_stream_thread();
    const int err = write_cushion_and_start();
    // An underrun already (the start was late) is recovered like any
    // other; any other failure of the start is play()'s error.
    if (err < 0 && err != -EPIPE) {
      tell_play(err);
      return;
    }
    tell_play(0);
    feed_until_release(err < 0 ? err : first_fill());
  }

  void enter_stream_thread() noexcept {
    log::set_thread_deferred(true);
    set_denormals_to_zero();
    // Real-time scheduling keeps a busy machine from starving the device;
    // without the right to it (not root, no rtprio limit) the thread just
    // runs at normal priority.
    sched_param param{};
    param.sched_priority = kStreamThreadPriority;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    snd_pcm_uframes_t ring = 0;
    snd_pcm_uframes_t period_size = 0;
    if (snd_pcm_get_params(pcm, &ring, &period_size) == 0 && period > 0 && ring / period > 1) {
      restart_cushion_periods = static_cast<std::uint32_t>(ring / period - 1);
    }
  }

  void tell_play(int err) noexcept {
    start_error.store(err, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(started_fd, &one, sizeof one);
  }

  // Keeps the device fed until release; `fault` is one the start met.
  void feed_until_release(int fault) noexcept {
    bool stalled = false;
    std::int64_t last_progress_ms = mono_ms();
    while (!stop.load(std::memory_order_relaxed)) {
      if (fault < 0) {
        switch (recover(fault)) {
          case Recovery::Gone: return wait_for_release();
          case Recovery::Stopping: return;
          case Recovery::Playing: break;
        }
        fault = 0;
        last_progress_ms = mono_ms();
        stalled = false;
        continue;
      }
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(kStallReportMs));
      if (stop.load(std::memory_order_relaxed)) break;
      if (n < 0 && errno != EINTR) {
        report("waiting for the audio device failed");
        return wait_for_release();
      }
      unsigned short revents = 0;
      if (n > 0) {
        const int err = snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size() - 1, &revents);
        if (err < 0) revents = POLLERR;
      }
      if ((revents & (POLLERR | POLLHUP)) != 0 || snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) {
        fault = -EPIPE;
        continue;
      }
      bool progressed = false;
      if ((revents & POLLOUT) != 0) {
        const int written = fill_available();
        // -EAGAIN: no room came for a write (see wait_for_room); the
        // stall report below takes over.
        if (written < 0 && written != -EAGAIN) {
          fault = written;
          continue;
        }
        progressed = written > 0;
      }
      const std::int64_t now = mono_ms();
      if (progressed) {
        last_progress_ms = now;
        stalled = false;
      } else if (!stalled && now - last_progress_ms >= static_cast<std::int64_t>(kStallReportMs)) {
        stalled = true;
        report("the audio device stopped consuming samples");
      }
    }
  }

  // After a lost device: no more callbacks, no busy loop; only the wake-up ends it.
  void wait_for_release() noexcept {
    pollfd wake{wake_fd, POLLIN, 0};
    while (!stop.load(std::memory_order_relaxed)) (void)::poll(&wake, 1, -1);
  }

  // Waits up to `ms` for release; true when the stream is being released.
  bool released_within(int ms) noexcept {
    pollfd wake{wake_fd, POLLIN, 0};
    (void)::poll(&wake, 1, ms);
    return stop.load(std::memory_order_relaxed);
  }

  static bool is_gone(int err, snd_pcm_state_t state) noexcept {
    return state == SND_PCM_STATE_DISCONNECTED || err == -ENODEV || err == -ENOTTY || err == -EBADFD;
  }

  Recovery gone() noexcept {
    report("the audio device is gone");
    return Recovery::Gone;
  }

  // Brings the device back after `err` (from a write, a status read or the
  // state): a suspend with a resume, anything else with a prepare and a
  // new start. A fault met during the new start (a first callback later
  // than the cushion) goes round again, one period after the last try, so
  // that a device that fails every start costs no more than playing does.
  // Only a device that is gone ends it: the disconnected state, ENODEV,
  // ENOTTY, EBADFD, or a prepare that fails. Every round checks for
  // release.
  Recovery recover(int err) noexcept {
    bool suspend_reported = false;
    for (bool first = true; !stop.load(std::memory_order_relaxed); first = false) {
      if (!first && released_within(static_cast<int>(kOutputPeriodMs))) break;
      const snd_pcm_state_t state = snd_pcm_state(pcm);
      if (is_gone(err, state)) return gone();
      if (err == -ESTRPIPE || state == SND_PCM_STATE_SUSPENDED) {
        if (!suspend_reported) report("the audio device was suspended");
        suspend_reported = true;
        if (const Recovery resumed = resume(); resumed != Recovery::Playing) return resumed;
        // Resumed where it stopped: the ring plays on.
        if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) return Recovery::Playing;
      } else {
        // A device that vanished fails here.
        if (snd_pcm_prepare(pcm) < 0) return gone();
        report_restart(err);
      }
      cushion_periods = restart_cushion_periods;
      err = write_cushion_and_start();
      if (err >= 0) err = first_fill();
      if (err >= 0) return Recovery::Playing;
    }
    return Recovery::Stopping;
  }

  // Resumes a suspended device: snd_pcm_resume until it stops asking to
  // wait (-EAGAIN, while the hardware wakes up), a try every
  // kResumeRetryMs for up to kResumeWaitMs, each wait ended at once by
  // release. (snd_pcm_recover would sleep whole seconds between tries.)
  // A device that has not resumed by then, cannot resume, or says it did
  // but is still suspended (plugins pass every resume as done) is
  // prepared instead.
  Recovery resume() noexcept {
    const std::int64_t deadline = mono_ms() + static_cast<std::int64_t>(kResumeWaitMs);
    int err = snd_pcm_resume(pcm);
    while (err == -EAGAIN && mono_ms() < deadline) {
      if (released_within(static_cast<int>(kResumeRetryMs))) return Recovery::Stopping;
      err = snd_pcm_resume(pcm);
    }
    if (err == 0 && snd_pcm_state(pcm) != SND_PCM_STATE_SUSPENDED) return Recovery::Playing;
    if (snd_pcm_prepare(pcm) < 0) return gone();
    return Recovery::Playing;
  }

  // Writes the cushion, cushion_periods periods of silence, and starts the
  // device on it. The callbacks thus always see a running device, whose
  // delay tells when their buffer is heard; a buffer written before the
  // start could only guess when the start will be. The cushion is the
  // time the first callback after the start has: one period at the first
  // start, so that the first sound comes one period after it; the ring
  // less one period after an underrun, when the machine has just shown
  // that it can be late, so that the restart has the room of steady
  // playback instead of underrunning again. Returns 0 or the ALSA error,
  // with `start_step` naming the step that failed.
  int write_cushion_and_start() noexcept {
    std::fill(buffer.begin(), buffer.end(), 0.0F);
    to_device();
    for (std::uint32_t k = 0; k < cushion_periods; ++k) {
      snd_pcm_uframes_t done = 0;
      while (done < period) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, device_frames(done), period - done);
        if (n < 0) {
          start_step = "cannot write to the audio device";
          return static_cast<int>(n);
        }
        done += static_cast<snd_pcm_uframes_t>(n);
      }
    }
    // One status read before the start, while nothing waits for it: the
    // first read after the start then finds its code and data in memory.
    // (Run for the first time right after the start, it was seen to take
    // more than a period on a loaded machine, most likely faulting its
    // pages in.)
    (void)snd_pcm_status(pcm, status);
    if (const int err = snd_pcm_start(pcm); err < 0 && snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) {
      start_step = "cannot start the audio device";
      return err;
    }
    return 0;
  }

  // The fill right after a start: 0, or the fault it met.
  int first_fill() noexcept {
    const int written = fill_available();
    return written == -EAGAIN ? 0 : std::min(written, 0);
  }

  // A write that found no room although the status showed a period of it
  // (which a device may do all the same): waits for room through poll, as
  // the main loop does, so that release ends the wait at once. 0 to write
  // again; -EAGAIN when no room came within kStallReportMs or the stream
  // is being released.
  int wait_for_room() noexcept {
    const std::int64_t deadline = mono_ms() + static_cast<std::int64_t>(kStallReportMs);
    while (!stop.load(std::memory_order_relaxed)) {
      const std::int64_t left_ms = deadline - mono_ms();
      if (left_ms <= 0) break;
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left_ms));
      if (n < 0 && errno != EINTR) break;
      if (n <= 0 || stop.load(std::memory_order_relaxed)) continue;
      unsigned short revents = 0;
      if (snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size() - 1, &revents) < 0) return 0;
      if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0) return 0;
    }
    return -EAGAIN;
  }

  // Calls back and writes periods while the device has room for one.
  // Returns the number of periods written, or a negative ALSA error.
  int fill_available() noexcept {
    int periods = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (const int err = snd_pcm_status(pcm, status); err < 0) return err;
      const snd_pcm_state_t state = snd_pcm_status_get_state(status);
      if (state == SND_PCM_STATE_XRUN) return -EPIPE;
      if (state == SND_PCM_STATE_SUSPENDED) return -ESTRPIPE;
      if (state == SND_PCM_STATE_DISCONNECTED) return -ENODEV;
      const snd_pcm_uframes_t avail = snd_pcm_status_get_avail(status);
      if (avail < period) break;
      // The playback instant is the instant the status describes (the
      // device's own time stamp, on CLOCK_MONOTONIC) plus the delay it
      // reported then: the two belong together. The callback instant is
      // the clock read just before the call, so that a callback reading
      // the clock again sees only the moments of the call itself between
      // the two, not the time since the device took its stamp. Without a
      // plausible stamp (none, or not of the last 100 ms) the clock stands
      // in for it.
      CallbackInfo info;
      clock_gettime(CLOCK_MONOTONIC, &info.callback);
      snd_htimestamp_t stamp{};
      snd_pcm_status_get_htstamp(status, &stamp);
      const std::int64_t age_ns =
          (static_cast<std::int64_t>(info.callback.tv_sec) - static_cast<std::int64_t>(stamp.tv_sec)) * 1'000'000'000 +
          (info.callback.tv_nsec - stamp.tv_nsec);
      const timespec described = age_ns >= 0 && age_ns < 100'000'000 ? stamp : info.callback;
      // Frames queued before this buffer; a negative delay counts as 0.
      const snd_pcm_sframes_t delay = std::max<snd_pcm_sframes_t>(snd_pcm_status_get_delay(status), 0);
      info.playback = add_ns(described, static_cast<std::int64_t>(delay) * 1'000'000'000 / config.rate);
      data(buffer.data(), buffer.size(), info);
      to_device();
      snd_pcm_uframes_t done = 0;
      while (done < period) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, device_frames(done), period - done);
        if (n == -EAGAIN) {
          if (const int waited = wait_for_room(); waited < 0) return waited;
          continue;
        }
        if (n < 0) return static_cast<int>(n);
        done += static_cast<snd_pcm_uframes_t>(n);
      }
      ++periods;
      // Room for less than another period when the status was read: the
      // next wake-up comes from poll, without a status read just to learn
      // that. (Room that freed meanwhile makes poll return at once.)
      if (avail - period < period) break;
    }
    return periods;
  }
};

OutputStream::OutputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputStream::~OutputStream() = default;

OutputConfig OutputStream::config() const noexcept { return impl_->config; }

DeviceFormat OutputStream::device_format() const noexcept { return impl_->format; }

std::uint32_t OutputStream::period_frames() const noexcept { return impl_->period; }

namespace {

// Runs `start`, which starts a thread; an exception from it becomes an
// error: `what` and the system's text.
template <class Start>
Result<void> start_thread(const char* what, Start&& start) {
  try {
    start();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(Error(fmt::format("{}: {}", what, e.code().message())));
  } catch (const std::exception& e) {
    return std::unexpected(Error(fmt::format("{}: {}", what, e.what())));
  } catch (...) {
    return std::unexpected(Error(fmt::format("{}: unknown error", what)));
  }
}

// Waits until `fd` is readable, at most `timeout_ms`; true when it is.
bool wait_readable(int fd, std::int64_t timeout_ms) {
  const std::int64_t deadline = mono_ms() + timeout_ms;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const std::int64_t left_ms = std::max<std::int64_t>(deadline - mono_ms(), 0);
    const int n = ::poll(&p, 1, static_cast<int>(left_ms));
    if (n > 0) return true;
    if ((n == 0 || errno != EINTR) || left_ms == 0) return false;
  }
}

}  // namespace

Result<void> OutputStream::play() {
  Impl& impl = *impl_;
  if (impl.playing) return {};
  if (auto writer = start_thread("cannot start the log writer thread", [] { log::start_deferred_writer(); });
      !writer) {
    return writer;
  }
  if (impl.started_fd < 0) {
    impl.started_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl.started_fd < 0) return std::unexpected(Error::from_errno(errno, "cannot create the start descriptor"));
  }
  if (auto thread = start_thread("cannot start the audio thread",
                                 [&impl] { impl.thread = std::thread([&impl] { impl.run(); }); });
      !thread) {
    return thread;
  }
  // "Started" means a running device: the first silence written and
  // snd_pcm_start returned.
  if (!wait_readable(impl.started_fd, kPlayStartWaitMs)) {
    impl.release();
    std::uint64_t count = 0;
    (void)!::read(impl.started_fd, &count, sizeof count);  // a start that came during the release
    return std::unexpected(Error(fmt::format("the audio device did not start within {} ms", kPlayStartWaitMs)));
  }
  std::uint64_t count = 0;
  (void)!::read(impl.started_fd, &count, sizeof count);
  if (const int err = impl.start_error.load(std::memory_order_acquire); err < 0) {
    impl.release();  // the thread has ended
    return std::unexpected(alsa_error(err, impl.start_step));
  }
  impl.playing = true;
  return {};
}

Result<std::unique_ptr<OutputStream>> OutputHost::build_output_stream(const OutputDevice& device,
                                                                      OutputConfig config, DataCallback data,
                                                                      ErrorCallback error) const {
  if (config.channels == 0 || config.rate == 0) {
    return std::unexpected(Error(fmt::format("invalid output configuration: {} channels at {} Hz", config.channels,
                                             config.rate)));
  }
  auto impl = std::make_unique<OutputStream::Impl>();
  impl->config = config;
  impl->data = std::move(data);
  impl->error = std::move(error);
  if (int err = snd_pcm_open(&impl->pcm, device.name().c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0) {
    impl->pcm = nullptr;
    return std::unexpected(alsa_error(err, fmt::format("cannot open audio device '{}'", device.name())));
  }
  snd_pcm_t* pcm = impl->pcm;
  HwParams hw;
  if (hw.params == nullptr) return std::unexpected(Error("out of memory"));
  auto check = [](int err, const char* what) -> Result<void> {
    if (err < 0) return std::unexpected(alsa_error(err, what));
    return {};
  };
  Result<void> ok = check(snd_pcm_hw_params_any(pcm, hw.params), "cannot read the device's configurations");
  if (ok) ok = check(snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED), "cannot set interleaved access");
  if (ok) ok = check(snd_pcm_hw_params_set_channels(pcm, hw.params, config.channels),
                     fmt::format("the device does not take {} channels", config.channels).c_str());
  if (ok) ok = check(snd_pcm_hw_params_set_rate(pcm, hw.params, config.rate, 0),
                     fmt::format("the device does not take {} Hz", config.rate).c_str());
  if (ok) {
    Result<DeviceFormat> format = set_best_format(pcm, hw.params);
    if (format) impl->format = *format;
    else ok = std::unexpected(format.error());
  }
  snd_pcm_uframes_t period = output_period_frames(config.rate);
  snd_pcm_uframes_t ring = period * kOutputPeriods;
  int dir = 0;
  if (ok) ok = check(snd_pcm_hw_params_set_period_size_near(pcm, hw.params, &period, &dir), "cannot set the period size");
  if (ok) ok = check(snd_pcm_hw_params_set_buffer_size_near(pcm, hw.params, &ring), "cannot set the buffer size");
  if (ok) ok = check(snd_pcm_hw_params(pcm, hw.params), "cannot configure the audio device");
  if (!ok) return std::unexpected(ok.error());
  snd_pcm_hw_params_get_period_size(hw.params, &period, &dir);
  impl->period = static_cast<std::uint32_t>(period);

  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) return std::unexpected(Error("out of memory"));
  ok = check(snd_pcm_sw_params_current(pcm, sw), "cannot read the software parameters");
  if (ok) ok = check(snd_pcm_sw_params_set_avail_min(pcm, sw, period), "cannot set the wake-up threshold");
  // Status time stamps on the clock the callback instants are read from.
  if (ok) ok = check(snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE), "cannot enable time stamps");
  if (ok) (void)snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
  // The stream thread starts the device itself once the ring is full.
  if (ok) {
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_sw_params_get_boundary(sw, &boundary);
    ok = check(snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary), "cannot set the start threshold");
  }
  if (ok) ok = check(snd_pcm_sw_params(pcm, sw), "cannot configure the audio device");
  snd_pcm_sw_params_free(sw);
  if (!ok) return std::unexpected(ok.error());

  if (snd_pcm_status_malloc(&impl->status) < 0) return std::unexpected(Error("out of memory"));
  impl->buffer.assign(static_cast<std::size_t>(impl->period) * config.channels, 0.0F);
  impl->frame_bytes = device_sample_bytes(impl->format) * config.channels;
  if (impl->format != DeviceFormat::F32) impl->device_buffer.assign(impl->period * impl->frame_bytes, 0);
  const int count = snd_pcm_poll_descriptors_count(pcm);
  if (count <= 0) return std::unexpected(Error("the audio device has no poll descriptors"));
  impl->fds.resize(static_cast<std::size_t>(count) + 1);
  if (const int err = snd_pcm_poll_descriptors(pcm, impl->fds.data(), static_cast<unsigned>(count)); err < 0) {
    return std::unexpected(alsa_error(err, "cannot read the device's poll descriptors"));
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(Error::from_errno(errno, "cannot create the wake-up descriptor"));
  impl->fds.back() = pollfd{impl->wake_fd, POLLIN, 0};
  if (const int err = snd_pcm_prepare(pcm); err < 0) return std::unexpected(alsa_error(err, "cannot prepare the audio device"));
  return std::make_unique<OutputStream>(std::move(impl));
}

}  // namespace morvane::audio
