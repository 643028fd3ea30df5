#include "support/alsa_pcm.hpp"

#include "support/alsa_ctl.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace morvane::test {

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
};
static_assert(sizeof(RecordBlock) == 40);
constexpr std::uint32_t kRecordMagic = 0x5250564dU;

}  // namespace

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

PacedDevice::PacedDevice(std::vector<PacedDeviceOptions> devices) : PacedDevice(false) {
  std::ofstream conf(conf_);
  conf << "pcm_type.morvane_paced { lib " << alsa_config_string(alsa_pcm_plugin_path()) << " }\n";
  for (const PacedDeviceOptions& d : devices) {
    conf << "pcm." << d.name << " {\n  type morvane_paced\n";
    if (!d.rates.empty()) {
      conf << "  rates " << alsa_config_string(d.rates) << "\n";
    } else {
      conf << "  rate_min " << d.rate_min << "\n  rate_max " << d.rate_max << "\n";
    }
    conf << "  channels_min " << d.channels_min << "\n  channels_max " << d.channels_max << "\n";
    conf << "  ppm " << alsa_config_string(std::to_string(d.ppm)) << "\n  latency_frames " << d.latency_frames << "\n";
    conf << "  xrun_at_frame " << d.xrun_at_frame << "\n  stall_at_frame " << d.stall_at_frame << "\n";
    conf << "  vanish_at_frame " << d.vanish_at_frame << "\n  start_error " << d.start_error << "\n";
    conf << "  refuse_at_frame " << d.refuse_at_frame << "\n  suspend_at_frame " << d.suspend_at_frame << "\n";
    if (d.record) conf << "  record " << alsa_config_string(record_.string()) << "\n";
    conf << "  events " << alsa_config_string(events_.string()) << "\n";
    if (!d.description.empty()) conf << "  hint { show on description " << alsa_config_string(d.description) << " }\n";
    conf << "}\n";
  }
}

std::string PacedDevice::config_path() const { return "/usr/share/alsa/alsa.conf:" + conf_.string(); }

void PacedDevice::select() const { ::setenv("ALSA_CONFIG_PATH", config_path().c_str(), 1); }

std::vector<RecordedBlock> PacedDevice::recorded() const {
  std::vector<RecordedBlock> out;
  std::FILE* f = std::fopen(record_.c_str(), "rb");
  if (f == nullptr) return out;
  RecordBlock header{};
  while (std::fread(&header, sizeof header, 1, f) == 1) {
    if (header.magic != kRecordMagic || header.channels == 0 || header.channels > 64) break;
    RecordedBlock block;
    block.open_ns = header.open_ns;
    block.rate = header.rate;
    block.channels = header.channels;
    block.first_ns = header.first_ns;
    block.ns_per_frame = header.ns_per_frame;
    block.samples.resize(static_cast<std::size_t>(header.frames) * header.channels);
    if (std::fread(block.samples.data(), sizeof(float), block.samples.size(), f) != block.samples.size()) break;
    out.push_back(std::move(block));
  }
  std::fclose(f);
  return out;
}

std::vector<DeviceEvent> PacedDevice::events() const {
  std::vector<DeviceEvent> out;
  std::ifstream in(events_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    DeviceEvent event;
    fields >> event.what >> event.ns;
    std::int64_t v = 0;
    while (fields >> v) event.values.push_back(v);
    out.push_back(std::move(event));
  }
  return out;
}

std::vector<DeviceEvent> events_named(const std::vector<DeviceEvent>& events, const std::string& what) {
  std::vector<DeviceEvent> out;
  for (const DeviceEvent& e : events) {
    if (e.what == what) out.push_back(e);
  }
  return out;
}

}  // namespace morvane::test
