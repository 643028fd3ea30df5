// EqConfig, EqBand and EqBandType reading: one table with exact texts.
#include "morvane/protocol/eq_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace morvane::protocol;

// One reading case. When `expected` is set the payload must be accepted and equal it. Otherwise it
// must be refused with exactly `error`.
struct Case {
  std::string name;
  std::string input;
  std::optional<EqConfig> expected;
  std::string error = {};
};

// Builds the position suffix for an error reported at the last byte of the first occurrence of
// `marker`. The column is its 0-based offset plus its length. For example, "5" in
// config_with_band("5") sits at offset 25, so the column is 26. Only the first match is used, so
// the marker must not appear earlier in the input.
std::string at(const std::string& input, const std::string& marker) {
  const auto pos = input.find(marker);
  // An absent marker would give npos + size, a meaningless column, so the case is flagged instead.
  EXPECT_NE(pos, std::string::npos) << marker;
  return " at line 1 column " + std::to_string(pos + marker.size());
}
// The column equals the input length, which points at its last byte. Refusals found only after the
// whole text is consumed use this form.
std::string at_end(const std::string& input) { return " at line 1 column " + std::to_string(input.size()); }

// Wraps band text in an enabled config. An empty argument gives an empty band list.
std::string config_with_band(const std::string& band) { return R"({"enabled":true,"bands":[)" + band + "]}"; }

// An empty preset string is what the reader yields when the preset is absent or null, as the
// "preset null" case shows.
EqConfig one_band(EqBand band) { return EqConfig{true, {band}, ""}; }

