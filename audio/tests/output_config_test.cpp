// The configuration choice over tables of device range lists.
#include "morvane/audio/output_config.hpp"

#include "morvane/log.hpp"

#include <gtest/gtest.h>

namespace morvane::audio {
namespace {

using protocol::SampleFormat;

// Table-driven check of choose_output_config: each Case gives the device's probed range list (or a
// probe error), a device default that a callback returns on request, and the stream's format, then
// the expected config or error, the warning lines in order, and whether the default was asked for.
// Every case runs under its own log capture. The captured records are turned into "message
// key=value" text by line() and compared as a list. Each record must be a Warn on one target.
struct Case {
  const char* name;
  Result<std::vector<ConfigRange>> ranges;
  Result<OutputConfig> default_config;
  SampleFormat format;
  Result<OutputConfig> expected;
  std::vector<std::string> warnings;  // "message key=value ..." in order
  bool asks_default;
};

// Appends each field as " name=value" in recorded order; a record without fields yields its
// message alone.
std::string line(const log::Record& r) {
  std::string out = r.message;
  for (const auto& f : r.fields) out += " " + std::string(f.name) + "=" + f.value;
  return out;
}

TEST(ChooseOutputConfig, OverTablesOfRanges) {
  // The exact error text expected when the device default's rate cannot serve the stream's rate.
  const std::string kRateMessage =
      "Device default rate (44100 Hz) differs from stream (48000 Hz). Configure the server to match or enable the "
      "'resampler' feature.";
  const std::vector<ConfigRange> typical = {
      {1, 8000, 192000, SampleType::F32}, {2, 8000, 192000, SampleType::F32}, {6, 44100, 48000, SampleType::F32}};
  std::vector<Case> cases;
  // Stereo at 48000 Hz falls in the 2-channel range, so the stream's own channels and rate win
  // over the 44100 Hz default, which is never asked for.
  cases.push_back({"exact match", typical, OutputConfig{2, 44100}, {48000, 16, 2}, OutputConfig{2, 48000}, {}, false});
  // The range's sample type does not stop a match: an I16 range serves a 24-bit stream.
  cases.push_back({"range of another sample type", std::vector<ConfigRange>{{2, 44100, 96000, SampleType::I16}},
                   OutputConfig{2, 44100}, {96000, 24, 2}, OutputConfig{2, 96000}, {}, false});
  // 44100 Hz equals the range's minimum, so it matches; the default is an error that must stay
  // unread.
  cases.push_back({"rate at the range's bounds", std::vector<ConfigRange>{{6, 44100, 48000, SampleType::I32}},
                   Result<OutputConfig>(std::unexpected(Error("unused"))), {44100, 16, 6}, OutputConfig{6, 44100}, {},
                   false});
  cases.push_back({"two matching ranges: the first", std::vector<ConfigRange>{{2, 32000, 48000, SampleType::U8},
                                                                             {2, 8000, 192000, SampleType::F32}},
                   OutputConfig{1, 44100}, {44100, 16, 2}, OutputConfig{2, 44100}, {}, false});
  // When the probe fails, the stream's format is used directly, the failure is logged in the error
  // field, and no default is read.
  cases.push_back({"probe fails: the stream's own format", Result<std::vector<ConfigRange>>(std::unexpected(Error("probe failed"))),
                   OutputConfig{2, 44100}, {22050, 16, 3}, OutputConfig{3, 22050},
                   {"Cannot probe device, using stream format directly error=probe failed"}, false});
  // The warning carries the stream's channel count (1), while the result takes the default's 2
  // channels.
  cases.push_back({"no match: default with the stream's rate", std::vector<ConfigRange>{{2, 8000, 192000, SampleType::F32}},
                   OutputConfig{2, 48000}, {48000, 16, 1}, OutputConfig{2, 48000},
                   {"Stream format not natively supported, using device default target_rate=48000 target_channels=1"},
                   true});
  cases.push_back({"no match: rate outside every range", std::vector<ConfigRange>{{2, 8000, 44100, SampleType::F32}},
                   OutputConfig{4, 48000}, {48000, 32, 2}, OutputConfig{4, 48000},
                   {"Stream format not natively supported, using device default target_rate=48000 target_channels=2"},
                   true});
  // The default is used only at the stream's rate: 44100 Hz against 48000 Hz gives the error after
  // the warning.
  cases.push_back({"no match: default rate differs", std::vector<ConfigRange>{{2, 8000, 44100, SampleType::F32}},
                   OutputConfig{2, 44100}, {48000, 16, 2}, Result<OutputConfig>(std::unexpected(Error(kRateMessage))),
                   {"Stream format not natively supported, using device default target_rate=48000 target_channels=2"},
                   true});
  // An empty range list counts as no match, and the default's own error passes through unchanged.
  cases.push_back({"no match: default cannot be read", std::vector<ConfigRange>{},
                   Result<OutputConfig>(std::unexpected(Error("no default"))), {48000, 16, 2},
                   Result<OutputConfig>(std::unexpected(Error("no default"))),
                   {"Stream format not natively supported, using device default target_rate=48000 target_channels=2"},
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    bool asked = false;
    // The callback records whether it ran, so cases that need no default can prove it was never
    // read.
    const Result<OutputConfig> got = choose_output_config(
        c.ranges,
        [&] {
          asked = true;
          return c.default_config;
        },
        c.format);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      // Failures are compared by their message only.
      EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
    EXPECT_EQ(asked, c.asks_default);
    std::vector<std::string> warnings;
    for (const log::Record& r : capture.sink().records()) {
      EXPECT_EQ(r.target, "morvane_client::player");
      EXPECT_EQ(r.level, log::Level::Warn);
      warnings.push_back(line(r));
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace morvane::audio
