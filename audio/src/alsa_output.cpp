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

}  // namespace

std::uint32_t output_period_frames(std::uint32_t rate) noexcept {
  const std::uint64_t frames = (static_cast<std::uint64_t>(rate) * kOutputPeriodMs + 500) / 1000;
  return frames == 0 ? 1U : static_cast<std::uint32_t>(frames);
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

  ~Impl() {
    release();
    if (status != nullptr) snd_pcm_status_free(status);
    if (pcm != nullptr) snd_pcm_close(pcm);
    if (wake_fd >= 0) ::close(wake_fd);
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

  void report(const char* text) {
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

  // The thread body: keep the device fed until release.
  void run() noexcept {
    log::set_thread_deferred(true);
    set_denormals_to_zero();
    // Real-time scheduling keeps a busy machine from starving the device;
    // without the right to it (not root, no rtprio limit) the thread just
    // runs at normal priority.
    sched_param param{};
    param.sched_priority = kStreamThreadPriority;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    bool stalled = false;
    std::int64_t last_progress_ms = mono_ms();
    if (!refill_and_start()) return wait_for_release();
    while (!stop.load(std::memory_order_relaxed)) {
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
      bool progressed = false;
      if ((revents & (POLLERR | POLLHUP)) != 0 || snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) {
        if (!recover(-EPIPE)) return wait_for_release();
        progressed = true;
      } else if ((revents & POLLOUT) != 0) {
        const int written = fill_available();
        if (written < 0) {
          if (!recover(written)) return wait_for_release();
        }
        progressed = written != 0;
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

  // An error from a write or from the state: an underrun is recovered,
  // reported once, and the buffer refilled; anything else loses the device.
  bool recover(int err) noexcept {
    const snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_DISCONNECTED || err == -ENODEV || err == -ENOTTY || err == -EBADFD) {
      report("the audio device is gone");
      return false;
    }
    if (err == -EAGAIN) return true;
    if (state == SND_PCM_STATE_SUSPENDED) err = -ESTRPIPE;
    // A device that vanished fails here (its prepare fails): one line, as lost.
    if (snd_pcm_recover(pcm, err, 1) < 0 || !refill_and_start()) {
      report("the audio device is gone");
      return false;
    }
    report(err == -ESTRPIPE ? "the audio device was suspended" : "buffer underrun");
    return true;
  }

  // Starts the device on one period of silence, then fills the ring. The
  // callbacks thus always see a running device, whose delay tells when
  // their buffer is heard; a buffer written before the start could only
  // guess when the start will be.
  bool refill_and_start() noexcept {
    std::fill(buffer.begin(), buffer.end(), 0.0F);
    to_device();
    snd_pcm_uframes_t done = 0;
    while (done < period) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm, device_frames(done), period - done);
      if (n < 0) return false;
      done += static_cast<snd_pcm_uframes_t>(n);
    }
    if (snd_pcm_start(pcm) < 0 && snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) return false;
    return fill_available() >= 0;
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
        if (n == -EAGAIN) continue;  // cannot happen with avail >= period; retried all the same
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

Result<void> OutputStream::play() {
  if (impl_->playing) return {};
  log::start_deferred_writer();
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(fmt::format("cannot start the audio thread: {}", e.code().message())));
  }
  impl_->playing = true;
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