TEST(EqConfig, ReadingCases) {
  // The band most cases expect: freq, gain, q, type in that order.
  const EqBand peaking{1000.0F, -3.0F, 0.7F, EqBandType::Peaking};
  const std::string band_pass = config_with_band(R"({"freq":1000,"gain":-3,"q":0.7,"type":"band_pass"})");
  const std::string low_pass_true = config_with_band(R"({"freq":1000,"gain":-3,"q":0.7,"type":{"low_pass":true}})");
  const std::string short_band = config_with_band("[1000,-3,0.7]");
  const std::string freq_string = config_with_band(R"({"freq":"1000","gain":-3,"q":0.7,"type":"peaking"})");
  const std::string type_null = config_with_band(R"({"freq":1,"gain":0,"q":1,"type":null})");
  const std::string type_two = config_with_band(R"({"freq":1,"gain":0,"q":1,"type":{"peaking":null,"low_pass":null}})");
  const std::string type_empty = config_with_band(R"({"freq":1,"gain":0,"q":1,"type":{}})");
  const std::string type_bad_key = config_with_band(R"({"freq":1,"gain":0,"q":1,"type":{"notch":null}})");
  const std::string missing_gain = config_with_band(R"({"freq":1,"q":1,"type":"peaking"})");
  const std::string long_band = config_with_band(R"([1,2,3,"peaking",5])");
  // The array form of EqConfig needs all three elements. A missing preset is refused even though
  // the object form may omit it.
  const std::string no_preset = R"([true,[]])";
  const std::string bands_object = R"({"enabled":true,"bands":{}})";
  const std::string enabled_one = R"({"enabled":1,"bands":[]})";
  // A comma after the complete value counts as trailing text, reported at the final byte.
  const std::string trailing_comma = R"({"enabled":true,"bands":[]},)";
  const std::string preset_number = R"({"enabled":true,"bands":[],"preset":3})";
  const std::string band_number = config_with_band("5");
  // A null freq is a type error, unlike a null preset, which reads as empty.
  const std::string freq_null = config_with_band(R"({"freq":null,"gain":0,"q":1,"type":"peaking"})");

  // The "preset" case below lists members out of order, so member order does not matter when
  // reading.
  EqConfig with_preset{false, {}, "Rock"};
  // Covers the four types the peaking band leaves out, one per band.
  EqConfig many{true,
                {{20.0F, 6.0F, 0.5F, EqBandType::LowShelf},
                 {20000.0F, -6.0F, 0.5F, EqBandType::HighShelf},
                 {100.0F, 0.0F, 1.0F, EqBandType::LowPass},
                 {30.0F, 0.0F, 1.0F, EqBandType::HighPass}},
                ""};

  // The rules these cases fix are as follows. Both the object and the array form are read for
  // EqConfig and EqBand. Unknown members are skipped unread, so an extra 1e400 passes while freq
  // 1e400 fails. A type is a plain string or a one-key object whose value is null. A band array
  // needs exactly four elements. Errors carry the column of the last byte consumed.
  const std::vector<Case> cases = {
      {"enabled, no bands", R"({"enabled":true,"bands":[]})", EqConfig{true, {}, ""}},
      {"preset", R"({"bands":[],"preset":"Rock","enabled":false})", with_preset},
      {"preset null", R"({"enabled":true,"bands":[],"preset":null})", EqConfig{true, {}, ""}},
      {"missing both", "{}", std::nullopt, "missing field `enabled` at line 1 column 2"},
      {"missing bands", R"({"enabled":true})", std::nullopt, "missing field `bands` at line 1 column 16"},
      {"peaking band", config_with_band(R"({"freq":1000,"gain":-3,"q":0.7,"type":"peaking"})"), one_band(peaking)},
      {"band with an extra 1e400", config_with_band(R"({"gain":-3,"x":1e400,"freq":1000,"q":0.7,"type":"peaking"})"),
       one_band(peaking)},
      {"freq 1e400", config_with_band(R"({"freq":1e400,"gain":-3,"q":0.7,"type":"peaking"})"), std::nullopt,
       "number overflow parsing '1e400'" + at(config_with_band(R"({"freq":1e400)"), "1e400")},
      {"band with extra name", config_with_band(R"({"name":"x","freq":1000,"gain":-3,"q":0.7,"type":"peaking"})"),
       one_band(peaking)},
      {"freq string", freq_string, std::nullopt, R"(invalid type: string "1000", expected f32)" + at(freq_string, R"("1000")")},
      {"freq null", freq_null, std::nullopt, "invalid type: null, expected f32" + at(freq_null, "null")},
      {"band_pass", band_pass, std::nullopt,
       "unknown variant `band_pass`, expected one of `low_shelf`, `high_shelf`, `peaking`, `low_pass`, `high_pass`" +
           at(band_pass, R"("band_pass")")},
      {"type object", config_with_band(R"({"freq":1000,"gain":-3,"q":0.7,"type":{"low_pass":null}})"),
       one_band({1000.0F, -3.0F, 0.7F, EqBandType::LowPass})},
      {"type object true", low_pass_true, std::nullopt, "invalid type: boolean `true`, expected unit" + at(low_pass_true, "\"low_pass\":true")},
      {"type null", type_null, std::nullopt, "invalid type: null, expected enum EqBandType" + at(type_null, "null")},
      {"type two members", type_two, std::nullopt,
       "invalid length 2, expected a map with a single key" + at(type_two, R"("low_pass")")},
      {"type empty object", type_empty, std::nullopt, "invalid length 0, expected a map with a single key" + at(type_empty, "{}")},
      {"type unknown key", type_bad_key, std::nullopt,
       "unknown variant `notch`, expected one of `low_shelf`, `high_shelf`, `peaking`, `low_pass`, `high_pass`" +
           at(type_bad_key, R"("notch")")},
      {"band array", config_with_band(R"([1000,-3,0.7,"peaking"])"), one_band(peaking)},
      {"band array of three", short_band, std::nullopt,
       "invalid length 3, expected struct EqBand with 4 elements" + at(short_band, "0.7]")},
      {"band array of five", long_band, std::nullopt, "trailing characters" + at(long_band, "\"peaking\",5")},
      {"band missing gain", missing_gain, std::nullopt, "missing field `gain`" + at(missing_gain, "\"peaking\"}")},
      {"band number", band_number, std::nullopt, "invalid type: integer `5`, expected struct EqBand" + at(band_number, "5")},
      {"every type", config_with_band(R"({"freq":20,"gain":6,"q":0.5,"type":"low_shelf"},)"
                                      R"({"freq":20000,"gain":-6,"q":0.5,"type":"high_shelf"},)"
                                      R"([100,0,1,"low_pass"],[30,0,1,{"high_pass":null}])"),
       many},
      {"config array without preset", no_preset, std::nullopt,
       "invalid length 2, expected struct EqConfig with 3 elements" + at_end(no_preset)},
      {"config array with null preset", "[true,[],null]", EqConfig{true, {}, ""}},
      {"bands object", bands_object, std::nullopt, "invalid type: map, expected a sequence" + at(bands_object, "\"bands\":{")},
      {"enabled 1", enabled_one, std::nullopt, "invalid type: integer `1`, expected a boolean" + at(enabled_one, ":1")},
      {"preset number", preset_number, std::nullopt, "invalid type: integer `3`, expected a string" + at(preset_number, ":3")},
      {"trailing comma", trailing_comma, std::nullopt, "trailing characters" + at_end(trailing_comma)},
      {"number", "1", std::nullopt, "invalid type: integer `1`, expected struct EqConfig at line 1 column 1"},
  };
  // SCOPED_TRACE tags any failure with the case name, since the loop runs many inputs through one
  // pair of assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> payload(c.input.begin(), c.input.end());
    const auto r = EqConfig::deserialize(payload);
    if (c.expected) {
      // On an unexpected refusal, the message is printed to show why.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Every number is rounded to the nearest f32. Values past the float range become infinity, and
// 1e-50 underflows to 0. 16777217 (2^24 + 1) is not representable with a 24-bit significand, so it
// rounds to 16777216. Integers beyond 64 bits of range are still read as floats.
TEST(EqConfig, NumbersBecomeTheNearestF32) {
  struct Case {
    const char* gain;
    float expected;
  };
  const Case cases[] = {
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"16777217", 16777216.0F},  // integer rounded to nearest
      {"-9223372036854775808", -9223372036854775808.0F},
      {"18446744073709551615", 18446744073709551615.0F},
      {"0.1", 0.1F},
      {"1e-50", 0.0F},
  };
  for (const auto& c : cases) {
    // Gain is placed last so that the other members are read first.
    const std::string text = config_with_band(std::string(R"({"freq":1,"q":1,"type":"peaking","gain":)") + c.gain + "}");
    const auto r = EqConfig::deserialize(std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(r) << c.gain << ": " << r.error().message();
    EXPECT_EQ(r->bands.at(0).gain, c.expected) << c.gain;
  }
}

// n copies of a band, comma-separated.
std::string bands_text(std::size_t n, const std::string& band) {
  std::string out;
  // A comma is placed before each band except the first. n = 0 gives an empty string.
  for (std::size_t i = 0; i < n; ++i) out += (i != 0 ? "," : "") + band;
  return out;
}

// The list grows band by band up to the cap; the band past it ends the read
// there, whatever follows (even text that is no JSON), so a list longer than
// the cap is never built.
TEST(EqConfig, BandListIsCappedWhileItIsRead) {
  // The texts below hard-code 128 and 129, so this check fails first if the cap ever changes.
  ASSERT_EQ(kMaxEqBands, 128U);
  const std::string object_band = R"({"freq":1000,"gain":-3,"q":0.7,"type":"peaking"})";
  const std::string array_band = R"([1000,-3,0.7,"peaking"])";
  // The 129 in the message is the length reached when the extra band begins, not the total in the
  // input.
  const std::string refusal = "invalid length 129, expected at most 128 bands";
  struct Case {
    std::string name;
    std::string input;
    std::size_t bands;       // accepted: the number of bands read
    std::string error = {};  // refused: the exact text
  };
  // The refusal is placed right after the first byte of the band past the cap.
  // `head` is the text up to the comma before that band.
  const auto at_extra_band = [](const std::string& head) {
    // head fills columns 1 to head.size(), the comma takes head.size() + 1, and the first byte of
    // the 129th band takes head.size() + 2.
    return " at line 1 column " + std::to_string(head.size() + 2);
  };
  const std::string cap_objects = config_with_band(bands_text(128, object_band));
  // head_* strings stop after the 128th band, with no closing bracket. Cases append the rest.
  const std::string head_objects = R"({"enabled":true,"bands":[)" + bands_text(128, object_band);
  const std::string head_arrays = R"([true,[)" + bands_text(128, array_band);
  // 64 object bands, then 64 array bands. The count runs across both forms.
  const std::string head_mixed = R"({"enabled":true,"bands":[)" + bands_text(64, object_band) + "," +
                                 bands_text(64, array_band);
  // The "30000 bands" case is refused at the same column as the 129-band case. The extra bands are
  // never reached.
  const std::vector<Case> cases = {
      {"no bands", config_with_band(""), 0},
      {"128 object bands", cap_objects, 128},
      {"128 array bands, config as an array", R"([true,[)" + bands_text(128, array_band) + R"(],"Room"])", 128},
      {"129 object bands", config_with_band(bands_text(129, object_band)), 0,
       refusal + at_extra_band(head_objects)},
      {"129 array bands, config as an array", R"([true,[)" + bands_text(129, array_band) + "],null]", 0,
       refusal + at_extra_band(head_arrays)},
      {"mixed forms, 129 bands", head_mixed + "," + array_band + "]}", 0, refusal + at_extra_band(head_mixed)},
      // The count is checked before the element's type: a 129th element
      // that is no band at all is refused for the length.
      {"a number as the 129th element", head_objects + ",5]}", 0,
       refusal + at_extra_band(head_objects)},
      {"reading stops at the 129th band", head_objects + "," + object_band + R"(,{"freq":)" + "\x01 not json", 0,
       refusal + at_extra_band(head_objects)},
      {"30000 bands in under 2 MiB", config_with_band(bands_text(30000, object_band)), 0,
       refusal + at_extra_band(head_objects)},
      // Only the band list is bounded: what the reader skips is not counted.
      {"a long extra member is skipped", R"({"x":[)" + bands_text(1000, array_band) + R"(],"enabled":true,"bands":[]})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> payload(c.input.begin(), c.input.end());
    // Every input stays within 2 MiB, as the 30000-band case name says.
    ASSERT_LE(payload.size(), 2U * 1024 * 1024);
    const auto r = EqConfig::deserialize(payload);
    // An empty error marks an accepted case.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->bands.size(), c.bands);
      // Every accepted band must equal the same peaking band, so a misread element in any form
      // shows up.
      for (const EqBand& band : r->bands) EXPECT_EQ(band, (EqBand{1000.0F, -3.0F, 0.7F, EqBandType::Peaking}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(EqBandType, Names) {
  // Names are snake_case, and reading them back is case sensitive.
  EXPECT_EQ(eq_band_type_name(EqBandType::LowShelf), "low_shelf");
  EXPECT_EQ(eq_band_type_name(EqBandType::HighPass), "high_pass");
  EXPECT_EQ(band_type_from_str("peaking"), EqBandType::Peaking);
  EXPECT_EQ(band_type_from_str("Peaking"), std::nullopt);
}

}  // namespace
