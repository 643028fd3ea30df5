// Sample-format texts: parsing, printing and the exact error texts.
#include "morvane/protocol/sample_format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace morvane::protocol;

// A valid text has exactly three colon-separated fields, each either *, read as 0, or an optional
// leading + followed by decimal digits, with leading zeros allowed.
TEST(SampleFormat, ParsingCases) {
  struct Case {
    const char* input;
    SampleFormat expected;  // when error is empty
    const char* error;      // display text
    const char* debug;      // debug text of the error
  };
  // A wrong field count, or a bits or channels value that fits 32 bits but exceeds 65535, gives
  // InvalidFormat with the whole input. An empty field, a minus sign, a space or any other
  // non-digit, or a value beyond 32 bits gives InvalidNumber. Fields are checked left to right and
  // digits are scanned in order, so "99999999999x" overflows before the x is reached, and in
  // "48000:x:99999999999" the bits field fails first.
  const Case cases[] = {
      {"48000:16:2", {48000, 16, 2}, "", ""},
      {"*:*:*", {0, 0, 0}, "", ""},
      {"+44100:+16:+2", {44100, 16, 2}, "", ""},
      {"48000:016:02", {48000, 16, 2}, "", ""},
      {"4294967295:65535:65535", {4294967295U, 65535, 65535}, "", ""},
      {"0:0:0", {0, 0, 0}, "", ""},
      {"-1:16:2", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {"48000:16", {}, "sample format must be <rate>:<bits>:<channels>, got 48000:16", R"(InvalidFormat("48000:16"))"},
      {"48000:16:2:", {}, "sample format must be <rate>:<bits>:<channels>, got 48000:16:2:",
       R"(InvalidFormat("48000:16:2:"))"},
      {"", {}, "sample format must be <rate>:<bits>:<channels>, got ", R"(InvalidFormat(""))"},
      {"::", {}, "invalid number in sample format: cannot parse integer from empty string",
       "InvalidNumber(ParseIntError { kind: Empty })"},
      {"48000::2", {}, "invalid number in sample format: cannot parse integer from empty string",
       "InvalidNumber(ParseIntError { kind: Empty })"},
      {"4294967296:16:2", {}, "invalid number in sample format: number too large to fit in target type",
       "InvalidNumber(ParseIntError { kind: PosOverflow })"},
      {"48000:65536:2", {}, "sample format must be <rate>:<bits>:<channels>, got 48000:65536:2",
       R"(InvalidFormat("48000:65536:2"))"},
      {"48000:4294967296:2", {}, "invalid number in sample format: number too large to fit in target type",
       "InvalidNumber(ParseIntError { kind: PosOverflow })"},
      {"48000:16:x", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {" 48000:16:2", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {"**:16:2", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {"+*:16:2", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {"+:16:2", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {"48000:-:2", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {"1x99999999999:16:2", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
      {"99999999999x:16:2", {}, "invalid number in sample format: number too large to fit in target type",
       "InvalidNumber(ParseIntError { kind: PosOverflow })"},
      {"48000:x:99999999999", {}, "invalid number in sample format: invalid digit found in string",
       "InvalidNumber(ParseIntError { kind: InvalidDigit })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = SampleFormat::from_str(c.input);
    // An empty error text marks a case that is expected to parse.
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      // debug() gives the variant form of the error, checked alongside the display text.
      EXPECT_EQ(r.error().debug(), c.debug);
    }
  }
}

TEST(SampleFormat, FrameSizes) {
  struct Case {
    SampleFormat format;
    std::uint32_t sample_size, frame_size;
  };
  // Sample size is bits / 8 with the remainder dropped, except that 24 bits takes 4 bytes; frame
  // size is sample size times channels and is not reduced to 16 bits, so 2 * 32768 gives 65536.
  const Case cases[] = {
      {{48000, 16, 2}, 2, 4},       {{48000, 24, 2}, 4, 8},     {{48000, 32, 2}, 4, 8},
      {{48000, 8, 1}, 1, 1},        {{48000, 12, 2}, 1, 2},     {{48000, 4, 2}, 0, 0},
      {{48000, 16, 32768}, 2, 65536},  // beyond 16 bits: no wrap to 0
      {{48000, 65535, 65535}, 8191, 8191U * 65535U},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.format.sample_size(), c.sample_size) << c.format.to_string();
    EXPECT_EQ(c.format.frame_size(), c.frame_size) << c.format.to_string();
  }
}

TEST(SampleFormat, TextForm) {
  // to_string and fmt formatting both print rate:bits:channels, and parsing then printing gives
  // back the same text.
  EXPECT_EQ((SampleFormat{48000, 16, 2}.to_string()), "48000:16:2");
  EXPECT_EQ((SampleFormat{0, 0, 0}.to_string()), "0:0:0");
  EXPECT_EQ(fmt::format("{}", SampleFormat{44100, 24, 6}), "44100:24:6");
  EXPECT_EQ(SampleFormat::from_str("48000:16:2")->to_string(), "48000:16:2");
}

TEST(SampleFormat, ErrorCauses) {
  // A number error carries the integer-parsing error as its cause, so the chain lists the outer
  // text and then the inner one; a format error has no cause.
  const auto number = SampleFormat::from_str("48000::2").error().to_error();
  EXPECT_EQ(number.chain(), (std::vector<std::string>{"invalid number in sample format: cannot parse integer from empty string",
                                                      "cannot parse integer from empty string"}));
  const auto format = SampleFormat::from_str("1:2").error().to_error();
  EXPECT_EQ(format.cause(), nullptr);
}

TEST(SampleFormat, FieldReader) {
  // The first argument is the whole input, used only in the format error text, and the second is
  // the field; * reads as 0, and 65536 is over the field's limit.
  EXPECT_EQ(parse_format_field("x", "*"), 0);
  EXPECT_EQ(parse_format_field("x", "65535"), 65535);
  EXPECT_EQ(parse_format_field("whole", "65536").error().display(),
            "sample format must be <rate>:<bits>:<channels>, got whole");
}

}  // namespace
