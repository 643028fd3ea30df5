/*
 * Tests the error type: an error holds a chain of messages, built either by `context()` or by
 * nesting causes. Display shows only the outermost message, and `report()` lists the causes under
 * "Caused by:". `from_errno()` puts the system's text for an errno in as the cause, and
 * `with_context()` wraps only a failed result.
 */
#include "morvane/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvane {
namespace {

TEST(Error, DisplayIsOutermostMessageOnly) {
  // Each `context()` call sets a new outer message over the error so far, so the chain runs from
  // the last context added back to the first message.
  Error e = Error("failed to fill whole buffer").context("reading payload").context("connection lost");
  EXPECT_EQ(e.message(), "connection lost");
  EXPECT_EQ(fmt::format("{}", e), "connection lost");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "reading payload");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"connection lost", "reading payload", "failed to fill whole buffer"}));
}

TEST(Error, ReportFormats) {
  struct Case {
    Error error;
    std::string report;
  };
  // With one cause, its line is indented without a number. With two or more, causes are numbered
  // from 0, and any further line of a message is indented to sit under the text after its number.
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("invalid port: 99999", Error("number too large to fit in target type")),
       "Error: invalid port: 99999\n\nCaused by:\n    number too large to fit in target type\n"},
      {Error("a", Error("b\nsecond line")), "Error: a\n\nCaused by:\n    b\n    second line\n"},
      {Error("top", Error("mid", Error("low\nmore"))),
       "Error: top\n\nCaused by:\n    0: mid\n    1: low\n       more\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, FromErrnoCarriesTheSystemText) {
  Error e = Error::from_errno(ENOENT, "opening x");
  EXPECT_EQ(e.message(), "opening x");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "No such file or directory");
}

TEST(Error, WithContextPassesValuesThrough) {
  EXPECT_EQ(with_context(Result<int>(5), "ctx").value(), 5);
  auto failed = with_context(Result<int>(std::unexpected(Error("inner"))), "outer");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace morvane
