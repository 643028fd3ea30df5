/*
 * Writes ALSA configuration files for the paced test playback plugin and reads back what that
 * plugin recorded. A PacedDevice owns a temporary directory that holds the configuration, the
 * record file and the event log. The constructor writes one pcm block per options entry, and
 * select() puts the system alsa.conf followed by this file into ALSA_CONFIG_PATH. After playback,
 * recorded() parses the record file's binary blocks into RecordedBlock values with float samples,
 * and events() splits each log line into a name, an instant and integer values. The free functions
 * give tests integer-scaling references that do not depend on the code under test.
 */
#include "support/alsa_pcm.hpp"

#include "support/alsa_ctl.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <limits>
#include <fstream>
#include <memory>
#include <sstream>

namespace morvane::test {

// Returns an empty string when the build does not define MORVANE_TEST_PCM_PLUGIN.
std::string alsa_pcm_plugin_path() {
#ifdef MORVANE_TEST_PCM_PLUGIN
  return MORVANE_TEST_PCM_PLUGIN;
#else
  return {};
#endif
}

namespace {

// The record file's block header (struct record_block of the plugin).
struct RecordBlock {
  std::uint32_t magic;
  std::uint32_t channels;
  std::uint32_t rate;
  std::uint32_t frames;
  std::int64_t open_ns;
  double first_ns;
  double ns_per_frame;
  std::uint32_t sample_bytes;
  char format[20];
};
// The fields add up to 64 bytes with no padding (16 + 8 + 8 + 8 + 4 + 20), so one fread fills the
// header byte for byte as the plugin wrote it.
static_assert(sizeof(RecordBlock) == 64);
constexpr std::uint32_t kRecordMagic = 0x3250564dU;

// The recorded bytes as floats (see RecordedBlock::samples).
std::vector<float> decode_samples(const RecordedBlock& block) {
  // Any trailing partial sample is dropped by the division.
  const std::size_t count = block.sample_bytes == 0 ? 0 : block.raw.size() / block.sample_bytes;
  // Starts as NaN, so a format this reader cannot decode stays NaN throughout.
  std::vector<float> out(count, std::numeric_limits<float>::quiet_NaN());
  if (block.format == "FLOAT_LE" && block.sample_bytes == sizeof(float)) {
    std::memcpy(out.data(), block.raw.data(), count * sizeof(float));
    return out;
  }
  const unsigned bits = format_integer_bits(block.format);
  if (bits == 0) return out;
  // For example, S16_LE gives 2^-15, so -32768 decodes to exactly -1.0 and 32767 to about 0.99997.
  const double scale = std::ldexp(1.0, -static_cast<int>(bits - 1));
  for (std::size_t i = 0; i < count; ++i) {
    // Index i maps back to its frame and channel because `raw` is interleaved; recorded() rejects
    // zero channels before this is called.
    out[i] = static_cast<float>(block.integer(i / block.channels, i % block.channels) * scale);
  }
  return out;
}

}  // namespace

// The directory is held through a shared_ptr, so copies of a PacedDevice share the same files.
PacedDevice::PacedDevice(bool no_default)
    : dir_(std::make_shared<TempDir>()),
      conf_(*dir_ / "asound.conf"),
      record_(*dir_ / "frames.bin"),
      events_(*dir_ / "events.txt") {
  if (no_default) {
    std::ofstream conf(conf_);
    conf << "pcm.!default { type hw card 97 device 0 }\n";
  }
}

PacedDevice PacedDevice::without_default() { return PacedDevice(true); }

// Reopening the file truncates it, so only the blocks written here remain.
PacedDevice::PacedDevice(std::vector<PacedDeviceOptions> devices) : PacedDevice(false) {
  std::ofstream conf(conf_);
  // Points the plugin type at the built library, by its absolute path.
  conf << "pcm_type.morvane_paced { lib " << alsa_config_string(alsa_pcm_plugin_path()) << " }\n";
  for (const PacedDeviceOptions& d : devices) {
    conf << "pcm." << d.name << " {\n  type morvane_paced\n";
    if (!d.rates.empty()) {
      conf << "  rates " << alsa_config_string(d.rates) << "\n";
    } else {
      conf << "  rate_min " << d.rate_min << "\n  rate_max " << d.rate_max << "\n";
    }
    conf << "  channels_min " << d.channels_min << "\n  channels_max " << d.channels_max << "\n";
    if (!d.format.empty()) conf << "  format " << alsa_config_string(d.format) << "\n";
    // ppm is passed as a string, which the plugin parses with strtod when the value is not a real
    // number.
    conf << "  ppm " << alsa_config_string(std::to_string(d.ppm)) << "\n  latency_frames " << d.latency_frames << "\n";
    conf << "  xrun_at_frame " << d.xrun_at_frame << "\n  stall_at_frame " << d.stall_at_frame << "\n";
    conf << "  vanish_at_frame " << d.vanish_at_frame << "\n  start_error " << d.start_error << "\n";
    conf << "  refuse_at_frame " << d.refuse_at_frame << "\n  suspend_at_frame " << d.suspend_at_frame << "\n";
    // Every recording device appends to the same file; blocks from different opens are told apart
    // by open_ns.
    if (d.record) conf << "  record " << alsa_config_string(record_.string()) << "\n";
    conf << "  events " << alsa_config_string(events_.string()) << "\n";
    if (!d.description.empty()) conf << "  hint { show on description " << alsa_config_string(d.description) << " }\n";
    conf << "}\n";
  }
}

// alsa.conf is read first, so entries in this file such as pcm.!default override its definitions.
std::string PacedDevice::config_path() const { return "/usr/share/alsa/alsa.conf:" + conf_.string(); }

void PacedDevice::select() const { ::setenv("ALSA_CONFIG_PATH", config_path().c_str(), 1); }

std::vector<RecordedBlock> PacedDevice::recorded() const {
  std::vector<RecordedBlock> out;
  std::FILE* f = std::fopen(record_.c_str(), "rb");
  if (f == nullptr) return out;
  RecordBlock header{};
  while (std::fread(&header, sizeof header, 1, f) == 1) {
    // Reading stops at the first header that fails these checks, and the blocks parsed so far are
    // kept.
    if (header.magic != kRecordMagic || header.channels == 0 || header.channels > 64) break;
    if (header.sample_bytes == 0 || header.sample_bytes > 8) break;
    RecordedBlock block;
    block.open_ns = header.open_ns;
    block.rate = header.rate;
    block.channels = header.channels;
    block.first_ns = header.first_ns;
    block.ns_per_frame = header.ns_per_frame;
    // strnlen is used because a name can fill all 20 bytes without a terminating NUL.
    block.format.assign(header.format, strnlen(header.format, sizeof header.format));
    block.sample_bytes = header.sample_bytes;
    // The product is computed in size_t, so large frame counts do not wrap at 32 bits.
    block.raw.resize(static_cast<std::size_t>(header.frames) * header.channels * header.sample_bytes);
    if (std::fread(block.raw.data(), 1, block.raw.size(), f) != block.raw.size()) break;
    block.samples = decode_samples(block);
    out.push_back(std::move(block));
  }
  std::fclose(f);
  return out;
}

unsigned format_integer_bits(const std::string& format) {
  if (format == "S16_LE") return 16;
  if (format == "S24_LE" || format == "S24_3LE") return 24;
  if (format == "S32_LE") return 32;
  return 0;
}

float recorded_full_scale(const std::string& format) {
  const unsigned bits = format_integer_bits(format);
  if (bits == 0) return 1.0F;
  const double scale = std::ldexp(1.0, static_cast<int>(bits - 1));
  // For example, S16_LE gives 32767/32768, about 0.999969.
  return static_cast<float>((scale - 1.0) / scale);
}

std::int64_t reference_integer(float sample, unsigned bits) {
  if (std::isnan(sample)) return 0;
  // For example, with 16 bits: 0.5 gives 16384, 1.0 gives 32768 clamped to 32767, and -1.0 gives
  // -32768.
  const long double scale = std::ldexp(1.0L, static_cast<int>(bits) - 1);
  const long double lo = -scale;
  const long double hi = scale - 1;
  // Clamped a step beyond the range first, so that llround never sees a
  // value (or infinity) it cannot represent.
  const long double v = std::clamp(static_cast<long double>(sample) * scale, lo - 1, hi + 1);
  return std::clamp<std::int64_t>(std::llround(v), static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
}

std::uint32_t RecordedBlock::word(std::size_t frame, std::size_t channel) const {
  const std::uint8_t* p = raw.data() + (frame * channels + channel) * sample_bytes;
  std::uint32_t w = 0;
  // Reads at most four bytes, least significant first.
  for (std::size_t b = 0; b < sample_bytes && b < 4; ++b) w |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  return w;
}

std::int32_t RecordedBlock::integer(std::size_t frame, std::size_t channel) const {
  const unsigned bits = format_integer_bits(format);
  if (bits == 0) return 0;
  const unsigned shift = 32 - bits;
  // The left shift puts the format's sign bit at bit 31, and the signed right shift extends it.
  // For example, S24 word 0x00FFFFFF becomes 0xFFFFFF00, which shifts back to -1.
  return static_cast<std::int32_t>(word(frame, channel) << shift) >> shift;
}

std::vector<DeviceEvent> PacedDevice::events() const {
  std::vector<DeviceEvent> out;
  std::ifstream in(events_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    DeviceEvent event;
    // Every line becomes an event, even a malformed or empty one; value parsing stops at the first
    // token that is not an integer.
    fields >> event.what >> event.ns;
    std::int64_t v = 0;
    while (fields >> v) event.values.push_back(v);
    out.push_back(std::move(event));
  }
  return out;
}

// Keeps the events in their original order.
std::vector<DeviceEvent> events_named(const std::vector<DeviceEvent>& events, const std::string& what) {
  std::vector<DeviceEvent> out;
  for (const DeviceEvent& e : events) {
    if (e.what == what) out.push_back(e);
  }
  return out;
}

}  // namespace morvane::test
