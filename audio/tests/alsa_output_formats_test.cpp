// The output layer on devices of each sample format: which format a
// stream opens, the text for a device that takes none of them, the sample
// type the range probe reports, and the exact integers the device receives
// for full-scale, over-range, infinite, NaN and half-step samples.
#include "morvane/audio/alsa_output.hpp"

#include "support/alsa_ctl.hpp"
#include "support/alsa_pcm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::audio {
namespace {

using namespace std::chrono_literals;
using test::PacedDevice;
using test::PacedDeviceOptions;
using test::run_in_child;

// Waits until `callbacks` reaches `n`, for at most 20 s: a loaded machine
// (or a sanitizer build) may start the stream thread late.
bool wait_for_callbacks(const std::atomic<int>& callbacks, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (callbacks.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The device's event names in order ("open params start xrun ..."), for
// the message of a stream that stopped playing.
std::string device_events(const PacedDevice& device) {
  std::string out;
  for (const auto& e : device.events()) out += e.what + " ";
  return out;
}

PacedDeviceOptions device_taking(const std::string& formats) {
  PacedDeviceOptions o;
  o.format = formats;
  o.rates = "48000";
  o.channels_min = 2;
  o.channels_max = 2;
  return o;
}

TEST(OutputStreamFormat, OpensTheBestFormatTheDeviceTakes) {
  struct Case {
    std::string device_formats;
    DeviceFormat opened;
  };
  const std::vector<Case> cases = {
      {"S16_LE S24_3LE S24_LE S32_LE FLOAT_LE", DeviceFormat::F32},
      {"S16_LE S24_3LE S24_LE S32_LE", DeviceFormat::S32},
      {"S16_LE S24_3LE S24_LE", DeviceFormat::S24},
      {"S16_LE S24_3LE U8", DeviceFormat::S24Packed},
      {"S16_LE U8", DeviceFormat::S16},
      {"FLOAT_LE", DeviceFormat::F32},
      {"S32_LE", DeviceFormat::S32},
      {"S24_LE", DeviceFormat::S24},
      {"S24_3LE", DeviceFormat::S24Packed},
      {"S16_LE", DeviceFormat::S16},
  };
  for (const Case& c : cases) {
    const PacedDevice device({device_taking(c.device_formats)});
    run_in_child(c.device_formats, [&] {
      device.select();
      const OutputHost host = OutputHost::default_host();
      auto def = host.default_output_device();
      ASSERT_TRUE(def.has_value());
      std::atomic<int> callbacks{0};
      auto stream = host.build_output_stream(
          *def, {2, 48000},
          [&](float* s, std::size_t n, const CallbackInfo&) {
            std::fill(s, s + n, 0.25F);
            callbacks.fetch_add(1);
          },
          [](const std::string&) {});
      ASSERT_TRUE(stream.has_value()) << c.device_formats << ": " << stream.error().message();
      EXPECT_EQ((*stream)->device_format(), c.opened) << c.device_formats;
      ASSERT_TRUE((*stream)->play().has_value());
      EXPECT_TRUE(wait_for_callbacks(callbacks, 5))
          << callbacks.load() << " callbacks; device events: " << device_events(device);
      stream->reset();
      // What the device received is in that format.
      const auto blocks = device.recorded();
      ASSERT_FALSE(blocks.empty()) << c.device_formats;
      for (const auto& block : blocks) {
        EXPECT_EQ(block.format, device_format_name(c.opened)) << c.device_formats;
        EXPECT_EQ(block.sample_bytes, device_sample_bytes(c.opened)) << c.device_formats;
      }
    });
  }
}

TEST(OutputStreamFormat, ADeviceTakingNoneOfTheFormatsFailsToBuild) {
  for (const std::string formats : {"U8", "S16_BE S24_3BE", "MU_LAW"}) {
    const PacedDevice device({device_taking(formats)});
    run_in_child(formats, [&] {
      device.select();
      const OutputHost host = OutputHost::default_host();
      auto def = host.default_output_device();
      ASSERT_TRUE(def.has_value());
      auto stream = host.build_output_stream(*def, {2, 48000}, [](float*, std::size_t, const CallbackInfo&) {},
                                             [](const std::string&) {});
      ASSERT_FALSE(stream.has_value()) << formats;
      EXPECT_EQ(stream.error().message(),
                "the device takes none of the sample formats FLOAT_LE, S32_LE, S24_LE, S24_3LE, S16_LE")
          << formats;
      EXPECT_TRUE(test::events_named(device.events(), "params").empty()) << formats;
    });
  }
}

TEST(OutputDeviceFormat, RangesCarryTheBestSampleType) {
  struct Case {
    std::string device_formats;
    SampleType type;
  };
  const std::vector<Case> cases = {
      {"U8 S16_LE S24_3LE S24_LE S32_LE FLOAT_LE", SampleType::F32},
      {"U8 S16_LE S24_3LE S24_LE S32_LE", SampleType::I32},
      {"U8 S16_LE S24_3LE S24_LE", SampleType::I24},
      {"U8 S16_LE S24_3LE", SampleType::I24Packed},
      {"U8 S16_LE", SampleType::I16},
      {"U8", SampleType::U8},
      {"MU_LAW S16_BE", SampleType::Other},
  };
  for (const Case& c : cases) {
    const PacedDevice device({device_taking(c.device_formats)});
    run_in_child(c.device_formats, [&] {
      device.select();
      auto def = OutputHost::default_host().default_output_device();
      ASSERT_TRUE(def.has_value());
      EXPECT_EQ(def->supported_configs().value(), (std::vector<ConfigRange>{{2, 48000, 48000, c.type}}))
          << c.device_formats;
    });
  }
}

// Samples the callbacks write and the integer each integer format must
// receive for it.
struct Special {
  std::string what;
  float sample;
  std::int32_t s16;
  std::int32_t s24;  // S24_LE and S24_3LE
  std::int32_t s32;
};

const std::vector<Special>& specials() {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  static const std::vector<Special> table = {
      {"+1.0", 1.0F, 32767, 8388607, 2147483647},
      {"-1.0", -1.0F, -32768, -8388608, kMin32},
      {"+1.5", 1.5F, 32767, 8388607, 2147483647},
      {"-1.5", -1.5F, -32768, -8388608, kMin32},
      {"NaN", kNaN, 0, 0, 0},
      {"+inf", kInf, 32767, 8388607, 2147483647},
      {"-inf", -kInf, -32768, -8388608, kMin32},
      {"0.5 of a 16-bit step", 0.5F / 32768.0F, 1, 128, 32768},
      {"-0.5 of a 16-bit step", -0.5F / 32768.0F, -1, -128, -32768},
      {"2.5 of a 16-bit step", 2.5F / 32768.0F, 3, 640, 163840},
      {"-2.5 of a 16-bit step", -2.5F / 32768.0F, -3, -640, -163840},
      {"32766.5 16-bit steps", 32766.5F / 32768.0F, 32767, 8388224, 2147385344},
      {"0.5 of a 24-bit step", 0.5F / 8388608.0F, 0, 1, 128},
      {"-2.5 of a 24-bit step", -2.5F / 8388608.0F, 0, -3, -640},
      {"8388606.5 24-bit steps", 8388606.5F / 8388608.0F, 32767, 8388607, 2147483264},
      {"0.5 of a 32-bit step", std::ldexp(1.0F, -32), 0, 0, 1},
      {"-2.5 of a 32-bit step", std::ldexp(-5.0F, -32), 0, 0, -3},
      {"0.3 (2516582.5 24-bit steps)", 0.3F, 9830, 2516583, 644245120},
      {"zero", 0.0F, 0, 0, 0},
  };
  return table;
}

std::int32_t expected_integer(const Special& s, const std::string& format) {
  if (format == "S16_LE") return s.s16;
  if (format == "S32_LE") return s.s32;
  return s.s24;
}

// Frame k of every callback buffer: specials()[k % size] on the left and
// the next special on the right, so that each buffer (and each period the
// device consumes) starts at the table's first row.
void fill_specials(float* samples, std::size_t n) {
  const auto& table = specials();
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const std::size_t k = i / 2;
    samples[i] = table[k % table.size()].sample;
    samples[i + 1] = table[(k + 1) % table.size()].sample;
  }
}

class SpecialSamples : public ::testing::TestWithParam<std::string> {};

TEST_P(SpecialSamples, ReachTheDeviceClampedRoundedAndNaNAsZero) {
  const std::string format = GetParam();
  const PacedDevice device({device_taking(format)});
  run_in_child(format, [&] {
    device.select();
    const OutputHost host = OutputHost::default_host();
    auto def = host.default_output_device();
    ASSERT_TRUE(def.has_value());
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<int> callbacks{0};
    (void)specials();  // built here, not in the first callback
    auto stream = host.build_output_stream(
        *def, {2, 48000},
        [&](float* s, std::size_t n, const CallbackInfo&) {
          fill_specials(s, n);
          callbacks.fetch_add(1);
        },
        [&](const std::string& e) {
          std::lock_guard lock(mutex);
          errors.push_back(e);
        });
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    const std::size_t period = (*stream)->period_frames();
    ASSERT_TRUE((*stream)->play().has_value());
    // 40 buffers: the last few may still be in the ring at the release.
    EXPECT_TRUE(wait_for_callbacks(callbacks, 40))
        << callbacks.load() << " callbacks; device events: " << device_events(device);
    stream->reset();

    // The device consumes whole periods: one of silence at every start,
    // the callbacks' buffers otherwise (the last one perhaps in part).
    const auto& table = specials();
    std::size_t index = 0;
    std::size_t checked = 0;
    std::size_t mismatches = 0;
    std::vector<std::uint8_t> period_bytes;
    const auto blocks = device.recorded();
    ASSERT_FALSE(blocks.empty());
    for (const auto& block : blocks) {
      ASSERT_EQ(block.format, format);
      ASSERT_EQ(block.channels, 2U);
      for (std::size_t i = 0; i < block.frames(); ++i, ++index) {
        const std::size_t k = index % period;
        // A period that begins with all-zero bytes where the table's first
        // row is full scale is a period of silence.
        if (k == 0) {
          const std::size_t bytes = block.sample_bytes * 2;
          period_bytes.assign(block.raw.begin() + static_cast<std::ptrdiff_t>(i * bytes),
                              block.raw.begin() + static_cast<std::ptrdiff_t>((i + 1) * bytes));
        }
        if (std::all_of(period_bytes.begin(), period_bytes.end(), [](std::uint8_t b) { return b == 0; })) {
          for (std::size_t ch = 0; ch < 2; ++ch) {
            if (block.word(i, ch) != 0) ++mismatches;
          }
          continue;
        }
        for (std::size_t ch = 0; ch < 2; ++ch) {
          const Special& s = table[(k + ch) % table.size()];
          if (format == "FLOAT_LE") {
            // A float device is written the floats bit for bit.
            if (block.word(i, ch) != std::bit_cast<std::uint32_t>(s.sample) && ++mismatches <= 10) {
              ADD_FAILURE() << s.what << " at frame " << index << " channel " << ch << ": word " << std::hex
                            << block.word(i, ch);
            }
            continue;
          }
          const std::int32_t expected = expected_integer(s, format);
          if (block.integer(i, ch) != expected && ++mismatches <= 10) {
            ADD_FAILURE() << s.what << " at frame " << index << " channel " << ch << ": " << block.integer(i, ch)
                          << ", not " << expected;
          }
          // S24_LE: the top byte of the word is the value's sign extension.
          if (format == "S24_LE" && block.word(i, ch) != static_cast<std::uint32_t>(expected) && ++mismatches <= 10) {
            ADD_FAILURE() << s.what << ": word " << std::hex << block.word(i, ch);
          }
        }
        ++checked;
      }
    }
    EXPECT_EQ(mismatches, 0U);
    // Of the 40 buffers, all but those in the ring at the release (4).
    EXPECT_GE(checked, 30 * period) << "frames of the callbacks' buffers checked";
    std::lock_guard lock(mutex);
    if (!errors.empty()) std::printf("stream errors on a loaded machine: %s\n", ::testing::PrintToString(errors).c_str());
  });
}

INSTANTIATE_TEST_SUITE_P(EachFormat, SpecialSamples,
                         ::testing::Values("FLOAT_LE", "S32_LE", "S24_LE", "S24_3LE", "S16_LE"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace morvane::audio
